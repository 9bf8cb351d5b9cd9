// SPDX-License-Identifier: GPL-3.0-or-later
// The names a copy gives: the hidden ones of files being written, and the
// keep-both ones of items that go beside what already stands there.
#include "platform/FileNames.h"
#include "platform/linux/TreeDescriptors.h"

#include <QRandomGenerator>

#include <algorithm>
#include <string_view>

namespace platform::tree {

// Made fresh for every file and created exclusively, so that no file of the
// user's (nor of a diskette's, nor of another running copy's) is ever
// written to; drawn at random, so that none has it (see PartRecord).
std::string freshPartName()
{
    return ".ostrivel-" + std::to_string(QRandomGenerator::global()->generate64()) + ".part";
}

bool isPartName(const std::string &name)
{
    static constexpr std::string_view kStart = ".ostrivel-";
    static constexpr std::string_view kEnd = ".part";
    if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd))
        return false;
    const std::string_view number(name.data() + kStart.size(), name.size() - kStart.size() - kEnd.size());
    // A 64-bit number in decimal, as freshPartName writes it.
    return number.size() <= 20
        && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string keepBothName(const std::string &name, int n, bool isFolder)
{
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = isFolder ? std::string::npos : name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

std::string fittedName(const std::string &name, int n, bool isFolder, size_t limit)
{
    std::string whole = n == 1 ? name : keepBothName(name, n, isFolder);
    if (whole.size() <= limit)
        return whole;
    const std::string number = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    const size_t dot = isFolder ? std::string::npos : name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    size_t keep = hasExtension && name.size() - dot <= kKeptExtension ? name.size() - dot : 0;
    for (;;) {
        const size_t tail = number.size() + keep;
        const QByteArrayView stem(name.data(), static_cast<qsizetype>(name.size() - keep));
        const qsizetype cut = characterCut(stem, limit > tail ? static_cast<qsizetype>(limit - tail) : 0);
        // An extension with nothing before it would make a hidden name.
        if (cut > 0 || keep == 0)
            return name.substr(0, static_cast<size_t>(cut)) + number + name.substr(name.size() - keep);
        keep = 0;
    }
}

} // namespace platform::tree
