// SPDX-License-Identifier: GPL-3.0-or-later
// Reading a copy back from the disk and comparing it with what was read.
#include "platform/Texts.h"
#include "platform/linux/TreeDescriptors.h"
#include "platform/linux/TreeDigest.h"

#include <fcntl.h>

namespace platform::tree {

namespace {

[[noreturn]] void raiseDiffers()
{
    throw Failure(EIO, texts::kReadBackDiffers).onSide(Failure::Side::Destination);
}

// Where a record saved an entry's copy, below the copy of its item: the
// saved path without its first name (the item's own).
QByteArray belowItem(const CopiedEntry &entry)
{
    const qsizetype slash = entry.saved.indexOf('/');
    return slash < 0 ? QByteArray() : entry.saved.mid(slash + 1);
}

void checkLink(int at, const std::string &name, const CopiedEntry &entry)
{
    struct stat st = {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (!S_ISLNK(st.st_mode))
        raiseDiffers();
    const std::string target = readLinkAt(at, name, st.st_size);
    if (digestOf(target.data(), target.size()) != entry.digest)
        raiseDiffers();
}

void checkFile(int at, const std::string &name, const CopiedEntry &entry)
{
    Fd in(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in)
        raiseErrno();
    struct stat st = {};
    if (::fstat(in.get(), &st) != 0)
        raiseErrno();
    if (!S_ISREG(st.st_mode) || st.st_size != entry.size)
        raiseDiffers();
    // The copy was flushed before this: what the system still holds of it
    // in memory is let go, so that the read comes from the disk (where the
    // file system has one; tmpfs keeps its files nowhere else).
    ::posix_fadvise(in.get(), 0, 0, POSIX_FADV_DONTNEED);
    qint64 total = 0;
    if (digestOfFile(in.get(), entry.size, &total) != entry.digest || total != entry.size)
        raiseDiffers();
}

} // namespace

ReadBack::ReadBack(int dstDir, std::string name) : m_dstDir(dstDir), m_name(std::move(name)) {}

// The copy of the record's folder at path ("" for the item itself). The
// record lists each folder before what is in it, so only the folders on the
// way to the last one are kept open, each opened once.
int ReadBack::folderAt(const QByteArray &path)
{
    const auto within = [&](const QByteArray &folder) {
        return folder.isEmpty() || path == folder || path.startsWith(folder + '/');
    };
    while (!m_chain.empty() && !within(m_chain.back().first))
        m_chain.pop_back();
    if (m_chain.empty())
        m_chain.emplace_back(QByteArray(), openFolderAt(m_dstDir, m_name.c_str(), false));
    while (m_chain.back().first != path) {
        const QByteArray &at = m_chain.back().first;
        const qsizetype from = at.isEmpty() ? 0 : at.size() + 1;
        const qsizetype end = path.indexOf('/', from);
        const QByteArray part = path.mid(from, end < 0 ? -1 : end - from);
        Fd next = openFolderAt(m_chain.back().second.get(), part.toStdString().c_str(), false);
        m_chain.emplace_back(path.left(end < 0 ? path.size() : end), std::move(next));
    }
    return m_chain.back().second.get();
}

std::string ReadBack::itemName(const CopyRecord &record)
{
    if (record.isEmpty())
        return std::string();
    const QByteArray &saved = record.first().saved;
    const qsizetype slash = saved.indexOf('/');
    return (slash < 0 ? saved : saved.left(slash)).toStdString();
}

int ReadBack::folderOf(const CopiedEntry &entry, std::string *last)
{
    const QByteArray path = belowItem(entry);
    const qsizetype slash = path.lastIndexOf('/');
    *last = path.isEmpty() ? m_name : path.mid(slash + 1).toStdString();
    return path.isEmpty() ? m_dstDir : folderAt(slash < 0 ? QByteArray() : path.left(slash));
}

qint64 ReadBack::size(const CopiedEntry &entry)
{
    return onDestination([&] {
        std::string last;
        const int at = folderOf(entry, &last);
        struct stat st = {};
        if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            raiseErrno();
        return S_ISDIR(st.st_mode) ? qint64(0) : qint64(st.st_size);
    });
}

void ReadBack::check(const CopiedEntry &entry)
{
    onDestination([&] {
        if (entry.type == CopiedEntry::Type::Folder) {
            folderAt(belowItem(entry));
            return;
        }
        std::string last;
        const int at = folderOf(entry, &last);
        if (entry.type == CopiedEntry::Type::Link)
            checkLink(at, last, entry);
        else
            checkFile(at, last, entry);
    });
}

} // namespace platform::tree
