// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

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
    // file system is mounted (by the user, the desktop, or the map itself for
    // this pass). std::nullopt when no diskette is in. Raises Failure for any
    // other trouble.
    virtual std::optional<std::filesystem::path> mediaRoot(const QString &drive) = 0;

    // The diskette in the drive is about to be erased. The map mounts a
    // diskette read-only, so that reading it never writes to it; this makes
    // the map's own mount of it writable. A mount made by someone else is
    // used as it is. Raises Failure when the diskette cannot be written
    // (write-protected).
    virtual void makeWritable(const QString &drive) = 0;

    // Whether the diskette in the drive is still the one whose root
    // mediaRoot() gave, as far as the map can tell without letting the
    // drive take up a changed diskette; true when it cannot tell.
    virtual bool sameDiskette(const QString &drive)
    {
        Q_UNUSED(drive)
        return true;
    }

    // The pass over the drive is over: whatever the map mounted itself is
    // flushed and unmounted; a mount made by someone else is left alone.
    virtual void release(const QString &drive) = 0;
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
