// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/MountTable.h"

#include "platform/linux/KernelFiles.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace fs = std::filesystem;

namespace platform {

namespace {

// Turns mountinfo text into MountEntry records and converts single fields to and from their
// escaped form. The text of the file is cut into lines, and each line is split at its blanks,
// checked for its shape and only then has its escapes undone. That order matters: a blank inside a
// path is still "\040" during the split, so it cannot break the field in two. Nothing is shared
// between calls.
std::vector<std::string_view> splitBlanks(std::string_view line)
{
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && line[at] == ' ')
            ++at;
        if (at >= line.size())
            break;
        // For the last field find() gives npos, which min() brings back to the end of the line.
        const size_t end = std::min(line.find(' ', at), line.size());
        fields.push_back(line.substr(at, end - at));
        at = end;
    }
    return fields;
}

// id parent major:minor root mount-point options [optional...] - type source super-options
std::optional<MountEntry> parseMountLine(std::string_view line)
{
    const std::vector<std::string_view> fields = splitBlanks(line);
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fields must stand before the dash, and the type and source after it. In "36 35 98:0 /
    // /mnt ro - ext4 /dev/sda1 rw" the dash is at index 6 with four fields from it on, so the
    // super-options are read too. Without a dash, find() gives the end and the last test refuses
    // the line.
    if (fields.size() < 7 || dash - fields.begin() < 6 || fields.end() - dash < 3)
        return std::nullopt;
    MountEntry entry;
    if (!toNumber(fields[0], entry.id) || !toNumber(fields[1], entry.parent)
        || !parseDeviceNumber(fields[2], entry.major, entry.minor))
        return std::nullopt;
    entry.root = unescapeMountField(fields[3]);
    entry.mountPoint = unescapeMountField(fields[4]);
    entry.mountOptions = unescapeMountField(fields[5]);
    entry.fsType = unescapeMountField(dash[1]);
    entry.source = unescapeMountField(dash[2]);
    if (fields.end() - dash >= 4)
        entry.superOptions = unescapeMountField(dash[3]);
    return entry;
}

} // namespace

bool MountEntry::readOnly() const
{
    // The comma keeps a longer first option that merely begins with "ro" from counting.
    return mountOptions == "ro" || mountOptions.compare(0, 3, "ro,") == 0;
}

std::vector<MountEntry> parseMountInfo(std::string_view text)
{
    std::vector<MountEntry> entries;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        if (std::optional<MountEntry> entry = parseMountLine(text.substr(at, end - at)))
            entries.push_back(std::move(*entry));
        at = end + 1;
    }
    return entries;
}

std::vector<MountEntry> readMountInfo(const fs::path &path)
{
    const std::optional<std::string> text = readSmallFile(path);
    return text ? parseMountInfo(*text) : std::vector<MountEntry>();
}

const MountEntry *topMountAt(const std::vector<MountEntry> &mounts, const fs::path &mountPoint)
{
    const MountEntry *top = nullptr;
    for (const MountEntry &entry : mounts) {
        // No break here: a later match has to replace an earlier one. The pointer leads into
        // mounts and is good only while that vector is left unchanged.
        if (entry.mountPoint == mountPoint)
            top = &entry;
    }
    return top;
}

std::string escapeMountField(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            // A backslash, three digits and the closing zero: a blank (32) becomes "\040".
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
            out += octal;
        } else {
            out += c;
        }
    }
    return out;
}

std::string unescapeMountField(std::string_view field)
{
    const auto octal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash without three octal digits after it is kept as it stands. For "\040" the sum
        // is 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) && octal(field[i + 2])
            && octal(field[i + 3])) {
            out.push_back(
                static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
            // The loop's own step passes the fourth character. What was decoded is not read again,
            // so "\134040" gives a backslash followed by "040".
            i += 3;
            continue;
        }
        out.push_back(field[i]);
    }
    return out;
}

} // namespace platform
