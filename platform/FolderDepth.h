// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace platform {

// How many levels of folders below a diskette's root the program goes: the
// walks of the tree library stop there, and so do the FAT check and the FAT
// reader, so that a diskette the check passes is one the copy can walk. A
// DOS path holds at most 64; a deeper tree is a corrupt one.
inline constexpr int kMaxDepth = 256;

} // namespace platform
