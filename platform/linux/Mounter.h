// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace platform {

// The mount system calls the drive map makes itself, as root without
// udisks2: a diskette mounted read-only, nosuid and nodev, on a folder of
// its own in a private folder where only this program mounts, made
// writable by a remount, and unmounted, never forced. Each call answers
// with the errno it met; what that means for the pass is the drive map's
// to tell (MountFailures).
class Mounter
{
public:
    Mounter(std::string fileSystem, std::string options, std::filesystem::path privateFolder);

    struct Mounted
    {
        std::filesystem::path folder; // where it is mounted
        int error = 0;                // or why it is not; its folder is gone then
    };
    // Mounts the device on a new folder for the letter, tried once more when
    // the answer may be a kernel floppy drive's first opening after a media
    // change. Throws the Failure of a private folder that cannot be made.
    Mounted mountReadOnly(const QString &letter, const std::filesystem::path &node) const;
    // Remounts what is mounted at the folder writable; 0 or the errno.
    int remountWritable(const std::filesystem::path &mountPoint) const;
    // A kernel floppy drive tells a write-protected diskette only when its
    // device is opened for writing; 0 when it opens so, or the errno.
    static int openForWriting(const std::filesystem::path &node);
    // 0 when what was mounted at the folder is unmounted now, or it is no
    // mount point any more; otherwise the errno (EBUSY: held open).
    static int unmount(const std::filesystem::path &mountPoint);

    const std::string &fileSystem() const { return m_fileSystem; }
    const std::filesystem::path &privateFolder() const { return m_privateFolder; }

private:
    std::string m_fileSystem;
    std::string m_options;
    std::filesystem::path m_privateFolder;
};

} // namespace platform
