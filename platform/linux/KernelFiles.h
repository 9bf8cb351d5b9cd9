// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The small text files the kernel writes in /proc and /sys, read whole, and
// the numbers in them. Nothing here knows drives or mounts.

#include <charconv>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// The whole file; nothing when it cannot be read.
std::optional<std::string> readSmallFile(const std::filesystem::path &path);

// The file's first line without its trailing blanks; empty when it cannot be read.
std::string firstLine(const std::filesystem::path &path);

// The whole text as a decimal number, nothing before or after it.
template <typename Number>
bool toNumber(std::string_view text, Number &value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// A device number as mountinfo and sysfs's "dev" files write it: "2:0",
// perhaps followed by blanks and a newline.
bool parseDeviceNumber(std::string_view text, unsigned &major, unsigned &minor);

} // namespace platform
