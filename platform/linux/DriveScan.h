// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The machine's floppy drives, found by one scan of sysfs, udev's
// properties and the mount table, without opening or spinning any drive.
// The scan keeps nothing from one call to the next (DriveFinder does).

#include "platform/linux/MountTable.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class DriveChanges;

// A property that udev keeps for a block device, by the device's number:
// ("ID_DRIVE_FLOPPY") -> "1". Empty when udev has no such device or property.
using UdevProperty = std::function<std::string(unsigned major, unsigned minor, const std::string &key)>;

// The running system's udev, asked through libudev.
UdevProperty systemUdev();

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

// The two halves of findFloppyDrives, for a caller that reads sysfs and
// mountinfo only when they changed. The floppy devices that sysfs shows, in
// the order above, mounts not yet marked:
std::vector<FloppyDrive> findFloppyDevices(const DriveSources &sources);
// and those devices, or the interim folders when there are none, with where
// each is mounted.
std::vector<FloppyDrive> withMounts(const DriveSources &sources, const std::vector<FloppyDrive> &devices,
                                    const std::vector<MountEntry> &mounts);

// An interim folder is there. A mount point whose diskette was taken out
// while its file system stayed mounted answers even for itself with an
// error (an I/O error, no medium): it is still there, only its diskette is not.
bool folderIsThere(const std::filesystem::path &path);

} // namespace platform
