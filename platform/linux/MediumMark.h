// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What tells the diskette in a drive from another one, and from itself
// written to since, without a sector of it read.

#include "platform/linux/DriveScan.h"
#include "platform/linux/FloppyDevice.h"

#include <QtGlobal>

#include <filesystem>
#include <optional>

namespace platform {

// The diskette in a drive as the kernel knows it:
// - a kernel floppy drive: the driver's count of the diskettes it took up,
//   asked with FDPOLLDRVSTAT, which reads no sector and does not take up a
//   diskette put in since; a drive whose changed line is set has no mark.
//   A user who may not open the device file asks through an opening for
//   reading that udisks2 makes (OpenDevice), which reads no sector of a
//   diskette the driver knows already;
// - any other drive (a USB floppy drive is a removable SCSI disk): the
//   kernel's number of the medium in it (diskseq), which it draws afresh
//   for every medium change it sees, once the kernel has asked the drive:
//   the device is opened without being read for that (O_NONBLOCK, which an
//   empty drive allows too); where this user may not open it, the kernel
//   asks the drive itself every few seconds (its media-change polling,
//   which a desktop's udev sets up), or udisks2 opens it;
// and, for both, the medium's size and what the block layer has written to
// the device (/sys/block/NAME/stat), so that a diskette written to since,
// through a mount of someone else's or the raw device, has another mark.
struct MediumMark
{
    int generation = -1;  // the floppy driver's count; -1 for any other drive
    quint64 sequence = 0; // the kernel's number of the medium; 0 for a kernel floppy drive
    qint64 sectors = 0;   // 512-byte sectors
    quint64 writes = 0;   // write requests done to the device since it appeared
    quint64 written = 0;  // sectors written to it

    // The same medium, whatever was written to it since.
    bool sameMedium(const MediumMark &other) const
    {
        return generation == other.generation && sequence == other.sequence && sectors == other.sectors;
    }
    friend bool operator==(const MediumMark &, const MediumMark &) = default;
};

// The mark of the drive's diskette now, read without reading the diskette;
// std::nullopt where it cannot be told so: no diskette, a changed one the
// drive has not taken up, a drive that cannot be asked (an interim folder,
// a device this user cannot have opened). device, when given, is the
// drive's device open already.
std::optional<MediumMark> mediumMark(const FloppyDrive &drive, const std::filesystem::path &sysfs,
                                     const FloppyDevice *device = nullptr);

} // namespace platform
