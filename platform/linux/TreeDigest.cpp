// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/TreeDigest.h"

#include "platform/Failure.h"
#include "platform/linux/TreeDescriptors.h"

#include <memory>

namespace platform::tree {

Digest::Digest() : m_state(XXH3_createState())
{
    if (!m_state || XXH3_128bits_reset(m_state) != XXH_OK)
        throw Failure(ENOMEM, QStringLiteral("Не удалось начать подсчёт XXH128."));
}

Digest::~Digest()
{
    XXH3_freeState(m_state);
}

void Digest::addData(QByteArrayView data)
{
    if (XXH3_128bits_update(m_state, data.data(), static_cast<size_t>(data.size())) != XXH_OK)
        throw Failure(EIO, QStringLiteral("Не удалось посчитать XXH128."));
}

QByteArray Digest::result()
{
    XXH128_canonical_t out;
    XXH128_canonicalFromHash(&out, XXH3_128bits_digest(m_state));
    return QByteArray(reinterpret_cast<const char *>(out.digest), static_cast<qsizetype>(sizeof out.digest));
}

char *scratchBuffer()
{
    thread_local const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    return buffer.get();
}

QByteArray digestOf(const char *data, size_t length)
{
    Digest hash;
    hash.addData(QByteArrayView(data, static_cast<qsizetype>(length)));
    return hash.result();
}

QByteArray digestOfFile(int fd, qint64 expected, qint64 *total)
{
    Digest hash;
    char *const buffer = scratchBuffer();
    *total = 0;
    for (;;) {
        const ssize_t n = readRetrying(fd, buffer, static_cast<size_t>(kBufferSize));
        if (n < 0)
            raiseErrno();
        if (n == 0)
            break;
        *total += n;
        if (*total > expected)
            break;
        hash.addData(QByteArrayView(buffer, n));
    }
    return hash.result();
}

} // namespace platform::tree
