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

    // What through() does with a folder, once it is in it, and once it left
    // it: nothing.
    struct Nothing
    {
        void operator()(const std::string &, const struct stat &) const {}
        void operator()() const {}
    };
    // How through() goes into a folder: as it is.
    struct AsItIs
    {
        template <typename Step>
        void operator()(Step &&step) const
        {
            step();
        }
    };

    // The walk through the whole tree below the top, depth first, each
    // folder's entries in order: a file, link or special file is given to
    // other(entry); a folder is entered, through entering(step), which may
    // tell whose failure a failing step is, and then given to
    // entered(name, status), its name and status as opened; once all in a
    // folder is done, the walk goes back up to the folder above and calls
    // left(). It ends back at the top.
    template <typename Other, typename Entered = Nothing, typename Left = Nothing, typename Entering = AsItIs>
    void through(Other &&other, Entered &&entered = {}, Left &&left = {}, Entering &&entering = {})
    {
        for (;;) {
            const Entry *entry = next();
            if (!entry) {
                if (!leave())
                    return;
                left();
            } else if (entry->type == S_IFDIR) {
                const std::string name = entry->name;
                struct stat status = {};
                entering([&] { enter(*entry, &status); });
                entered(name, status);
            } else {
                other(*entry);
            }
        }
    }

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
