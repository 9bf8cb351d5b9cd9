#include "platform/linux/DriveFileSystem.h"

#include "platform/Failure.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

using tree::Fd;
using tree::raiseErrno;

namespace {

const QChar kSeparator = QLatin1Char('\\');

[[noreturn]] void raise(int number, const QString &description)
{
    throw Failure(number, description);
}

bool isSeparator(QChar c)
{
    return c == kSeparator || c == QLatin1Char('/');
}

// File names on Linux are UTF-8 bytes, as QFile::encodeName gives them
// there; the converter is called directly, which costs a fraction of going
// through the system's encoding for every name of a large folder.
QByteArray encodeName(const QString &name)
{
    return name.toUtf8();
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
        && (path.size() == 2 || path[2] == kSeparator))
        return path.left(2).toUpper();
    return {};
}

namespace {

std::string hostPath(const std::vector<std::string> &parts, size_t count)
{
    std::string host;
    for (size_t i = 0; i < count; ++i)
        host.append("/").append(parts[i]);
    return host.empty() ? std::string("/") : host;
}

} // namespace

std::string DriveFileSystem::Path::host() const
{
    return hostPath(parts, parts.size());
}

std::string DriveFileSystem::Path::parentHost() const
{
    return hostPath(parts, parts.empty() ? 0 : parts.size() - 1);
}

DriveFileSystem::DriveFileSystem(std::shared_ptr<DriveMap> drives) : m_drives(std::move(drives)) {}

DriveFileSystem::~DriveFileSystem()
{
    m_hostOpen.clear();
    while (!m_open.empty()) {
        const QString drive = m_open.begin()->first;
        m_open.erase(m_open.begin());
        try {
            m_drives->release(drive);
        } catch (const Failure &) {
            // Closing the window must not fail for a drive that went away.
        }
    }
}

DriveFileSystem::Path DriveFileSystem::parse(const QString &path) const
{
    Path where;
    where.text = path;
    where.drive = driveOf(path);
    if (where.drive.isEmpty() && (path.isEmpty() || !isSeparator(path[0])))
        raise(EINVAL, QStringLiteral("Путь не полный: %1").arg(path));
    // The path is encoded whole and split into its components as bytes: the
    // separators are ASCII, and the encoding gives every character its own
    // bytes, so the bytes split where the characters do.
    const QByteArray bytes = encodeName(path);
    const char *const text = bytes.constData();
    const qsizetype size = bytes.size();
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    qsizetype at = where.drive.isEmpty() ? 0 : 2;
    while (at < size) {
        while (at < size && separator(text[at]))
            ++at;
        qsizetype end = at;
        while (end < size && !separator(text[end]))
            ++end;
        if (end == at)
            break;
        const std::string_view part(text + at, static_cast<size_t>(end - at));
        if (part == "." || part == "..")
            raise(EINVAL, QStringLiteral("Путь содержит \".\" или \"..\": %1").arg(path));
        where.parts.emplace_back(part);
        at = end;
    }
    return where;
}

bool DriveFileSystem::probe(const QString &drive)
{
    const auto held = m_open.find(drive);
    if (held != m_open.end()) {
        struct stat st = {};
        return ::fstat(held->second.fd.get(), &st) == 0;
    }
    // The drive map finds the diskette's root, mounting it for the pass
    // when nobody else has; no diskette in the drive means no folder.
    const std::optional<std::filesystem::path> root = m_drives->mediaRoot(drive);
    if (!root)
        return false;
    try {
        m_open.insert_or_assign(drive, tree::openFolder(root->c_str(), true));
    } catch (const Failure &) {
        return false;
    }
    return true;
}

const tree::Folder &DriveFileSystem::driveRoot(const QString &drive)
{
    auto held = m_open.find(drive);
    if (held != m_open.end())
        return held->second;
    const std::optional<std::filesystem::path> root = m_drives->mediaRoot(drive);
    if (!root)
        raise(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    return m_open.insert_or_assign(drive, tree::openFolder(root->c_str(), true)).first->second;
}

// A host folder the pass works in, opened once while a drive is held; with
// no drive held (outside a pass) nothing is kept and the caller opens it.
const tree::Folder *DriveFileSystem::hostFolder(const std::string &host)
{
    if (m_open.empty())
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
        if (!where.parts.empty()) {
            if (const tree::Folder *held = hostFolder(where.parentHost())) {
                Fd fd = tree::openFolderAt(held->fd.get(), where.parts.back().c_str(), false);
                struct stat st = {};
                if (::fstat(fd.get(), &st) != 0)
                    raiseErrno();
                return {std::move(fd), st.st_dev};
            }
        }
        return tree::openFolder(where.host().c_str(), false);
    }
    const tree::Folder &root = driveRoot(where.drive);
    if (where.parts.empty())
        return {tree::openFolderAt(root.fd.get(), ".", false), root.device};
    Fd fd = tree::openChildFolder(root.fd.get(), where.parts.front().c_str(), root.device);
    for (size_t i = 1; i < where.parts.size(); ++i)
        fd = tree::openChildFolder(fd.get(), where.parts[i].c_str(), root.device);
    return {std::move(fd), root.device};
}

// The folder holding the item a path names, and the item's name in it.
DriveFileSystem::Place DriveFileSystem::openParent(const Path &where)
{
    if (where.isDriveRoot())
        raise(EINVAL, QStringLiteral("Корень дискеты не является элементом папки."));
    if (where.parts.empty())
        raise(EINVAL, QStringLiteral("Корень не является элементом папки: %1").arg(where.text));
    Place at;
    at.name = where.parts.back();
    if (where.drive.isEmpty()) {
        const std::string parent = where.parentHost();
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
    for (size_t i = 0; i + 1 < where.parts.size(); ++i) {
        at.owned = tree::openChildFolder(at.fd, where.parts[i].c_str(), root.device);
        at.fd = at.owned.get();
    }
    return at;
}

bool DriveFileSystem::DriveExists(const QString &drive)
{
    const QString name = driveOf(drive);
    if (name.isEmpty() || drive.size() != 2)
        raise(EINVAL, QStringLiteral("Неверное имя дисковода: %1").arg(drive));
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
            held = where.parts.empty() ? nullptr : hostFolder(where.parentHost());
        } catch (const Failure &) {
            return false;
        }
        const int fd = held ? ::openat(held->fd.get(), where.parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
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

QList<Item> DriveFileSystem::list(const QString &folder, bool folders)
{
    const tree::Folder dir = openFolder(parse(folder));
    QString base = folder;
    while (base.endsWith(kSeparator))
        base.chop(1);
    QList<Item> items;
    const tree::Keep keep = folders ? tree::Keep::Folders : tree::Keep::NonFolders;
    for (const tree::Entry &entry : tree::readEntries(dir.fd.get(), tree::Look::TypeOnly, keep)) {
        const QByteArrayView raw(entry.name.data(), static_cast<qsizetype>(entry.name.size()));
        const QString name = QString::fromUtf8(raw);
        if (name.toUtf8() != raw)
            raise(EILSEQ, QStringLiteral("Имя в папке %1 не читается в кодировке системы.").arg(folder));
        if (name.contains(kSeparator))
            raise(EINVAL, QStringLiteral("Имя \"%1\" в папке %2 содержит знак \"\\\".").arg(name, folder));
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
    const tree::Folder dir = openFolder(parse(folder));
    return tree::treeSize(dir.fd.get(), dir.device);
}

qint64 DriveFileSystem::FileSize(const QString &file)
{
    const Place at = openParent(parse(file));
    struct stat st = {};
    if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    return st.st_size;
}

void DriveFileSystem::CopyFolder(const QString &source, const QString &destination, bool overwrite)
{
    Q_UNUSED(overwrite) // files in a merged folder are always replaced
    const tree::Folder from = openFolder(parse(source));
    const Place to = openParent(parse(destination));
    struct stat st = {};
    if (::fstat(from.fd.get(), &st) != 0)
        raiseErrno();
    Fd dst = tree::openOrMakeFolderAt(to.fd, to.name, (st.st_mode & 0777) | S_IRWXU);
    tree::copyTree(from.fd.get(), dst.get(), from.device);
}

void DriveFileSystem::CopyFile(const QString &source, const QString &destination, bool overwrite)
{
    const Place from = openParent(parse(source));
    const Place to = openParent(parse(destination));
    if (!overwrite && ::faccessat(to.fd, to.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        raiseErrno(EEXIST);
    const tree::Entry entry = tree::lookAt(from.fd, from.name);
    if (entry.type == S_IFDIR)
        raiseErrno(EISDIR);
    tree::copyItemAt(from.fd, entry, to.fd, to.name, from.device);
}

void DriveFileSystem::DeleteFolder(const QString &path, bool force)
{
    const Path where = parse(path);
    if (where.isDriveRoot())
        raise(EINVAL, QStringLiteral("Корень дискеты не удаляется целиком."));
    const Place at = openParent(where);
    struct stat st = {};
    if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (!S_ISDIR(st.st_mode))
        raiseErrno(ENOTDIR);
    if (st.st_dev != at.device)
        tree::raiseOtherFileSystem();
    Fd dir = tree::openChildFolder(at.fd, at.name.c_str(), at.device);
    tree::deleteTree(dir.get(), at.device, force);
    tree::removeAt(at.fd, at.name.c_str(), AT_REMOVEDIR, force);
}

void DriveFileSystem::DeleteFile(const QString &path, bool force)
{
    const Place at = openParent(parse(path));
    // The kernel refuses to unlink a folder (EISDIR), so the item is looked
    // at only when the unlink is refused for want of permission: before a
    // read-only folder is made writable for it, it must be known to be a file.
    if (::unlinkat(at.fd, at.name.c_str(), 0) == 0)
        return;
    if (errno != EACCES && errno != EPERM)
        raiseErrno();
    struct stat st = {};
    if (::fstatat(at.fd, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    tree::removeAt(at.fd, at.name.c_str(), 0, force);
}

void DriveFileSystem::CreateFolder(const QString &path)
{
    const Place at = openParent(parse(path));
    if (::mkdirat(at.fd, at.name.c_str(), 0777) != 0)
        raiseErrno();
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
    if (::syncfs(fd.get()) != 0)
        raiseErrno();
}

void DriveFileSystem::Release(const QString &drive)
{
    const QString name = driveOf(drive);
    // The root is closed before the map unmounts it, or the unmount would
    // find the diskette busy.
    m_open.erase(name);
    if (m_open.empty())
        m_hostOpen.clear();
    m_drives->release(name);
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
