// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a folder lies in a tree, found by device and inode whatever the
// links and mounts that lead there: a copy never writes into what it reads.
#include "platform/linux/TreeDescriptors.h"
#include "platform/linux/TreeWalk.h"

#include <climits>
#include <fcntl.h>

namespace platform::tree {

namespace {

// The folder above the open one, looked at only (O_PATH needs no right to
// read it).
Fd openParentOf(int dirFd)
{
    const int fd = ::openat(dirFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        raiseErrno();
    return Fd(fd);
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

dev_t refuseWritingInto(int dstDir, const Origin &origin, const Walk *walk)
{
    const Identity folder = identityOfFd(dstDir);
    if (folder.device != origin.top.device)
        return folder.device; // on another disk: not in the tree, which never leaves its device
    if ((walk && walk->holds(folder)) || liesIn(dstDir, origin))
        raiseOntoItself();
    return folder.device;
}

void refuseCopyOntoItself(const struct stat &source, const Into &dstDir, const std::string &dstName,
                          const Origin &origin)
{
    if (dstDir.device != origin.top.device)
        return; // another disk: no file there is the source
    struct stat target = {};
    if (::fstatat(dstDir.fd->get(), dstName.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0)
        return; // nothing there yet
    if (identityOf(source) == identityOf(target))
        raiseOntoItself();
}

} // namespace platform::tree
