// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FolderAccess.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int folderWriteError(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder);
    struct stat st
    {};
    if (::stat(path.constData(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
    // access() answers for the real user and knows read-only mounts, which
    // the permission bits do not show.
    if (::access(path.constData(), W_OK | X_OK) != 0)
        return errno;
    return 0;
}

int FolderLock::lock(const QString &folder)
{
    unlock();
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    m_fd = fd;
    return 0;
}

void FolderLock::unlock()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

} // namespace platform
