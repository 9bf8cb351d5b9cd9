// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace platform {

// One entry of a folder listing. Path is the full path in the window's form
// ("A:\DOCS"), Name its last component ("DOCS"). A name's bytes that are not
// text, and a "\" in a name, are carried as FileNames.h says; shownName()
// gives the form for the user.
struct Item
{
    QString Path;
    QString Name;

    friend bool operator==(const Item &, const Item &) = default;
};

// What was found missing from a drive once a pass let it go: nothing (a
// failure of the pass was then the diskette's own), the diskette, taken
// out, or the drive itself, disconnected from the computer.
enum class Gone {
    Nothing,
    Diskette,
    Drive,
};

// How a folder of the machine lies to the diskette in a drive.
enum class Overlap {
    Apart,         // neither lies in the other
    Same,          // the folder is the diskette's root
    FolderOnDrive, // the folder lies on the diskette
    DriveInFolder, // the diskette lies in the folder
};

// One thing a copy read and wrote: the copied item itself or a folder, file
// or link below it. It says what the source was when it was read, so that
// the source is deleted only while it is still that, and a digest of every
// byte read, so that the copy can be read back and compared.
struct CopiedEntry
{
    enum class Type {
        Folder,
        File,
        Link,
    };
    // Where it is below the copied item, the raw bytes of the names with "/"
    // between them; empty for the item itself.
    QByteArray path;
    // Where its copy is, in the same form, below the folder the copy was made
    // in (the save folder): the item's own name first. A name differs from
    // the source's where something else already stood under it and both
    // were kept ("LETTER (2).DOC").
    QByteArray saved;
    // An identical copy (same kind, size and digest) already stood there:
    // nothing was written for it, and it counts as this copy.
    bool found = false;
    Type type = Type::File;
    qint64 size = 0;     // bytes read (a link: its target's length); 0 for a folder
    qint64 modified = 0; // nanoseconds since the epoch; 0 for a folder
    // The file system's identity of the source, where it keeps one stable for
    // as long as the file lives; both 0 where it does not.
    quint64 device = 0;
    quint64 inode = 0;
    // Of the bytes read (a link: of its target); empty for a folder. The
    // digest is XXH3's 128 bits, which the copy is read back against; the
    // SHA-256 is the fixity value an archive's tools check.
    QByteArray digest;
    QByteArray sha256;
};

// Everything one copy read, the item itself first, each folder before what
// it holds.
using CopyRecord = QList<CopiedEntry>;

// The file and drive operations the window and the diskette pass call.
// Paths are written the way the window keeps them: a drive is "A:" or "B:"
// and stands for its root folder, components are joined with "\"; any other
// path is a host path whose separators may also be written as "\".
//
// Every operation either does all it says or raises platform::Failure.
// Nothing follows a symbolic link or crosses into another mounted file
// system: a link is listed, copied, sized and deleted as the link itself.
//
// The service is not shared between threads: one call is in flight at a
// time. A call that can take long may be made from a thread of its own while
// the window waits for it (WindowServices::runOnWorker), but never while
// another call is under way.
class FileSystem
{
public:
    virtual ~FileSystem() = default;

    // The drive exists on the machine, whether or not a diskette is in it.
    virtual bool DriveExists(const QString &drive) = 0;
    // The folder exists and can be read; for a drive, a readable diskette is in.
    virtual bool FolderExists(const QString &path) = 0;
    // A file (anything that is not a folder) exists at the path.
    virtual bool FileExists(const QString &path) = 0;

    // The folder's direct subfolders; fails when it is missing or unreadable.
    virtual QList<Item> SubFolders(const QString &folder) = 0;
    // The folder's own files (everything that is not a folder, links included).
    virtual QList<Item> Files(const QString &folder) = 0;
    // Total size in bytes of every file below the folder, at any depth.
    virtual qint64 FolderSize(const QString &folder) = 0;
    // The file's length in bytes (a link's own length).
    virtual qint64 FileSize(const QString &file) = 0;

    // Copies the folder's whole tree so that destination becomes the copy.
    // Nothing already there is ever replaced or changed: an existing folder
    // there is merged into; a file whose place holds an identical one counts
    // as copied and is not written again; anything else that stands in the
    // way (a file with other bytes, a folder where a file goes, or the
    // reverse) is kept, and the copy goes beside it under the first free
    // name "NAME (2).EXT", "NAME (3).EXT"... The record says where each
    // copy went. Every file is written without a name or under a name of
    // its own, and claims its real name only when the whole tree is written,
    // in one step that fails if someone took the name meanwhile (then the
    // next name is tried): a copy that fails leaves no partial file under a
    // real name. Every byte of the source is read once, and only up to
    // the size the file had when it was opened: a file that changes while
    // it is read, or gives more than its size, fails the copy. Nothing is
    // flushed. Answers what was read.
    virtual CopyRecord CopyFolder(const QString &source, const QString &destination) = 0;
    // Copies the file to the destination path the same way: beside what
    // stands there under the first free name, or not at all when an
    // identical file stands there.
    virtual CopyRecord CopyFile(const QString &source, const QString &destination) = 0;
    // Reads every folder, file and link of the record back from where the
    // record says its copy is (beside destination, the path the copy was
    // asked to make), from the disk rather than from what the system still has in memory, and fails
    // naming the first copy that is missing or differs from what was read.
    virtual void VerifyCopy(const QString &destination, const CopyRecord &record) = 0;
    // The total size of the copies the record lists, each looked at where
    // the record says it is (beside destination, as for VerifyCopy); fails
    // when one is not there.
    virtual qint64 CopySize(const QString &destination, const CopyRecord &record) = 0;
    // Deletes of the item at path what the record lists, read-only items
    // included: each file or link only while it is still what was read (its
    // size, modification time and, where the file system keeps one, its
    // identity), each folder only when everything in it went that way.
    // Anything else stays.
    virtual void DeleteCopied(const QString &path, const CopyRecord &record) = 0;
    // Creates one folder whose parent exists.
    virtual void CreateFolder(const QString &path) = 0;
    // Removes, below the folder (a host path, followed when it is a link),
    // the hidden files a copy writes before they take their real names
    // (".ostrivel-N.part") that a copy killed meanwhile left, as the copies
    // noted them beside the folder; nothing else, whatever its name. Only for
    // a folder no running copy of the program writes in (one whose lock is
    // held).
    virtual void DeleteLeftoverParts(const QString &folder) = 0;

    // Adds text at the end of the file at path, making the file when it is
    // not there; what the file holds is never rewritten. Nothing is flushed.
    virtual void AppendToFile(const QString &path, const QByteArray &text) = 0;
    // The last bytes of the file at path, at most as many as given (all of
    // it when it holds fewer); empty when there is no such file.
    virtual QByteArray ReadFileTail(const QString &path, qint64 bytes) = 0;

    // Where the folder (a host path, followed when it is a link) lies to the
    // diskette of the drive, found by device and inode whatever the links
    // and mounts that lead there: a copy from the one into the other would
    // read what it writes.
    virtual Overlap Overlapping(const QString &drive, const QString &folder) = 0;

    // Writes everything cached for the file system holding the folder at
    // path to its medium (for a file, everything cached of that file), and
    // returns only when it is there.
    virtual void Flush(const QString &path) = 0;
    // The diskette in the drive is about to be erased: up to here it was
    // only read, and from here on it may be written.
    virtual void MakeWritable(const QString &drive) = 0;
    // Whether the diskette in the drive is still the one the pass's probe
    // found there, as far as can be told without having the drive take up
    // a changed diskette; true when it cannot be told.
    virtual bool SameDiskette(const QString &drive)
    {
        Q_UNUSED(drive)
        return true;
    }
    // Why the diskette the pass's probe found could not be checked before it
    // was mounted, in the words of a message (DriveMap::unchecked), so that
    // it is copied but not erased; std::nullopt when it was checked, or had
    // nothing to check. Answered from what the service remembers, with no
    // file work.
    virtual std::optional<QString> Unchecked(const QString &drive)
    {
        Q_UNUSED(drive)
        return std::nullopt;
    }
    // The pass over the drive is over: flush and release whatever the service
    // mounted for it, so the diskette can be taken out.
    virtual void Release(const QString &drive) = 0;
    // Asked once the drive was let go (Release), to tell a copy or an erase
    // that failed because its diskette or its drive went away from one that
    // failed on a faulty diskette: what the system says is missing now.
    // Nothing when it cannot tell.
    virtual Gone WhatIsGone(const QString &drive)
    {
        Q_UNUSED(drive)
        return Gone::Nothing;
    }
    // Whether Release has anything to let go for the drive: something held
    // open on it or mounted for it. Answered from what the service
    // remembers, with no file work, so that the window's thread may ask it;
    // a service that cannot tell answers true.
    virtual bool Holds(const QString &drive)
    {
        Q_UNUSED(drive)
        return true;
    }

    // Whether the drive is known to hold no diskette, so that FolderExists
    // of its root would answer false, from what the service already found
    // during this poll, with no file work: the window's thread may ask it
    // and spare the call its thread. A service that cannot tell answers
    // false.
    virtual bool KnownAbsent(const QString &drive)
    {
        Q_UNUSED(drive)
        return false;
    }

    // A poll over the drives begins and ends: in between, the machine's
    // drives are looked up once for all of its passes, not once for each.
    // Neither does any file work, and neither fails.
    virtual void BeginPoll() {}
    virtual void EndPoll() {}
};

} // namespace platform
