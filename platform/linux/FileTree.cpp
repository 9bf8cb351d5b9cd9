#include "platform/linux/FileTree.h"

#include "platform/Failure.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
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
std::vector<Entry> readEntries(int dirFd, Look look)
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
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) { return a.name < b.name; });
    return entries;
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

Identity identityOf(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

namespace {

[[noreturn]] void raiseLoop()
{
    raise(ELOOP, QStringLiteral("Папка содержит саму себя: дерево папок зациклено (файловая система повреждена)."));
}

[[noreturn]] void raiseTooDeep()
{
    raise(ELOOP, QStringLiteral("Папки вложены глубже %1 уровней: дерево папок повреждено.").arg(kMaxDepth));
}

[[noreturn]] void raiseOntoItself()
{
    raise(EINVAL, QStringLiteral("Копия легла бы в само копируемое дерево: копировать папку или файл в себя нельзя."));
}

// A walk down a folder tree, depth first, with one open folder a level. The
// levels are kept in a list, not on the stack, so no tree can exhaust it.
// Each folder is entered from its parent, never through a link and only on
// the walk's device; one that is among its own ancestors, or more than
// kMaxDepth levels down, stops the walk with a failure.
class Walk
{
public:
    Walk(int top, dev_t device, Look look) : m_device(device), m_look(look)
    {
        struct stat st = {};
        if (::fstat(top, &st) != 0)
            raiseErrno();
        m_levels.push_back({Fd(), top, identityOf(st), {}, readEntries(top, look), 0});
    }

    // The next entry of the folder the walk is in; null when none is left.
    const Entry *next()
    {
        Level &level = m_levels.back();
        return level.next < level.entries.size() ? &level.entries[level.next++] : nullptr;
    }

    // Goes down into the folder entry of the folder the walk is in. The
    // entry is not to be used afterwards.
    void enter(const Entry &entry, struct stat *status = nullptr)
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

    // Back up to the folder above; false at the top, where the walk ends.
    bool leave()
    {
        if (m_levels.size() == 1)
            return false;
        m_levels.pop_back();
        return true;
    }

    // The folder the walk is in, and its name in the folder above.
    int fd() const { return m_levels.back().fd; }
    const std::string &name() const { return m_levels.back().name; }
    // Whether the folder is one the walk is in or below.
    bool holds(const Identity &folder) const
    {
        return std::any_of(m_levels.begin(), m_levels.end(), [&](const Level &level) { return level.id == folder; });
    }

private:
    struct Level
    {
        Fd owned; // empty for the top, which the caller holds
        int fd;
        Identity id;
        std::string name;
        std::vector<Entry> entries;
        size_t next;
    };

    dev_t m_device;
    Look m_look;
    std::vector<Level> m_levels;
};

// The folder above the open one, looked at only (O_PATH needs no right to
// read it).
Fd openParentOf(int dirFd)
{
    const int fd = ::openat(dirFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        raiseErrno();
    return Fd(fd);
}

Identity identityOfFd(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        raiseErrno();
    return identityOf(st);
}

// The mount a folder is on, where the kernel tells it; 0 where it does not.
uint64_t mountOf(int dirFd, const char *name)
{
    struct statx st = {};
    const int flags = (*name ? 0 : AT_EMPTY_PATH) | AT_SYMLINK_NOFOLLOW;
    if (::statx(dirFd, name, flags, STATX_MNT_ID, &st) != 0)
        raiseErrno();
    return (st.stx_mask & STATX_MNT_ID) ? st.stx_mnt_id : 0;
}

} // namespace

Origin originOf(int dirFd)
{
    Origin origin;
    origin.top = identityOfFd(dirFd);
    Fd parent = openParentOf(dirFd);
    const Identity above = identityOfFd(parent.get());
    const uint64_t here = mountOf(dirFd, "");
    const uint64_t there = mountOf(dirFd, "..");
    // The root of a mount: its parent is on another mount, or it is the
    // root of everything and its own parent.
    origin.wholeDevice = above == origin.top || above.device != origin.top.device || (here != 0 && here != there);
    return origin;
}

bool liesIn(int dirFd, const Origin &origin)
{
    Identity here = identityOfFd(dirFd);
    if (here == origin.top || (origin.wholeDevice && here.device == origin.top.device))
        return true;
    // Up through ".." to the root: a folder of the tree meets its top on the
    // way. A path holds at most PATH_MAX / 2 folders.
    Fd at = openParentOf(dirFd);
    for (int level = 0; level < PATH_MAX / 2; ++level) {
        const Identity up = identityOfFd(at.get());
        if (up == origin.top)
            return true;
        if (up == here)
            return false; // the root, its own parent
        here = up;
        at = openParentOf(at.get());
    }
    return false;
}

qint64 treeSize(int dirFd, dev_t device)
{
    qint64 total = 0;
    Walk walk(dirFd, device, Look::SizeOfNonFolders);
    for (;;) {
        const Entry *entry = walk.next();
        if (!entry) {
            if (!walk.leave())
                return total;
        } else if (entry->type == S_IFDIR) {
            walk.enter(*entry);
        } else {
            total += entry->st.st_size;
        }
    }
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

namespace {

// A folder a copy is about to write into must not lie in the tree it reads:
// that would be a copy into itself, read while it is written.
void refuseWritingInto(int dstDir, const Origin &origin, const Walk *walk)
{
    const Identity folder = identityOfFd(dstDir);
    if (folder.device != origin.top.device)
        return; // on another disk: not in the tree, which never leaves its device
    if ((walk && walk->holds(folder)) || liesIn(dstDir, origin))
        raiseOntoItself();
}

// Walks the tree as its copy will, writing nothing: a tree that cannot be
// copied whole is refused before its copy begins.
void checkCopyable(int srcDir, dev_t device)
{
    Walk walk(srcDir, device, Look::TypeOnly);
    for (;;) {
        const Entry *entry = walk.next();
        if (!entry) {
            if (!walk.leave())
                return;
        } else if (entry->type == S_IFDIR) {
            walk.enter(*entry);
        } else if (entry->type != S_IFREG && entry->type != S_IFLNK) {
            raiseSpecialFile();
        }
    }
}

} // namespace

void copyTree(int srcDir, int dstDir, dev_t device, const Origin &origin)
{
    Walk walk(srcDir, device, Look::TypeOnly);
    std::vector<Fd> into; // the folder written to at each level below the top
    const auto here = [&] { return into.empty() ? dstDir : into.back().get(); };
    for (;;) {
        const Entry *entry = walk.next();
        if (!entry) {
            if (!walk.leave())
                return;
            into.pop_back();
        } else if (entry->type == S_IFDIR) {
            const std::string name = entry->name;
            struct stat st = {};
            walk.enter(*entry, &st);
            Fd to = openOrMakeFolderAt(here(), name, (st.st_mode & 0777) | S_IRWXU);
            refuseWritingInto(to.get(), origin, &walk);
            into.push_back(std::move(to));
        } else {
            refuseCopyOntoItself(walk.fd(), *entry, here(), entry->name, origin);
            copyItemAt(walk.fd(), *entry, here(), entry->name, device);
        }
    }
}

void copyFolderAt(int srcDir, int dstParent, const std::string &dstName, dev_t device, const Origin &origin)
{
    checkCopyable(srcDir, device);
    struct stat st = {};
    if (::fstat(srcDir, &st) != 0)
        raiseErrno();
    refuseWritingInto(dstParent, origin, nullptr);
    Fd dst = openOrMakeFolderAt(dstParent, dstName, (st.st_mode & 0777) | S_IRWXU);
    refuseWritingInto(dst.get(), origin, nullptr);
    copyTree(srcDir, dst.get(), device, origin);
}

void refuseCopyOntoItself(int srcDir, const Entry &entry, int dstDir, const std::string &dstName, const Origin &origin)
{
    if (identityOfFd(dstDir).device != origin.top.device)
        return; // another disk: no file there is the source
    struct stat source = {};
    struct stat target = {};
    if (::fstatat(dstDir, dstName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0)
        return; // nothing there yet
    if (::fstatat(srcDir, entry.name.c_str(), &source, AT_SYMLINK_NOFOLLOW) != 0)
        raiseErrno();
    if (identityOf(source) == identityOf(target))
        raiseOntoItself();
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
    Q_UNUSED(device) // folders are copied by copyTree's walk
    const mode_t type = entry.type;
    if (type == S_IFDIR) {
        raiseErrno(EISDIR);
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
    Walk walk(dirFd, device, Look::TypeOnly);
    for (;;) {
        const Entry *entry = walk.next();
        if (entry && entry->type == S_IFDIR) {
            walk.enter(*entry);
        } else if (entry) {
            removeAt(walk.fd(), entry->name.c_str(), 0, force);
        } else {
            // A folder emptied: it goes from the folder above.
            const std::string name = walk.name();
            if (!walk.leave())
                return;
            removeAt(walk.fd(), name.c_str(), AT_REMOVEDIR, force);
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
