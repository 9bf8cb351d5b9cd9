// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One line of /proc/<pid>/mountinfo, with the kernel's octal escapes
// (\040 for a blank, \011, \012, \134) undone.
struct MountEntry
{
    int id = 0;
    int parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    // The folder of the file system that is mounted here: "/" for the whole
    // file system, another folder for a bind mount of a part of it.
    std::string root;
    std::filesystem::path mountPoint;
    std::string mountOptions; // of this mount: "ro" or "rw" first
    std::string fsType;
    std::string source;
    std::string superOptions; // of the file system: "codepage=866,utf8"...

    bool readOnly() const;
};

// The mounts listed in a mountinfo text, in its order (a mount listed later
// at the same mount point hides the earlier ones). Lines that cannot be read
// are passed over.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// The mounts of a mountinfo file; none when it cannot be read. The one
// place that reads it: the drive finder reads it at most once for each
// look-up, and not at all when the mount table did not change.
std::vector<MountEntry> readMountInfo(const std::filesystem::path &path = "/proc/self/mountinfo");

// A property that udev keeps for a block device, by the device's number:
// ("ID_DRIVE_FLOPPY") -> "1". Empty when udev has no such device or property.
using UdevProperty = std::function<std::string(unsigned major, unsigned minor, const std::string &key)>;

// The running system's udev, asked through libudev.
UdevProperty systemUdev();

// What may have changed since the drives were last looked up.
struct DriveChangeSet
{
    bool devices = true; // floppy drives may have come, gone or changed
    bool mounts = true;  // something was mounted, unmounted or remounted
};

// Tells whether the block devices or the mount table may have changed since
// it was last asked, so that a look-up reads again only what did.
class DriveChanges
{
public:
    virtual ~DriveChanges() = default;
    // floppies: the kernel names of the floppy devices found last ("fd0",
    // "sdb"); a device that only changed in place matters when it is one.
    virtual DriveChangeSet sinceLastAsked(const std::vector<std::string> &floppies) = 0;
};

struct DriveSources;

// Watches what the kernel announces about the given sources: block devices
// through the kernel's and udev's device events (libudev monitors on the
// "block" subsystem) when the sysfs is the kernel's own, and the mount table
// through poll(2) on mountinfo, which reports POLLPRI when it changes, when
// that file is the kernel's own. A disk that comes or goes counts, and so
// does anything udev records of a disk (it may have marked it a floppy
// drive); the kernel's word that a disk changed in place (a loop device
// given a file, a diskette changed) counts only for a floppy drive, since
// it makes no other disk a floppy drive. What it cannot watch (a recorded
// tree, a monitor that cannot be opened) it reports as changed at every call.
std::unique_ptr<DriveChanges> kernelDriveChanges(const DriveSources &sources);

// Where the machine's floppy drives are looked for. The defaults are the
// running system's; the tests point them at recorded folder trees.
struct DriveSources
{
    std::filesystem::path sysfs = "/sys";
    UdevProperty udev = systemUdev();
    std::filesystem::path mountInfo = "/proc/self/mountinfo";
    std::filesystem::path dev = "/dev";
    // Mount points that stand for "A:", "B:" on a machine without any
    // floppy device of its own, for a floppy that something else mounts there.
    std::vector<std::filesystem::path> folders = {"/media/floppy0", "/media/floppy1"};
    // What tells a DriveFinder that something changed; when empty, the
    // finder watches the kernel's announcements (kernelDriveChanges).
    std::shared_ptr<DriveChanges> changes;
};

// A floppy drive of the machine, as found without opening or spinning it.
struct FloppyDrive
{
    enum class Kind {
        Kernel, // the kernel's own floppy driver: fd0, fd1...
        Usb,    // a USB floppy drive
        Other,  // any other block device that udev marks as a floppy drive
        Folder, // one of the mount points of DriveSources::folders
    };

    Kind kind = Kind::Kernel;
    std::string name;           // kernel name of the block device: "fd0", "sdb"
    std::filesystem::path node; // its device file: "/dev/fd0"
    unsigned major = 0;
    unsigned minor = 0;
    std::string port;             // USB port path: "1-1.2"
    std::filesystem::path folder; // the mount point, for a Folder
    bool present = true;          // a Folder exists (a dead mount on it too); a device always does
    // Where the drive's diskette is mounted now with its whole file system,
    // by anyone; for a Folder, whether anything is mounted on it.
    std::optional<std::filesystem::path> mountedAt;
    // That mount's file system and its options ("vfat", "codepage=437,...").
    std::string mountedType;
    std::string mountedOptions;
    // Stays the same while the drive stays plugged in: the kernel name for a
    // kernel drive, the USB port and unit for a USB drive (its device name
    // changes when it is plugged in again), the path for a Folder.
    std::string identity;
};

// The machine's floppy drives in a stable order: kernel drives by number,
// then USB floppy drives by their port path, then other drives udev marks as
// floppies. A USB drive counts when its mass-storage interface is of
// class 08, subclass 04 (UFI), or when udev sets ID_DRIVE_FLOPPY=1 on it;
// sticks, card readers and CD drives do not. Only sysfs, udev's properties
// and mountinfo are read. When the machine has no floppy device at all, the
// interim folders are given instead, one for each letter.
std::vector<FloppyDrive> findFloppyDrives(const DriveSources &sources);

// findFloppyDrives from look-up to look-up, reading sysfs again only when
// block devices changed and mountinfo only when the mount table did: a
// look-up when nothing changed reads neither. The interim folders, which no
// device event announces, are looked at every time.
class DriveFinder
{
public:
    explicit DriveFinder(DriveSources sources);

    // The drives now; with afresh, everything is read again. The list is
    // the finder's own and holds until the next look-up.
    const std::vector<FloppyDrive> &find(bool afresh = false);

private:
    DriveSources m_sources;
    std::shared_ptr<DriveChanges> m_changes;
    bool m_read = false;
    std::vector<FloppyDrive> m_devices; // as sysfs showed them, mounts not yet marked
    std::vector<MountEntry> m_mounts;
    std::vector<FloppyDrive> m_drives; // what the last look-up found
};

// The letters "A:" and "B:" given to the drives found, from poll to poll.
//
// At the first poll the drives take the letters in the finder's order. After
// that a drive keeps its letter for as long as it stays plugged in, whatever
// is plugged in or out around it: when the drive of "A:" is taken away, the
// drive of "B:" stays "B:" (so the user's ticks never switch to another drive
// unseen), and "A:" is free until a drive without a letter appears. Drives
// without a letter take the free letters: first a drive that comes back gets
// the letter it had before if that is free, then the others take what is
// left in the finder's order. A USB drive plugged out and in again between
// two polls, into the same port, keeps its letter under its new device name.
class DriveLetters
{
public:
    static constexpr int kLetters = 2;

    void update(const std::vector<FloppyDrive> &found);
    // The drive that has the letter ("A:" or "B:", any case), or nullptr.
    const FloppyDrive *drive(const QString &letter) const;

private:
    std::array<std::optional<FloppyDrive>, kLetters> m_slots;
    std::array<std::string, kLetters> m_lastIdentity; // who held each letter last
};

} // namespace platform
