// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FileTree.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"

#include <QRandomGenerator>
#include <QString>

#include <algorithm>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <numeric>
#include <string_view>
#include <sys/vfs.h>
#include <unistd.h>
#include <xxhash.h>

namespace platform::tree {

namespace {

// What every byte read from the source goes through on its way to the copy,
// and every byte read back: XXH3's 128-bit hash, from Debian's libxxhash. It
// is made to catch what a disk or a cable changes, not what an attacker
// forges, and that is the fault guarded against here; it runs at memory
// speed (about 20 GB/s here, against 1.5 GB/s for SHA-256 with the
// processor's SHA instructions, which cost a 200 MB copy a quarter of a
// second at each of its two readings). The digest is given the way
// `xxhsum -H2` prints it.
class Digest
{
public:
    Digest() : m_state(XXH3_createState())
    {
        if (!m_state || XXH3_128bits_reset(m_state) != XXH_OK)
            throw Failure(ENOMEM, QStringLiteral("Не удалось начать подсчёт XXH128."));
    }
    ~Digest() { XXH3_freeState(m_state); }
    Digest(const Digest &) = delete;
    Digest &operator=(const Digest &) = delete;

    void addData(QByteArrayView data)
    {
        if (XXH3_128bits_update(m_state, data.data(), static_cast<size_t>(data.size())) != XXH_OK)
            throw Failure(EIO, QStringLiteral("Не удалось посчитать XXH128."));
    }
    QByteArray result()
    {
        XXH128_canonical_t out;
        XXH128_canonicalFromHash(&out, XXH3_128bits_digest(m_state));
        return QByteArray(reinterpret_cast<const char *>(out.digest), static_cast<qsizetype>(sizeof out.digest));
    }

private:
    XXH3_state_t *m_state;
};
// Small enough that what was just read is still in the processor's cache
// when the digest and the write go over it: a megabyte made a large file's
// copy a fifth slower.
constexpr off_t kBufferSize = 1 << 17;
// Files a copy holds open without a name until it ends; past these, each
// gets a hidden name of its own as soon as it is whole, so that a large tree
// does not run out of descriptors.
constexpr int kUnnamedHeld = 256;

// The one buffer that bytes go through on this thread, kept from file to
// file and never cleared: a fresh, zeroed megabyte for every small file cost
// more than the file's copy.
char *scratchBuffer()
{
    thread_local const std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    return buffer.get();
}

} // namespace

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
// made fresh for every file and created exclusively, so that no file of the
// user's (nor of a diskette's, nor of another running copy's) is ever
// written to, taken for a leftover or removed.
std::string freshPartName()
{
    return ".ostrivel-" + std::to_string(QRandomGenerator::global()->generate64()) + ".part";
}

} // namespace

bool isPartName(const std::string &name)
{
    static constexpr std::string_view kStart = ".ostrivel-";
    static constexpr std::string_view kEnd = ".part";
    if (name.size() <= kStart.size() + kEnd.size() || !name.starts_with(kStart) || !name.ends_with(kEnd))
        return false;
    const std::string_view number(name.data() + kStart.size(), name.size() - kStart.size() - kEnd.size());
    // A 64-bit number in decimal, as freshPartName writes it.
    return number.size() <= 20
        && std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int removeLeftoverParts(int dirFd, dev_t device)
{
    int removed = 0;
    Walk walk(dirFd, device, Look::TypeOnly);
    for (;;) {
        const Entry *entry = walk.next();
        if (!entry) {
            if (!walk.leave())
                return removed;
        } else if (entry->type == S_IFDIR) {
            try {
                walk.enter(*entry);
            } catch (const Failure &failure) {
                // Another disk mounted there, or a folder closed to the
                // user: none of it is a copy's.
                if (failure.number() != EXDEV && failure.number() != EACCES && failure.number() != EPERM)
                    throw;
            }
        } else if ((entry->type == S_IFREG || entry->type == S_IFLNK) && isPartName(entry->name)) {
            if (::unlinkat(walk.fd(), entry->name.c_str(), 0) == 0)
                ++removed;
            else if (errno != ENOENT)
                raiseErrno();
        }
    }
}

namespace {

[[noreturn]] void raiseSourceErrno(int error = errno)
{
    throw Failure::fromErrno(error).onSide(Failure::Side::Source);
}

[[noreturn]] void raiseCopyErrno(int error = errno)
{
    throw Failure::fromErrno(error).onSide(Failure::Side::Destination);
}

[[noreturn]] void raiseSource(int number, const QString &description)
{
    throw Failure(number, description).onSide(Failure::Side::Source);
}

// Runs a part of a copy that reads the source.
template <typename Action>
auto onSource(Action &&action)
{
    return onSideOf(Failure::Side::Source, std::forward<Action>(action));
}

qint64 nanoseconds(const struct timespec &time)
{
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
}

void writeAll(int to, const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t w = ::write(to, data + done, length - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            raiseCopyErrno();
        }
        done += static_cast<size_t>(w);
    }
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

QByteArray digestOf(const char *data, size_t length)
{
    Digest hash;
    hash.addData(QByteArrayView(data, static_cast<qsizetype>(length)));
    return hash.result();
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

Copy::Copy(dev_t device, bool keepsInodes, const Origin &origin)
    : m_device(device)
    , m_keepsInodes(keepsInodes)
    , m_origin(origin)
{
}

Copy::~Copy()
{
    if (m_committed)
        return;
    // Only what this copy wrote and made goes, by the names it made; a file
    // that never had a name goes as its descriptor closes.
    for (const Pending &file : m_pending) {
        if (!file.temp.empty())
            ::unlinkat(file.dir->get(), file.temp.c_str(), 0);
    }
    for (auto made = m_made.rbegin(); made != m_made.rend(); ++made)
        ::unlinkat(made->dir->get(), made->name.c_str(), AT_REMOVEDIR);
}

namespace {

std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace

void Copy::commit()
{
    m_committed = true;
    for (size_t i = 0; i < m_pending.size(); ++i) {
        try {
            place(m_pending[i]);
        } catch (...) {
            // What took its name is a whole copy; what did not is removed.
            for (size_t j = i; j < m_pending.size(); ++j) {
                if (!m_pending[j].temp.empty())
                    ::unlinkat(m_pending[j].dir->get(), m_pending[j].temp.c_str(), 0);
                m_pending[j].unnamed.reset();
            }
            throw;
        }
    }
}

std::string keepBothName(const std::string &name, int n, bool isFolder)
{
    const std::string number = " (" + std::to_string(n) + ")";
    const size_t dot = isFolder ? std::string::npos : name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size())
        return name + number;
    return name.substr(0, dot) + number + name.substr(dot);
}

std::string fittedName(const std::string &name, int n, bool isFolder, size_t limit)
{
    std::string whole = n == 1 ? name : keepBothName(name, n, isFolder);
    if (whole.size() <= limit)
        return whole;
    const std::string number = n == 1 ? std::string() : " (" + std::to_string(n) + ")";
    const size_t dot = isFolder ? std::string::npos : name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0 && dot + 1 != name.size();
    size_t keep = hasExtension && name.size() - dot <= kKeptExtension ? name.size() - dot : 0;
    for (;;) {
        const size_t tail = number.size() + keep;
        const QByteArrayView stem(name.data(), static_cast<qsizetype>(name.size() - keep));
        const qsizetype cut = characterCut(stem, limit > tail ? static_cast<qsizetype>(limit - tail) : 0);
        // An extension with nothing before it would make a hidden name.
        if (cut > 0 || keep == 0)
            return name.substr(0, static_cast<size_t>(cut)) + number + name.substr(name.size() - keep);
        keep = 0;
    }
}

namespace {

// How many names beside a taken one are tried before the copy gives up.
constexpr int kKeepBothNames = 9999;

// The longest name a folder takes where its file system does not say.
constexpr size_t kNameMax = 255;

// How long a name the folder a copy names its items in takes: no limit until
// it refuses a name as too long, then what its file system says
// (_PC_NAME_MAX), and where that did not hold (FAT says 1530 bytes and
// counts 255 UTF-16 units), 255 bytes.
class NameLimit
{
public:
    size_t bytes() const { return m_bytes; }
    // The folder refused a name of refused bytes as too long: true when a
    // tighter limit is left to try.
    bool tighten(int dirFd, size_t refused)
    {
        if (!m_asked) {
            m_asked = true;
            const long said = ::fpathconf(dirFd, _PC_NAME_MAX);
            const size_t most = said > 0 ? static_cast<size_t>(said) : kNameMax;
            if (most < refused) {
                m_bytes = most;
                return true;
            }
        }
        if (kNameMax < refused && kNameMax < m_bytes) {
            m_bytes = kNameMax;
            return true;
        }
        return false;
    }

private:
    size_t m_bytes = std::numeric_limits<size_t>::max();
    bool m_asked = false;
};

std::string joined(const std::string &folder, const std::string &name)
{
    return folder.empty() ? name : folder + "/" + name;
}

QByteArray digestOfFile(int fd, qint64 expected, qint64 *total);

// Reads up to length bytes, fewer only at the end of the file.
size_t readUpTo(int fd, char *into, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::read(fd, into + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            raiseErrno();
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Whether the two files, read from where they stand, hold the same bytes to
// their ends.
bool sameBytes(int a, int b)
{
    char *const buffer = scratchBuffer();
    const size_t half = kBufferSize / 2;
    for (;;) {
        const size_t n = readUpTo(a, buffer, half);
        if (readUpTo(b, buffer + half, half) != n || std::memcmp(buffer, buffer + half, n) != 0)
            return false;
        if (n < half)
            return true;
    }
}

// Whether dir/name holds what entry says was read: a file of its size and
// its bytes, or a link with its target. It is compared byte for byte with
// the copy just written of what was read (a file open as mine, a link named
// mineName in dir): the digest is made to
// catch what a disk changes, not to tell apart files made to look alike,
// and a file taken for the same is not written again, while the diskette's
// is erased.
bool holdsSame(int dir, const std::string &name, const CopiedEntry &entry, int mine, const std::string &mineName)
{
    struct stat st = {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (entry.type == CopiedEntry::Type::Link) {
        if (!S_ISLNK(st.st_mode))
            return false;
        struct stat own = {};
        if (::fstatat(dir, mineName.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
            raiseErrno();
        return readLinkAt(dir, name, st.st_size) == readLinkAt(dir, mineName, own.st_size);
    }
    if (!S_ISREG(st.st_mode) || st.st_size != entry.size)
        return false;
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    Fd in(fd);
    return sameBytes(in.get(), mine);
}

} // namespace

// Gives the file its real name, or its first free keep-both name; where a
// name already holds the same bytes, the copy is dropped and that file is
// the copy. Each name is claimed in one step that fails when it is taken,
// so that nothing, not even a second program racing for the same name, is
// ever replaced.
void Copy::place(Pending &file)
{
    CopiedEntry &entry = record[file.entry];
    NameLimit limit;
    for (int n = 1; n <= kKeepBothNames; ++n) {
        const std::string name = fittedName(file.name, n, false, limit.bytes());
        int claimed = -1;
        if (file.unnamed) {
            claimed = ::linkat(AT_FDCWD, descriptorPath(file.unnamed.get()).c_str(), file.dir->get(), name.c_str(),
                               AT_SYMLINK_FOLLOW);
        } else {
            claimed = ::renameat2(file.dir->get(), file.temp.c_str(), file.dir->get(), name.c_str(), RENAME_NOREPLACE);
            if (claimed != 0 && (errno == EINVAL || errno == ENOSYS)) {
                // A file system that cannot rename without replacing: a
                // link fails on a taken name just as well.
                claimed = ::linkat(file.dir->get(), file.temp.c_str(), file.dir->get(), name.c_str(), 0);
                if (claimed == 0)
                    ::unlinkat(file.dir->get(), file.temp.c_str(), 0);
            }
        }
        if (claimed == 0) {
            file.unnamed.reset();
            file.temp.clear();
            entry.saved = QByteArray::fromStdString(joined(file.savedIn, name));
            return;
        }
        if (errno == ENAMETOOLONG && limit.tighten(file.dir->get(), name.size())) {
            --n; // the same name again, cut short
            continue;
        }
        if (errno != EEXIST)
            raiseCopyErrno();
        bool same = false;
        try {
            Fd mine;
            if (entry.type == CopiedEntry::Type::File) {
                mine =
                    Fd(file.unnamed ? ::open(descriptorPath(file.unnamed.get()).c_str(), O_RDONLY | O_CLOEXEC)
                                    : ::openat(file.dir->get(), file.temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!mine)
                    raiseCopyErrno();
            }
            same = holdsSame(file.dir->get(), name, entry, mine.get(), file.temp);
        } catch (const Failure &failure) {
            throw failure.onSide(Failure::Side::Destination);
        }
        if (same) {
            if (!file.temp.empty())
                ::unlinkat(file.dir->get(), file.temp.c_str(), 0);
            file.unnamed.reset();
            file.temp.clear();
            entry.saved = QByteArray::fromStdString(joined(file.savedIn, name));
            entry.found = true;
            return;
        }
    }
    raiseCopyErrno(EEXIST);
}

void Copy::identify(CopiedEntry &entry, const struct stat &st) const
{
    if (!m_keepsInodes)
        return;
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
}

// A new file for dir/name. Where the file system allows, it has no name at
// all while it is written and until commit() (O_TMPFILE), so that a process
// killed meanwhile leaves nothing behind. Else it
// is created at once under a name of its own, exclusively, and waits for
// commit() under it. Either way it is removed again unless the copy is
// committed.
Fd Copy::createPart(const std::shared_ptr<Fd> &dir, const std::string &name, mode_t mode, bool *unnamed,
                    const std::string &savedIn)
{
    // A file without a name is given one through /proc; without /proc it
    // could not be, and none is made.
    static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
    if (canName) {
        const int anonymous = ::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (anonymous >= 0) {
            *unnamed = true;
            return Fd(anonymous);
        }
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            raiseCopyErrno();
    }
    *unnamed = false;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = freshPartName();
        const int created =
            ::openat(dir->get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (created >= 0) {
            m_pending.push_back({dir, temp, name, Fd(), record.size(), savedIn});
            return Fd(created);
        }
        if (errno != EEXIST)
            raiseCopyErrno();
    }
    raiseCopyErrno(EEXIST);
}

// Links the unnamed file fd into dir under a fresh name of its own.
std::string Copy::nameOwn(int fd, const Fd &dir)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temp = freshPartName();
        if (::linkat(AT_FDCWD, descriptorPath(fd).c_str(), dir.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return temp;
        if (errno != EEXIST)
            raiseCopyErrno();
    }
    raiseCopyErrno(EEXIST);
}

void Copy::file(int srcDir, const std::string &srcName, const std::shared_ptr<Fd> &dstDir, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    // Non-blocking, so that a pipe swapped in after the listing cannot hang
    // the window; it is then refused as a special file.
    const int fd = ::openat(srcDir, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ELOOP)
            raiseSource(ELOOP, QStringLiteral("Ожидался файл, а найдена ссылка."));
        raiseSourceErrno();
    }
    Fd in(fd);
    struct stat st = {};
    if (::fstat(in.get(), &st) != 0)
        raiseSourceErrno();
    if (!S_ISREG(st.st_mode))
        raiseSpecialFile();
    const mode_t mode = (st.st_mode & 0777) | S_IRUSR | S_IWUSR;
    bool unnamed = false;
    Fd out = createPart(dstDir, dstName, mode, &unnamed, savedIn);

    // Exactly the size the file had when it was opened is read, each byte
    // once, and goes through the digest on its way to the copy.
    Digest hash;
    char *const buffer = scratchBuffer();
    off_t left = st.st_size;
    while (left > 0) {
        const ssize_t n = ::read(in.get(), buffer, static_cast<size_t>(std::min<off_t>(left, kBufferSize)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raiseSourceErrno();
        }
        if (n == 0)
            raiseSource(EIO, QStringLiteral("Файл оказался короче своего размера: он менялся во время копирования."));
        hash.addData(QByteArrayView(buffer, n));
        writeAll(out.get(), buffer, static_cast<size_t>(n));
        left -= n;
    }
    // A file that gives more than its size, or whose size or time changed
    // while it was read, is not known to be what was copied.
    char more = 0;
    ssize_t extra = -1;
    do
        extra = ::read(in.get(), &more, 1);
    while (extra < 0 && errno == EINTR);
    if (extra < 0)
        raiseSourceErrno();
    struct stat after = {};
    if (::fstat(in.get(), &after) != 0)
        raiseSourceErrno();
    if (extra > 0 || after.st_size != st.st_size || nanoseconds(after.st_mtim) != nanoseconds(st.st_mtim))
        raiseSource(EIO, QStringLiteral("Файл менялся во время копирования или длиннее своего размера."));

    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    if (unnamed && m_unnamedHeld < kUnnamedHeld) {
        // Held open, nameless, until commit().
        ++m_unnamedHeld;
        m_pending.push_back({dstDir, std::string(), dstName, std::move(out), record.size(), savedIn});
    } else {
        if (unnamed)
            m_pending.push_back({dstDir, nameOwn(out.get(), *dstDir), dstName, Fd(), record.size(), savedIn});
        if (::close(out.release()) != 0)
            raiseCopyErrno();
    }

    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.type = CopiedEntry::Type::File;
    entry.size = st.st_size;
    entry.modified = nanoseconds(st.st_mtim);
    identify(entry, st);
    entry.digest = hash.result();
    record.append(entry);
}

// A link is copied as the link itself, its target unchanged and never read.
void Copy::link(int srcDir, const std::string &srcName, const std::shared_ptr<Fd> &dstDir, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    struct stat st = {};
    if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        raiseSourceErrno();
    if (!S_ISLNK(st.st_mode))
        raiseSource(EAGAIN, QStringLiteral("Ссылка сменилась другим файлом во время копирования."));
    std::string target;
    try {
        target = readLinkAt(srcDir, srcName, st.st_size);
    } catch (const Failure &failure) {
        throw failure.onSide(Failure::Side::Source);
    }
    for (int attempt = 0;; ++attempt) {
        const std::string temp = freshPartName();
        if (::symlinkat(target.c_str(), dstDir->get(), temp.c_str()) == 0) {
            m_pending.push_back({dstDir, temp, dstName, Fd(), record.size(), savedIn});
            break;
        }
        if (errno != EEXIST || attempt == 100)
            raiseCopyErrno();
    }
    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.type = CopiedEntry::Type::Link;
    entry.size = static_cast<qint64>(target.size());
    entry.modified = nanoseconds(st.st_mtim);
    identify(entry, st);
    entry.digest = digestOf(target.data(), target.size());
    record.append(entry);
}

// Opens dstDir/name as a real folder to merge into, making it when it is
// not there; where something else stands under the name, the first keep-both
// name that is free or a folder. A folder this copy made goes again when the
// copy fails.
std::shared_ptr<Fd> Copy::folderIn(const std::shared_ptr<Fd> &dstDir, const std::string &name, mode_t mode,
                                   std::string *chosen)
{
    NameLimit limit;
    for (int n = 1; n <= kKeepBothNames; ++n) {
        const std::string candidate = fittedName(name, n, true, limit.bytes());
        bool made = false;
        Fd folder;
        try {
            folder = openOrMakeFolderAt(dstDir->get(), candidate, mode, &made);
        } catch (const Failure &failure) {
            if (failure.number() == EEXIST)
                continue; // a file or a link stands there: kept, and the folder goes beside it
            if (failure.number() == ENAMETOOLONG && limit.tighten(dstDir->get(), candidate.size())) {
                --n; // the same name again, cut short
                continue;
            }
            throw;
        }
        if (made)
            m_made.push_back({dstDir, candidate});
        *chosen = candidate;
        return std::make_shared<Fd>(std::move(folder));
    }
    raiseCopyErrno(EEXIST);
}

void Copy::folder(int srcDir, const std::string &srcName, const std::shared_ptr<Fd> &dstDir, const std::string &dstName,
                  const std::string &path, const std::string &savedIn)
{
    struct stat st = {};
    const Fd from = onSource([&] { return openChildFolder(srcDir, srcName.c_str(), m_device, &st); });
    tree(from.get(), st, dstDir, dstName, path, savedIn);
}

void Copy::tree(int srcDir, const struct stat &st, const std::shared_ptr<Fd> &dstParent, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    // The whole tree is walked first, writing nothing: one that cannot be
    // copied whole (a loop, too deep, a special file, a mount point) is
    // refused before anything of it is written.
    onSource([&] { checkCopyable(srcDir, m_device); });
    refuseWritingInto(dstParent->get(), m_origin, nullptr);
    std::string chosen;
    const std::shared_ptr<Fd> top = folderIn(dstParent, dstName, (st.st_mode & 0777) | S_IRWXU, &chosen);
    refuseWritingInto(top->get(), m_origin, nullptr);
    const std::string saved = joined(savedIn, chosen);
    recordFolder(path, saved, st);

    Walk walk = onSource([&] { return Walk(srcDir, m_device, Look::TypeOnly); });
    // At each level below the top: the folder written to, the path recorded
    // and where the copy is (a folder kept beside another has a name of its own).
    struct Level
    {
        std::shared_ptr<Fd> fd;
        std::string path;
        std::string saved;
    };
    std::vector<Level> into;
    const auto here = [&] { return into.empty() ? top : into.back().fd; };
    const auto savedHere = [&]() -> const std::string & { return into.empty() ? saved : into.back().saved; };
    const auto below = [&](const std::string &name) {
        const std::string &at = into.empty() ? path : into.back().path;
        return at.empty() ? name : at + "/" + name;
    };
    for (;;) {
        const Entry *entry = walk.next();
        if (!entry) {
            if (!walk.leave())
                return;
            into.pop_back();
        } else if (entry->type == S_IFDIR) {
            const std::string name = entry->name;
            const std::string at = below(name);
            struct stat status = {};
            onSource([&] { walk.enter(*entry, &status); });
            std::string kept;
            std::shared_ptr<Fd> to = folderIn(here(), name, (status.st_mode & 0777) | S_IRWXU, &kept);
            refuseWritingInto(to->get(), m_origin, &walk);
            const std::string savedAt = joined(savedHere(), kept);
            recordFolder(at, savedAt, status);
            into.push_back({std::move(to), at, savedAt});
        } else {
            nonFolder(walk.fd(), *entry, here(), entry->name, below(entry->name), savedHere());
        }
    }
}

void Copy::recordFolder(const std::string &path, const std::string &saved, const struct stat &st)
{
    CopiedEntry entry;
    entry.path = QByteArray::fromStdString(path);
    entry.saved = QByteArray::fromStdString(saved);
    entry.type = CopiedEntry::Type::Folder;
    identify(entry, st);
    record.append(entry);
}

void Copy::nonFolder(int srcDir, const Entry &entry, const std::shared_ptr<Fd> &dstDir, const std::string &dstName,
                     const std::string &path, const std::string &savedIn)
{
    refuseCopyOntoItself(srcDir, entry, dstDir->get(), dstName, m_origin);
    if (entry.type == S_IFREG)
        file(srcDir, entry.name, dstDir, dstName, path, savedIn);
    else if (entry.type == S_IFLNK)
        link(srcDir, entry.name, dstDir, dstName, path, savedIn);
    else
        raiseSpecialFile();
}

void Copy::item(int srcDir, const Entry &entry, const std::shared_ptr<Fd> &dstDir, const std::string &dstName,
                const std::string &path, const std::string &savedIn)
{
    if (entry.type == S_IFDIR)
        folder(srcDir, entry.name, dstDir, dstName, path, savedIn);
    else
        nonFolder(srcDir, entry, dstDir, dstName, path, savedIn);
}

Fd openOrMakeFolderAt(int dstDir, const std::string &name, mode_t mode, bool *made)
{
    const bool created = ::mkdirat(dstDir, name.c_str(), mode) == 0;
    if (!created && errno != EEXIST)
        raiseCopyErrno();
    if (made)
        *made = created;
    const int fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            throw Failure(EEXIST,
                          QStringLiteral("В папке сохранения под этим именем уже есть файл или ссылка, а не папка."))
                .onSide(Failure::Side::Destination);
        raiseCopyErrno();
    }
    return Fd(fd);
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

bool keepsInodes(int fd)
{
    struct statfs fs = {};
    if (::fstatfs(fd, &fs) != 0)
        raiseErrno();
    // FAT numbers its files afresh whenever it reads them in (at every mount,
    // and again once the system let them go from memory): there a number
    // tells nothing about which file it is.
    constexpr long kFat = 0x4d44;
    constexpr long kExFat = 0x2011BAB0;
    return fs.f_type != kFat && fs.f_type != kExFat;
}

namespace {

[[noreturn]] void raiseDiffers()
{
    throw Failure(EIO,
                  QStringLiteral("прочитанное с диска не совпадает с записанным (диск сохранения вернул не то, "
                                 "что на него записали)"))
        .onSide(Failure::Side::Destination);
}

} // namespace

namespace {

// The digest of what fd gives from where it stands to its end, and in
// *total how many bytes that was. A file that gives more than the expected
// size is not read further: *total then says it is longer.
QByteArray digestOfFile(int fd, qint64 expected, qint64 *total)
{
    Digest hash;
    char *const buffer = scratchBuffer();
    *total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<size_t>(kBufferSize));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            raiseErrno();
        }
        if (n == 0)
            break;
        *total += n;
        if (*total > expected)
            break;
        hash.addData(QByteArrayView(buffer, n));
    }
    return hash.result();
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

namespace {

// Where a record saved an entry's copy, below the copy of its item: the
// saved path without its first name (the item's own).
QByteArray belowItem(const CopiedEntry &entry)
{
    const qsizetype slash = entry.saved.indexOf('/');
    return slash < 0 ? QByteArray() : entry.saved.mid(slash + 1);
}

} // namespace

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
    try {
        std::string last;
        const int at = folderOf(entry, &last);
        struct stat st = {};
        if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            raiseErrno();
        return S_ISDIR(st.st_mode) ? 0 : st.st_size;
    } catch (const Failure &failure) {
        throw failure.onSide(Failure::Side::Destination);
    }
}

void ReadBack::check(const CopiedEntry &entry)
{
    try {
        if (entry.type == CopiedEntry::Type::Folder) {
            folderAt(belowItem(entry));
            return;
        }
        std::string last;
        const int at = folderOf(entry, &last);
        if (entry.type == CopiedEntry::Type::Link) {
            struct stat st = {};
            if (::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                raiseErrno();
            if (!S_ISLNK(st.st_mode))
                raiseDiffers();
            const std::string target = readLinkAt(at, last, st.st_size);
            if (digestOf(target.data(), target.size()) != entry.digest)
                raiseDiffers();
            return;
        }
        const int fd = ::openat(at, last.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0)
            raiseErrno();
        Fd in(fd);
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
    } catch (const Failure &failure) {
        throw failure.onSide(Failure::Side::Destination);
    }
}

namespace {

bool sameAsRead(const CopiedEntry &entry, const struct stat &st)
{
    const mode_t type = st.st_mode & S_IFMT;
    switch (entry.type) {
    case CopiedEntry::Type::Folder:
        if (type != S_IFDIR)
            return false;
        break;
    case CopiedEntry::Type::File:
        if (type != S_IFREG)
            return false;
        break;
    case CopiedEntry::Type::Link:
        if (type != S_IFLNK)
            return false;
        break;
    }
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
        removeAt(parent, name.c_str(), 0, true);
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
    removeAt(parent, name.c_str(), AT_REMOVEDIR, true);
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
