// SPDX-License-Identifier: GPL-3.0-or-later
// How a copy's items take their names in the destination: each in one step
// that fails on a taken name, beside anything else there ("keep both"), and
// never replacing anything.
#include "platform/linux/TreeDescriptors.h"
#include "platform/linux/TreeDigest.h"

#include <cstring>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace platform::tree {

namespace {

// How many names beside a taken one are tried before the copy gives up.
constexpr int kKeepBothNames = 9999;

// The longest name a folder takes where its file system does not say.
constexpr size_t kNameMax = 255;

// How long a name the folder a copy names its items in takes: no limit until
// it refuses a name as too long, then what its file system says
// (_PC_NAME_MAX), and where that did not hold (FAT says 1530 bytes and
// counts 255 UTF-16 units), 255 bytes.
class NameLimit
{
public:
    size_t bytes() const { return m_bytes; }
    // The folder refused a name of refused bytes as too long: true when a
    // tighter limit is left to try.
    bool tighten(int dirFd, size_t refused)
    {
        if (!m_asked) {
            m_asked = true;
            const long said = ::fpathconf(dirFd, _PC_NAME_MAX);
            const size_t most = said > 0 ? static_cast<size_t>(said) : kNameMax;
            if (most < refused) {
                m_bytes = most;
                return true;
            }
        }
        if (kNameMax < refused && kNameMax < m_bytes) {
            m_bytes = kNameMax;
            return true;
        }
        return false;
    }

private:
    size_t m_bytes = std::numeric_limits<size_t>::max();
    bool m_asked = false;
};

// Whether the two files, read from where they stand, hold the same bytes to
// their ends.
bool sameBytes(int a, int b)
{
    char *const buffer = scratchBuffer();
    const size_t half = kBufferSize / 2;
    for (;;) {
        const size_t n = readUpTo(a, buffer, half);
        if (readUpTo(b, buffer + half, half) != n || std::memcmp(buffer, buffer + half, n) != 0)
            return false;
        if (n < half)
            return true;
    }
}

// Whether dir/name holds what entry says was read: a file of its size and
// its bytes, or a link with its target. It is compared byte for byte with
// the copy just written of what was read (a file open as mine, a link named
// mineName in dir): the digest is made to catch what a disk changes, not to
// tell apart files made to look alike, and a file taken for the same is not
// written again, while the diskette's is erased.
bool holdsSame(int dir, const std::string &name, const CopiedEntry &entry, int mine, const std::string &mineName)
{
    struct stat st = {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (entry.type == CopiedEntry::Type::Link) {
        if (!S_ISLNK(st.st_mode))
            return false;
        struct stat own = {};
        if (::fstatat(dir, mineName.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            raiseErrno();
        return readLinkAt(dir, name, st.st_size) == readLinkAt(dir, mineName, own.st_size);
    }
    if (!S_ISREG(st.st_mode) || st.st_size != entry.size)
        return false;
    const Fd in(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    return in && sameBytes(in.get(), mine);
}

} // namespace

// Gives the file its real name, or its first free keep-both name; where a
// name already holds the same bytes, the copy is dropped and that file is
// the copy. Each name is claimed in one step that fails when it is taken,
// so that nothing, not even a second program racing for the same name, is
// ever replaced.
void Copy::place(Pending &file)
{
    CopiedEntry &entry = record[file.entry];
    NameLimit limit;
    for (int n = 1; n <= kKeepBothNames; ++n) {
        const std::string name = fittedName(file.name, n, false, limit.bytes());
        if (claim(file, name))
            return settle(file, entry, name, false);
        if (errno == ENAMETOOLONG && limit.tighten(file.dir->get(), name.size())) {
            --n; // the same name again, cut short
            continue;
        }
        if (errno != EEXIST)
            raiseCopyErrno();
        if (standsThere(file, name, entry)) {
            if (!file.temp.empty() && ::unlinkat(file.dir->get(), file.temp.c_str(), 0) != 0 && errno != ENOENT)
                m_parts.keep();
            return settle(file, entry, name, true);
        }
    }
    raiseCopyErrno(EEXIST);
}

// Claims name for the waiting file in one step that fails when the name is
// taken; false with errno set when it was not claimed.
bool Copy::claim(Pending &file, const std::string &name)
{
    const int dir = file.dir->get();
    if (file.unnamed)
        return ::linkat(AT_FDCWD, descriptorPath(file.unnamed.get()).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW)
            == 0;
    if (::renameat2(dir, file.temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system that cannot rename without replacing: a link fails on a
    // taken name just as well.
    if (::linkat(dir, file.temp.c_str(), dir, name.c_str(), 0) != 0)
        return false;
    ::unlinkat(dir, file.temp.c_str(), 0);
    return true;
}

// Whether what stands under name holds what the waiting file holds.
bool Copy::standsThere(const Pending &file, const std::string &name, const CopiedEntry &entry)
{
    return onDestination([&] {
        Fd mine;
        if (entry.type == CopiedEntry::Type::File) {
            mine = Fd(file.unnamed ? ::open(descriptorPath(file.unnamed.get()).c_str(), O_RDONLY | O_CLOEXEC)
                                   : ::openat(file.dir->get(), file.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!mine)
                raiseCopyErrno();
        }
        return holdsSame(file.dir->get(), name, entry, mine.get(), file.temp);
    });
}

void Copy::settle(Pending &file, CopiedEntry &entry, const std::string &name, bool found)
{
    file.unnamed.reset();
    file.temp.clear();
    entry.saved = QByteArray::fromStdString(joined(file.savedIn, name));
    entry.found = found;
}

// A folder this copy made goes again when the copy fails.
std::shared_ptr<Fd> Copy::folderIn(const std::shared_ptr<Fd> &dstDir, const std::string &name, mode_t mode,
                                   std::string *chosen)
{
    NameLimit limit;
    for (int n = 1; n <= kKeepBothNames; ++n) {
        const std::string candidate = fittedName(name, n, true, limit.bytes());
        bool made = false;
        Fd folder;
        try {
            folder = openOrMakeFolderAt(dstDir->get(), candidate, mode, &made);
        } catch (const Failure &failure) {
            if (failure.number() == EEXIST)
                continue; // a file or a link stands there: kept, and the folder goes beside it
            if (failure.number() == ENAMETOOLONG && limit.tighten(dstDir->get(), candidate.size())) {
                --n; // the same name again, cut short
                continue;
            }
            throw;
        }
        if (made)
            m_made.push_back({dstDir, candidate});
        *chosen = candidate;
        return std::make_shared<Fd>(std::move(folder));
    }
    raiseCopyErrno(EEXIST);
}

} // namespace platform::tree
