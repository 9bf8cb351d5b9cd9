// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/DriveScan.h"

#include <filesystem>

// udev's properties as recorded in a folder: one file "b<major>:<minor>" for
// each block device, with a line "E:KEY=VALUE" for each property, the way
// udev writes its database. A device without a file has no properties.
platform::UdevProperty recordedUdev(const std::filesystem::path &folder);
