// SPDX-License-Identifier: GPL-3.0-or-later
// The staged copy: every file read once through its digest into a file
// with no name or a hidden one, the names claimed together at the end.
#include "platform/Texts.h"
#include "platform/linux/TreeDescriptors.h"
#include "platform/linux/TreeDigest.h"
#include "platform/linux/TreeWalk.h"

#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

namespace platform::tree {

namespace {

// Files a copy holds open without a name until it ends; past these, each
// gets a hidden name of its own as soon as it is whole, so that a large tree
// does not run out of descriptors.
constexpr int kUnnamedHeld = 256;

// Non-blocking, so that a pipe swapped in after the listing cannot hang the
// window; it is then refused as a special file.
constexpr int kSourceFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Walks the tree as its copy will, writing nothing: a tree that cannot be
// copied whole is refused before its copy begins.
void checkCopyable(int srcDir, dev_t device)
{
    Walk(srcDir, device, Look::TypeOnly).through([](const Entry &entry) {
        if (entry.type != S_IFREG && entry.type != S_IFLNK)
            raiseSpecialFile();
    });
}

// Why srcDir/name, a file or a link, did not open to be read: a special
// file the system will not open (a socket, a device where devices are not
// allowed) is refused as one.
[[noreturn]] void raiseUnopened(int srcDir, const std::string &name)
{
    const int error = errno;
    struct stat st = {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            raiseSourceErrno(EISDIR);
        if (!S_ISREG(st.st_mode))
            raiseSpecialFile();
    }
    raiseSourceErrno(error);
}

// Exactly size bytes of in, each read once, through both digests on their
// way to out.
SourceDigests copyBytes(int in, int out, off_t size)
{
    Digest hash;
    Sha256 sha256;
    char *const buffer = scratchBuffer();
    off_t left = size;
    while (left > 0) {
        const ssize_t n = readRetrying(in, buffer, static_cast<size_t>(std::min<off_t>(left, kBufferSize)));
        if (n < 0)
            raiseSourceErrno();
        if (n == 0)
            raiseSource(EIO, texts::kFileShorter);
        hash.addData(QByteArrayView(buffer, n));
        sha256.addData(QByteArrayView(buffer, n));
        writeAll(out, buffer, static_cast<size_t>(n));
        left -= n;
    }
    return {hash.result(), sha256.result()};
}

// A file that gives more than its size, or whose size or time changed
// while it was read, is not known to be what was copied.
void refuseChanged(int in, const struct stat &st)
{
    char more = 0;
    const ssize_t extra = readRetrying(in, &more, 1);
    if (extra < 0)
        raiseSourceErrno();
    struct stat after = {};
    if (::fstat(in, &after) != 0)
        raiseSourceErrno();
    if (extra > 0 || after.st_size != st.st_size || nanoseconds(after.st_mtim) != nanoseconds(st.st_mtim))
        raiseSource(EIO, texts::kFileChanged);
}

// Makes something under a fresh hidden name in the folder at savedIn:
// make(name) as for underFreshName, each name noted in parts before it.
template <typename Make>
std::string underNotedName(PartRecord &parts, const std::string &savedIn, Make &&make)
{
    return underFreshName([&](const char *part) {
        parts.note(joined(savedIn, part));
        return make(part);
    });
}

} // namespace

Copy::Copy(dev_t device, bool keepsInodes, const Origin &origin, PartRecord parts)
    : m_device(device)
    , m_keepsInodes(keepsInodes)
    , m_origin(origin)
    , m_parts(std::move(parts))
{
}

Copy::~Copy()
{
    if (m_committed)
        return;
    // Only what this copy wrote and made goes, by the names it made; a file
    // that never had a name goes as its descriptor closes.
    dropPending(0);
    for (auto made = m_made.rbegin(); made != m_made.rend(); ++made)
        ::unlinkat(made->dir->get(), made->name.c_str(), AT_REMOVEDIR);
}

void Copy::dropPending(size_t from)
{
    for (size_t i = from; i < m_pending.size(); ++i) {
        if (!m_pending[i].temp.empty() && ::unlinkat(m_pending[i].dir->get(), m_pending[i].temp.c_str(), 0) != 0
            && errno != ENOENT)
            m_parts.keep();
        m_pending[i].unnamed.reset();
    }
}

void Copy::commit()
{
    m_committed = true;
    for (size_t i = 0; i < m_pending.size(); ++i) {
        try {
            place(m_pending[i]);
        } catch (...) {
            // What took its name is a whole copy; what did not is removed.
            dropPending(i);
            throw;
        }
    }
}

void Copy::tree(int srcDir, const struct stat &st, const Into &dstParent, const std::string &dstName)
{
    // The whole tree is walked first, writing nothing: one that cannot be
    // copied whole (a loop, too deep, a special file, a mount point) is
    // refused before anything of it is written.
    onSource([&] { checkCopyable(srcDir, m_device); });
    refuseWritingInto(dstParent.fd->get(), m_origin, nullptr);
    std::vector<Level> into;
    into.push_back(folderLevel(dstParent, dstName, st, std::string(), std::string(), nullptr));

    Walk walk = onSource([&] { return Walk(srcDir, m_device, Look::TypeOnly); });
    walk.through(
        [&](const Entry &entry) {
            const Level &here = into.back();
            nonFolder(walk.fd(), entry, here.folder, entry.name, joined(here.path, entry.name), here.saved);
        },
        [&](const std::string &name, const struct stat &status) {
            const Level &here = into.back();
            Level below = folderLevel(here.folder, name, status, joined(here.path, name), here.saved, &walk);
            into.push_back(std::move(below));
        },
        [&] { into.pop_back(); }, [](const auto &step) { onSource(step); });
}

Copy::Level Copy::folderLevel(const Into &parent, const std::string &name, const struct stat &st,
                              const std::string &path, const std::string &savedIn, const Walk *walk)
{
    std::string chosen;
    std::shared_ptr<Fd> folder = folderIn(parent.fd, name, (st.st_mode & 0777) | S_IRWXU, &chosen);
    const dev_t device = refuseWritingInto(folder->get(), m_origin, walk);
    std::string saved = joined(savedIn, chosen);
    recordFolder(path, saved, st);
    return {{std::move(folder), device}, path, std::move(saved)};
}

void Copy::recordFolder(const std::string &path, const std::string &saved, const struct stat &st)
{
    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.saved = QByteArray::fromStdString(saved);
    entry.type = CopiedEntry::Type::Folder;
    identify(entry, st);
    record.append(entry);
}

void Copy::nonFolder(int srcDir, const Entry &entry, const Into &dstDir, const std::string &dstName,
                     const std::string &path, const std::string &savedIn)
{
    if (entry.type == S_IFREG)
        file(srcDir, entry.name, dstDir, dstName, path, savedIn);
    else if (entry.type == S_IFLNK)
        link(srcDir, entry.name, dstDir, dstName, path, savedIn);
    else
        raiseSpecialFile();
}

void Copy::fileOrLink(int srcDir, const std::string &name, const Into &dstDir, const std::string &dstName)
{
    Fd in(::openat(srcDir, name.c_str(), kSourceFlags));
    if (!in && errno == ELOOP)
        return link(srcDir, name, dstDir, dstName, std::string(), std::string());
    if (!in)
        raiseUnopened(srcDir, name);
    struct stat st = {};
    if (::fstat(in.get(), &st) != 0)
        raiseSourceErrno();
    if (S_ISDIR(st.st_mode))
        raiseSourceErrno(EISDIR);
    openedFile(std::move(in), st, dstDir, dstName, std::string(), std::string());
}

void Copy::file(int srcDir, const std::string &srcName, const Into &dstDir, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    Fd in(::openat(srcDir, srcName.c_str(), kSourceFlags));
    if (!in) {
        if (errno == ELOOP)
            raiseSource(ELOOP, texts::kLinkNotFile);
        raiseSourceErrno();
    }
    struct stat st = {};
    if (::fstat(in.get(), &st) != 0)
        raiseSourceErrno();
    openedFile(std::move(in), st, dstDir, dstName, path, savedIn);
}

// The file open as in, whose status is st: exactly the size it had when it
// was opened is read, and nothing of the copy is written before the file is
// known to be one and not the copy's own place.
void Copy::openedFile(Fd in, const struct stat &st, const Into &dstDir, const std::string &dstName,
                      const std::string &path, const std::string &savedIn)
{
    if (!S_ISREG(st.st_mode))
        raiseSpecialFile();
    refuseCopyOntoItself(st, dstDir, dstName, m_origin);
    bool unnamed = false;
    Fd out = createPart(dstDir.fd, dstName, (st.st_mode & 0777) | S_IRUSR | S_IWUSR, &unnamed, savedIn);
    SourceDigests digests = copyBytes(in.get(), out.get(), st.st_size);
    refuseChanged(in.get(), st);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    holdPart(std::move(out), unnamed, dstDir.fd, dstName, savedIn);
    recordFile(path, st, std::move(digests));
}

void Copy::recordFile(const std::string &path, const struct stat &st, SourceDigests digests)
{
    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.type = CopiedEntry::Type::File;
    entry.size = st.st_size;
    entry.modified = nanoseconds(st.st_mtim);
    identify(entry, st);
    entry.digest = std::move(digests.digest);
    entry.sha256 = std::move(digests.sha256);
    record.append(entry);
}

// A link is copied as the link itself, its target unchanged and never read.
void Copy::link(int srcDir, const std::string &srcName, const Into &dstDir, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    struct stat st = {};
    if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseSourceErrno();
    if (!S_ISLNK(st.st_mode))
        raiseSource(EAGAIN, texts::kLinkChanged);
    refuseCopyOntoItself(st, dstDir, dstName, m_origin);
    const std::string target = onSource([&] { return readLinkAt(srcDir, srcName, st.st_size); });
    const std::string temp = underNotedName(
        m_parts, savedIn, [&](const char *part) { return ::symlinkat(target.c_str(), dstDir.fd->get(), part) == 0; });
    m_pending.push_back({dstDir.fd, temp, dstName, Fd(), record.size(), savedIn});
    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.type = CopiedEntry::Type::Link;
    entry.size = static_cast<qint64>(target.size());
    entry.modified = nanoseconds(st.st_mtim);
    identify(entry, st);
    SourceDigests digests = digestsOf(target.data(), target.size());
    entry.digest = std::move(digests.digest);
    entry.sha256 = std::move(digests.sha256);
    record.append(entry);
}

void Copy::identify(CopiedEntry &entry, const struct stat &st) const
{
    if (!m_keepsInodes)
        return;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
}

// A new file for dir/name. Where the file system allows, it has no name at
// all while it is written and until commit() (O_TMPFILE), so that a process
// killed meanwhile leaves nothing behind. Else it is created at once under a
// name of its own, noted and created exclusively, and waits for commit()
// under it. Either way it is removed again unless the copy is committed.
Fd Copy::createPart(const std::shared_ptr<Fd> &dir, const std::string &name, mode_t mode, bool *unnamed,
                    const std::string &savedIn)
{
    // A file without a name is given one through /proc; without /proc it
    // could not be, and none is made.
    static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    if (canName) {
        Fd anonymous(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (anonymous) {
            *unnamed = true;
            return anonymous;
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            raiseCopyErrno();
    }
    *unnamed = false;
    Fd created;
    std::string temp = underNotedName(m_parts, savedIn, [&](const char *part) {
        created = Fd(::openat(dir->get(), part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return bool(created);
    });
    m_pending.push_back({dir, std::move(temp), name, Fd(), record.size(), savedIn});
    return created;
}

// A whole copy waits for its name: held open and nameless, or (past
// kUnnamedHeld, or where it has a name already) closed under its own.
void Copy::holdPart(Fd out, bool unnamed, const std::shared_ptr<Fd> &dir, const std::string &name,
                    const std::string &savedIn)
{
    if (unnamed && m_unnamedHeld < kUnnamedHeld) {
        ++m_unnamedHeld;
        m_pending.push_back({dir, std::string(), name, std::move(out), record.size(), savedIn});
        return;
    }
    if (unnamed) {
        // Linked into its folder under a fresh name of its own.
        std::string own = underNotedName(m_parts, savedIn, [&](const char *part) {
            return ::linkat(AT_FDCWD, descriptorPath(out.get()).c_str(), dir->get(), part, AT_SYMLINK_FOLLOW) == 0;
        });
        m_pending.push_back({dir, std::move(own), name, Fd(), record.size(), savedIn});
    }
    if (::close(out.release()) != 0)
        raiseCopyErrno();
}

} // namespace platform::tree
