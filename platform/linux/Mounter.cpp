// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/Mounter.h"

#include "platform/Failure.h"
#include "platform/linux/MountFailures.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

Mounter::Mounter(std::string fileSystem, std::string options, fs::path privateFolder)
    : m_fileSystem(std::move(fileSystem))
    , m_options(std::move(options))
    , m_privateFolder(std::move(privateFolder))
{
}

Mounter::Mounted Mounter::mountReadOnly(const QString &letter, const fs::path &node) const
{
    // Only the last folder level is made, so its parent must exist; one left from an earlier call
    // is reused.
    if (::mkdir(m_privateFolder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure::fromErrno(errno);
    // mkdtemp replaces the six X's in this very string, so "A:" gives a folder such as "A.k3Xb9q".
    std::string folder = (m_privateFolder / (letter.left(1).toStdString() + ".XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
        throw Failure::fromErrno(errno);

    const char *data = m_options.empty() ? nullptr : m_options.c_str();
    const auto mount = [&] {
        return ::mount(node.c_str(), folder.c_str(), m_fileSystem.c_str(), MS_NOSUID | MS_NODEV | MS_RDONLY, data);
    };
    int result = mount();
    // errno is still the first try's here; the second try's result and errno replace it.
    if (result != 0 && mayBeMediaChange(errno))
        result = mount();
    if (result != 0) {
        // Saved first, because rmdir may overwrite errno.
        const int error = errno;
        ::rmdir(folder.c_str());
        return {{}, error};
    }
    return {fs::path(folder), 0};
}

int Mounter::remountWritable(const fs::path &mountPoint) const
{
    const char *data = m_options.empty() ? nullptr : m_options.c_str();
    // Leaving out MS_RDONLY makes the mount writable; a remount sets the flags anew, so nosuid and
    // nodev must be repeated.
    if (::mount(nullptr, mountPoint.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, data) != 0)
        return errno;
    return 0;
}

int Mounter::openForWriting(const fs::path &node)
{
    const int device = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (device < 0)
        return errno;
    ::close(device);
    return 0;
}

int Mounter::unmount(const fs::path &mountPoint)
{
    // EINVAL means nothing is mounted there, which counts as done. The emptied folder itself
    // stays.
    if (::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL)
        return 0;
    return errno;
}

} // namespace platform
