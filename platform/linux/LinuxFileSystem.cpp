#include "platform/linux/LinuxFileSystem.h"

#include "platform/Failure.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

namespace {

const QChar kSeparator = QLatin1Char('\\');

[[noreturn]] void raiseErrno(int error = errno)
{
    throw Failure::fromErrno(error);
}

[[noreturn]] void raise(int number, const QString &description)
{
    throw Failure(number, description);
}

// A file descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

Fd openDirectoryAt(int parent, const char *name, bool follow)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow)
        flags |= O_NOFOLLOW;
    const int fd = ::openat(parent, name, flags);
    if (fd < 0)
        raiseErrno();
    return Fd(fd);
}

dev_t deviceOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        raiseErrno();
    return st.st_dev;
}

struct Entry
{
    std::string name;
    mode_t type = 0; // S_IFDIR, S_IFREG, S_IFLNK... as the listing tells it
    struct stat st {}; // filled only when the entry was looked at on its own
};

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

// What a walk needs to know of each entry beyond its name and type.
enum class Look {
    TypeOnly,       // the walk opens each item itself and checks it there
    SizeOfNonFolders // the walk adds up the sizes of files and links
};

// The entries of an open folder, without "." and "..", sorted by name, each
// with its type (links not followed). Entries are looked at one by one only
// where the listing does not tell the type or the walk needs a size: on a
// diskette every such look is a round trip to the drive. Whoever acts on an
// entry checks it again on the item it opened, so a swap after the listing
// cannot slip by.
std::vector<Entry> readEntries(int dirFd, Look look = Look::TypeOnly)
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
        Entry e{name, typeOf(entry->d_type), {}};
        if (e.type == 0 || (look == Look::SizeOfNonFolders && e.type != S_IFDIR)) {
            if (::fstatat(dirFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                ::closedir(dir);
                raiseErrno(error);
            }
            e.type = e.st.st_mode & S_IFMT;
        }
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return entries;
}

[[noreturn]] void raiseOtherFileSystem()
{
    raise(EXDEV, QStringLiteral("Папка относится к другой файловой системе, её содержимое не копируется и не удаляется."));
}

[[noreturn]] void raiseSpecialFile()
{
    raise(EOPNOTSUPP, QStringLiteral("Особый файл (устройство, канал или сокет) нельзя скопировать."));
}

// Opens the folder parent/name, never through a link, and only when it is on
// the given device: a mount point below the folder is not entered. The device
// is checked on the opened folder, so a swap after listing cannot slip by.
Fd openChildFolder(int parent, const char *name, dev_t device, struct stat *status = nullptr)
{
    Fd child = openDirectoryAt(parent, name, false);
    struct stat st {};
    if (::fstat(child.get(), &st) != 0)
        raiseErrno();
    if (st.st_dev != device)
        raiseOtherFileSystem();
    if (status)
        *status = st;
    return child;
}

qint64 treeSize(int dirFd, dev_t device)
{
    qint64 total = 0;
    for (const Entry &entry : readEntries(dirFd, Look::SizeOfNonFolders)) {
        if (entry.type == S_IFDIR) {
            Fd child = openChildFolder(dirFd, entry.name.c_str(), device);
            total += treeSize(child.get(), device);
        } else {
            total += entry.st.st_size;
        }
    }
    return total;
}

// A name for a file being written, not yet in use in the folder. It is
// made fresh for every copy and created exclusively, so that no file of the
// user's (nor of a diskette's, whatever its name) is ever taken for a
// leftover and removed.
std::string freshPartName()
{
    return ".ostrivel-" + std::to_string(QRandomGenerator::global()->generate64()) + ".part";
}

void copyBytes(int from, int to, off_t length)
{
    off_t left = length;
    bool kernelCopy = true;
    while (left > 0 && kernelCopy) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                kernelCopy = false;
                break;
            }
            raiseErrno();
        }
        if (n == 0)
            break; // the file became shorter; the size check will tell
        left -= n;
    }
    if (kernelCopy)
        return;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raiseErrno();
        }
        if (n == 0)
            return;
        ssize_t done = 0;
        while (done < n) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                raiseErrno();
            }
            done += w;
        }
    }
}

// Puts a new file at dstDir/dstName. create makes the item under the name it
// is given, exclusively, removes what it made when it fails, and returns
// false when that name is taken. Where the name is free the item is made
// under it at once; where an earlier copy holds the name, the new one is
// written under a fresh temporary name first and then takes its place, so
// that a failed copy never leaves a half-written file instead of an earlier
// good one.
template <typename Create>
void replaceAt(int dstDir, const std::string &dstName, Create create)
{
    if (create(dstName))
        return;
    std::string temp;
    for (int attempt = 0;; ++attempt) {
        temp = freshPartName();
        if (create(temp))
            break;
        if (attempt == 100)
            raiseErrno(EEXIST);
    }
    try {
        if (::renameat(dstDir, temp.c_str(), dstDir, dstName.c_str()) != 0)
            raiseErrno();
    } catch (...) {
        ::unlinkat(dstDir, temp.c_str(), 0);
        throw;
    }
}

void copyRegularAt(int srcDir, const std::string &srcName, int dstDir, const std::string &dstName)
{
    // Non-blocking, so that a pipe swapped in after the listing cannot hang
    // the window; it is then refused as a special file.
    const int fd = ::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            raise(ELOOP, QStringLiteral("Ожидался файл, а найдена ссылка."));
        raiseErrno();
    }
    Fd in(fd);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        raiseErrno();
    if (!S_ISREG(st.st_mode))
        raiseSpecialFile();
    const mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
    replaceAt(dstDir, dstName, [&](const std::string &temp) {
        const int created = ::openat(dstDir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (created < 0) {
            if (errno == EEXIST)
                return false;
            raiseErrno();
        }
        Fd out(created);
        try {
            copyBytes(in.get(), out.get(), st.st_size);
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            ::futimens(out.get(), times);
            if (::close(out.release()) != 0)
                raiseErrno();
        } catch (...) {
            ::unlinkat(dstDir, temp.c_str(), 0);
            throw;
        }
        return true;
    });
}

// The target of the link parent/name, whole: a link that grows while it is
// read is read again.
std::string readLinkAt(int parent, const std::string &name, off_t sizeHint)
{
    std::string target(static_cast<size_t>(sizeHint > 0 ? sizeHint + 1 : PATH_MAX), '\0');
    for (;;) {
        const ssize_t n = ::readlinkat(parent, name.c_str(), target.data(), target.size());
        if (n < 0)
            raiseErrno();
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// A link is copied as the link itself, its target unchanged and never read.
void copyLinkAt(int srcDir, const std::string &srcName, const struct stat &st, int dstDir,
                const std::string &dstName)
{
    const std::string target = readLinkAt(srcDir, srcName, st.st_size);
    replaceAt(dstDir, dstName, [&](const std::string &temp) {
        if (::symlinkat(target.c_str(), dstDir, temp.c_str()) == 0)
            return true;
        if (errno == EEXIST)
            return false;
        raiseErrno();
    });
}

void copyItemAt(int srcDir, const Entry &entry, int dstDir, const std::string &dstName, dev_t device);

void copyTree(int srcDir, int dstDir, dev_t device)
{
    for (const Entry &entry : readEntries(srcDir))
        copyItemAt(srcDir, entry, dstDir, entry.name, device);
}

// Opens dstDir/name as a real folder, making it when it is not there.
Fd openOrMakeFolderAt(int dstDir, const std::string &name, mode_t mode)
{
    if (::mkdirat(dstDir, name.c_str(), mode) != 0 && errno != EEXIST)
        raiseErrno();
    const int fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            raise(EEXIST, QStringLiteral("В папке сохранения под этим именем уже есть файл или ссылка, а не папка."));
        raiseErrno();
    }
    return Fd(fd);
}

void copyItemAt(int srcDir, const Entry &entry, int dstDir, const std::string &dstName, dev_t device)
{
    const mode_t type = entry.type;
    if (type == S_IFDIR) {
        struct stat st {};
        Fd from = openChildFolder(srcDir, entry.name.c_str(), device, &st);
        Fd to = openOrMakeFolderAt(dstDir, dstName, (st.st_mode & 0777) | S_IRWXU);
        copyTree(from.get(), to.get(), device);
    } else if (type == S_IFREG) {
        copyRegularAt(srcDir, entry.name, dstDir, dstName);
    } else if (type == S_IFLNK) {
        copyLinkAt(srcDir, entry.name, entry.st, dstDir, dstName);
    } else {
        raiseSpecialFile();
    }
}

// Removes parent/name. With force, an item that stays because its folder is
// read-only goes too: the folder is made writable for the removal and then
// given its mode back.
void removeAt(int parent, const char *name, int flags, bool force)
{
    if (::unlinkat(parent, name, flags) == 0)
        return;
    const int error = errno;
    if (force && (error == EACCES || error == EPERM)) {
        struct stat st {};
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

void deleteTree(int dirFd, dev_t device, bool force)
{
    for (const Entry &entry : readEntries(dirFd)) {
        if (entry.type == S_IFDIR) {
            Fd child = openChildFolder(dirFd, entry.name.c_str(), device);
            deleteTree(child.get(), device, force);
            removeAt(dirFd, entry.name.c_str(), AT_REMOVEDIR, force);
        } else {
            removeAt(dirFd, entry.name.c_str(), 0, force);
        }
    }
}

} // namespace

struct LinuxFileSystem::Opened
{
    Fd fd;
    dev_t device;
};

struct LinuxFileSystem::Place
{
    Fd parent;
    std::string name;
    dev_t device;
};

QString driveOf(const QString &path)
{
    if (path.size() >= 2 && path[0].isLetter() && path[0].unicode() < 128 && path[1] == QLatin1Char(':')
        && (path.size() == 2 || path[2] == kSeparator))
        return path.left(2).toUpper();
    return {};
}

LinuxFileSystem::LinuxFileSystem(std::shared_ptr<DriveMap> drives)
    : m_drives(std::move(drives))
{
}

LinuxFileSystem::~LinuxFileSystem()
{
    const auto drives = m_roots.keys();
    for (const QString &drive : drives) {
        try {
            m_drives->release(drive);
        } catch (const Failure &) {
            // Closing the window must not fail for a drive that went away.
        }
    }
}

fs::path LinuxFileSystem::driveRoot(const QString &drive)
{
    const auto cached = m_roots.constFind(drive);
    if (cached != m_roots.constEnd())
        return *cached;
    const std::optional<fs::path> root = m_drives->mediaRoot(drive);
    if (!root)
        raise(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    m_roots.insert(drive, *root);
    return *root;
}

LinuxFileSystem::Resolved LinuxFileSystem::resolve(const QString &path)
{
    const QString drive = driveOf(path);
    const QString rest = drive.isEmpty() ? path : path.mid(2);
    Resolved where;
    if (!drive.isEmpty()) {
        where.onDrive = true;
        where.root = driveRoot(drive);
        where.host = where.root;
    } else {
        if (!path.startsWith(QLatin1Char('/')) && !path.startsWith(kSeparator))
            raise(EINVAL, QStringLiteral("Путь не полный: %1").arg(path));
        where.host = "/";
    }
    const QStringList parts = rest.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            raise(EINVAL, QStringLiteral("Путь содержит \".\" или \"..\": %1").arg(path));
        where.parts.push_back(QFile::encodeName(part).toStdString());
        where.host /= where.parts.back();
    }
    where.isDriveRoot = where.onDrive && where.parts.empty();
    return where;
}

// The folder a path names. On a drive every component is a real folder on
// the diskette's own device; a host path is the program's own and only its
// last component must not be a link.
LinuxFileSystem::Opened LinuxFileSystem::openFolder(const Resolved &where)
{
    if (!where.onDrive) {
        Fd fd(::open(where.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd)
            raiseErrno();
        const dev_t device = deviceOf(fd.get());
        return {std::move(fd), device};
    }
    Fd fd = openDirectoryAt(AT_FDCWD, where.root.c_str(), true);
    const dev_t device = deviceOf(fd.get());
    for (const std::string &part : where.parts)
        fd = openChildFolder(fd.get(), part.c_str(), device);
    return {std::move(fd), device};
}

// The folder holding the item a path names, and the item's name in it.
LinuxFileSystem::Place LinuxFileSystem::openParent(const Resolved &where)
{
    if (where.isDriveRoot)
        raise(EINVAL, QStringLiteral("Корень дискеты не является элементом папки."));
    if (!where.onDrive) {
        Fd fd = openDirectoryAt(AT_FDCWD, where.host.parent_path().c_str(), true);
        const dev_t device = deviceOf(fd.get());
        return {std::move(fd), where.host.filename().string(), device};
    }
    Fd fd = openDirectoryAt(AT_FDCWD, where.root.c_str(), true);
    const dev_t device = deviceOf(fd.get());
    for (size_t i = 0; i + 1 < where.parts.size(); ++i)
        fd = openChildFolder(fd.get(), where.parts[i].c_str(), device);
    return {std::move(fd), where.parts.back(), device};
}

bool LinuxFileSystem::DriveExists(const QString &drive)
{
    const QString name = driveOf(drive);
    if (name.isEmpty() || drive.size() != 2)
        raise(EINVAL, QStringLiteral("Неверное имя дисковода: %1").arg(drive));
    return m_drives->exists(name);
}

bool LinuxFileSystem::FolderExists(const QString &path)
{
    // Resolving a drive path finds the diskette's root (mounting it for the
    // pass when needed); no diskette in the drive means no folder.
    Resolved where;
    try {
        where = resolve(path);
    } catch (const Failure &failure) {
        if (failure.number() == ENOMEDIUM)
            return false;
        throw;
    }
    if (!where.onDrive) {
        // The save folder itself may be a link the user made to another disk.
        const int fd = ::open(where.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    try {
        openFolder(where);
    } catch (const Failure &) {
        return false;
    }
    return true;
}

bool LinuxFileSystem::FileExists(const QString &path)
{
    const Resolved where = resolve(path);
    if (where.isDriveRoot)
        return false;
    Place at;
    try {
        at = openParent(where);
    } catch (const Failure &) {
        return false;
    }
    struct stat st {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return !S_ISDIR(st.st_mode);
}

QList<Item> LinuxFileSystem::list(const QString &folder, bool folders)
{
    const Opened dir = openFolder(resolve(folder));
    QString base = folder;
    while (base.endsWith(kSeparator))
        base.chop(1);
    QList<Item> items;
    for (const Entry &entry : readEntries(dir.fd.get())) {
        if ((entry.type == S_IFDIR) != folders)
            continue;
        const QByteArray raw = QByteArray::fromStdString(entry.name);
        const QString name = QFile::decodeName(raw);
        if (QFile::encodeName(name) != raw)
            raise(EILSEQ, QStringLiteral("Имя в папке %1 не читается в кодировке системы.").arg(folder));
        if (name.contains(kSeparator))
            raise(EINVAL, QStringLiteral("Имя \"%1\" в папке %2 содержит знак \"\\\".").arg(name, folder));
        items.append({base + kSeparator + name, name});
    }
    return items;
}

QList<Item> LinuxFileSystem::SubFolders(const QString &folder)
{
    return list(folder, true);
}

QList<Item> LinuxFileSystem::Files(const QString &folder)
{
    return list(folder, false);
}

qint64 LinuxFileSystem::FolderSize(const QString &folder)
{
    const Opened dir = openFolder(resolve(folder));
    return treeSize(dir.fd.get(), dir.device);
}

qint64 LinuxFileSystem::FileSize(const QString &file)
{
    const Place at = openParent(resolve(file));
    struct stat st {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    return st.st_size;
}

void LinuxFileSystem::CopyFolder(const QString &source, const QString &destination, bool overwrite)
{
    Q_UNUSED(overwrite) // files in a merged folder are always replaced
    const Opened from = openFolder(resolve(source));
    const Place to = openParent(resolve(destination));
    struct stat st {};
    if (::fstat(from.fd.get(), &st) != 0)
        raiseErrno();
    Fd dst = openOrMakeFolderAt(to.parent.get(), to.name, (st.st_mode & 0777) | S_IRWXU);
    copyTree(from.fd.get(), dst.get(), from.device);
}

void LinuxFileSystem::CopyFile(const QString &source, const QString &destination, bool overwrite)
{
    const Place from = openParent(resolve(source));
    const Place to = openParent(resolve(destination));
    if (!overwrite && ::faccessat(to.parent.get(), to.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        raiseErrno(EEXIST);
    Entry entry{from.name, 0, {}};
    if (::fstatat(from.parent.get(), from.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    entry.type = entry.st.st_mode & S_IFMT;
    if (entry.type == S_IFDIR)
        raiseErrno(EISDIR);
    copyItemAt(from.parent.get(), entry, to.parent.get(), to.name, from.device);
}

void LinuxFileSystem::DeleteFolder(const QString &path, bool force)
{
    const Resolved where = resolve(path);
    if (where.isDriveRoot)
        raise(EINVAL, QStringLiteral("Корень дискеты не удаляется целиком."));
    const Place at = openParent(where);
    struct stat st {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (!S_ISDIR(st.st_mode))
        raiseErrno(ENOTDIR);
    if (st.st_dev != at.device)
        raiseOtherFileSystem();
    Fd dir = openChildFolder(at.parent.get(), at.name.c_str(), at.device);
    deleteTree(dir.get(), at.device, force);
    removeAt(at.parent.get(), at.name.c_str(), AT_REMOVEDIR, force);
}

void LinuxFileSystem::DeleteFile(const QString &path, bool force)
{
    const Place at = openParent(resolve(path));
    struct stat st {};
    if (::fstatat(at.parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    removeAt(at.parent.get(), at.name.c_str(), 0, force);
}

void LinuxFileSystem::CreateFolder(const QString &path)
{
    const Place at = openParent(resolve(path));
    if (::mkdirat(at.parent.get(), at.name.c_str(), 0777) != 0)
        raiseErrno();
}

void LinuxFileSystem::Flush(const QString &path)
{
    const Resolved where = resolve(path);
    // A whole diskette is one file system: flushing its root flushes it all.
    // Non-blocking, so that a pipe at the path cannot hang the window.
    const fs::path &host = where.onDrive ? where.root : where.host;
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd)
        raiseErrno();
    if (::syncfs(fd.get()) != 0)
        raiseErrno();
}

void LinuxFileSystem::MakeWritable(const QString &drive)
{
    // The diskette may come back at another mount point: its root is found afresh.
    const QString name = driveOf(drive);
    m_roots.remove(name);
    m_drives->makeWritable(name);
}

void LinuxFileSystem::Release(const QString &drive)
{
    const QString name = driveOf(drive);
    m_roots.remove(name);
    m_drives->release(name);
}

} // namespace platform
