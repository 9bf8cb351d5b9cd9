// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

namespace platform {

// Whether this program may make and write files in the folder (a host path
// with "/" separators): 0 when it may, else the system's errno for why not,
// EROFS for a read-only file system, EACCES for a folder closed to the user,
// ENOENT for a folder that is not there.
int folderWriteError(const QString &folder);

} // namespace platform
