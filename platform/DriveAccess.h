// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <optional>

namespace platform {

// What was found missing from a drive once a pass let it go: nothing (a
// failure of the pass was then the diskette's own), the diskette, taken
// out, or the drive itself, disconnected from the computer.
enum class Gone {
    Nothing,
    Diskette,
    Drive,
};

// The drives "A:" and "B:" as the diskette pass works with them: whether a
// drive is there, what is known of its diskette, and the hold a pass has on
// it. A drive is taken hold of by the file store's look at its root
// (FileStore::FolderExists("A:")), the pass's probe, and let go of here.
//
// Every operation is the service's own to answer: none has an answer given
// for it, so that a service that does not say whether its diskette is still
// the same cannot be built, rather than erase a diskette swapped meanwhile.
// Every operation either does all it says or raises platform::Failure.
//
// The access is not shared between threads: one call is in flight at a time,
// counting the calls of the file store that shares its held drives. A call
// that can take long may be made from a thread of its own while the window
// waits for it (WindowServices::runOnWorker), but never while another call
// is under way.
class DriveAccess
{
public:
    virtual ~DriveAccess() = default;

    // The drive exists on the machine, whether or not a diskette is in it.
    virtual bool DriveExists(const QString &drive) = 0;
    // Whether the drive is known to hold no diskette, so that the store's
    // FolderExists of its root would answer false, from what the service
    // already found during this poll, with no file work: the window's
    // thread may ask it and spare the call its thread. A service that
    // cannot tell answers false.
    virtual bool KnownAbsent(const QString &drive) = 0;

    // The diskette in the drive is about to be erased: up to here it was
    // only read, and from here on it may be written.
    virtual void MakeWritable(const QString &drive) = 0;
    // Whether the diskette in the drive is still the one the pass's probe
    // found there, as far as can be told without having the drive take up
    // a changed diskette; true when it cannot be told.
    virtual bool SameDiskette(const QString &drive) = 0;
    // Why the diskette the pass's probe found could not be checked before it
    // was mounted, in the words of a message (DriveMap::unchecked), so that
    // it is copied but not erased; std::nullopt when it was checked, or had
    // nothing to check. Answered from what the service remembers, with no
    // file work.
    virtual std::optional<QString> Unchecked(const QString &drive) = 0;

    // The pass over the drive is over: flush and release whatever the service
    // holds open or mounted for it, so the diskette can be taken out.
    virtual void Release(const QString &drive) = 0;
    // Whether Release has anything to let go for the drive: something held
    // open on it or mounted for it. Answered from what the service
    // remembers, with no file work, so that the window's thread may ask it;
    // a service that cannot tell answers true.
    virtual bool Holds(const QString &drive) = 0;
    // Asked once the drive was let go (Release), to tell a copy or an erase
    // that failed because its diskette or its drive went away from one that
    // failed on a faulty diskette: what the system says is missing now.
    // Nothing when it cannot tell.
    virtual Gone WhatIsGone(const QString &drive) = 0;

    // A poll over the drives begins and ends: in between, the machine's
    // drives are looked up once for all of its passes, not once for each.
    // Neither does any file work, and neither fails.
    virtual void BeginPoll() = 0;
    virtual void EndPoll() = 0;
};

} // namespace platform
