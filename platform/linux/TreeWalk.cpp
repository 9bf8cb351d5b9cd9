// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/TreeWalk.h"

#include "platform/Texts.h"
#include "platform/linux/TreeDescriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>

namespace platform::tree {

namespace {

mode_t typeOf(unsigned char listed)
{
    switch (listed) {
    case DT_DIR:
        return S_IFDIR;
    case DT_REG:
        return S_IFREG;
    case DT_LNK:
        return S_IFLNK;
    case DT_FIFO:
        return S_IFIFO;
    case DT_SOCK:
        return S_IFSOCK;
    case DT_CHR:
        return S_IFCHR;
    case DT_BLK:
        return S_IFBLK;
    default:
        return 0; // the file system does not tell
    }
}

// Their order is worked out on their numbers, and each entry is moved once.
std::vector<Entry> sortedByName(std::vector<Entry> entries)
{
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].name < entries[b].name; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const size_t i : order)
        sorted.push_back(std::move(entries[i]));
    return sorted;
}

[[noreturn]] void raiseLoop()
{
    raise(ELOOP, texts::kFolderHoldsItself);
}

[[noreturn]] void raiseTooDeep()
{
    raise(ELOOP, texts::foldersTooDeep(kMaxDepth));
}

} // namespace

// Entries are looked at one by one only where the listing does not tell the
// type or the walk needs a size: on a diskette every such look is a round
// trip to the drive. Whoever acts on an entry checks it again on the item it
// opened, so a swap after the listing cannot slip by.
std::vector<Entry> readEntries(int dirFd, Look look, Keep keep)
{
    const int copy = ::dup(dirFd);
    if (copy < 0)
        raiseErrno();
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        const int error = errno;
        ::close(copy);
        raiseErrno(error);
    }
    ::rewinddir(dir);
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry) {
            const int error = errno;
            ::closedir(dir);
            if (error != 0)
                raiseErrno(error);
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        Entry e{name, typeOf(entry->d_type), 0};
        if (e.type == 0 || (look == Look::SizeOfNonFolders && e.type != S_IFDIR)) {
            struct stat st = {};
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                ::closedir(dir);
                raiseErrno(error);
            }
            e.type = st.st_mode & S_IFMT;
            e.size = st.st_size;
        }
        if (keep != Keep::All && (e.type == S_IFDIR) != (keep == Keep::Folders))
            continue;
        entries.push_back(std::move(e));
    }
    return sortedByName(std::move(entries));
}

Walk::Walk(int top, dev_t device, Look look) : m_device(device), m_look(look)
{
    m_levels.push_back({Fd(), top, identityOfFd(top), {}, readEntries(top, look), 0});
}

void Walk::enter(const Entry &entry, struct stat *status)
{
    if (m_levels.size() > static_cast<size_t>(kMaxDepth))
        raiseTooDeep();
    std::string name = entry.name;
    struct stat st = {};
    Fd child = openChildFolder(fd(), name.c_str(), m_device, &st);
    if (holds(identityOf(st)))
        raiseLoop();
    std::vector<Entry> entries = readEntries(child.get(), m_look);
    const int fd = child.get();
    m_levels.push_back({std::move(child), fd, identityOf(st), std::move(name), std::move(entries), 0});
    if (status)
        *status = st;
}

qint64 treeSize(int dirFd, dev_t device)
{
    qint64 total = 0;
    Walk(dirFd, device, Look::SizeOfNonFolders).through([&](const Entry &entry) { total += entry.size; });
    return total;
}

} // namespace platform::tree
