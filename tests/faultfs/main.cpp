// SPDX-License-Identifier: GPL-3.0-or-later
// ostrivel_faultfs: a diskette for the tests. Mounts a folder of files
// somewhere else, passes every call through to it, and fails chosen calls the
// way a worn or pulled-out diskette does; mounted as a save folder, it can
// also give back other bytes than those it stored, as a lying disk does, and
// as a diskette it can hold files and folders that never end (see Faults.h
// for the faults).
//
//   ostrivel_faultfs [--NAME[=ARGS]...] [--control=stdin] [FUSE options] BACKING MOUNTPOINT
//
// --NAME=ARGS runs the fault command "NAME ARGS" before mounting
// (--bad-read="4096 /DOCS/A.TXT", --gone-after=12, --refuse-deletes, ...).
// With --control=stdin the file system prints "ready" once mounted, then runs
// one command a line from standard input and answers each with one line; when
// standard input closes it unmounts itself and ends, so a test that dies does
// not leave a mount behind.
//
// It always serves one call at a time: the take-out counter and the read rate
// mean what they say only in that order.
//
// A diskette that was taken out answers EIO: that is what a FAT file system on
// a USB floppy drive gets from the block layer for every read or write once
// the medium is gone (ENOMEDIUM comes only from opening the device itself,
// which a mounted file system no longer does). "gone-errno ENOMEDIUM" gives
// the other. Closing a file always succeeds, as it does there.

#define FUSE_USE_VERSION 312

#include "Faults.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <iostream>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

Faults g_faults;
int g_root = -1;
std::string g_mountpoint;

// The backing name of path, relative to the backing folder, with the loops
// taken out.
std::string rel(const char *path, bool *loopEntry = nullptr)
{
    const std::string resolved = g_faults.resolve(path, loopEntry);
    return resolved == "/" ? std::string(".") : resolved.substr(1);
}

int fail()
{
    return -errno;
}

#define ENTER(op, ...)                                                                                                 \
    do {                                                                                                               \
        if (const int gone = g_faults.enter(op, __VA_ARGS__))                                                          \
            return gone;                                                                                               \
    } while (false)

#define REFUSE_WHEN_READ_ONLY()                                                                                        \
    do {                                                                                                               \
        if (g_faults.readOnly())                                                                                       \
            return -EROFS;                                                                                             \
    } while (false)

void *ffsInit(struct fuse_conn_info *conn, struct fuse_config *cfg)
{
    // Every call reaches the faults: no caching of names, attributes or data.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    // A deleted file that is still open goes at once, with no hidden rename.
    cfg->hard_remove = 1;
    // The backing folder's inode numbers reach the kernel, as a disk's do.
    cfg->use_ino = 1;
    // Listings give names only, so every look-up is an operation of its own.
    conn->want &= ~FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    return nullptr;
}

int ffsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    ENTER(Op::Getattr, path);
    const int res =
        fi ? ::fstat(static_cast<int>(fi->fh), st) : ::fstatat(g_root, rel(path).c_str(), st, AT_SYMLINK_NOFOLLOW);
    if (res != 0)
        return fail();
    g_faults.attr(path, *st);
    return 0;
}

// Inode of the backing name, when it has one link left: a call that removes
// that name frees the inode.
std::optional<ino_t> lastLink(const std::string &name)
{
    struct stat st
    {};
    if (::fstatat(g_root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_nlink != 1)
        return std::nullopt;
    return st.st_ino;
}

void forgetFile(int fd)
{
    struct stat st
    {};
    if (::fstat(fd, &st) == 0)
        g_faults.forget(st.st_ino);
}

int ffsReadlink(const char *path, char *buffer, size_t size)
{
    ENTER(Op::Readlink, path);
    if (size == 0)
        return -EINVAL;
    const ssize_t n = ::readlinkat(g_root, rel(path).c_str(), buffer, size - 1);
    if (n < 0)
        return fail();
    buffer[n] = '\0';
    return 0;
}

int ffsMkdir(const char *path, mode_t mode)
{
    ENTER(Op::Mkdir, path);
    REFUSE_WHEN_READ_ONLY();
    return ::mkdirat(g_root, rel(path).c_str(), mode) == 0 ? 0 : fail();
}

int ffsUnlink(const char *path)
{
    ENTER(Op::Unlink, path);
    if (g_faults.deletesRefused())
        return -EROFS;
    const std::string name = rel(path);
    const std::optional<ino_t> freed = lastLink(name);
    if (::unlinkat(g_root, name.c_str(), 0) != 0)
        return fail();
    if (freed)
        g_faults.forget(*freed);
    return 0;
}

int ffsRmdir(const char *path)
{
    ENTER(Op::Rmdir, path);
    if (g_faults.deletesRefused())
        return -EROFS;
    const std::string resolved = g_faults.resolve(path);
    // A folder that holds itself is never empty.
    if (g_faults.loopsAt(resolved))
        return -ENOTEMPTY;
    return ::unlinkat(g_root, rel(path).c_str(), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int ffsSymlink(const char *target, const char *path)
{
    ENTER(Op::Symlink, path);
    REFUSE_WHEN_READ_ONLY();
    return ::symlinkat(target, g_root, rel(path).c_str()) == 0 ? 0 : fail();
}

int ffsRename(const char *from, const char *to, unsigned int flags)
{
    ENTER(Op::Rename, from, to);
    REFUSE_WHEN_READ_ONLY();
    bool fromLoop = false;
    bool toLoop = false;
    const std::string fromName = rel(from, &fromLoop);
    const std::string toName = rel(to, &toLoop);
    if (fromLoop || toLoop)
        return -EBUSY;
    std::optional<ino_t> replaced = (flags & RENAME_EXCHANGE) ? std::nullopt : lastLink(toName);
    struct stat moved
    {};
    if (replaced && ::fstatat(g_root, fromName.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && moved.st_ino == *replaced)
        replaced.reset();
    if (::renameat2(g_root, fromName.c_str(), g_root, toName.c_str(), flags) != 0)
        return fail();
    if (replaced)
        g_faults.forget(*replaced);
    return 0;
}

int ffsChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    ENTER(Op::Chmod, path);
    REFUSE_WHEN_READ_ONLY();
    const int res = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(g_root, rel(path).c_str(), mode, 0);
    return res == 0 ? 0 : fail();
}

int ffsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    ENTER(Op::Chown, path);
    REFUSE_WHEN_READ_ONLY();
    const int res = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                       : ::fchownat(g_root, rel(path).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
    return res == 0 ? 0 : fail();
}

int ffsTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    ENTER(Op::Truncate, path);
    REFUSE_WHEN_READ_ONLY();
    if (fi) {
        const int fd = static_cast<int>(fi->fh);
        if (::ftruncate(fd, size) != 0)
            return fail();
        forgetFile(fd);
        return 0;
    }
    const int fd = ::openat(g_root, rel(path).c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail();
    const int res = ::ftruncate(fd, size) == 0 ? 0 : fail();
    if (res == 0)
        forgetFile(fd);
    ::close(fd);
    return res;
}

int ffsUtimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi)
{
    ENTER(Op::Utimens, path);
    REFUSE_WHEN_READ_ONLY();
    const int res = fi ? ::futimens(static_cast<int>(fi->fh), times)
                       : ::utimensat(g_root, rel(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
    return res == 0 ? 0 : fail();
}

bool writes(int flags)
{
    return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC);
}

int ffsOpen(const char *path, struct fuse_file_info *fi)
{
    ENTER(Op::Open, path);
    if (writes(fi->flags) && g_faults.readOnly())
        return -EROFS;
    const int fd = ::openat(g_root, rel(path).c_str(), (fi->flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int ffsCreate(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    ENTER(Op::Create, path);
    REFUSE_WHEN_READ_ONLY();
    const int fd = ::openat(g_root, rel(path).c_str(), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return fail();
    // A new file may have the inode of one deleted behind our back.
    forgetFile(fd);
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int ffsRead(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ENTER(Op::Read, path);
    if (const int bad = g_faults.readFault(path, offset, size))
        return bad;
    const int fd = static_cast<int>(fi->fh);
    struct stat st
    {};
    if (::fstat(fd, &st) != 0)
        return fail();
    const Faults::ReadPlan plan = g_faults.readPlan(path, st);
    size_t wanted = size;
    if (plan.end)
        wanted = offset >= *plan.end
            ? 0
            : static_cast<size_t>(std::min<off_t>(static_cast<off_t>(size), *plan.end - offset));
    const ssize_t n = wanted ? ::pread(fd, buffer, wanted, offset) : 0;
    if (n < 0)
        return fail();
    size_t got = static_cast<size_t>(n);
    // Past the stored end, up to the end the plan sets.
    while (plan.end && got < wanted) {
        const off_t at = offset + static_cast<off_t>(got);
        ssize_t more = 0;
        if (plan.repeat && st.st_size > 0) {
            const off_t from = at % st.st_size;
            more =
                ::pread(fd, buffer + got, std::min<size_t>(wanted - got, static_cast<size_t>(st.st_size - from)), from);
        }
        if (more <= 0) {
            std::memset(buffer + got, 0, wanted - got);
            more = static_cast<ssize_t>(wanted - got);
        }
        got += static_cast<size_t>(more);
    }
    const off_t end = offset + static_cast<off_t>(got);
    if (plan.zerosFrom >= 0 && plan.zerosFrom < end) {
        const off_t from = std::max(offset, plan.zerosFrom);
        std::memset(buffer + (from - offset), 0, static_cast<size_t>(end - from));
    }
    for (const off_t flip : plan.flips) {
        if (flip >= offset && flip < end)
            buffer[flip - offset] = static_cast<char>(buffer[flip - offset] ^ 0xff);
    }
    const Faults::Clock::time_point done = g_faults.readDone(got);
    if (done != Faults::Clock::time_point())
        std::this_thread::sleep_until(done);
    return static_cast<int>(got);
}

int ffsWrite(const char *path, const char *buffer, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ENTER(Op::Write, path);
    REFUSE_WHEN_READ_ONLY();
    const int fd = static_cast<int>(fi->fh);
    const ssize_t n = ::pwrite(fd, buffer, size, offset);
    if (n < 0)
        return fail();
    struct stat st
    {};
    if (::fstat(fd, &st) == 0)
        g_faults.written(fi->fh, st.st_ino);
    return static_cast<int>(n);
}

int ffsStatfs(const char *path, struct statvfs *st)
{
    ENTER(Op::Statfs, path);
    return ::fstatvfs(g_root, st) == 0 ? 0 : fail();
}

// A disk that drops what it acknowledged: once the handle that wrote is
// flushed, the stored file loses what lies past the length, while the size
// reported stays what was written.
void cutWhenFlushed(struct fuse_file_info *fi)
{
    const std::optional<off_t> length = g_faults.cutAtFlush(fi->fh);
    if (!length)
        return;
    const int fd = static_cast<int>(fi->fh);
    struct stat st
    {};
    if (::fstat(fd, &st) != 0 || st.st_size <= *length || ::ftruncate(fd, *length) != 0)
        return;
    g_faults.cut(st.st_ino, *length, st.st_size);
}

// The kernel sends a flush at every close() of a descriptor, and waits for
// it; the release comes later, on its own, once the last descriptor is gone.
// A syncfs() of the mount sends nothing here.
int ffsFlush(const char *, struct fuse_file_info *fi)
{
    cutWhenFlushed(fi);
    return 0;
}

int ffsRelease(const char *, struct fuse_file_info *fi)
{
    g_faults.released(fi->fh);
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int ffsFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    ENTER(Op::Fsync, path);
    cutWhenFlushed(fi);
    const int fd = static_cast<int>(fi->fh);
    return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

DIR *dirOf(struct fuse_file_info *fi)
{
    return reinterpret_cast<DIR *>(static_cast<uintptr_t>(fi->fh));
}

int ffsOpendir(const char *path, struct fuse_file_info *fi)
{
    ENTER(Op::Opendir, path);
    const int fd = ::openat(g_root, rel(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return fail();
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    fi->fh = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dir));
    return 0;
}

int ffsReaddir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info *fi,
               enum fuse_readdir_flags)
{
    ENTER(Op::Readdir, path);
    // The folder's own entry reads fine; its contents sit on a bad sector.
    if (g_faults.listFails(path))
        return -EIO;
    DIR *dir = dirOf(fi);
    const bool loops = g_faults.loopsAt(g_faults.resolve(path));
    if (loops) {
        struct stat st
        {};
        if (::fstat(::dirfd(dir), &st) != 0)
            return fail();
        st.st_mode = S_IFDIR;
        if (fill(buffer, "LOOP", &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    }
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            return errno ? fail() : 0;
        if (loops && std::strcmp(entry->d_name, "LOOP") == 0)
            continue;
        struct stat st
        {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // The whole listing goes in one reply.
        if (fill(buffer, g_faults.shownName(entry->d_name).c_str(), &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            return -ENOMEM;
    }
}

int ffsReleasedir(const char *, struct fuse_file_info *fi)
{
    ::closedir(dirOf(fi));
    return 0;
}

int ffsFsyncdir(const char *path, int datasync, struct fuse_file_info *fi)
{
    ENTER(Op::Fsyncdir, path);
    const int fd = ::dirfd(dirOf(fi));
    return (datasync ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : fail();
}

int ffsAccess(const char *path, int mask)
{
    ENTER(Op::Access, path);
    if ((mask & W_OK) && g_faults.readOnly())
        return -EROFS;
    return ::faccessat(g_root, rel(path).c_str(), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

struct fuse_operations operations()
{
    struct fuse_operations ops = {};
    ops.getattr = ffsGetattr;
    ops.readlink = ffsReadlink;
    ops.mkdir = ffsMkdir;
    ops.unlink = ffsUnlink;
    ops.rmdir = ffsRmdir;
    ops.symlink = ffsSymlink;
    ops.rename = ffsRename;
    ops.chmod = ffsChmod;
    ops.chown = ffsChown;
    ops.truncate = ffsTruncate;
    ops.open = ffsOpen;
    ops.read = ffsRead;
    ops.write = ffsWrite;
    ops.statfs = ffsStatfs;
    ops.flush = ffsFlush;
    ops.release = ffsRelease;
    ops.fsync = ffsFsync;
    ops.opendir = ffsOpendir;
    ops.readdir = ffsReaddir;
    ops.releasedir = ffsReleasedir;
    ops.fsyncdir = ffsFsyncdir;
    ops.init = ffsInit;
    ops.access = ffsAccess;
    ops.create = ffsCreate;
    ops.utimens = ffsUtimens;
    return ops;
}

// Takes the mount away without waiting for files still open on it; the
// kernel then ends the connection and the loop in main returns.
void detach()
{
    if (::geteuid() == 0 && ::umount2(g_mountpoint.c_str(), MNT_DETACH) == 0)
        return;
    const char *argv[] = {"fusermount3", "-u", "-z", "-q", g_mountpoint.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) == 0)
        ::waitpid(pid, nullptr, 0);
}

void control()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        std::cout << g_faults.command(line) << std::endl;
    }
    detach();
}

int usage(const char *program)
{
    std::cerr << "usage: " << program
              << " [--NAME[=ARGS]...] [--control=stdin] [-o FUSE_OPTIONS] BACKING MOUNTPOINT\n"
                 "Fault commands (NAME ARGS) are listed in Faults.h.\n";
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    bool controlled = false;
    std::string backing;
    std::vector<std::string> fuseArgs{argv[0], "-f", "-s", "-o", "fsname=ostrivel_faultfs,subtype=ostrivel_faultfs"};
    int nonOptions = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            fuseArgs.push_back(arg);
            fuseArgs.push_back(argv[++i]);
        } else if (arg == "--control=stdin") {
            controlled = true;
        } else if (arg == "-h" || arg == "--help") {
            return usage(argv[0]);
        } else if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
            const size_t equals = arg.find('=');
            std::string line = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            if (equals != std::string::npos)
                line.append(1, ' ').append(arg, equals + 1, std::string::npos);
            const std::string answer = g_faults.command(line);
            if (answer.rfind("ok", 0) != 0) {
                std::cerr << argv[0] << ": " << answer << "\n";
                return 2;
            }
        } else if (arg.rfind("-", 0) == 0) {
            fuseArgs.push_back(arg);
        } else if (nonOptions++ == 0) {
            backing = arg;
        } else {
            fuseArgs.push_back(arg);
        }
    }
    if (nonOptions != 2)
        return usage(argv[0]);

    g_root = ::open(backing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (g_root < 0) {
        std::cerr << argv[0] << ": " << backing << ": " << std::strerror(errno) << "\n";
        return 1;
    }

    std::vector<char *> raw;
    for (std::string &arg : fuseArgs)
        raw.push_back(arg.data());
    struct fuse_args args = FUSE_ARGS_INIT(static_cast<int>(raw.size()), raw.data());
    struct fuse_cmdline_opts opts = {};
    if (fuse_parse_cmdline(&args, &opts) != 0 || !opts.mountpoint)
        return usage(argv[0]);
    g_mountpoint = opts.mountpoint;

    const struct fuse_operations ops = operations();
    struct fuse *fuse = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fuse)
        return 1;
    if (fuse_mount(fuse, opts.mountpoint) != 0) {
        fuse_destroy(fuse);
        return 1;
    }
    struct fuse_session *session = fuse_get_session(fuse);
    if (fuse_set_signal_handlers(session) != 0) {
        fuse_unmount(fuse);
        fuse_destroy(fuse);
        return 1;
    }
    if (controlled) {
        std::cout << "ready" << std::endl;
        std::thread(control).detach();
    }

    const int res = fuse_loop(fuse);

    fuse_remove_signal_handlers(session);
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    fuse_opt_free_args(&args);
    free(opts.mountpoint);
    ::close(g_root);
    // The control thread may still be waiting on standard input: end without
    // tearing down what it uses.
    std::cout.flush();
    std::_Exit(res == 0 ? 0 : 1);
}
