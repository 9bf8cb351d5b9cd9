// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/Failure.h"

#include <QString>

#include <filesystem>

// What a failing mount or unmount means for the pass, whichever way it was
// made (udisks2 or the mount system call), and the refusals of a diskette
// it leads to.
namespace platform {

// What the mount answers for a device that is no longer there, as when a
// USB floppy drive is unplugged between the look-up and the call. The
// answer alone does not tell a drive that went away.
bool saysDeviceGone(int error);

// No diskette in the drive (a removable drive's ENOMEDIUM, a kernel floppy
// drive's ENXIO), or the drive went away since it was found.
bool meansNoDiskette(int error);

// A mount that fails so on a diskette that is in the drive: its file
// system cannot be read (no FAT the kernel takes, or its sectors fail).
// Such a diskette is refused, never told absent: every poll would find
// the same.
bool refusesDiskette(int error);

// The first opening of a kernel floppy drive after its diskette was
// changed fails once, as if no diskette were in (ENXIO, with an I/O error on
// block 0), and the next one succeeds. A mount that fails as for a missing or
// unreadable diskette is therefore tried once more before the answer counts.
bool mayBeMediaChange(int error);

// A mount's folder as the user is shown it.
QString shownFolder(const std::filesystem::path &folder);

// The refusal of a diskette that is in the drive and that the kernel would not mount.
Failure notMountable(const QString &letter, int error);
// The refusals of a diskette whose mount could not be let go.
Failure heldOpen(const QString &letter, const std::filesystem::path &where);
Failure notLetGo(const QString &letter, const std::filesystem::path &where, const QString &why);

} // namespace platform
