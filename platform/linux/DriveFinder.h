// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The machine's floppy drives from look-up to look-up: the scan
// (DriveScan) run again only where the watcher (DriveWatcher) tells of a
// change, over the mount table (MountTable).

#include "platform/linux/DriveScan.h"
#include "platform/linux/DriveWatcher.h"
#include "platform/linux/MountTable.h"

#include <memory>
#include <vector>

namespace platform {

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

} // namespace platform
