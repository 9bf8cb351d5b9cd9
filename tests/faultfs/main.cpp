// ostrivel_faultfs: a diskette for the tests. Mounts a folder of files
// somewhere else, passes every call through to it, and fails chosen calls the
// way a worn or pulled-out diskette does (see Faults.h for the faults).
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

// The backing name of path, relative to the backing folder.
const char *rel(const char *path)
{
    while (*path == '/')
        ++path;
    return *path ? path : ".";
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
    cfg->use_ino = 0;
    // Listings give names only, so every look-up is an operation of its own.
    conn->want &= ~FUSE_CAP_READDIRPLUS;
    conn->want &= ~FUSE_CAP_READDIRPLUS_AUTO;
    return nullptr;
}

int ffsGetattr(const char *path, struct stat *st, struct fuse_file_info *fi)
{
    ENTER(Op::Getattr, path);
    const int res = fi ? ::fstat(static_cast<int>(fi->fh), st) : ::fstatat(g_root, rel(path), st, AT_SYMLINK_NOFOLLOW);
    return res == 0 ? 0 : fail();
}

int ffsReadlink(const char *path, char *buffer, size_t size)
{
    ENTER(Op::Readlink, path);
    if (size == 0)
        return -EINVAL;
    const ssize_t n = ::readlinkat(g_root, rel(path), buffer, size - 1);
    if (n < 0)
        return fail();
    buffer[n] = '\0';
    return 0;
}

int ffsMkdir(const char *path, mode_t mode)
{
    ENTER(Op::Mkdir, path);
    REFUSE_WHEN_READ_ONLY();
    return ::mkdirat(g_root, rel(path), mode) == 0 ? 0 : fail();
}

int ffsUnlink(const char *path)
{
    ENTER(Op::Unlink, path);
    if (g_faults.deletesRefused())
        return -EROFS;
    return ::unlinkat(g_root, rel(path), 0) == 0 ? 0 : fail();
}

int ffsRmdir(const char *path)
{
    ENTER(Op::Rmdir, path);
    if (g_faults.deletesRefused())
        return -EROFS;
    return ::unlinkat(g_root, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail();
}

int ffsSymlink(const char *target, const char *path)
{
    ENTER(Op::Symlink, path);
    REFUSE_WHEN_READ_ONLY();
    return ::symlinkat(target, g_root, rel(path)) == 0 ? 0 : fail();
}

int ffsRename(const char *from, const char *to, unsigned int flags)
{
    ENTER(Op::Rename, from, to);
    REFUSE_WHEN_READ_ONLY();
    return ::renameat2(g_root, rel(from), g_root, rel(to), flags) == 0 ? 0 : fail();
}

int ffsChmod(const char *path, mode_t mode, struct fuse_file_info *fi)
{
    ENTER(Op::Chmod, path);
    REFUSE_WHEN_READ_ONLY();
    const int res = fi ? ::fchmod(static_cast<int>(fi->fh), mode) : ::fchmodat(g_root, rel(path), mode, 0);
    return res == 0 ? 0 : fail();
}

int ffsChown(const char *path, uid_t uid, gid_t gid, struct fuse_file_info *fi)
{
    ENTER(Op::Chown, path);
    REFUSE_WHEN_READ_ONLY();
    const int res = fi ? ::fchown(static_cast<int>(fi->fh), uid, gid)
                       : ::fchownat(g_root, rel(path), uid, gid, AT_SYMLINK_NOFOLLOW);
    return res == 0 ? 0 : fail();
}

int ffsTruncate(const char *path, off_t size, struct fuse_file_info *fi)
{
    ENTER(Op::Truncate, path);
    REFUSE_WHEN_READ_ONLY();
    if (fi)
        return ::ftruncate(static_cast<int>(fi->fh), size) == 0 ? 0 : fail();
    const int fd = ::openat(g_root, rel(path), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return fail();
    const int res = ::ftruncate(fd, size) == 0 ? 0 : fail();
    ::close(fd);
    return res;
}

int ffsUtimens(const char *path, const struct timespec times[2], struct fuse_file_info *fi)
{
    ENTER(Op::Utimens, path);
    REFUSE_WHEN_READ_ONLY();
    const int res =
        fi ? ::futimens(static_cast<int>(fi->fh), times) : ::utimensat(g_root, rel(path), times, AT_SYMLINK_NOFOLLOW);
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
    const int fd = ::openat(g_root, rel(path), (fi->flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC);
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
    const int fd = ::openat(g_root, rel(path), fi->flags | O_CREAT | O_CLOEXEC, mode);
    if (fd < 0)
        return fail();
    fi->fh = static_cast<uint64_t>(fd);
    fi->direct_io = 1;
    return 0;
}

int ffsRead(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ENTER(Op::Read, path);
    if (const int bad = g_faults.readFault(path, offset, size))
        return bad;
    const ssize_t n = ::pread(static_cast<int>(fi->fh), buffer, size, offset);
    if (n < 0)
        return fail();
    const Faults::Clock::time_point done = g_faults.readDone(static_cast<size_t>(n));
    if (done != Faults::Clock::time_point())
        std::this_thread::sleep_until(done);
    return static_cast<int>(n);
}

int ffsWrite(const char *path, const char *buffer, size_t size, off_t offset, struct fuse_file_info *fi)
{
    ENTER(Op::Write, path);
    REFUSE_WHEN_READ_ONLY();
    const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buffer, size, offset);
    return n < 0 ? fail() : static_cast<int>(n);
}

int ffsStatfs(const char *path, struct statvfs *st)
{
    ENTER(Op::Statfs, path);
    return ::fstatvfs(g_root, st) == 0 ? 0 : fail();
}

int ffsFlush(const char *, struct fuse_file_info *)
{
    return 0;
}

int ffsRelease(const char *, struct fuse_file_info *fi)
{
    ::close(static_cast<int>(fi->fh));
    return 0;
}

int ffsFsync(const char *path, int datasync, struct fuse_file_info *fi)
{
    ENTER(Op::Fsync, path);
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
    const int fd = ::openat(g_root, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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
    ::rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent *entry = ::readdir(dir);
        if (!entry)
            return errno ? fail() : 0;
        struct stat st = {};
        st.st_ino = entry->d_ino;
        st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
        // The whole listing goes in one reply.
        if (fill(buffer, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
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
    return ::faccessat(g_root, rel(path), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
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
