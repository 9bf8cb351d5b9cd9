// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/UdisksAnswer.h"

#include "platform/Texts.h"

#include <QDBusMessage>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

namespace platform {

namespace {

const QLatin1String kUdisksErrors("org.freedesktop.UDisks2.Error.");
const QLatin1String kBusErrors("org.freedesktop.DBus.Error.");

// udisks2's own errors (udisks/udiskserror.c), by the name's last part.
const std::initializer_list<std::pair<const char *, UdisksError>> kUdisksKinds{
    {"NotAuthorized", UdisksError::NotAuthorized},          {"NotAuthorizedCanObtain", UdisksError::NotAuthorized},
    {"NotAuthorizedDismissed", UdisksError::NotAuthorized}, {"DeviceBusy", UdisksError::DeviceBusy},
    {"AlreadyMounted", UdisksError::AlreadyMounted},        {"NotMounted", UdisksError::NotMounted},
};

// The bus's errors, for udisks2's object or for udisks2 itself.
const std::initializer_list<std::pair<const char *, UdisksError>> kBusKinds{
    {"UnknownObject", UdisksError::NoSuchObject}, {"UnknownInterface", UdisksError::NoSuchObject},
    {"UnknownMethod", UdisksError::NoSuchObject}, {"ServiceUnknown", UdisksError::Unavailable},
    {"NameHasNoOwner", UdisksError::Unavailable}, {"NoServer", UdisksError::Unavailable},
    {"Disconnected", UdisksError::Unavailable},
};

// The errno that udisks2's errors stand for, where the name tells it.
const std::initializer_list<std::pair<const char *, int>> kUdisksErrnos{
    {"NotAuthorized", EACCES}, {"NotAuthorizedCanObtain", EACCES}, {"NotAuthorizedDismissed", EACCES},
    {"DeviceBusy", EBUSY},     {"AlreadyMounted", EBUSY},          {"MountedByOtherUser", EBUSY},
    {"Timedout", ETIMEDOUT},   {"NotSupported", EOPNOTSUPP},       {"OptionNotPermitted", EPERM},
    {"Cancelled", ECANCELED},  {"AlreadyCancelled", ECANCELED},
};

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

// The name's last part, when it is one of the given family's.
QString nameIn(const QString &name, QLatin1String family)
{
    return name.startsWith(family) ? name.mid(family.size()) : QString();
}

template <typename Value>
std::optional<Value> lookUp(const std::initializer_list<std::pair<const char *, Value>> &table, const QString &key)
{
    for (const auto &[name, value] : table) {
        if (key == QLatin1String(name))
            return value;
    }
    return std::nullopt;
}

// The errno behind a failed call, in the words udisks2 passed on:
// mount(8)'s library's for the mount call, or the C library's own for an
// errno ("mount(2) system call failed: %m", "Error opening %s: %m"); of
// those, the longest match wins, as "No such device or address" holds "No
// such device".
int errnoInWords(const QString &message)
{
    for (const auto &[words, error] : kMountWords) {
        if (message.contains(QLatin1String(words), Qt::CaseInsensitive))
            return error;
    }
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

} // namespace

UdisksError udisksError(const QDBusMessage &reply)
{
    if (reply.type() == QDBusMessage::ReplyMessage)
        return UdisksError::None;
    if (reply.type() != QDBusMessage::ErrorMessage)
        return UdisksError::BusFailed; // no answer at all
    const QString name = reply.errorName();
    if (const QString own = nameIn(name, kUdisksErrors); !own.isEmpty())
        return lookUp(kUdisksKinds, own).value_or(UdisksError::Failed);
    if (const QString bus = nameIn(name, kBusErrors); !bus.isEmpty()) {
        if (bus.startsWith(QLatin1String("Spawn.")))
            return UdisksError::Unavailable; // udisks2 could not be started
        return lookUp(kBusKinds, bus).value_or(UdisksError::BusFailed);
    }
    return UdisksError::Failed;
}

int udisksErrno(const QDBusMessage &reply)
{
    switch (udisksError(reply)) {
    case UdisksError::None:
    case UdisksError::Unavailable:
    case UdisksError::BusFailed:
    case UdisksError::NotMounted:
        return 0;
    case UdisksError::NoSuchObject:
        return ENODEV;
    default:
        break;
    }
    const QString own = nameIn(reply.errorName(), kUdisksErrors);
    if (const std::optional<int> error = lookUp(kUdisksErrnos, own))
        return *error;
    // Failed: only the words tell why.
    return own == QLatin1String("Failed") || own.isEmpty() ? errnoInWords(reply.errorMessage()) : 0;
}

QString udisksReason(const QDBusMessage &reply)
{
    switch (udisksError(reply)) {
    case UdisksError::NotAuthorized:
        return texts::kUdisksNotAllowed;
    case UdisksError::Unavailable:
        return texts::kUdisksUnavailable;
    default:
        break;
    }
    const int error = udisksErrno(reply);
    return error != 0 ? texts::udisksSaid(texts::systemError(error)) : texts::kUdisksRefused;
}

bool udisksSaysDeviceGone(const QDBusMessage &reply)
{
    const int error = udisksErrno(reply);
    return udisksError(reply) == UdisksError::NoSuchObject || error == ENOENT || error == ENODEV;
}

} // namespace platform
