// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/KernelFiles.h"

#include <fstream>
#include <sstream>

namespace platform {

// Reads small text files whole and takes a first line or a major:minor pair out of such text.
// firstLine() builds on readSmallFile(), while parseDeviceNumber() works on text its caller
// already holds.
std::optional<std::string> readSmallFile(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string firstLine(const std::filesystem::path &path)
{
    const std::optional<std::string> text = readSmallFile(path);
    if (!text)
        return {};
    // Without a newline find() gives npos, and substr() takes the whole text.
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
        line.pop_back();
    return line;
}

bool parseDeviceNumber(std::string_view text, unsigned &major, unsigned &minor)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.remove_suffix(1);
    const size_t colon = text.find(':');
    // For "2:x" major is already 2 when false comes back, so the outputs count only on true.
    return colon != std::string_view::npos && toNumber(text.substr(0, colon), major)
        && toNumber(text.substr(colon + 1), minor);
}

} // namespace platform
