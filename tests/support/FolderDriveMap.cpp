// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FolderDriveMap.h"

#include "platform/Failure.h"

#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace platform {

FolderDriveMap::FolderDriveMap(std::initializer_list<Entry> entries, bool requireMount)
    : m_entries(entries)
    , m_requireMount(requireMount)
{
}

const FolderDriveMap::Entry *FolderDriveMap::find(const QString &drive) const
{
    for (const Entry &entry : m_entries) {
        if (entry.drive.compare(drive, Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

void FolderDriveMap::setFolder(const QString &drive, std::filesystem::path folder)
{
    for (Entry &entry : m_entries) {
        if (entry.drive.compare(drive, Qt::CaseInsensitive) == 0) {
            entry.folder = std::move(folder);
            return;
        }
    }
    m_entries.push_back({drive, std::move(folder)});
}

bool FolderDriveMap::exists(const QString &drive)
{
    const Entry *entry = find(drive);
    if (!entry)
        return false;
    struct stat st = {};
    if (::stat(entry->folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    // A diskette taken out while its file system is still mounted answers
    // even for its mount point with an error (an I/O error, no medium): the
    // folder is there, and so is the drive; only the diskette is not.
    return errno != ENOENT && errno != ENOTDIR;
}

std::optional<std::filesystem::path> FolderDriveMap::mediaRoot(const QString &drive)
{
    const Entry *entry = find(drive);
    if (!entry)
        return std::nullopt;
    struct stat folder = {};
    if (::stat(entry->folder.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return std::nullopt;
    if (m_requireMount) {
        struct stat parent = {};
        const std::filesystem::path up = entry->folder / "..";
        if (::stat(up.c_str(), &parent) != 0)
            return std::nullopt;
        if (parent.st_dev == folder.st_dev && parent.st_ino != folder.st_ino)
            return std::nullopt; // an empty mount point: no diskette in
    }
    DIR *dir = ::opendir(entry->folder.c_str());
    if (!dir)
        return std::nullopt; // not readable: treated as no diskette
    ::closedir(dir);
    return entry->folder;
}

void FolderDriveMap::makeWritable(const QString &)
{
    // The folders are used as they are.
}

void FolderDriveMap::release(const QString &)
{
    // Nothing mounted here by us.
}

} // namespace platform
