#pragma once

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
// the window waits for it (WindowServices::runAside), but never while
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

    // Copies the folder's whole tree so that destination becomes the copy;
    // an existing destination is merged into and its files are replaced.
    virtual void CopyFolder(const QString &source, const QString &destination, bool overwrite) = 0;
    // Copies the file to the destination path, replacing an existing file.
    // A file is never left half-written under its own name.
    virtual void CopyFile(const QString &source, const QString &destination, bool overwrite) = 0;
    // Deletes the folder and its tree, read-only items included.
    virtual void DeleteFolder(const QString &path, bool force) = 0;
    // Deletes the file, read-only included.
    virtual void DeleteFile(const QString &path, bool force) = 0;
    // Creates one folder whose parent exists.
    virtual void CreateFolder(const QString &path) = 0;

    // Where the folder (a host path, followed when it is a link) lies to the
    // diskette of the drive, found by device and inode whatever the links
    // and mounts that lead there: a copy from the one into the other would
    // read what it writes.
    virtual Overlap Overlapping(const QString &drive, const QString &folder) = 0;

    // Writes everything cached for the file system holding the path to its
    // medium, and returns only when it is there.
    virtual void Flush(const QString &path) = 0;
    // The diskette in the drive is about to be erased: up to here it was
    // only read, and from here on it may be written.
    virtual void MakeWritable(const QString &drive) = 0;
    // The pass over the drive is over: flush and release whatever the service
    // mounted for it, so the diskette can be taken out.
    virtual void Release(const QString &drive) = 0;

    // A poll over the drives begins and ends: in between, the machine's
    // drives are looked up once for all of its passes, not once for each.
    // Neither does any file work, and neither fails.
    virtual void BeginPoll() {}
    virtual void EndPoll() {}
};

} // namespace platform
