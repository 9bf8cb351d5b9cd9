// SPDX-License-Identifier: GPL-3.0-or-later
// The record a copy keeps of the hidden files it writes, and the start's
// removal of what such records name (see PartRecord).
#include "platform/linux/TreeDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

namespace platform::tree {

namespace {

// The folder beside the folder named folderName that holds the records of
// the copies made in it.
std::string recordsName(const std::string &folderName)
{
    return "." + folderName + ".parts";
}

Fd openRecords(int besideFd, const std::string &folderName)
{
    return Fd(::openat(besideFd, recordsName(folderName).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Failures on the way to a noted file that say it is no longer there as
// noted, or not reachable as one of the folder's: it is passed over.
bool passedOver(int error)
{
    return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EXDEV || error == EACCES || error == EPERM;
}

// Removes the file or link at path below the open folder when it has a
// part's name, reaching it through real folders on device only. True when
// it went.
bool removeNoted(int dirFd, dev_t device, const std::string &path)
{
    std::vector<std::string> names;
    for (size_t at = 0;;) {
        const size_t slash = path.find('/', at);
        names.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (!isPartName(names.back()))
        return false;
    Fd below;
    int at = dirFd;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        if (names[i].empty() || names[i] == "." || names[i] == "..")
            return false;
        try {
            below = openChildFolder(at, names[i].c_str(), device);
        } catch (const Failure &failure) {
            if (passedOver(failure.number()))
                return false;
            throw;
        }
        at = below.get();
    }
    struct stat st = {};
    if (::fstatat(at, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (passedOver(errno))
            return false;
        raiseErrno();
    }
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
        return false;
    if (::unlinkat(at, names.back().c_str(), 0) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    raiseErrno();
}

// Everything the open file holds.
std::string readWhole(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        const size_t n = readUpTo(fd, buffer, sizeof buffer);
        text.append(buffer, n);
        if (n < sizeof buffer)
            return text;
    }
}

} // namespace

PartRecord::PartRecord(std::string besideFolder, std::string folderName)
    : m_besidePath(std::move(besideFolder))
    , m_folderName(std::move(folderName))
{
}

PartRecord::~PartRecord()
{
    if (!m_file || m_keep)
        return;
    m_file.reset();
    ::unlinkat(m_records.get(), m_fileName.c_str(), 0);
    // The folder goes with its last record; one another running copy still
    // writes in stays.
    ::unlinkat(m_beside.get(), recordsName(m_folderName).c_str(), AT_REMOVEDIR);
}

void PartRecord::note(const std::string &path)
{
    if (m_besidePath.empty())
        return;
    if (!m_file)
        open();
    // Names hold no NUL: each path ends with one. A note cut short by a
    // kill has none and is not read.
    const std::string entry = path + '\0';
    writeAll(m_file.get(), entry.data(), entry.size());
}

void PartRecord::open()
{
    if (!m_beside) {
        m_beside = Fd(::open(m_besidePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!m_beside)
            raiseCopyErrno();
    }
    const std::string name = recordsName(m_folderName);
    for (int attempt = 1;; ++attempt) {
        if (::mkdirat(m_beside.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            raiseCopyErrno();
        m_records = openRecords(m_beside.get(), m_folderName);
        if (!m_records)
            raiseCopyErrno();
        try {
            m_fileName = underFreshName([&](const char *file) {
                m_file =
                    Fd(::openat(m_records.get(), file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                return bool(m_file);
            });
            return;
        } catch (const Failure &failure) {
            // Another running copy removed the folder, empty, meanwhile.
            if (failure.number() != ENOENT || attempt == 3)
                throw;
        }
    }
}

int removeLeftoverParts(int dirFd, dev_t device, int besideFd, const std::string &folderName)
{
    const Fd records = openRecords(besideFd, folderName);
    if (!records) {
        // No copy left anything; a file or link there is no record.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
            return 0;
        raiseErrno();
    }
    int removed = 0;
    for (const Entry &entry : readEntries(records.get(), Look::TypeOnly, Keep::NonFolders)) {
        if (entry.type != S_IFREG)
            continue;
        const Fd file(::openat(records.get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!file)
            raiseErrno();
        const std::string text = readWhole(file.get());
        for (size_t at = 0, end = 0; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            removed += removeNoted(dirFd, device, text.substr(at, end - at)) ? 1 : 0;
        // Only once all it names went: a removal that failed is tried again
        // at the next start.
        if (::unlinkat(records.get(), entry.name.c_str(), 0) != 0 && errno != ENOENT)
            raiseErrno();
    }
    ::unlinkat(besideFd, recordsName(folderName).c_str(), AT_REMOVEDIR);
    return removed;
}

} // namespace platform::tree
