// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/DriveAccess.h"

#include <QString>

#include <filesystem>
#include <optional>

namespace platform {

// Where the drives "A:" and "B:" are on this machine.
class DriveMap
{
public:
    virtual ~DriveMap() = default;

    // The drive exists on the machine. Nothing is opened or spun to find out.
    virtual bool exists(const QString &drive) = 0;

    // The host folder holding the root of the diskette in the drive, once its
    // file system is mounted by the map itself for this pass (or, for a drive
    // that stands for a folder, by whoever mounts there). std::nullopt when
    // no diskette is in. Raises Failure for any other trouble.
    virtual std::optional<std::filesystem::path> mediaRoot(const QString &drive) = 0;

    // The diskette in the drive is about to be erased. The map mounts a
    // diskette read-only, so that reading it never writes to it; this makes
    // the map's own mount of it writable. A folder's mount made by someone
    // else is used as it is. Raises Failure when the diskette cannot be
    // written (write-protected).
    virtual void makeWritable(const QString &drive) = 0;

    // Whether the diskette in the drive is still the one whose root
    // mediaRoot() gave, as far as the map can tell without letting the
    // drive take up a changed diskette. No default: a map that cannot tell
    // answers true on purpose, and one that forgot would erase a swapped
    // diskette.
    virtual bool sameDiskette(const QString &drive) = 0;

    // Why the diskette whose root mediaRoot() gave could not be looked at
    // before it was mounted (its boot sector and FAT, read from the device,
    // which tell a damaged file system that the kernel would read one
    // file's bytes from as another's), in the words of a message that also
    // names what would allow the look. std::nullopt when it was looked at,
    // or when the drive has no device of its own to look at. Answered from
    // what the map remembers, with no file work. Every map answers it: one
    // that forgot would have a diskette erased that nothing checked.
    virtual std::optional<QString> unchecked(const QString &drive) const = 0;

    // The pass over the drive is over: whatever the map mounted itself is
    // flushed and unmounted; a mount made by someone else is left alone.
    virtual void release(const QString &drive) = 0;
    // What is missing from the drive now, asked after release(): its
    // diskette, or the drive itself. Nothing when the map cannot tell.
    virtual Gone whatIsGone(const QString &drive)
    {
        Q_UNUSED(drive)
        return Gone::Nothing;
    }
    // Whether release() has anything to do for the drive: a mount of the
    // map's own. Answered from what the map remembers, with no file work.
    virtual bool holds(const QString &drive) const
    {
        Q_UNUSED(drive)
        return true;
    }

    // Whether mediaRoot() would answer std::nullopt without looking at the
    // drive or the file system: known from this poll's look-up of the
    // drives, with no file work. False when it cannot be told so.
    virtual bool knownAbsent(const QString &drive) const
    {
        Q_UNUSED(drive)
        return false;
    }

    // The root of the diskette that mediaRoot() gave holds nothing at all.
    virtual void noteEmpty(const QString &drive) { Q_UNUSED(drive) }
    // Whether the diskette in the drive is one whose root was noted empty
    // at an earlier pass, unchanged since as far as the map can tell without
    // reading it, and mounted by nobody: it is empty still, and its root is
    // not needed. False when it cannot be told so.
    virtual bool knownEmpty(const QString &drive)
    {
        Q_UNUSED(drive)
        return false;
    }

    // A poll over the drives begins and ends: in between, what the machine's
    // drives are is looked up once, for all the passes of the poll.
    virtual void beginPoll() {}
    virtual void endPoll() {}
};

} // namespace platform
