// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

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

// The files the window and the diskette pass read and write: the diskette's
// and the save folder's. Paths are written the way the window keeps them: a
// drive is "A:" or "B:" and stands for its root folder, components are
// joined with "\"; any other path is a host path whose separators may also
// be written as "\".
//
// A pass over a drive begins with FolderExists of the drive itself (its
// probe): a readable diskette is in, and the drive is held for the pass from
// then on, until the drive access lets it go (DriveAccess::Release). Every
// later path on the drive is read from what is held.
//
// Every operation either does all it says or raises platform::Failure.
// Nothing follows a symbolic link or crosses into another mounted file
// system: a link is listed, copied, sized and deleted as the link itself.
//
// The store is not shared between threads: one call is in flight at a time,
// counting the calls of the drive access that shares its held drives. A
// call that can take long may be made from a thread of its own while the
// window waits for it (WindowServices::runOnWorker), but never while another
// call is under way.
class FileStore
{
public:
    virtual ~FileStore() = default;

    // The folder exists and can be read; for a drive, a readable diskette is
    // in, and the drive is held for the pass.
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
};

} // namespace platform
