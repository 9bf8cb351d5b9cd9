// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/TreeDescriptors.h"

#include "platform/Texts.h"

#include <climits>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace platform::tree {

// Wraps the system calls a tree copy rests on: owned descriptors, folders opened relative to other
// folders, whole reads and writes, and link targets. Failures leave as thrown Failure objects;
// some helpers mark them as the source's or the destination's, the others name no side. Checks on
// a folder are made on its open descriptor, not on its name, so what was checked is what is used
// afterwards.
void Fd::reset(int fd)
{
    // A negative number means that no descriptor is owned.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

[[noreturn]] void raiseErrno(int error)
{
    throw Failure::fromErrno(error);
}

[[noreturn]] void raise(int number, const QString &description)
{
    throw Failure(number, description);
}

[[noreturn]] void raiseSourceErrno(int error)
{
    throw Failure::fromErrno(error).onSide(Failure::Side::Source);
}

[[noreturn]] void raiseCopyErrno(int error)
{
    throw Failure::fromErrno(error).onSide(Failure::Side::Destination);
}

[[noreturn]] void raiseSource(int number, const QString &description)
{
    throw Failure(number, description).onSide(Failure::Side::Source);
}

[[noreturn]] void raiseOtherFileSystem()
{
    raise(EXDEV, texts::kOtherFileSystem);
}

[[noreturn]] void raiseSpecialFile()
{
    raise(EOPNOTSUPP, texts::kSpecialFile);
}

[[noreturn]] void raiseOntoItself()
{
    raise(EINVAL, texts::kCopyIntoItself);
}

Fd openFolderAt(int parent, const char *name, bool follow)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // This refuses a link only as the last part of name; links earlier in a path are still
    // followed.
    if (!follow)
        flags |= O_NOFOLLOW;
    const int fd = ::openat(parent, name, flags);
    if (fd < 0)
        raiseErrno();
    return Fd(fd);
}

Folder openFolder(const char *path, bool follow)
{
    Fd fd = openFolderAt(AT_FDCWD, path, follow);
    const dev_t device = identityOfFd(fd.get()).device;
    return {std::move(fd), device};
}

// The device is checked on the opened folder, so a swap after listing
// cannot slip by.
Fd openChildFolder(int parent, const char *name, dev_t device, struct stat *status)
{
    Fd child = openFolderAt(parent, name, false);
    struct stat st = {};
    if (::fstat(child.get(), &st) != 0)
        raiseErrno();
    if (st.st_dev != device)
        raiseOtherFileSystem();
    // Filled only once the device check has passed; on a throw the caller's struct is left as it
    // was.
    if (status)
        *status = st;
    return child;
}

// Takes a folder already there as well as a new one; made tells them apart, so that Copy removes
// only folders it created. An existing folder keeps its own mode.
Fd openOrMakeFolderAt(int dstDir, const std::string &name, mode_t mode, bool *made)
{
    const bool created = ::mkdirat(dstDir, name.c_str(), mode) == 0;
    if (!created && errno != EEXIST)
        raiseCopyErrno();
    if (made)
        *made = created;
    const int fd = ::openat(dstDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // The name is held by something other than a folder. It is reported as EEXIST, which
        // Copy::folderIn() takes as the sign to try the next name.
        if (errno == ELOOP || errno == ENOTDIR)
            throw Failure(EEXIST, texts::kNoFolderUnderName).onSide(Failure::Side::Destination);
        raiseCopyErrno();
    }
    return Fd(fd);
}

// The caller must keep fd open for as long as any copy of the returned pointer is in use.
Into borrowedFolder(int fd, dev_t device)
{
    // The descriptor is given up, not closed, when the last file waiting in
    // the folder lets it go.
    return {std::shared_ptr<Fd>(new Fd(fd),
                                [](Fd *borrowed) {
                                    borrowed->release();
                                    delete borrowed;
                                }),
            device};
}

// An inode number is unique only within its device, so both are needed to tell files apart.
Identity identityOf(const struct stat &st)
{
    return {st.st_dev, st.st_ino};
}

Identity identityOfFd(int fd)
{
    struct stat st = {};
    if (::fstat(fd, &st) != 0)
        raiseErrno();
    return identityOf(st);
}

qint64 nanoseconds(const struct timespec &time)
{
    // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
    return qint64(time.tv_sec) * 1000000000 + time.tv_nsec;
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

// Only an interrupted read is repeated. The count may be short, 0 is the end of the file, and
// other errors return -1 with errno set.
ssize_t readRetrying(int fd, void *into, size_t length)
{
    ssize_t n = -1;
    do
        n = ::read(fd, into, length);
    while (n < 0 && errno == EINTR);
    return n;
}

// A result below length means the end was reached: a file of 130 bytes read by 100 gives 100, then
// 30. sameBytes() relies on this to know when to stop.
size_t readUpTo(int fd, char *into, size_t length)
{
    size_t done = 0;
    while (done < length) {
        const ssize_t n = readRetrying(fd, into + done, length - done);
        if (n < 0)
            raiseErrno();
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void writeAll(int to, const char *data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        // A write may take only part: if 60 of 100 bytes went out, the next round sends the 40
        // from data + 60.
        const ssize_t w = ::write(to, data + done, length - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            raiseCopyErrno();
        }
        done += static_cast<size_t>(w);
    }
}

std::string readLinkAt(int parent, const std::string &name, off_t sizeHint)
{
    // One byte more than expected, because readlinkat() cuts a long target without saying so. With
    // a hint of 10 the buffer is 11: a result of 10 is whole, while 11 may be cut and is read
    // again into 22.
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

std::string joined(const std::string &folder, const std::string &name)
{
    // An empty folder stands for the top of the tree, so the name gets no leading slash.
    return folder.empty() ? name : folder + "/" + name;
}

// The path works only while fd is open; linkat() follows it to give a nameless file its name.
std::string descriptorPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

} // namespace platform::tree
