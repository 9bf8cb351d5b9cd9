// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/Failure.h"
#include "platform/linux/DriveScan.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/FloppyDevice.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

// The look at a diskette before the drive map mounts it, and at its file
// system once mounted where its sectors could not be looked at. It reads
// through FloppyDevice and judges with FatCheck; it mounts nothing and
// keeps nothing: the drive map keeps what it found.
namespace platform {

// What a look at a diskette's own sectors found before it is mounted.
enum class Look {
    Absent,    // no readable diskette in the drive
    Sound,     // a FAT whose format the drive reads right, undamaged
    NotFat,    // not looked at as FAT (a folder, or the map mounts another file system): the mount decides
    Unchecked, // the device could not be read by this user
    Damaged,   // a FAT, read in the format the drive reads right, whose file system is damaged
};

// What was read of the diskette in a drive at its look, to tell it from
// another one put in since.
struct Seen
{
    QByteArray bootSector;
    std::optional<int> generation; // the kernel floppy driver's count of diskettes
};

struct LookedAt
{
    Look look = Look::NotFat;
    Seen seen;         // for Look::Sound
    QString unchecked; // why it could not be looked at, when that is known
    // For Look::Damaged: the boot sector as read in the format set, and
    // what is damaged, as the refusal of the diskette names it.
    fat::BootSector boot;
    QStringList damage;
};

// The refusal of a diskette whose file system is damaged, with what is.
Failure damagedRefused(const QString &letter, const QStringList &damage);

// The diskette as it is, from its boot sector and its FAT, read through the
// device: a format the drive reads wrong is set right or refused; a diskette
// whose first sector does not read, that holds no FAT, or whose boot sector
// the kernel would not read right is refused (Failure::refusingDiskette).
// One whose file system is damaged is Look::Damaged, for the map to read
// itself or refuse (damagedRefused); one whose FAT or folders do not read
// at all is refused. `fat`: the map mounts FAT, to which the look
// applies; with another file system the mount decides. The device is left
// open, for the caller to hold until it has mounted the diskette.
LookedAt lookAtDiskette(const QString &letter, const FloppyDrive &drive, FloppyDevice &device, bool fat);

// For a diskette whose sectors could not be looked at (this user may not
// read its device), as far as the mounted file system at `root` shows: it
// must not be larger than what the drive reads, its FAT must read, and a
// root that reads empty must have no cluster in use. Throws the refusal of
// the diskette otherwise.
void checkMounted(const QString &letter, const FloppyDrive &drive, const std::filesystem::path &root,
                  const std::filesystem::path &sysfs);

// The file system mounted at the folder is a FAT, which the look at the
// device would have checked.
bool isFat(const std::filesystem::path &folder);

// Whether the diskette in the drive is still the one seen at its look;
// true when the drive cannot tell.
bool sameDiskette(const Seen &seen, const FloppyDrive &drive);

} // namespace platform
