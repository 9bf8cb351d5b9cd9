// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/TreeDigest.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/TreeDescriptors.h"

#include <memory>
#include <openssl/evp.h>

namespace platform::tree {

Digest::Digest() : m_state(XXH3_createState())
{
    // XXH3_createState gives null when memory runs out, and the short circuit then keeps reset
    // from touching it. A new state holds nothing usable until it is reset.
    if (!m_state || XXH3_128bits_reset(m_state) != XXH_OK)
        throw Failure(ENOMEM, texts::kXxh128NotStarted);
}

Digest::~Digest()
{
    XXH3_freeState(m_state);
}

void Digest::addData(QByteArrayView data)
{
    if (XXH3_128bits_update(m_state, data.data(), static_cast<size_t>(data.size())) != XXH_OK)
        throw Failure(EIO, texts::kXxh128Failed);
}

QByteArray Digest::result()
{
    XXH128_canonical_t out;
    // The canonical form is big-endian, so the 16 bytes are the same on every processor.
    XXH128_canonicalFromHash(&out, XXH3_128bits_digest(m_state));
    return QByteArray(reinterpret_cast<const char *>(out.digest), static_cast<qsizetype>(sizeof out.digest));
}

namespace {

// The SHA-256 of OpenSSL's default provider, looked up once: a context set
// up with EVP_sha256() looks it up again every time, which for a small file
// costs more than its digest.
const EVP_MD *sha256Method()
{
    static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> method(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                        &EVP_MD_free);
    // Without a fetched method the older lookup still serves, at its cost per context.
    return method ? method.get() : EVP_sha256();
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new())
{
    if (!m_context || EVP_DigestInit_ex(m_context, sha256Method(), nullptr) != 1)
        throw Failure(ENOMEM, texts::kSha256NotStarted);
}

Sha256::~Sha256()
{
    EVP_MD_CTX_free(m_context);
}

void Sha256::addData(QByteArrayView data)
{
    if (EVP_DigestUpdate(m_context, data.data(), static_cast<size_t>(data.size())) != 1)
        throw Failure(EIO, texts::kSha256Failed);
}

QByteArray Sha256::result()
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the context: call this once, and add no data after it. For SHA-256 length
    // becomes 32.
    if (EVP_DigestFinal_ex(m_context, out, &length) != 1)
        throw Failure(EIO, texts::kSha256Failed);
    return QByteArray(reinterpret_cast<const char *>(out), static_cast<qsizetype>(length));
}

SourceDigests digestsOf(const char *data, size_t length)
{
    Sha256 sha256;
    sha256.addData(QByteArrayView(data, static_cast<qsizetype>(length)));
    return {digestOf(data, length), sha256.result()};
}

char *scratchBuffer()
{
    // One per thread, so threads need no lock, but a later use on the same thread overwrites what
    // an earlier one left there.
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
        // Tested before hashing, so the block that goes past expected is counted but not in the
        // digest. With expected 100000 and a first read of 131072 bytes, *total is 131072 and the
        // digest is that of no data; callers must therefore compare *total too. At exactly
        // expected the loop reads once more, which shows whether the file has grown.
        if (*total > expected)
            break;
        hash.addData(QByteArrayView(buffer, n));
    }
    return hash.result();
}

} // namespace platform::tree
