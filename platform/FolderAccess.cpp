// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/FolderAccess.h"

#include <QFile>

#include <cerrno>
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

} // namespace platform
