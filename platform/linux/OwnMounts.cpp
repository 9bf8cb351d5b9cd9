// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/OwnMounts.h"

#include "platform/linux/FloppyDevice.h"

#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

bool isUnder(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace

OwnMounts::OwnMounts(fs::path mountInfo, fs::path record, fs::path privateFolder)
    : m_mountInfo(std::move(mountInfo))
    , m_privateFolder(std::move(privateFolder))
    , m_record(std::move(record))
{
    // What a run that was killed left noted of mounts gone since is no
    // one's any more.
    m_record.prune(readMountInfo(m_mountInfo));
}

void OwnMounts::keepOwn(const QString &letter, const OwnMount &mount)
{
    m_own[letter] = mount;
    if (const std::optional<MountEntry> top = deviceOnTop(mount.mountPoint, mount.major, mount.minor))
        m_record.add(mount.way == MountWay::Udisks ? "udisks2" : "mount", *top);
}

void OwnMounts::dropOwn(const QString &letter)
{
    const auto own = m_own.find(letter);
    if (own == m_own.end())
        return;
    m_record.remove(own->second.mountPoint);
    m_own.erase(own);
}

OwnMount *OwnMounts::find(const QString &letter)
{
    const auto own = m_own.find(letter);
    return own == m_own.end() ? nullptr : &own->second;
}

const OwnMount *OwnMounts::find(const QString &letter) const
{
    const auto own = m_own.find(letter);
    return own == m_own.end() ? nullptr : &own->second;
}

std::vector<QString> OwnMounts::letters() const
{
    std::vector<QString> letters;
    for (const auto &[letter, mount] : m_own)
        letters.push_back(letter);
    return letters;
}

bool OwnMounts::stillMounted(const OwnMount &mount) const
{
    return deviceOnTop(mount.mountPoint, mount.major, mount.minor).has_value();
}

std::optional<MountEntry> OwnMounts::deviceOnTop(const fs::path &mountPoint, unsigned major, unsigned minor) const
{
    const std::vector<MountEntry> mounts = readMountInfo(m_mountInfo);
    const MountEntry *top = topMountAt(mounts, mountPoint);
    if (!top || top->major != major || top->minor != minor)
        return std::nullopt;
    return *top;
}

// Only what the record names, and only while it is still that mount: the
// same device at the same mount point, with the id mountinfo gave it then,
// made by a process that no longer runs (a running copy's mounts are its
// own). A desktop's mount is never in the record. As root, a mount in the
// private folder, where only this program mounts, is one a run left that
// had no record to note it in.
bool OwnMounts::takeOverLeftover(const QString &letter, const FloppyDrive &drive)
{
    if (drive.kind == FloppyDrive::Kind::Folder)
        return false;
    const std::optional<MountEntry> top = deviceOnTop(*drive.mountedAt, drive.major, drive.minor);
    if (!top)
        return false;
    MountWay way = MountWay::SystemCall;
    if (const std::optional<MountRecord::Line> line = m_record.leftover(*top))
        way = line->way == "udisks2" ? MountWay::Udisks : MountWay::SystemCall;
    else if (!isUnder(top->mountPoint, m_privateFolder) || ::geteuid() != 0)
        return false;
    // This run's now.
    keepOwn(letter,
            {way, top->mountPoint, top->major, top->minor, udisksObjectPath(drive.name), !top->readOnly(), drive.node});
    return true;
}

} // namespace platform
