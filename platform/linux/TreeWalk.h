// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/FileTree.h"

#include <algorithm>
#include <string>
#include <vector>

namespace platform::tree {

// A walk down a folder tree, depth first, with one open folder a level. The
// levels are kept in a list, not on the stack, so no tree can exhaust it.
// Each folder is entered from its parent, never through a link and only on
// the walk's device; one that is among its own ancestors, or more than
// kMaxDepth levels down, stops the walk with a failure.
class Walk
{
public:
    Walk(int top, dev_t device, Look look);

    // The next entry of the folder the walk is in; null when none is left.
    const Entry *next()
    {
        Level &level = m_levels.back();
        return level.next < level.entries.size() ? &level.entries[level.next++] : nullptr;
    }

    // Goes down into the folder entry of the folder the walk is in. The
    // entry is not to be used afterwards.
    void enter(const Entry &entry, struct stat *status = nullptr);

    // Back up to the folder above; false at the top, where the walk ends.
    bool leave()
    {
        if (m_levels.size() == 1)
            return false;
        m_levels.pop_back();
        return true;
    }

    // The folder the walk is in, and its name in the folder above.
    int fd() const { return m_levels.back().fd; }
    const std::string &name() const { return m_levels.back().name; }
    // Whether the folder is one the walk is in or below.
    bool holds(const Identity &folder) const
    {
        return std::any_of(m_levels.begin(), m_levels.end(), [&](const Level &level) { return level.id == folder; });
    }

private:
    struct Level
    {
        Fd owned; // empty for the top, which the caller holds
        int fd;
        Identity id;
        std::string name;
        std::vector<Entry> entries;
        size_t next;
    };

    dev_t m_device;
    Look m_look;
    std::vector<Level> m_levels;
};

} // namespace platform::tree
