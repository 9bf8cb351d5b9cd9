#include "platform/linux/FileTree.h"

#include "platform/Failure.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>

namespace platform::tree {

void Fd::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

[[noreturn]] void raiseErrno(int error)
{
    throw Failure::fromErrno(error);
}

namespace {

[[noreturn]] void raise(int number, const QString &description)
{
    throw Failure(number, description);
}

} // namespace

Fd openFolderAt(int parent, const char *name, bool follow)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!follow)
        flags |= O_NOFOLLOW;
    const int fd = ::openat(parent, name, flags);
    if (fd < 0)
        raiseErrno();
    return Fd(fd);
}

namespace {

dev_t deviceOf(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        raiseErrno();
    return st.st_dev;
}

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

} // namespace

// The entries of an open folder, without "." and "..", sorted by name, each
// with its type (links not followed). Entries are looked at one by one only
// where the listing does not tell the type or the walk needs a size: on a
// diskette every such look is a round trip to the drive. Whoever acts on an
// entry checks it again on the item it opened, so a swap after the listing
// cannot slip by.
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
        Entry e{name, typeOf(entry->d_type), {}};
        if (e.type == 0 || (look == Look::SizeOfNonFolders && e.type != S_IFDIR)) {
            if (::fstatat(dirFd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int error = errno;
                ::closedir(dir);
                raiseErrno(error);
            }
            e.type = e.st.st_mode & S_IFMT;
        }
        if (keep != Keep::All && (e.type == S_IFDIR) != (keep == Keep::Folders))
            continue;
        entries.push_back(std::move(e));
    }
    // Each entry carries a whole stat: their order is worked out on their
    // numbers, and each is moved once.
    std::vector<size_t> order(entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return entries[a].name < entries[b].name; });
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (const size_t i : order)
        sorted.push_back(std::move(entries[i]));
    return sorted;
}

[[noreturn]] void raiseOtherFileSystem()
{
    raise(EXDEV,
          QStringLiteral("Папка относится к другой файловой системе, её содержимое не копируется и не удаляется."));
}

namespace {

[[noreturn]] void raiseSpecialFile()
{
    raise(EOPNOTSUPP, QStringLiteral("Особый файл (устройство, канал или сокет) нельзя скопировать."));
}

} // namespace

// Opens the folder parent/name, never through a link, and only when it is on
// the given device: a mount point below the folder is not entered. The device
// is checked on the opened folder, so a swap after listing cannot slip by.
Fd openChildFolder(int parent, const char *name, dev_t device, struct stat *status)
{
    Fd child = openFolderAt(parent, name, false);
    struct stat st = {};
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

namespace {

// A name for a file being written, not yet in use in the folder. It is
// made fresh for every copy and created exclusively, so that no file of the
// user's (nor of a diskette's, whatever its name) is ever taken for a
// leftover and removed.
std::string freshPartName()
{
    return ".ostrivel-" + std::to_string(QRandomGenerator::global()->generate64()) + ".part";
}

// How bytes leave a device: the kernel copies between two file systems only
// where they allow it (from a diskette to the disk it never does). Once it
// refused for a device, files from that device go through the buffer, and
// the buffer is kept: a diskette of many small files asks once and
// allocates once, not at every file. Through the buffer is always right,
// only perhaps slower.
struct CopyWay
{
    bool refused = false;
    dev_t refusedFrom = 0;
    std::vector<char> buffer;
};
thread_local CopyWay t_copyWay;

void copyBytes(int from, int to, off_t length, dev_t fromDevice)
{
    CopyWay &way = t_copyWay;
    off_t left = length;
    bool kernelCopy = !(way.refused && way.refusedFrom == fromDevice);
    while (left > 0 && kernelCopy) {
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(left), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
                kernelCopy = false;
                way.refused = true;
                way.refusedFrom = fromDevice;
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
    if (way.buffer.empty())
        way.buffer.resize(1 << 20);
    std::vector<char> &buffer = way.buffer;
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
    struct stat st = {};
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
            copyBytes(in.get(), out.get(), st.st_size, st.st_dev);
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
void copyLinkAt(int srcDir, const std::string &srcName, const struct stat &st, int dstDir, const std::string &dstName)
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

} // namespace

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
        struct stat st = {};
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

Folder openFolder(const char *path, bool follow)
{
    Fd fd = openFolderAt(AT_FDCWD, path, follow);
    const dev_t device = deviceOf(fd.get());
    return {std::move(fd), device};
}

Entry lookAt(int parent, const std::string &name)
{
    Entry entry{name, 0, {}};
    if (::fstatat(parent, name.c_str(), &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    entry.type = entry.st.st_mode & S_IFMT;
    return entry;
}

} // namespace platform::tree
