// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/MountTable.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The mounts this program made and has not let go yet, kept in a small file
// (in $XDG_RUNTIME_DIR, which the system empties at the user's logout), so
// that a mount left by a run that was killed or crashed is told apart from
// one a desktop made. One line a mount: the way it was made, the device's
// numbers, the mount's id in mountinfo, the process that made it (its pid
// and start time, so that a running copy's mounts are never taken) and the
// mount point, each field escaped as mountinfo escapes them. The file is
// changed under a lock on its folder and replaced whole by a rename, so that
// a reader never sees half of it. Without a file (no $XDG_RUNTIME_DIR)
// nothing is kept and nothing is found. Failures to keep it are passed
// over: they cost only the recognition of a mount left by a killed run.
class MountRecord
{
public:
    struct Line
    {
        std::string way; // "udisks2" or "mount"
        unsigned major = 0;
        unsigned minor = 0;
        int mountId = 0;
        long pid = 0;
        unsigned long long started = 0; // the process's start, in clock ticks after boot
        std::filesystem::path mountPoint;
    };

    explicit MountRecord(std::filesystem::path file);

    // $XDG_RUNTIME_DIR/ostrivel/mounts, or empty when it is not set.
    static std::filesystem::path defaultFile();

    // Notes a mount this process made (or took over); whatever the record
    // said of that mount point before goes.
    void add(const std::string &way, const MountEntry &mount);
    // The mount at the mount point is let go.
    void remove(const std::filesystem::path &mountPoint);
    // The line for the mount, when the record has one that matches it by
    // device, mount point and id, and no other running process made it.
    std::optional<Line> leftover(const MountEntry &mount) const;
    // Drops the lines of processes no longer running whose mount is gone
    // from the mounts given.
    void prune(const std::vector<MountEntry> &mounts);

    // The start of a running process, from /proc; nothing when none runs under the pid.
    static std::optional<unsigned long long> processStart(long pid);

private:
    std::vector<Line> read() const;
    void write(const std::vector<Line> &lines) const;
    bool ownerRunsElsewhere(const Line &line) const;

    std::filesystem::path m_file;
};

} // namespace platform
