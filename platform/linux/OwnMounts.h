// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/DriveScan.h"
#include "platform/linux/MountRecord.h"
#include "platform/linux/MountTable.h"

#include <QString>

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace platform {

// How a mount of the drive map's own was made, and so how it is let go.
enum class MountWay {
    SystemCall,
    Udisks
};

struct OwnMount
{
    MountWay way = MountWay::SystemCall;
    std::filesystem::path mountPoint;
    unsigned major = 0;
    unsigned minor = 0;
    QString udisksObject;
    bool writable = false;
    std::filesystem::path node; // the device, for the mount system call
    // Its release found it busy: it is kept from an earlier pass, and its
    // diskette may have been changed since.
    bool heldOver = false;
};

// The mounts the drive map made itself (or took over from a run that left
// them), one a drive letter, and their notes in the record (MountRecord):
// keepOwn() is the one way a mount becomes the map's own and is noted, and
// dropOwn() the one way it stops being so and its note goes. A mount kept
// when the map goes keeps its note, for the next run to take over.
class OwnMounts
{
public:
    // mountInfo: where the mount table is read; record: MountRecord's file;
    // privateFolder: where only this program mounts with the system call.
    OwnMounts(std::filesystem::path mountInfo, std::filesystem::path record, std::filesystem::path privateFolder);

    void keepOwn(const QString &letter, const OwnMount &mount);
    void dropOwn(const QString &letter);

    // The letter's mount, or nullptr when the map holds none for it.
    OwnMount *find(const QString &letter);
    const OwnMount *find(const QString &letter) const;
    bool holds(const QString &letter) const { return m_own.count(letter) != 0; }
    std::vector<QString> letters() const;

    // The mount is still the top one at its mount point, as mountinfo shows it now.
    bool stillMounted(const OwnMount &mount) const;
    // A mount of the drive that a run of this program made and could not
    // let go (killed, crashed) becomes the map's own again, to be let go as
    // one. True when so.
    bool takeOverLeftover(const QString &letter, const FloppyDrive &drive);

private:
    // The mount on top at the mount point, when it is the device's.
    std::optional<MountEntry> deviceOnTop(const std::filesystem::path &mountPoint, unsigned major,
                                          unsigned minor) const;

    std::filesystem::path m_mountInfo;
    std::filesystem::path m_privateFolder;
    std::map<QString, OwnMount> m_own;
    MountRecord m_record;
};

} // namespace platform
