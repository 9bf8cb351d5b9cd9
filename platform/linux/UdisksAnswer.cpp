// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/UdisksAnswer.h"

#include "platform/Texts.h"

#include <QDBusMessage>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace platform {

namespace {

bool named(const QString &name, const char *error)
{
    return name == QLatin1String("org.freedesktop.UDisks2.Error.") + QLatin1String(error);
}

// The words mount(8)'s library gives for the mount call's errno, which
// udisks2 passes on after "Error mounting DEVICE at FOLDER: ".
const std::initializer_list<std::pair<const char *, int>> kMountWords{
    {"no medium found", ENOMEDIUM},
    {"is not a valid block device", ENXIO},
    {"can't read superblock", EIO},
    {"wrong fs type", EINVAL},
    {"bad superblock", EINVAL},
    {"is write-protected", EROFS},
    {"cannot remount", EROFS},
    {"is not a block device", ENOTBLK},
    {"already mounted or mount point busy", EBUSY},
    {"does not exist", ENOENT},
};

} // namespace

int udisksErrno(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
        return EACCES;
    if (named(name, "DeviceBusy") || named(name, "AlreadyMounted") || named(name, "MountedByOtherUser"))
        return EBUSY;
    if (named(name, "Timedout"))
        return ETIMEDOUT;
    if (named(name, "NotSupported"))
        return EOPNOTSUPP;
    if (named(name, "OptionNotPermitted"))
        return EPERM;
    if (named(name, "Cancelled") || named(name, "AlreadyCancelled"))
        return ECANCELED;
    // udisks2 has no such object (the device went away), or it is not there at all.
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        return ENODEV;
    if (name.startsWith(QLatin1String("org.freedesktop.DBus.")))
        return 0;
    const QString message = reply.errorMessage();
    for (const auto &[words, error] : kMountWords) {
        if (message.contains(QLatin1String(words), Qt::CaseInsensitive))
            return error;
    }
    // "mount(2) system call failed: %m", "Error opening %s: %m": the C
    // library's own words for an errno (udisksd's are in English); the
    // longest match wins, as "No such device or address" holds "No such device".
    int found = 0;
    qsizetype longest = 0;
    for (int error = 1; error < 134; ++error) {
        const char *description = ::strerrordesc_np(error);
        if (!description)
            continue;
        const QString words = QString::fromUtf8(description);
        if (words.size() > longest && message.contains(words, Qt::CaseInsensitive)) {
            found = error;
            longest = words.size();
        }
    }
    return found;
}

QString udisksReason(const QDBusMessage &reply)
{
    const QString name = reply.errorName();
    if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
        return texts::kUdisksNotAllowed;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.NoServer")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected"))
        return texts::kUdisksUnavailable;
    const int error = udisksErrno(reply);
    return error != 0 ? texts::udisksSaid(texts::systemError(error)) : texts::kUdisksRefused;
}

} // namespace platform
