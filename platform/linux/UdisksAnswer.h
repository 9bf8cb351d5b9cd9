// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QDBusMessage;

namespace platform {

// What an answer of udisks2 says, told by what the system answered: its
// error's name, and for a call that failed, the errno behind it. udisks2
// gives that errno nowhere but in the words of mount(8)'s library or the C
// library that its message passes on (udisksd never sets a locale, so they
// are always the C locale's English); they are looked at only for that, and
// never shown.

// The kind of answer, by the error's name alone.
enum class UdisksError {
    None,           // a reply: done
    NotAuthorized,  // NotAuthorized, NotAuthorizedCanObtain, NotAuthorizedDismissed
    DeviceBusy,     // held open
    AlreadyMounted, // mounted already, by whoever
    NotMounted,     // nothing to unmount
    NoSuchObject,   // udisks2 has no such object or no file system on it: the device is gone, or holds nothing
    Unavailable,    // udisks2 is not on the bus
    BusFailed,      // the bus answered for udisks2 otherwise (no reply, not allowed to ask)
    Failed,         // udisks2 tried and failed: udisksErrno tells why, when it can
};
UdisksError udisksError(const QDBusMessage &reply);

// The errno the answer gives; 0 when it gives none the program knows.
int udisksErrno(const QDBusMessage &reply);
// The same in the program's own Russian words: by the error's name or the
// errno, or that udisks2 refused when neither tells more.
QString udisksReason(const QDBusMessage &reply);

// What udisks2 answers for a device that is no longer there, as when a USB
// floppy drive is unplugged between the look-up and the call. The answer
// alone does not tell a drive that went away from one that is still there.
bool udisksSaysDeviceGone(const QDBusMessage &reply);

} // namespace platform
