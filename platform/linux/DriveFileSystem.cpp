// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DriveFileSystem.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/Texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace platform {

using tree::Fd;
using tree::raise;
using tree::raiseErrno;

namespace {

const QChar kSeparator = QLatin1Char('\\');

bool isSeparator(QChar c)
{
    return c == kSeparator || c == QLatin1Char('/');
}

// A path as the user is shown it: a diskette's as the window writes it
// ("A:\DOCS"), a host path with "/".
QString shownPath(const QString &path)
{
    return driveOf(path).isEmpty() ? shownHostPath(path) : shownName(path);
}

// A failure that says the diskette or its mount went away.
bool meansGone(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO || error == ENOMEDIUM;
}

// A failure of the user's rights, not of the diskette.
bool deniedToUser(int error)
{
    return error == EACCES || error == EPERM;
}

// The refusal of a diskette whose mounted root cannot be opened or listed:
// it is not empty, it cannot be read.
Failure refusedRoot(const QString &drive, const Failure &failure)
{
    return Failure(failure.number(), texts::rootUnreadable(drive, failure.description()))
        .refusingDiskette()
        .onSide(Failure::Side::Source);
}

} // namespace

// An open folder, owned or borrowed from a held drive or host folder.
struct DriveFileSystem::Place
{
    Fd owned;
    int fd = -1;
    dev_t device = 0;
    std::string name; // of the item in the folder, for openParent
};

QString driveOf(const QString &path)
{
    if (path.size() >= 2 && path[0].isLetter() && path[0].unicode() < 128 && path[1] == QLatin1Char(':')
        && (path.size() == 2 || path[2] == kSeparator)) {
        // Each drive's name made once: every path of a pass names its drive.
        static const std::array<QString, 26> kNames = [] {
            std::array<QString, 26> names;
            for (int i = 0; i < 26; ++i)
                names[i] = QString(QChar(u'A' + i)) + QLatin1Char(':');
            return names;
        }();
        return kNames[path[0].toUpper().unicode() - u'A'];
    }
    return {};
}

std::string DriveFileSystem::Path::host() const
{
    if (name.empty())
        return folders->host;
    return (folders->parts.empty() ? std::string() : folders->host) + '/' + name;
}

DriveFileSystem::DriveFileSystem(std::shared_ptr<DriveMap> drives) : m_drives(std::move(drives)) {}

DriveFileSystem::~DriveFileSystem()
{
    m_hostOpen.clear();
    while (!m_held.empty()) {
        const QString drive = m_held.begin()->first;
        letGo(drive);
        try {
            m_drives->release(drive);
        } catch (const Failure &) {
            // Closing the window must not fail for a drive that went away.
        }
    }
}

namespace {

// A component of a path that would lead elsewhere than its name says.
bool leadsElsewhere(QStringView part)
{
    return part == QLatin1String(".") || part == QLatin1String("..");
}

// How many folders the parsed paths' folders are kept for: the pass names
// the diskette's root, the save folder and the folder that holds it.
constexpr size_t kFoldersKept = 64;

} // namespace

DriveFileSystem::Path DriveFileSystem::parse(const QString &path) const
{
    Path where;
    where.text = path;
    where.drive = driveOf(path);
    const qsizetype from = where.drive.isEmpty() ? 0 : 2;
    if (where.drive.isEmpty() && (path.isEmpty() || !isSeparator(path[0])))
        raise(EINVAL, texts::pathNotFull(shownPath(path)));
    // The last name, after which only separators may come.
    qsizetype end = path.size();
    while (end > from && isSeparator(path[end - 1]))
        --end;
    qsizetype begin = end;
    while (begin > from && !isSeparator(path[begin - 1]))
        --begin;
    const QStringView last = QStringView(path).mid(begin, end - begin);
    if (leadsElsewhere(last))
        raise(EINVAL, texts::pathWithDots(shownPath(path)));
    where.name = bytesOfName(last).toStdString();
    where.folders = foldersOf(QStringView(path).left(begin), from, path);
    return where;
}

// The folders of a path (folder: its text up to the last name, from: where
// its folders begin after the drive), taken apart once and kept.
std::shared_ptr<const DriveFileSystem::Folders> DriveFileSystem::foldersOf(QStringView folder, qsizetype from,
                                                                           const QString &path) const
{
    const auto kept = m_folders.find(folder);
    if (kept != m_folders.end())
        return kept->second;
    auto folders = std::make_shared<Folders>();
    for (qsizetype at = from; at < folder.size();) {
        while (at < folder.size() && isSeparator(folder[at]))
            ++at;
        qsizetype end = at;
        while (end < folder.size() && !isSeparator(folder[end]))
            ++end;
        if (end == at)
            break;
        const QStringView part = folder.mid(at, end - at);
        if (leadsElsewhere(part))
            raise(EINVAL, texts::pathWithDots(shownPath(path)));
        folders->parts.push_back(bytesOfName(part).toStdString());
        folders->host.append("/").append(folders->parts.back());
        at = end;
    }
    if (folders->host.empty())
        folders->host.push_back('/');
    if (m_folders.size() >= kFoldersKept)
        m_folders.clear();
    return m_folders.emplace(folder.toString(), std::move(folders)).first->second;
}

DriveFileSystem::HeldDrive &DriveFileSystem::hold(const QString &drive, const std::filesystem::path &root)
{
    HeldDrive held{tree::openFolder(root.c_str(), true), {}, {}, false, {}};
    struct statvfs st = {};
    held.readOnly = ::fstatvfs(held.root.fd.get(), &st) == 0 && (st.f_flag & ST_RDONLY) != 0;
    return m_held.insert_or_assign(drive, std::move(held)).first->second;
}

void DriveFileSystem::letGo(const QString &drive)
{
    m_held.erase(drive);
}

bool DriveFileSystem::probe(const QString &drive)
{
    const auto held = m_held.find(drive);
    if (held != m_held.end()) {
        struct stat st = {};
        return ::fstat(held->second.root.fd.get(), &st) == 0;
    }
    // A diskette found empty at an earlier poll and unchanged since is
    // empty still: nothing of it is mounted or read.
    if (m_drives->knownEmpty(drive)) {
        m_knownEmpty.insert(drive);
        return true;
    }
    // The drive map finds the diskette's root, mounting it for the pass
    // when nobody else has; no diskette in the drive means no folder.
    const std::optional<std::filesystem::path> root = m_drives->mediaRoot(drive);
    if (!root)
        return false;
    try {
        hold(drive, *root);
    } catch (const Failure &failure) {
        // Gone since it was mounted: no diskette. A root that is there and
        // does not open is not an empty drive.
        if (meansGone(failure.number()))
            return false;
        if (deniedToUser(failure.number()))
            throw;
        throw refusedRoot(drive, failure);
    }
    return true;
}

DriveFileSystem::HeldDrive &DriveFileSystem::heldDrive(const QString &drive)
{
    const auto held = m_held.find(drive);
    if (held != m_held.end())
        return held->second;
    // More than a known-empty diskette's root is asked for: it is looked at.
    m_knownEmpty.erase(drive);
    const std::optional<std::filesystem::path> root = m_drives->mediaRoot(drive);
    if (!root)
        raise(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    return hold(drive, *root);
}

const tree::Folder &DriveFileSystem::driveRoot(const QString &drive)
{
    return heldDrive(drive).root;
}

// A host folder the pass works in, opened once while a drive is held; with
// no drive held (outside a pass) nothing is kept and the caller opens it.
const tree::Folder *DriveFileSystem::hostFolder(const std::string &host)
{
    if (m_held.empty())
        return nullptr;
    auto held = m_hostOpen.find(host);
    if (held == m_hostOpen.end())
        held = m_hostOpen.emplace(host, tree::openFolder(host.c_str(), true)).first;
    return &held->second;
}

// The folder a path names. On a drive every component is a real folder on
// the diskette's own device; a host path is the program's own and only its
// last component must not be a link.
tree::Folder DriveFileSystem::openFolder(const Path &where)
{
    if (where.drive.isEmpty()) {
        if (where.hasName()) {
            if (const tree::Folder *held = hostFolder(where.parentHost())) {
                Fd fd = tree::openFolderAt(held->fd.get(), where.name.c_str(), false);
                struct stat st = {};
                if (::fstat(fd.get(), &st) != 0)
                    raiseErrno();
                return {std::move(fd), st.st_dev};
            }
        }
        return tree::openFolder(where.host().c_str(), false);
    }
    const tree::Folder &root = driveRoot(where.drive);
    if (!where.hasName())
        return {tree::openFolderAt(root.fd.get(), ".", false), root.device};
    Fd fd;
    for (const std::string &part : where.folders->parts)
        fd = tree::openChildFolder(fd ? fd.get() : root.fd.get(), part.c_str(), root.device);
    fd = tree::openChildFolder(fd ? fd.get() : root.fd.get(), where.name.c_str(), root.device);
    return {std::move(fd), root.device};
}

// The folder holding the item a path names, and the item's name in it.
DriveFileSystem::Place DriveFileSystem::openParent(const Path &where)
{
    if (where.isDriveRoot())
        raise(EINVAL, texts::kDriveRootNotItem);
    if (!where.hasName())
        raise(EINVAL, texts::rootNotItem(where.text));
    Place at;
    at.name = where.name;
    if (where.drive.isEmpty()) {
        const std::string &parent = where.parentHost();
        if (const tree::Folder *held = hostFolder(parent)) {
            at.fd = held->fd.get();
            at.device = held->device;
            return at;
        }
        tree::Folder folder = tree::openFolder(parent.c_str(), true);
        at.device = folder.device;
        at.owned = std::move(folder.fd);
        at.fd = at.owned.get();
        return at;
    }
    const tree::Folder &root = driveRoot(where.drive);
    at.device = root.device;
    at.fd = root.fd.get();
    for (const std::string &part : where.folders->parts) {
        at.owned = tree::openChildFolder(at.fd, part.c_str(), root.device);
        at.fd = at.owned.get();
    }
    return at;
}

bool DriveFileSystem::DriveExists(const QString &drive)
{
    const QString name = driveOf(drive);
    if (name.isEmpty() || drive.size() != 2)
        raise(EINVAL, texts::badDriveName(drive));
    return m_drives->exists(name);
}

bool DriveFileSystem::FolderExists(const QString &path)
{
    const Path where = parse(path);
    if (where.isDriveRoot())
        return probe(where.drive);
    if (where.drive.isEmpty()) {
        // The save folder itself may be a link the user made to another disk.
        const tree::Folder *held = nullptr;
        try {
            held = where.hasName() ? hostFolder(where.parentHost()) : nullptr;
        } catch (const Failure &) {
            return false;
        }
        const int fd = held ? ::openat(held->fd.get(), where.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                            : ::open(where.host().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    try {
        driveRoot(where.drive);
    } catch (const Failure &failure) {
        if (failure.number() == ENOMEDIUM)
            return false; // no diskette in the drive: no folder on it
        throw;
    }
    try {
        openFolder(where);
    } catch (const Failure &) {
        return false;
    }
    return true;
}

bool DriveFileSystem::FileExists(const QString &path)
{
    const Path where = parse(path);
    if (where.isDriveRoot())
        return false;
    Place at;
    try {
        at = openParent(where);
    } catch (const Failure &) {
        return false;
    }
    struct stat st = {};
    if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return !S_ISDIR(st.st_mode);
}

std::vector<tree::Entry> DriveFileSystem::rootEntries(const QString &drive)
{
    HeldDrive &held = heldDrive(drive);
    if (held.rootEntries)
        return *held.rootEntries;
    std::vector<tree::Entry> entries = tree::readEntries(held.root.fd.get(), tree::Look::TypeOnly, tree::Keep::All);
    if (entries.empty())
        m_drives->noteEmpty(drive);
    if (held.readOnly)
        held.rootEntries = entries;
    return entries;
}

QList<Item> DriveFileSystem::list(const QString &folder, bool folders)
{
    const Path where = parse(folder);
    if (where.isDriveRoot() && m_knownEmpty.count(where.drive) != 0)
        return {};
    std::vector<tree::Entry> entries;
    try {
        if (where.isDriveRoot()) {
            entries = rootEntries(where.drive);
        } else {
            const tree::Folder dir = openFolder(where);
            entries = tree::readEntries(dir.fd.get(), tree::Look::TypeOnly, tree::Keep::All);
        }
    } catch (const Failure &failure) {
        // A diskette's root that cannot be listed is never an empty one.
        if (where.isDriveRoot() && !meansGone(failure.number()) && !deniedToUser(failure.number()))
            throw refusedRoot(where.drive, failure);
        throw;
    }
    QString base = folder;
    while (base.endsWith(kSeparator))
        base.chop(1);
    QList<Item> items;
    for (const tree::Entry &entry : entries) {
        if ((entry.type == S_IFDIR) != folders)
            continue;
        // Any name, text or not, with a "\\" or not, is carried whole.
        const QString name = nameFromBytes(entry.name);
        items.append({base + kSeparator + name, name});
    }
    return items;
}

QList<Item> DriveFileSystem::SubFolders(const QString &folder)
{
    return list(folder, true);
}

QList<Item> DriveFileSystem::Files(const QString &folder)
{
    return list(folder, false);
}

qint64 DriveFileSystem::FolderSize(const QString &folder)
{
    const Path where = parse(folder);
    const tree::Folder dir = openFolder(where);
    const qint64 size = tree::treeSize(dir.fd.get(), dir.device);
    // A diskette with nothing left on it, as its last check finds it.
    if (size == 0 && where.isDriveRoot() && tree::readEntries(dir.fd.get()).empty())
        m_drives->noteEmpty(where.drive);
    return size;
}

namespace {

// The status of the item named in dir, which must not be a folder.
struct stat fileAt(int dir, const std::string &name)
{
    struct stat st = {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    return st;
}

} // namespace

// The path of an item to delete, which is never a diskette's root.
DriveFileSystem::Path DriveFileSystem::itemToDelete(const QString &path) const
{
    Path where = parse(path);
    if (where.isDriveRoot())
        raise(EINVAL, texts::kDriveRootNotDeleted);
    return where;
}

qint64 DriveFileSystem::FileSize(const QString &file)
{
    const Place at = openParent(parse(file));
    return fileAt(at.fd, at.name).st_size;
}

// The folder a copy is made in is open for at least as long as the copy
// (Place `to` outlives it), so the copy borrows its descriptor.

// The record a copy into the folder holding destination keeps of the hidden
// files it writes, beside that folder. A copy onto a diskette, or into the
// root of everything, which has nothing beside it, keeps none.
tree::PartRecord DriveFileSystem::partRecordFor(const Path &destination)
{
    const std::vector<std::string> &folders = destination.folders->parts;
    if (!destination.drive.isEmpty() || !destination.hasName() || folders.empty())
        return {};
    std::string beside;
    for (size_t i = 0; i + 1 < folders.size(); ++i)
        beside.append("/").append(folders[i]);
    return tree::PartRecord(beside.empty() ? std::string("/") : beside, folders.back());
}

CopyRecord DriveFileSystem::CopyFolder(const QString &source, const QString &destination)
{
    const Path where = parse(source);
    const tree::Folder from = onSource([&] { return openFolder(where); });
    struct stat st = {};
    if (::fstat(from.fd.get(), &st) != 0)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Source);
    const bool numbered = onSource([&] { return keepsInodes(where, from.fd.get()); });
    const tree::Origin origin = onSource([&] { return originOf(where, from.fd.get()); });
    const Path into = onDestination([&] { return parse(destination); });
    const Place to = onDestination([&] { return openParent(into); });
    tree::Copy copy(from.device, numbered, origin, partRecordFor(into));
    copy.tree(from.fd.get(), st, tree::borrowedFolder(to.fd, to.device), to.name);
    copy.commit();
    return copy.record;
}

CopyRecord DriveFileSystem::CopyFile(const QString &source, const QString &destination)
{
    const Path where = parse(source);
    const Place from = onSource([&] { return openParent(where); });
    const Path into = onDestination([&] { return parse(destination); });
    const Place to = onDestination([&] { return openParent(into); });
    const bool numbered = onSource([&] { return keepsInodes(where, from.fd); });
    const tree::Origin origin = onSource([&] { return originOf(where, from.fd); });
    tree::Copy copy(from.device, numbered, origin, partRecordFor(into));
    copy.fileOrLink(from.fd, from.name, tree::borrowedFolder(to.fd, to.device), to.name);
    copy.commit();
    return copy.record;
}

namespace {

// The copy of a record's entry as a window path: the folder the copy was
// made in and where the record saved it there.
QString copyPath(const QString &destination, const CopiedEntry &entry)
{
    QString folder = destination;
    const qsizetype cut = std::max(folder.lastIndexOf(kSeparator), folder.lastIndexOf(QLatin1Char('/')));
    folder.truncate(std::max<qsizetype>(cut, 0));
    QString below;
    for (const QByteArray &name : entry.saved.split('/'))
        below += kSeparator + nameFromBytes(name);
    return shownPath(folder + below);
}

// Runs each(readBack, entry) on every entry of the record, the copies read
// in the folder dstDir that destination is in; a failure names the copy.
template <typename Each>
void eachCopy(int dstDir, const QString &destination, const CopyRecord &record, Each &&each)
{
    tree::ReadBack readBack(dstDir, tree::ReadBack::itemName(record));
    for (const CopiedEntry &entry : record) {
        try {
            each(readBack, entry);
        } catch (const Failure &failure) {
            throw Failure(failure.number(), texts::failedCopy(copyPath(destination, entry), failure.description()))
                .onSide(Failure::Side::Destination);
        }
    }
}

} // namespace

void DriveFileSystem::VerifyCopy(const QString &destination, const CopyRecord &record)
{
    const Place at = onDestination([&] { return openParent(parse(destination)); });
    eachCopy(at.fd, destination, record,
             [](tree::ReadBack &readBack, const CopiedEntry &entry) { readBack.check(entry); });
}

qint64 DriveFileSystem::CopySize(const QString &destination, const CopyRecord &record)
{
    const Place at = onDestination([&] { return openParent(parse(destination)); });
    qint64 total = 0;
    eachCopy(at.fd, destination, record,
             [&](tree::ReadBack &readBack, const CopiedEntry &entry) { total += readBack.size(entry); });
    return total;
}

void DriveFileSystem::AppendToFile(const QString &path, const QByteArray &text)
{
    const Place at = onDestination([&] { return openParent(parse(path)); });
    Fd fd(::openat(at.fd, at.name.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666));
    if (!fd)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
    if (!S_ISREG(st.st_mode))
        throw Failure::fromErrno(EINVAL).onSide(Failure::Side::Destination);
    // One write, so that the text goes in whole at the end. A disk that
    // takes only part of it (it is full) is a failure, and the part is taken
    // back, so that the file holds whole lines only.
    const ssize_t written = ::write(fd.get(), text.constData(), static_cast<size_t>(text.size()));
    if (written != text.size()) {
        const int error = written < 0 ? errno : ENOSPC;
        if (written > 0) {
            const int back = ::ftruncate(fd.get(), st.st_size);
            Q_UNUSED(back) // the failure is raised either way
        }
        throw Failure::fromErrno(error).onSide(Failure::Side::Destination);
    }
    if (::close(fd.release()) != 0)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
}

QByteArray DriveFileSystem::ReadFileTail(const QString &path, qint64 bytes)
{
    const Place at = onDestination([&] { return openParent(parse(path)); });
    Fd fd(::openat(at.fd, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd && errno == ENOENT)
        return {};
    if (!fd)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
    if (!S_ISREG(st.st_mode))
        throw Failure::fromErrno(EINVAL).onSide(Failure::Side::Destination);
    const qint64 from = std::max<qint64>(0, st.st_size - std::max<qint64>(bytes, 0));
    QByteArray tail(st.st_size - from, Qt::Uninitialized);
    qint64 done = 0;
    while (done < tail.size()) {
        const ssize_t n = ::pread(fd.get(), tail.data() + done, static_cast<size_t>(tail.size() - done), from + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw Failure::fromErrno(errno).onSide(Failure::Side::Destination);
        if (n == 0)
            break;
        done += n;
    }
    tail.truncate(done);
    return tail;
}

void DriveFileSystem::DeleteCopied(const QString &path, const CopyRecord &record)
{
    const Place at = openParent(itemToDelete(path));
    tree::deleteCopied(at.fd, at.name, record, at.device);
}

void DriveFileSystem::CreateFolder(const QString &path)
{
    const Place at = openParent(parse(path));
    if (::mkdirat(at.fd, at.name.c_str(), 0777) != 0)
        raiseErrno();
}

void DriveFileSystem::DeleteLeftoverParts(const QString &folder)
{
    const Path where = parse(folder);
    if (!where.drive.isEmpty())
        raise(EINVAL, texts::nothingLeftOnDiskette(folder));
    // The save folder may be a link to where it is, as for its lock; below
    // it nothing is followed. Its records are beside it, where its copies
    // keep them.
    const tree::Folder open = tree::openFolder(where.host().c_str(), true);
    if (!where.hasName())
        return;
    const tree::Folder beside = tree::openFolder(where.parentHost().c_str(), true);
    tree::removeLeftoverParts(open.fd.get(), open.device, beside.fd.get(), where.name);
}

tree::Origin DriveFileSystem::originOf(const Path &where, int folderFd)
{
    if (where.drive.isEmpty())
        return tree::originOf(folderFd);
    HeldDrive &held = heldDrive(where.drive);
    if (!held.origin)
        held.origin = tree::originOf(held.root.fd.get());
    return *held.origin;
}

// Whether the file system of a path's folder keeps the numbers of its
// files: asked of a held drive once, not at every copy.
bool DriveFileSystem::keepsInodes(const Path &where, int folderFd)
{
    const auto held = where.drive.isEmpty() ? m_held.end() : m_held.find(where.drive);
    if (held == m_held.end())
        return tree::keepsInodes(folderFd);
    if (!held->second.keepsInodes)
        held->second.keepsInodes = tree::keepsInodes(folderFd);
    return *held->second.keepsInodes;
}

Overlap DriveFileSystem::Overlapping(const QString &drive, const QString &folder)
{
    const Path disk = parse(drive);
    const Path host = parse(folder);
    if (!disk.isDriveRoot() || !host.drive.isEmpty())
        raise(EINVAL, texts::disketteAndFolderCompared(shownPath(drive), shownPath(folder)));
    // Nothing of a diskette known empty is mounted anywhere: it lies in no
    // folder, and no folder lies on it.
    if (m_knownEmpty.count(disk.drive) != 0)
        return Overlap::Apart;
    const tree::Folder &root = driveRoot(disk.drive);
    const tree::Folder *held = hostFolder(host.host());
    const tree::Folder opened = held ? tree::Folder() : tree::openFolder(host.host().c_str(), true);
    const int saveFd = held ? held->fd.get() : opened.fd.get();
    const tree::Origin diskette = originOf(disk, root.fd.get());
    if (tree::liesIn(saveFd, diskette)) {
        struct stat st = {};
        if (::fstat(saveFd, &st) != 0)
            raiseErrno();
        return tree::identityOf(st) == diskette.top ? Overlap::Same : Overlap::FolderOnDrive;
    }
    if (tree::liesIn(root.fd.get(), tree::originOf(saveFd)))
        return Overlap::DriveInFolder;
    return Overlap::Apart;
}

void DriveFileSystem::Flush(const QString &path)
{
    const Path where = parse(path);
    // A whole diskette is one file system: flushing its root flushes it all.
    if (!where.drive.isEmpty()) {
        if (::syncfs(driveRoot(where.drive).fd.get()) != 0)
            raiseErrno();
        return;
    }
    // Non-blocking, so that a pipe at the path cannot hang the window.
    Fd fd(::open(where.host().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        raiseErrno();
    struct stat st = {};
    if (::fstat(fd.get(), &st) != 0)
        raiseErrno();
    // A file alone (the journal) needs only its own writes on the disk.
    if (S_ISREG(st.st_mode) ? ::fsync(fd.get()) != 0 : ::syncfs(fd.get()) != 0)
        raiseErrno();
}

bool DriveFileSystem::SameDiskette(const QString &drive)
{
    return m_drives->sameDiskette(drive);
}

std::optional<QString> DriveFileSystem::Unchecked(const QString &drive)
{
    return m_drives->unchecked(driveOf(drive));
}

void DriveFileSystem::MakeWritable(const QString &drive)
{
    const QString name = driveOf(drive);
    // The held root is closed first: the map may unmount the read-only mount
    // and mount the diskette again, perhaps elsewhere, which an open root
    // would keep busy. The next call on the drive opens its root afresh.
    letGo(name);
    m_drives->makeWritable(name);
}

bool DriveFileSystem::Holds(const QString &drive)
{
    const QString name = driveOf(drive);
    return m_held.count(name) != 0 || m_drives->holds(name);
}

bool DriveFileSystem::KnownAbsent(const QString &drive)
{
    // A root held open is looked at through it (probe), not through the map.
    const QString name = driveOf(drive);
    return !name.isEmpty() && drive.size() == 2 && m_held.count(name) == 0 && m_drives->knownAbsent(name);
}

void DriveFileSystem::Release(const QString &drive)
{
    const QString name = driveOf(drive);
    m_knownEmpty.erase(name);
    // The root is closed before the map unmounts it, or the unmount would
    // find the diskette busy.
    letGo(name);
    if (m_held.empty())
        m_hostOpen.clear();
    m_drives->release(name);
}

Gone DriveFileSystem::WhatIsGone(const QString &drive)
{
    return m_drives->whatIsGone(driveOf(drive));
}

void DriveFileSystem::BeginPoll()
{
    m_drives->beginPoll();
}

void DriveFileSystem::EndPoll()
{
    m_drives->endPoll();
}

} // namespace platform
