// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QDBusMessage>
#include <QString>

// udisks2's error answers as udisksd 2.9.4 sends them on Debian 12, name and
// words as they are: its own errors (udisks/udiskserror.c) with the words of
// src/udiskslinuxfilesystem.c and udisksdaemonutil.c; for a mount that
// failed, "Error mounting DEVICE at FOLDER: " and the words libblockdev 2.28
// passes on from util-linux 2.38's libmount (mnt_context_get_mount_excode,
// mnt_context_get_umount_excode); for an object or an interface it does not
// have, GLib 2.74's GDBus answer; for udisks2 not running, dbus-daemon's.
// udisksd sets no locale: all its words are the C locale's.
namespace udisksReplies {

struct Reply
{
    QString name;
    QString message;
};

inline const QString kDevice = QStringLiteral("/dev/fd0");
inline const QString kFolder = QStringLiteral("/media/user/disk");
inline const QString kObject = QStringLiteral("/org/freedesktop/UDisks2/block_devices/fd0");

inline QString udisksError(const char *name)
{
    return QStringLiteral("org.freedesktop.UDisks2.Error.") + QLatin1String(name);
}

// Mount: the mount call failed, in libmount's words for its errno.
inline Reply mountFailed(const QString &words)
{
    return {udisksError("Failed"),
            QStringLiteral("Error mounting ") + kDevice + QStringLiteral(" at ") + kFolder + QStringLiteral(": ")
                + words};
}
// ENXIO: a kernel floppy drive with no diskette in.
inline Reply notValidBlockDevice()
{
    return mountFailed(kDevice + QStringLiteral(" is not a valid block device"));
}
// ENOMEDIUM: a USB drive with no diskette in.
inline Reply noMedium()
{
    return mountFailed(QStringLiteral("no medium found on ") + kDevice);
}
// EINVAL: no file system the kernel takes.
inline Reply wrongFsType()
{
    return mountFailed(QStringLiteral("wrong fs type, bad option, bad superblock on ") + kDevice
                       + QStringLiteral(", missing codepage or helper program, or other error"));
}
// EIO: the sectors the kernel reads first do not read.
inline Reply cantReadSuperblock()
{
    return mountFailed(QStringLiteral("can't read superblock on ") + kDevice);
}
// EROFS, asked to mount read-write.
inline Reply writeProtected()
{
    return mountFailed(kDevice + QStringLiteral(" is write-protected but explicit read-write mode requested"));
}
// ENOENT: the device file is gone.
inline Reply noSpecialDevice()
{
    return mountFailed(QStringLiteral("special device ") + kDevice + QStringLiteral(" does not exist"));
}
// Any other errno: the C library's words for it.
inline Reply systemCallFailed(const char *strerror)
{
    return mountFailed(QStringLiteral("mount(2) system call failed: ") + QLatin1String(strerror));
}
inline Reply alreadyMounted()
{
    return {udisksError("AlreadyMounted"),
            QStringLiteral("Device ") + kDevice + QStringLiteral(" is already mounted at `") + kFolder
                + QStringLiteral("'.\n")};
}
// Polkit says no, and would ask for a password were the call to allow it.
inline Reply notAuthorized()
{
    return {udisksError("NotAuthorizedCanObtain"), QStringLiteral("Not authorized to perform operation")};
}
inline Reply authenticationDismissed()
{
    return {udisksError("NotAuthorizedDismissed"), QStringLiteral("The authentication dialog was dismissed")};
}

// Unmount: held open (udisks2 names it DeviceBusy for libmount's words).
inline Reply targetBusy()
{
    return {udisksError("DeviceBusy"),
            QStringLiteral("Error unmounting ") + kDevice + QStringLiteral(": target is busy")};
}
inline Reply notMounted()
{
    return {udisksError("NotMounted"), QStringLiteral("Device `") + kDevice + QStringLiteral("' is not mounted")};
}

// The block object has no file system interface: udisks2 found none on it.
inline Reply noFileSystem()
{
    return {QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("No such interface \u201corg.freedesktop.UDisks2.Filesystem\u201d on object at path ")
                + kObject};
}
// No such block object: the device went away.
inline Reply noObject()
{
    return {QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
            QStringLiteral("Object does not exist at path \u201c") + kObject + QStringLiteral("\u201d")};
}
inline Reply notRunning()
{
    return {QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"),
            QStringLiteral("The name org.freedesktop.UDisks2 was not provided by any .service files")};
}

// The reply as the map gets it from the bus.
inline QDBusMessage message(const Reply &reply)
{
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.UDisks2"), kObject,
                                          QStringLiteral("org.freedesktop.UDisks2.Filesystem"), QStringLiteral("Mount"))
        .createErrorReply(reply.name, reply.message);
}

} // namespace udisksReplies
