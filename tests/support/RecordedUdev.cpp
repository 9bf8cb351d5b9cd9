// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/RecordedUdev.h"

#include <fstream>

// Returns a lookup that opens the device's file anew at each call, so a test may change the
// records between two lookups; a missing file or key gives an empty string.
platform::UdevProperty recordedUdev(const std::filesystem::path &folder)
{
    return [folder](unsigned major, unsigned minor, const std::string &key) -> std::string {
        // Built up in place: GCC 12 warns about the temporaries of "b" + ...
        std::string name = "b";
        name += std::to_string(major);
        name += ':';
        name += std::to_string(minor);
        std::ifstream in(folder / name);
        // With the '=' included, ID_FS does not match "E:ID_FS_TYPE=vfat", while ID_FS_TYPE gives
        // "vfat".
        const std::string wanted = "E:" + key + "=";
        for (std::string line; std::getline(in, line);) {
            if (line.compare(0, wanted.size(), wanted) == 0)
                return line.substr(wanted.size());
        }
        return {};
    };
}
