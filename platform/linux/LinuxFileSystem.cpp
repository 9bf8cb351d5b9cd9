#include "platform/linux/LinuxFileSystem.h"

#include "platform/Failure.h"

#include <QFile>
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

struct Entry
{
    std::string name;
    struct stat st;
};

// The entries of an open folder, without "." and "..", sorted by name, each
// with its own status (links not followed).
std::vector<Entry> readEntries(int dirFd)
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
        Entry e{name, {}};
        if (::fstatat(dirFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            ::closedir(dir);
            raiseErrno(error);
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

qint64 treeSize(int dirFd, dev_t device)
{
    qint64 total = 0;
    for (const Entry &entry : readEntries(dirFd)) {
        if (S_ISDIR(entry.st.st_mode)) {
            if (entry.st.st_dev != device)
                raiseOtherFileSystem();
            Fd child = openDirectoryAt(dirFd, entry.name.c_str(), false);
            total += treeSize(child.get(), device);
        } else {
            total += entry.st.st_size;
        }
    }
    return total;
}

std::string partName(const std::string &name)
{
    // Kept short enough for any file system that holds the final name.
    std::string stem = name.substr(0, 200);
    return "." + stem + ".ostrivel-part";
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

// Puts a new file at dstDir/dstName by writing it under a temporary name
// first, so that a failed copy never leaves a half-written file in place of
// an earlier good one.
template <typename Write>
void replaceAt(int dstDir, const std::string &dstName, mode_t mode, Write write)
{
    const std::string temp = partName(dstName);
    ::unlinkat(dstDir, temp.c_str(), 0); // a leftover of an interrupted copy
    const int fd = ::openat(dstDir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        raiseErrno();
    Fd out(fd);
    try {
        write(out.get());
        if (::close(out.release()) != 0)
            raiseErrno();
        if (::renameat(dstDir, temp.c_str(), dstDir, dstName.c_str()) != 0)
            raiseErrno();
    } catch (...) {
        ::unlinkat(dstDir, temp.c_str(), 0);
        throw;
    }
}

void copyRegularAt(int srcDir, const std::string &srcName, int dstDir, const std::string &dstName)
{
    const int fd = ::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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
    replaceAt(dstDir, dstName, mode, [&](int out) {
        copyBytes(in.get(), out, st.st_size);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    });
}

void copyLinkAt(int srcDir, const std::string &srcName, const struct stat &st, int dstDir,
                const std::string &dstName)
{
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
    if (n < 0)
        raiseErrno();
    target.resize(static_cast<size_t>(n));
    const std::string temp = partName(dstName);
    ::unlinkat(dstDir, temp.c_str(), 0);
    if (::symlinkat(target.c_str(), dstDir, temp.c_str()) != 0)
        raiseErrno();
    if (::renameat(dstDir, temp.c_str(), dstDir, dstName.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(dstDir, temp.c_str(), 0);
        raiseErrno(error);
    }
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
    const mode_t type = entry.st.st_mode & S_IFMT;
    if (type == S_IFDIR) {
        if (entry.st.st_dev != device)
            raiseOtherFileSystem();
        Fd from = openDirectoryAt(srcDir, entry.name.c_str(), false);
        Fd to = openOrMakeFolderAt(dstDir, dstName, (entry.st.st_mode & 0777) | S_IRWXU);
        copyTree(from.get(), to.get(), device);
    } else if (type == S_IFREG) {
        copyRegularAt(srcDir, entry.name, dstDir, dstName);
    } else if (type == S_IFLNK) {
        copyLinkAt(srcDir, entry.name, entry.st, dstDir, dstName);
    } else {
        raiseSpecialFile();
    }
}

// Removes parent/name, retrying once with the parent made writable, so that
// items marked read-only go too.
void removeAt(int parent, const char *name, int flags, bool force)
{
    if (::unlinkat(parent, name, flags) == 0)
        return;
    if (force && (errno == EACCES || errno == EPERM)) {
        struct stat st {};
        if (::fstat(parent, &st) == 0 && ::fchmod(parent, st.st_mode | S_IWUSR | S_IXUSR) == 0
            && ::unlinkat(parent, name, flags) == 0)
            return;
    }
    raiseErrno();
}

void deleteTree(int dirFd, dev_t device, bool force)
{
    for (const Entry &entry : readEntries(dirFd)) {
        if (S_ISDIR(entry.st.st_mode)) {
            if (entry.st.st_dev != device)
                raiseOtherFileSystem();
            Fd child = openDirectoryAt(dirFd, entry.name.c_str(), false);
            deleteTree(child.get(), device, force);
            removeAt(dirFd, entry.name.c_str(), AT_REMOVEDIR, force);
        } else {
            removeAt(dirFd, entry.name.c_str(), 0, force);
        }
    }
}

struct Split
{
    fs::path parent;
    std::string name;
};

Split split(const fs::path &path)
{
    return {path.parent_path(), path.filename().string()};
}

} // namespace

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
    QString rest = drive.isEmpty() ? path : path.mid(2);
    fs::path host;
    if (!drive.isEmpty()) {
        host = driveRoot(drive);
    } else {
        if (!path.startsWith(QLatin1Char('/')) && !path.startsWith(kSeparator))
            raise(EINVAL, QStringLiteral("Путь не полный: %1").arg(path));
        host = "/";
    }
    const QStringList parts = rest.split(QRegularExpression(QStringLiteral("[\\\\/]")), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            raise(EINVAL, QStringLiteral("Путь содержит \".\" или \"..\": %1").arg(path));
        host /= QFile::encodeName(part).toStdString();
    }
    return {host, !drive.isEmpty() && parts.isEmpty()};
}

fs::path LinuxFileSystem::hostPath(const QString &path)
{
    return resolve(path).host;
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
    const QString drive = driveOf(path);
    if (!drive.isEmpty() && path.size() == 2 && !m_roots.contains(drive)) {
        const std::optional<fs::path> root = m_drives->mediaRoot(drive);
        if (!root)
            return false;
        m_roots.insert(drive, *root);
    }
    fs::path host;
    try {
        host = resolve(path).host;
    } catch (const Failure &failure) {
        if (failure.number() == ENOMEDIUM)
            return false;
        throw;
    }
    const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

bool LinuxFileSystem::FileExists(const QString &path)
{
    const fs::path host = resolve(path).host;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0)
        return false;
    return !S_ISDIR(st.st_mode);
}

QList<Item> LinuxFileSystem::list(const QString &folder, bool folders)
{
    const Resolved where = resolve(folder);
    Fd dir(::open(where.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (where.isDriveRoot ? 0 : O_NOFOLLOW)));
    if (!dir)
        raiseErrno();
    QString base = folder;
    while (base.endsWith(kSeparator))
        base.chop(1);
    QList<Item> items;
    for (const Entry &entry : readEntries(dir.get())) {
        if (S_ISDIR(entry.st.st_mode) != folders)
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
    const Resolved where = resolve(folder);
    Fd dir(::open(where.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (where.isDriveRoot ? 0 : O_NOFOLLOW)));
    if (!dir)
        raiseErrno();
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        raiseErrno();
    return treeSize(dir.get(), st.st_dev);
}

qint64 LinuxFileSystem::FileSize(const QString &file)
{
    const fs::path host = resolve(file).host;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    return st.st_size;
}

void LinuxFileSystem::CopyFolder(const QString &source, const QString &destination, bool overwrite)
{
    Q_UNUSED(overwrite) // files in a merged folder are always replaced
    const Resolved from = resolve(source);
    const Split to = split(resolve(destination).host);
    Fd src(::open(from.host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (from.isDriveRoot ? 0 : O_NOFOLLOW)));
    if (!src)
        raiseErrno();
    struct stat st {};
    if (::fstat(src.get(), &st) != 0)
        raiseErrno();
    Fd parent = openDirectoryAt(AT_FDCWD, to.parent.c_str(), true);
    Fd dst = openOrMakeFolderAt(parent.get(), to.name, (st.st_mode & 0777) | S_IRWXU);
    copyTree(src.get(), dst.get(), st.st_dev);
}

void LinuxFileSystem::CopyFile(const QString &source, const QString &destination, bool overwrite)
{
    const Split from = split(resolve(source).host);
    const Split to = split(resolve(destination).host);
    Fd srcDir = openDirectoryAt(AT_FDCWD, from.parent.c_str(), true);
    Fd dstDir = openDirectoryAt(AT_FDCWD, to.parent.c_str(), true);
    if (!overwrite && ::faccessat(dstDir.get(), to.name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
        raiseErrno(EEXIST);
    Entry entry{from.name, {}};
    if (::fstatat(srcDir.get(), from.name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(entry.st.st_mode))
        raiseErrno(EISDIR);
    copyItemAt(srcDir.get(), entry, dstDir.get(), to.name, entry.st.st_dev);
}

void LinuxFileSystem::DeleteFolder(const QString &path, bool force)
{
    const Resolved where = resolve(path);
    if (where.isDriveRoot)
        raise(EINVAL, QStringLiteral("Корень дискеты не удаляется целиком."));
    const Split at = split(where.host);
    Fd parent = openDirectoryAt(AT_FDCWD, at.parent.c_str(), true);
    struct stat parentSt {};
    if (::fstat(parent.get(), &parentSt) != 0)
        raiseErrno();
    struct stat st {};
    if (::fstatat(parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (!S_ISDIR(st.st_mode))
        raiseErrno(ENOTDIR);
    if (st.st_dev != parentSt.st_dev)
        raiseOtherFileSystem();
    Fd dir = openDirectoryAt(parent.get(), at.name.c_str(), false);
    deleteTree(dir.get(), st.st_dev, force);
    removeAt(parent.get(), at.name.c_str(), AT_REMOVEDIR, force);
}

void LinuxFileSystem::DeleteFile(const QString &path, bool force)
{
    const Split at = split(resolve(path).host);
    Fd parent = openDirectoryAt(AT_FDCWD, at.parent.c_str(), true);
    struct stat st {};
    if (::fstatat(parent.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (S_ISDIR(st.st_mode))
        raiseErrno(EISDIR);
    removeAt(parent.get(), at.name.c_str(), 0, force);
}

void LinuxFileSystem::CreateFolder(const QString &path)
{
    const fs::path host = resolve(path).host;
    if (::mkdir(host.c_str(), 0777) != 0)
        raiseErrno();
}

void LinuxFileSystem::Flush(const QString &path)
{
    const fs::path host = resolve(path).host;
    Fd fd(::open(host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        raiseErrno();
    if (::syncfs(fd.get()) != 0)
        raiseErrno();
}

void LinuxFileSystem::Release(const QString &drive)
{
    const QString name = driveOf(drive);
    m_roots.remove(name);
    m_drives->release(name);
}

} // namespace platform
