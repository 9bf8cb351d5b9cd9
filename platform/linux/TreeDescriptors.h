// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// What the parts of the tree library share and nobody else uses: failures
// told by side, looks at open descriptors, reads and writes that go on after
// a signal, and fresh names for files being written.

#include "platform/Failure.h"
#include "platform/linux/FileTree.h"

#include <QString>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace platform::tree {

[[noreturn]] void raiseSourceErrno(int error = errno);
[[noreturn]] void raiseCopyErrno(int error = errno);
[[noreturn]] void raiseSource(int number, const QString &description);
[[noreturn]] void raiseSpecialFile();
[[noreturn]] void raiseOntoItself();

// The device and inode of an open descriptor.
Identity identityOfFd(int fd);
qint64 nanoseconds(const struct timespec &time);

// One read(2), begun again when a signal cut it short: -1 with errno set on
// a failure.
ssize_t readRetrying(int fd, void *into, size_t length);
// Reads up to length bytes, fewer only at the end of the file; raises the
// failure unsided.
size_t readUpTo(int fd, char *into, size_t length);
// Writes all of it; a failure is the copy's.
void writeAll(int to, const char *data, size_t length);
// The target of the link parent/name, whole: a link that grows while it is
// read is read again.
std::string readLinkAt(int parent, const std::string &name, off_t sizeHint);

// folder/name, or name alone in the base ("").
std::string joined(const std::string &folder, const std::string &name);

// The path through which the system opens a descriptor again.
std::string descriptorPath(int fd);

// A name for a file being written, not yet in use in the folder.
std::string freshPartName();
// Makes something under a fresh part name: make(name) answers whether it
// was made, and errno when it was not. A name that is taken is drawn again,
// a few times; any other failure is the copy's.
template <typename Make>
std::string underFreshName(Make &&make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = freshPartName();
        if (make(name.c_str()))
            return name;
        if (errno != EEXIST)
            raiseCopyErrno();
    }
    raiseCopyErrno(EEXIST);
}

// A folder a copy is about to write into must not lie in the tree it reads.
// walk, when given, is the walk over the source, whose folders count too.
// Answers the folder's device.
class Walk;
dev_t refuseWritingInto(int dstDir, const Origin &origin, const Walk *walk);
// Refuses the copy of the source whose status is source onto dstDir/dstName
// when that is the very same file, as it is when the destination is on the
// source's disk.
void refuseCopyOntoItself(const struct stat &source, const Into &dstDir, const std::string &dstName,
                          const Origin &origin);

} // namespace platform::tree
