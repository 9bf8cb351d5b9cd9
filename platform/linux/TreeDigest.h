// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <cstddef>
#include <sys/types.h>
#include <xxhash.h>

struct evp_md_ctx_st;

namespace platform::tree {

// What every byte read from the source goes through on its way to the copy,
// and every byte read back: XXH3's 128-bit hash, from Debian's libxxhash. It
// is made to catch what a disk or a cable changes, not what an attacker
// forges, and that is the fault guarded against here; it runs at memory
// speed (about 20 GB/s here, against 1.5 GB/s for SHA-256 with the
// processor's SHA instructions), and the read-back needs nothing more. The
// digest is given the way `xxhsum -H2` prints it.
class Digest
{
public:
    Digest();
    ~Digest();
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void addData(QByteArrayView data);
    QByteArray result();

private:
    XXH3_state_t *m_state;
};

// SHA-256, from OpenSSL's libcrypto: the fixity value that archives and
// their tools check (sha256sum -c), computed once, as the source is read.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView data);
    QByteArray result();

private:
    evp_md_ctx_st *m_context;
};

// Both digests of what a copy reads.
struct SourceDigests
{
    QByteArray digest;
    QByteArray sha256;
};
SourceDigests digestsOf(const char *data, size_t length);

// Small enough that what was just read is still in the processor's cache
// when the digest and the write go over it: a megabyte made a large file's
// copy a fifth slower.
inline constexpr off_t kBufferSize = 1 << 17;

// The one buffer of kBufferSize that bytes go through on this thread, kept
// from file to file and never cleared: a fresh, zeroed megabyte for every
// small file cost more than the file's copy.
char *scratchBuffer();

QByteArray digestOf(const char *data, size_t length);
// The digest of what fd gives from where it stands to its end, and in
// *total how many bytes that was. A file that gives more than the expected
// size is not read further: *total then says it is longer.
QByteArray digestOfFile(int fd, qint64 expected, qint64 *total);

} // namespace platform::tree
