// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The mount table as the kernel shows it in /proc/<pid>/mountinfo: its lines
// read into MountEntry records, and the look-ups made in it. This is the one
// reader of mountinfo; it knows nothing of drives.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// One line of /proc/<pid>/mountinfo, with the kernel's octal escapes
// (\040 for a blank, \011, \012, \134) undone.
struct MountEntry
{
    int id = 0;
    int parent = 0;
    unsigned major = 0;
    unsigned minor = 0;
    // The folder of the file system that is mounted here: "/" for the whole
    // file system, another folder for a bind mount of a part of it.
    std::string root;
    std::filesystem::path mountPoint;
    std::string mountOptions; // of this mount: "ro" or "rw" first
    std::string fsType;
    std::string source;
    std::string superOptions; // of the file system: "codepage=866,utf8"...

    bool readOnly() const;
};

// The mounts listed in a mountinfo text, in its order (a mount listed later
// at the same mount point hides the earlier ones). Lines that cannot be read
// are passed over.
std::vector<MountEntry> parseMountInfo(std::string_view text);
// The mounts of a mountinfo file; none when it cannot be read. The one
// place that reads it: the drive finder reads it at most once for each
// look-up, and not at all when the mount table did not change.
std::vector<MountEntry> readMountInfo(const std::filesystem::path &path = "/proc/self/mountinfo");

// The mount on top at the mount point (the last one listed there), or nullptr.
const MountEntry *topMountAt(const std::vector<MountEntry> &mounts, const std::filesystem::path &mountPoint);

// A field as mountinfo writes it: blank, tab, newline and backslash as
// three-digit octal escapes ("\040"); and back.
std::string escapeMountField(std::string_view text);
std::string unescapeMountField(std::string_view field);

} // namespace platform
