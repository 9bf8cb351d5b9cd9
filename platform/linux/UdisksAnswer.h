// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

class QDBusMessage;

namespace platform {

// What an error answer of udisks2 says, told by what the system answered:
// its error's name, and the errno behind the mount(8) or system call words
// that its message passes on. The message itself is English (udisksd's
// locale) and is only ever looked at to find those, never shown.
//
// The errno the answer gives; 0 when it gives none the program knows.
int udisksErrno(const QDBusMessage &reply);
// The same in the program's own Russian words: by the error's name or the
// errno, or that udisks2 refused when neither tells more.
QString udisksReason(const QDBusMessage &reply);

} // namespace platform
