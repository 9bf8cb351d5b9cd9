// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/MountFailures.h"

#include "platform/Texts.h"

#include <QFile>

#include <cerrno>

namespace fs = std::filesystem;

namespace platform {

bool saysDeviceGone(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO;
}

// ENXIO and ENOENT also satisfy saysDeviceGone, so this answer cannot tell an empty drive from a
// missing one; ENODEV counts only there.
bool meansNoDiskette(int error)
{
    return error == ENOMEDIUM || error == ENXIO || error == ENOENT;
}

// EINVAL, EIO and EMEDIUMTYPE also satisfy mayBeMediaChange, so the refusal holds only for the
// error left after the second try.
bool refusesDiskette(int error)
{
    return error == EINVAL || error == EIO || error == EMEDIUMTYPE || error == EUCLEAN || error == EBADMSG;
}

bool mayBeMediaChange(int error)
{
    // ENOENT is left out: a missing device node is not worth a second try.
    return error == ENOMEDIUM || error == ENXIO || error == EIO || error == EINVAL || error == EMEDIUMTYPE;
}

QString shownFolder(const fs::path &folder)
{
    return QFile::decodeName(folder.c_str());
}

Failure notMountable(const QString &letter, int error)
{
    // The errno is kept as the failure's code and also picks the reason in its text.
    return Failure(error, texts::disketteNotMountable(letter, texts::mountFailure(error))).refusingDiskette();
}

Failure heldOpen(const QString &letter, const fs::path &where)
{
    return Failure(EBUSY, texts::mountHeldOpen(letter, shownFolder(where))).refusingDiskette();
}

Failure notLetGo(const QString &letter, const fs::path &where, const QString &why)
{
    return Failure(EBUSY, texts::mountNotLetGo(letter, shownFolder(where), why)).refusingDiskette();
}

} // namespace platform
