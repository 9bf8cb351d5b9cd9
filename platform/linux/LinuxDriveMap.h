// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveMap.h"
#include "platform/linux/DisketteLook.h"
#include "platform/linux/DisketteRescue.h"
#include "platform/linux/DriveFinder.h"
#include "platform/linux/DriveLetters.h"
#include "platform/linux/EmptyDiskettes.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/MountRecord.h"
#include "platform/linux/Mounter.h"
#include "platform/linux/OwnMounts.h"
#include "platform/linux/UdisksClient.h"

#include <QString>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform {

// The drives "A:" and "B:" of a Linux machine: its floppy drives as
// findFloppyDrives finds them, lettered by DriveLetters.
//
// A diskette is read only through a mount the map makes itself for the pass:
// through udisks2 on the system bus, as a desktop file manager does (no root
// needed), or, when udisks2 is not there and the program runs as root, with
// the mount system call on a private folder. A mount of the drive that the
// map did not make in this pass (a file manager's, the user's, one a killed
// run of this program left) is let go first, whatever its options: its
// diskette may have been changed since, and it may be read-write. One that
// cannot be let go (a window is open in it, another user made it) refuses
// the diskette, untouched. A diskette whose FAT is damaged is never
// mounted: what of it reads soundly is read from the device by the map
// itself into a folder of its own (DisketteRescue), which is then its root,
// and unchecked() says why it must not be erased. FAT is mounted with long names in UTF-8 and short
// names in code page 866, so old Russian names arrive readable. The map
// mounts a diskette read-only, so that a probe or a copy never writes to it
// (not even the dirty flag of a FAT volume that a read-write mount sets and
// clears), and makes it writable only for the erase: by remounting it, or
// through udisks2 by unmounting it and mounting it again read-write. A mount
// that fails because no diskette is in is no failure: the drive is empty.
// One that fails on a diskette in the drive (no FAT the kernel reads,
// sectors that fail) refuses the diskette, as the look before it does.
// release() flushes and unmounts only what the map mounted itself; a busy
// unmount is retried for a short while, never forced. A drive that stands
// for a folder (/media/floppy0) has no device to mount: whatever is mounted
// there is its diskette.
//
// The map coordinates, one idea a file: UdisksClient makes the calls to
// udisks2 and sorts its answers, Mounter makes the mount system calls,
// DisketteLook looks at the diskette before it is mounted, and OwnMounts
// holds the mounts the map made and their notes in the record.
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
        // Where a diskette whose file system is damaged is read into,
        // never mounted (DisketteRescue); empty: such a diskette is refused.
        std::filesystem::path rescueFolder = defaultRescueFolder(privateFolder);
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
    std::optional<QString> unchecked(const QString &drive) const override;
    Gone whatIsGone(const QString &drive) override;
    void noteEmpty(const QString &drive) override;
    bool knownEmpty(const QString &drive) override;
    void beginPoll() override;
    void endPoll() override;

private:
    // The diskette's own sectors looked at before it is mounted
    // (DisketteLook), and what was found kept for the drive: what was
    // read of it for sameDiskette(), why it could not be looked at for
    // unchecked(), its mark for knownEmpty().
    LookedAt inspect(const QString &letter, const FloppyDrive &drive, FloppyDevice &device);
    // A diskette whose file system is damaged, read into a folder of the
    // map's own that then stands for its root, or refused.
    std::filesystem::path rescue(const QString &letter, const LookedAt &found, FloppyDevice &device);
    // checkMounted (DisketteLook), after letting go of what the map
    // mounted when it refuses the diskette.
    void checkMounted(const QString &letter, const FloppyDrive &drive, const std::filesystem::path &root);
    // Whether the map mounts FAT, to which the look before the mount applies.
    bool mountsFat() const;
    // A mount of the map's own that still holds the diskette of this pass:
    // its root; otherwise (held over, or left from a drive that is gone or
    // was changed) it is let go, and the drive looked up afresh.
    std::optional<std::filesystem::path> ownRoot(const QString &letter, const FloppyDrive *&found);
    // Whatever mount of the drive is there goes before the diskette is
    // looked at; the drive as looked up afresh then, or nullptr when it is gone.
    const FloppyDrive *letGoMountOf(const QString &letter, const FloppyDrive &drive);
    // Lets go of a mount of the drive that the map did not make, through
    // udisks2 (or, as root without it, the system call), or refuses the
    // diskette, saying why and what to do.
    void letGoForeign(const QString &letter, const FloppyDrive &drive);
    // Lets go of a mount of the map's own that it does not read through
    // (held over from an earlier pass, or left by a killed run), or refuses
    // the diskette when it is held open.
    void letGoOwn(const QString &letter);
    const FloppyDrive *lookUp(const QString &letter, bool afresh = false);
    std::optional<std::filesystem::path> mountForPass(const QString &letter, const FloppyDrive &drive);
    std::optional<std::filesystem::path> mountBySystemCall(const QString &letter, const FloppyDrive &drive);
    UdisksClient::Result mountByUdisks(const QString &letter, const FloppyDrive &drive, bool readOnly);
    void remountBySystemCall(const QString &letter, OwnMount &mount);
    void remountByUdisks(const QString &letter, const OwnMount &mount);
    void unmount(const QString &letter, const OwnMount &mount);
    bool driveGone(const QString &letter, unsigned major, unsigned minor);
    UdisksClient::DriveGone goneCheck(const QString &letter, unsigned major, unsigned minor);
    void holdForPass(const QString &letter, FloppyDevice &device);

    Settings m_settings;
    DriveFinder m_finder;
    DriveLetters m_letters;
    OwnMounts m_own;
    Mounter m_mounter;
    UdisksClient m_udisks;
    // What was read of the diskette in each drive at its look, to tell it
    // from another one put in since.
    std::map<QString, Seen> m_seen;
    // Why the diskette in each drive could not be looked at before it was
    // mounted, for the drives where it could not.
    std::map<QString, QString> m_unchecked;
    // The drive each letter had at its last look for a diskette, for
    // whatIsGone().
    std::map<QString, FloppyDrive> m_probed;
    // The diskettes found empty, for the polls that find them unchanged.
    EmptyDiskettes m_empty;
    // The devices the diskettes were looked at through, held open from
    // their mount through udisks2 to their release (holdForPass).
    std::map<QString, FloppyDevice> m_heldDevices;
    // The folders that stand for damaged diskettes read by the map, to
    // their release.
    std::map<QString, std::filesystem::path> m_rescued;
    bool m_polling = false;
    bool m_lookedUp = false;
};

} // namespace platform
