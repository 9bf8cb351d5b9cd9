// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace platform {

// Whether this program may make and write files in the folder (a host path
// with "/" separators): 0 when it may, else the system's errno for why not,
// EROFS for a read-only file system, EACCES for a folder closed to the user,
// ENOENT for a folder that is not there.
int folderWriteError(const QString &folder);

// A folder held for one running program: an exclusive flock on the folder,
// taken at once or not at all, kept until the object goes or unlock(). The
// lock is the folder's, whatever link or mount leads there, and goes with
// the process however it ends.
class FolderLock
{
public:
    FolderLock() = default;
    ~FolderLock() { unlock(); }
    FolderLock(const FolderLock &) = delete;
    FolderLock &operator=(const FolderLock &) = delete;

    // 0 when the folder (a host path, followed when it is a link) is now
    // held; EWOULDBLOCK when another holds it; else the system's errno.
    int lock(const QString &folder);
    void unlock();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace platform
