// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/EmptyDiskettes.h"

namespace platform {

void EmptyDiskettes::looked(const QString &letter, const std::string &device, const std::optional<MediumMark> &mark)
{
    // Replaces the whole entry, so an earlier finding or known mark is dropped with it.
    m_drives[letter] = {device, mark, false, std::nullopt};
}

void EmptyDiskettes::foundEmpty(const QString &letter)
{
    const auto found = m_drives.find(letter);
    // Only an entry with a mark gets the flag; letGo relies on this when it dereferences looked.
    if (found != m_drives.end() && found->second.looked)
        found->second.foundEmpty = true;
}

void EmptyDiskettes::letGo(const QString &letter, const std::optional<MediumMark> &now)
{
    // A repeated call leaves an already known mark as it was.
    const auto found = m_drives.find(letter);
    if (found == m_drives.end() || found->second.known)
        return;
    Diskette &diskette = found->second;
    // The newer mark is kept, not the look's, because empty() compares with strict equality.
    if (diskette.foundEmpty && now && diskette.looked->sameMedium(*now))
        diskette.known = now;
    else
        m_drives.erase(found);
}

bool EmptyDiskettes::empty(const QString &letter, const std::string &device, const std::optional<MediumMark> &now)
{
    const auto found = m_drives.find(letter);
    if (found == m_drives.end() || !found->second.known)
        return false;
    if (found->second.device == device && now && *now == *found->second.known)
        return true;
    // Forgotten for good: even if the old mark returns, looked, foundEmpty and letGo must run
    // again.
    m_drives.erase(found);
    return false;
}

} // namespace platform
