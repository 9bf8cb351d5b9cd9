// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

// A file system's names are bytes, any bytes but "/" and NUL; the window's
// paths are text, with "\" between their parts. A name is carried in the
// text without loss: what is UTF-8 reads as itself, and every byte that is
// not (a DOS code page, a corrupt entry) stands as a lone surrogate from
// U+DC80 to U+DCFF, which no UTF-8 text decodes to; a "\" in a name stands
// as a lone U+DC5C, so that it does not read as a separator. The way back
// gives the same bytes.
namespace platform {

QString nameFromBytes(QByteArrayView bytes);
QByteArray bytesOfName(QStringView name);

// The length of the longest start of bytes that is at most most bytes long
// and ends between two characters as nameFromBytes reads them (a whole UTF-8
// sequence, or one byte that is not text), so that a name cut there is the
// same text as far as it goes.
qsizetype characterCut(QByteArrayView bytes, qsizetype most);

// The length of the well-formed UTF-8 sequence of one character at bytes[at]
// (no overlong form, no surrogate, nothing past U+10FFFF); 0 when there is
// none. An ASCII byte is a sequence of 1.
int utf8SequenceAt(QByteArrayView bytes, qsizetype at);

// A name or path as the user is shown it: a "\" of a name is a "\" again,
// and a byte that is not text shows as U+FFFD.
QString shownName(QStringView name);
// A host path in the window's form as the user is shown it: "/" between its
// names, where the window keeps "\", and each name as shownName() gives it.
QString shownHostPath(QStringView path);

} // namespace platform
