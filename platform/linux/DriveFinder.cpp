// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveFinder.h"

#include <string>

namespace platform {

// The watcher is built from m_sources because the parameter has been moved from by then, so
// m_sources must stay declared before m_changes.
DriveFinder::DriveFinder(DriveSources sources)
    : m_sources(std::move(sources))
    , m_changes(m_sources.changes ? m_sources.changes : kernelDriveChanges(m_sources))
{
}

const std::vector<FloppyDrive> &DriveFinder::find(bool afresh)
{
    std::vector<std::string> floppies;
    for (const FloppyDrive &drive : m_devices)
        floppies.push_back(drive.name);
    // Asked first, so that whatever changes while this look-up reads is
    // told at the next one.
    DriveChangeSet changed = m_changes->sinceLastAsked(floppies);
    // A default change set counts as everything changed, so a first or forced look-up reads both
    // sources.
    if (afresh || !m_read)
        changed = DriveChangeSet{};
    if (changed.devices)
        m_devices = findFloppyDevices(m_sources);
    if (changed.mounts)
        m_mounts = readMountInfo(m_sources.mountInfo);
    m_read = true;
    if (changed.devices || changed.mounts) {
        // Built anew from the unmarked m_devices, so a mount that has gone leaves no mark behind,
        // even when only the mount table changed.
        m_drives = withMounts(m_sources, m_devices, m_mounts);
    } else {
        for (FloppyDrive &drive : m_drives) {
            if (drive.kind == FloppyDrive::Kind::Folder)
                drive.present = folderIsThere(drive.folder);
        }
    }
    return m_drives;
}

} // namespace platform
