// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveMap.h"
#include "platform/linux/DriveFinder.h"
#include "platform/linux/DriveLetters.h"
#include "platform/linux/EmptyDiskettes.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/MountRecord.h"

#include <QByteArray>
#include <QString>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

class QDBusMessage;

namespace platform {

// The drives "A:" and "B:" of a Linux machine: its floppy drives as
// findFloppyDrives finds them, lettered by DriveLetters.
//
// A diskette that the user or the desktop has mounted is used where it is
// and left mounted. Otherwise the map mounts it for the pass: through
// udisks2 on the system bus, as a desktop file manager does (no root
// needed), or, when udisks2 is not there and the program runs as root, with
// the mount system call on a private folder. FAT is mounted with long names
// in UTF-8 and short names in code page 866, so old Russian names arrive
// readable. The map mounts a diskette read-only, so that a probe or a copy
// never writes to it (not even the dirty flag of a FAT volume that a
// read-write mount sets and clears), and makes it writable only for the
// erase: by remounting it, or through udisks2 by unmounting it and mounting
// it again read-write. A mount that
// fails because no diskette is in, or because the diskette cannot be read,
// is no failure: the drive is empty. release() flushes and unmounts only
// what the map mounted itself; a busy unmount is retried for a short while,
// never forced.
class LinuxDriveMap : public DriveMap
{
public:
    struct Settings
    {
        DriveSources sources;
        std::string fileSystem = "vfat";
        // For the mount system call; udisks2 gets the same names through
        // the options it allows for vfat.
        std::string options = "utf8,codepage=866";
        bool useUdisks = true;
        // Where the mount system call mounts diskettes, one folder each.
        std::filesystem::path privateFolder = "/run/ostrivel";
        std::chrono::milliseconds busyWait{2000};
        // Where the mounts the map made and has not let go yet are noted
        // (MountRecord); empty: nowhere.
        std::filesystem::path mountRecord = MountRecord::defaultFile();
    };

    LinuxDriveMap();
    explicit LinuxDriveMap(Settings settings);
    ~LinuxDriveMap() override;

    LinuxDriveMap(const LinuxDriveMap &) = delete;
    LinuxDriveMap &operator=(const LinuxDriveMap &) = delete;

    bool exists(const QString &drive) override;
    std::optional<std::filesystem::path> mediaRoot(const QString &drive) override;
    void makeWritable(const QString &drive) override;
    void release(const QString &drive) override;
    bool holds(const QString &drive) const override;
    bool knownAbsent(const QString &drive) const override;
    bool sameDiskette(const QString &drive) override;
    void noteEmpty(const QString &drive) override;
    bool knownEmpty(const QString &drive) override;
    void beginPoll() override;
    void endPoll() override;

private:
    enum class Way {
        SystemCall,
        Udisks
    };
    struct OwnMount
    {
        Way way = Way::SystemCall;
        std::filesystem::path mountPoint;
        unsigned major = 0;
        unsigned minor = 0;
        QString udisksObject;
        bool writable = false;
        std::filesystem::path node; // the device, for the mount system call
    };
    enum class UdisksResult {
        Mounted,
        NoDiskette,
        AlreadyMounted,
        NoFileSystem,
        Unavailable
    };

    // What a look at a diskette's own sectors found before it is mounted.
    enum class Look {
        Absent,    // no readable diskette in the drive
        Sound,     // a FAT whose format the drive reads right, undamaged
        NotFat,    // no FAT boot sector: the mount decides
        Unchecked, // the device could not be read by this user
    };
    // The diskette as it is, from its boot sector and its FAT, read through
    // the device: a format the drive reads wrong is set right or refused,
    // a damaged file system is refused (Failure::refusingDiskette), and
    // the boot sector is kept for sameDiskette().
    // The device is left open, for the caller to hold until it has mounted
    // the diskette.
    Look inspect(const QString &letter, const FloppyDrive &drive, FloppyDevice &device);
    // For a diskette whose sectors could not be looked at (this user may
    // not read its device, or its boot sector is none the check knows):
    // the mounted file system must not be larger than what the drive
    // reads.
    void compareSizes(const QString &letter, const FloppyDrive &drive, const std::filesystem::path &root);
    // A mount by someone else through which the diskette's names arrive as
    // they are written on it.
    bool namesArrive(const FloppyDrive &drive) const;
    // Lets go of someone else's mount of the drive through udisks2 (or, as
    // root without it, the system call), or refuses the diskette.
    void releaseGarbled(const QString &letter, const FloppyDrive &drive);
    const FloppyDrive *lookUp(const QString &letter, bool afresh = false);
    bool stillMounted(const OwnMount &mount) const;
    std::optional<std::filesystem::path> mountForPass(const QString &letter, const FloppyDrive &drive);
    std::optional<std::filesystem::path> mountBySystemCall(const QString &letter, const FloppyDrive &drive);
    UdisksResult mountByUdisks(const QString &letter, const FloppyDrive &drive, bool readOnly);
    UdisksResult mountRefused(const QString &letter, const FloppyDrive &drive, const QDBusMessage &reply,
                              bool readOnly);
    void unmount(const QString &letter, const OwnMount &mount);
    bool driveGone(const QString &letter, unsigned major, unsigned minor);
    // The one place a mount becomes the map's own (made or taken over) and
    // is noted in the record, and the one place it stops being so and its
    // note goes.
    void keepOwn(const QString &letter, const OwnMount &mount);
    void dropOwn(const QString &letter);
    // The mount on top at the mount point, when it is the device's.
    std::optional<MountEntry> deviceOnTop(const std::filesystem::path &mountPoint, unsigned major,
                                          unsigned minor) const;
    // A mount of the drive that a run of this program made and could not
    // let go (killed, crashed) becomes the map's own again. True when so.
    bool takeOverLeftover(const QString &letter, const FloppyDrive &drive);
    void holdForPass(const QString &letter, FloppyDevice &device);

    Settings m_settings;
    DriveFinder m_finder;
    DriveLetters m_letters;
    std::map<QString, OwnMount> m_own;
    MountRecord m_record;
    // What was read of the diskette in each drive at its look, to tell it
    // from another one put in since.
    struct Seen
    {
        QByteArray bootSector;
        std::optional<int> generation; // the kernel floppy driver's count of diskettes
    };
    std::map<QString, Seen> m_seen;
    // The diskettes found empty, for the polls that find them unchanged.
    EmptyDiskettes m_empty;
    // The devices the diskettes were looked at through, held open from
    // their mount through udisks2 to their release (holdForPass).
    std::map<QString, FloppyDevice> m_heldDevices;
    bool m_polling = false;
    bool m_lookedUp = false;
};

} // namespace platform
