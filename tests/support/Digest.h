// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QCryptographicHash>

#include <xxhash.h>

namespace testsupport {

// The digest the journal gives for these bytes, in hexadecimal, worked out
// here on its own: XXH3's 128 bits, as `xxhsum -H2` prints them.
inline QByteArray xxh128Hex(const QByteArray &bytes)
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(bytes.constData(), static_cast<size_t>(bytes.size())));
    return QByteArray(reinterpret_cast<const char *>(canonical.digest), sizeof canonical.digest).toHex();
}

// The SHA-256 the journal and the manifest give for these bytes, in
// hexadecimal, worked out by the toolkit's own code.
inline QByteArray sha256Hex(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

} // namespace testsupport
