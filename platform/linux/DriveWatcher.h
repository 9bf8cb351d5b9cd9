// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What may have changed among the drives since they were last looked up:
// the kernel's and udev's device events and the mount table's change
// notice, asked without blocking, so that a look-up reads again only what
// did change.

#include "platform/linux/DriveScan.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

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

} // namespace platform
