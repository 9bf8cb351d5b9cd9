// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/UdisksClient.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/MountFailures.h"
#include "platform/linux/UdisksAnswer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cerrno>

namespace fs = std::filesystem;

namespace platform {

namespace {

const QString kUdisksService = QStringLiteral("org.freedesktop.UDisks2");
const QString kUdisksFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
// A floppy drive may take a while to spin up and read the FAT.
constexpr int kUdisksTimeoutMs = 60000;

// udisks2's answer to mounting the file system of the block object,
// read-only or not, asking nobody for a password.
QDBusMessage callMount(QDBusConnection &bus, const QString &object, const std::string &fileSystem,
                       const std::string &options, bool readOnly)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kUdisksService, object, kUdisksFilesystem, QStringLiteral("Mount"));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("fstype"), QString::fromStdString(fileSystem));
    QStringList mountOptions;
    if (readOnly)
        mountOptions << QStringLiteral("ro");
    if (!options.empty())
        mountOptions << QString::fromStdString(options);
    if (!mountOptions.isEmpty())
        arguments.insert(QStringLiteral("options"), mountOptions.join(QLatin1Char(',')));
    arguments.insert(QStringLiteral("auth.no_user_interaction"), true);
    call << arguments;
    return bus.call(call, QDBus::Block, kUdisksTimeoutMs);
}

// udisks2's answer to unmounting the file system of the block object,
// asking nobody for a password.
QDBusMessage callUnmount(const QString &object)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kUdisksService, object, kUdisksFilesystem, QStringLiteral("Unmount"));
    QVariantMap options;
    options.insert(QStringLiteral("auth.no_user_interaction"), true);
    call << options;
    return QDBusConnection::systemBus().call(call, QDBus::Block, kUdisksTimeoutMs);
}

// udisks2 unmounted the file system, or found it not mounted.
bool saysUnmounted(UdisksError kind)
{
    return kind == UdisksError::None || kind == UdisksError::NotMounted;
}

} // namespace

UdisksClient::UdisksClient(std::string fileSystem, std::string options, fs::path sysfs)
    : m_fileSystem(std::move(fileSystem))
    , m_options(std::move(options))
    , m_sysfs(std::move(sysfs))
{
}

UdisksClient::Mount UdisksClient::mount(const QString &letter, const FloppyDrive &drive, bool readOnly,
                                        const DriveGone &gone) const
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return {};
    const QString object = udisksObjectPath(drive.name);
    const auto mount = [&] { return callMount(bus, object, m_fileSystem, m_options, readOnly); };
    QDBusMessage reply = mount();
    if (reply.type() == QDBusMessage::ErrorMessage && mayBeMediaChange(udisksErrno(reply)))
        reply = mount(); // perhaps the first opening after a media change
    if (reply.type() != QDBusMessage::ReplyMessage)
        return refused(letter, drive, reply, readOnly, gone);
    const QString mountPoint = reply.arguments().value(0).toString();
    if (mountPoint.isEmpty())
        throw Failure(EIO, texts::kUdisksNoMountFolder);
    return {Result::Mounted, fs::path(mountPoint.toStdString()), object};
}

// What udisks2's refusal to mount the diskette means for the pass.
UdisksClient::Mount UdisksClient::refused(const QString &letter, const FloppyDrive &drive, const QDBusMessage &reply,
                                          bool readOnly, const DriveGone &gone) const
{
    const UdisksError kind = udisksError(reply);
    const int error = udisksErrno(reply);
    if (!readOnly && error == EROFS)
        throw Failure(EROFS, texts::kWriteProtected);

    // Unplugged since the look-up: an empty drive, not a failure. Asked
    // for a drive that is still there, the answer means what it says.
    if (udisksSaysDeviceGone(reply) && gone())
        return {Result::NoDiskette, {}, {}};
    switch (kind) {
    case UdisksError::Unavailable:
        return {Result::Unavailable, {}, {}};
    case UdisksError::NoSuchObject:
        return {Result::NoFileSystem, {}, {}};
    case UdisksError::AlreadyMounted:
        return {Result::AlreadyMounted, {}, {}};
    case UdisksError::NotAuthorized:
        throw Failure(EACCES, texts::udisksNotMounted(texts::kUdisksNotAllowed));
    default:
        break;
    }
    if (error == ENOMEDIUM || error == ENXIO || !mediumIn(drive))
        return {Result::NoDiskette, {}, {}};
    // A diskette is in the drive, and the kernel would not mount it.
    if (refusesDiskette(error))
        throw notMountable(letter, error);
    throw Failure(error != 0 ? error : EIO, texts::udisksNotMounted(udisksReason(reply)));
}

// Whether the drive holds a medium, as the kernel tells anyone: a USB
// drive's size is 0 without one, once an opening (the mount's) had it
// look. A kernel floppy drive tells it only to one who may open it; there
// the mount's answer (ENXIO) is all there is.
bool UdisksClient::mediumIn(const FloppyDrive &drive) const
{
    if (drive.kind == FloppyDrive::Kind::Kernel || drive.kind == FloppyDrive::Kind::Folder)
        return true;
    return sysfsDeviceBytes(m_sysfs, drive.name) > 0;
}

UdisksClient::LetGo UdisksClient::unmountOwn(const QString &object, const DriveGone &gone) const
{
    const QDBusMessage reply = callUnmount(object);
    const UdisksError kind = udisksError(reply);
    if (saysUnmounted(kind))
        return LetGo::Done;
    // A drive unplugged leaves nothing to release: udisks2 lets go of the
    // mounts of a device that went away.
    if (udisksSaysDeviceGone(reply) && gone())
        return LetGo::Done;
    if (kind != UdisksError::DeviceBusy)
        throw Failure(EIO, texts::udisksNotUnmounted(udisksReason(reply)));
    return LetGo::Busy;
}

UdisksClient::LetGo UdisksClient::unmountForeign(const QString &letter, const FloppyDrive &drive, const fs::path &where,
                                                 const DriveGone &gone) const
{
    const QDBusMessage reply = callUnmount(udisksObjectPath(drive.name));
    switch (udisksError(reply)) {
    case UdisksError::None:
    case UdisksError::NotMounted:
        return LetGo::Done;
    case UdisksError::NoSuchObject:
        if (gone())
            return LetGo::Done; // unplugged meanwhile: nothing is left to let go
        return LetGo::NotThere; // no file system udisks2 knows on the device yet
    case UdisksError::NotAuthorized:
        throw Failure(EPERM, texts::mountOfOtherUser(letter, shownFolder(where))).refusingDiskette();
    case UdisksError::DeviceBusy:
        return LetGo::Busy;
    case UdisksError::Unavailable:
    case UdisksError::BusFailed:
        return LetGo::NotThere;
    default:
        throw notLetGo(letter, where, texts::kUdisksRefusedUnmount);
    }
}

} // namespace platform
