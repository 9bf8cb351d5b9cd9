// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting what a copy read, while it is still what was read.
#include "platform/linux/TreeDescriptors.h"

#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace platform::tree {

namespace {

// Removes parent/name, also when its folder is read-only: the folder is
// made writable for the removal and then given its mode back.
void removeAt(int parent, const char *name, int flags)
{
    if (::unlinkat(parent, name, flags) == 0)
        return;
    const int error = errno;
    if (error == EACCES || error == EPERM) {
        struct stat st = {};
        if (::fstat(parent, &st) == 0 && ::fchmod(parent, st.st_mode | S_IWUSR | S_IXUSR) == 0) {
            const bool removed = ::unlinkat(parent, name, flags) == 0;
            const int again = errno;
            ::fchmod(parent, st.st_mode & 07777);
            if (removed)
                return;
            raiseErrno(again);
        }
    }
    raiseErrno(error);
}

mode_t typeOf(CopiedEntry::Type type)
{
    switch (type) {
    case CopiedEntry::Type::Folder:
        return S_IFDIR;
    case CopiedEntry::Type::File:
        return S_IFREG;
    case CopiedEntry::Type::Link:
        return S_IFLNK;
    }
    return 0;
}

bool sameAsRead(const CopiedEntry &entry, const struct stat &st)
{
    if ((st.st_mode & S_IFMT) != typeOf(entry.type))
        return false;
    if (entry.inode != 0 && (entry.inode != st.st_ino || entry.device != st.st_dev))
        return false;
    if (entry.type == CopiedEntry::Type::Folder)
        return true;
    return entry.size == st.st_size && entry.modified == nanoseconds(st.st_mtim);
}

using Recorded = std::map<QByteArray, const CopiedEntry *>;

// Deletes parent/name, the entry at path, when it is still what was read,
// and a folder only when all in it went that way. True when it is gone.
bool deleteCopiedAt(int parent, const std::string &name, const QByteArray &path, const Recorded &recorded, dev_t device)
{
    const auto found = recorded.find(path);
    if (found == recorded.end())
        return false;
    const CopiedEntry &entry = *found->second;
    struct stat st = {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (!sameAsRead(entry, st))
        return false;
    if (entry.type != CopiedEntry::Type::Folder) {
        removeAt(parent, name.c_str(), 0);
        return true;
    }
    struct stat opened = {};
    Fd folder = openChildFolder(parent, name.c_str(), device, &opened);
    if (!sameAsRead(entry, opened))
        return false;
    bool all = true;
    for (const Entry &child : readEntries(folder.get())) {
        const QByteArray below = QByteArray::fromStdString(child.name);
        all = deleteCopiedAt(folder.get(), child.name, path.isEmpty() ? below : path + '/' + below, recorded, device)
            && all;
    }
    if (!all)
        return false;
    removeAt(parent, name.c_str(), AT_REMOVEDIR);
    return true;
}

} // namespace

bool deleteCopied(int parent, const std::string &name, const CopyRecord &record, dev_t device)
{
    Recorded recorded;
    for (const CopiedEntry &entry : record)
        recorded.emplace(entry.path, &entry);
    return deleteCopiedAt(parent, name, QByteArray(), recorded, device);
}

} // namespace platform::tree
