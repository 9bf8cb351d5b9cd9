// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/DriveScan.h"

#include <QString>

#include <filesystem>
#include <functional>
#include <string>

class QDBusMessage;

namespace platform {

// The drive map's calls to udisks2 on the system bus, as a desktop file
// manager makes them (no root needed, and nobody asked for a password):
// mounting a drive's file system and unmounting it, each answer sorted for
// the pass by its error's name and errno (UdisksAnswer), never by what its
// message says. A refusal that refuses the diskette, or that tells the user
// what to do, is thrown as a Failure; udisks2's own words are never shown.
class UdisksClient
{
public:
    UdisksClient(std::string fileSystem, std::string options, std::filesystem::path sysfs);

    // Asked after an answer that says the device is not there: whether the
    // drive went away (the drives looked up afresh), so that the answer
    // means an empty drive rather than what it says.
    using DriveGone = std::function<bool()>;

    enum class Result {
        Mounted,
        NoDiskette,
        AlreadyMounted, // by someone else, a moment ago
        NoFileSystem,   // udisks2 knows none on the device
        Unavailable     // udisks2 is not there
    };
    struct Mount
    {
        Result result = Result::Unavailable;
        std::filesystem::path mountPoint; // where udisks2 mounted it
        QString object;                   // udisks2's block object
    };
    // Mounts the drive's file system read-only or writable, with the map's
    // file system type and options, tried once more when the answer may be a
    // kernel floppy drive's first opening after a media change.
    Mount mount(const QString &letter, const FloppyDrive &drive, bool readOnly, const DriveGone &gone) const;

    enum class LetGo {
        Done,    // unmounted, or nothing is left to unmount
        Busy,    // held open: ask again in a moment
        NotThere // udisks2 is not there, or knows no file system on the device
    };
    // Unmounts a mount the map made through udisks2; Done or Busy, or throws.
    LetGo unmountOwn(const QString &object, const DriveGone &gone) const;
    // Unmounts someone else's mount of the drive at `where`; throws when
    // udisks2 will not, saying why and what to do.
    LetGo unmountForeign(const QString &letter, const FloppyDrive &drive, const std::filesystem::path &where,
                         const DriveGone &gone) const;

private:
    Mount refused(const QString &letter, const FloppyDrive &drive, const QDBusMessage &reply, bool readOnly,
                  const DriveGone &gone) const;
    bool mediumIn(const FloppyDrive &drive) const;

    std::string m_fileSystem;
    std::string m_options;
    std::filesystem::path m_sysfs;
};

} // namespace platform
