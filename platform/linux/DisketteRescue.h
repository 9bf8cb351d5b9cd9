// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/FatCheck.h"
#include "platform/linux/FloppyDevice.h"

#include <QString>
#include <QStringList>

#include <filesystem>
#include <optional>

// A diskette whose FAT is damaged is never mounted: the kernel would change
// it even through a read-only mount, and would read one file's bytes as
// another's. What still reads soundly is taken from the device's bytes
// (fat::Reader) into a private folder of the program's, which then stands
// for the diskette's root: every file and folder whose entries and chain
// are sound, with its modification time. A damaged file is left out whole,
// never copied in part, and said why; the diskette is only read.
namespace platform {

struct Rescued
{
    std::filesystem::path root; // the private folder that stands for the diskette
    int filesSaved = 0;
    int files = 0;       // the files the reader found, saved or not
    QStringList leftOut; // each file or folder left out, with why
    QStringList damage;  // what is damaged besides: the FAT copies, the root folder
};

// Where the drive map keeps rescued diskettes: the user's runtime folder
// (a tmpfs only this user reads), or, without one, the map's private
// folder; empty when neither is there.
std::filesystem::path defaultRescueFolder(const std::filesystem::path &privateFolder);

// The diskette in the device, whose boot sector is `boot`, read into a new
// folder of its own under `parent` (made 0700 where missing). std::nullopt,
// with nothing left behind, when it cannot be: the volume does not read, no
// file of it is sound, or the files do not fit in the folder's file system.
// The folder's own trouble raises its platform::Failure.
std::optional<Rescued> rescueDiskette(const QString &letter, const fat::BootSector &boot, FloppyDevice &device,
                                      const std::filesystem::path &parent);

// The rescued folder with all it holds; nothing outside it.
void removeRescued(const std::filesystem::path &root);

} // namespace platform
