// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/FileStore.h"
#include "platform/FolderDepth.h"

#include <QtGlobal>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Folder trees under open directory descriptors: list, size, copy, read
// back and delete. Nothing here knows of drives or of the window's paths.
// The work is in files named for it: TreeDescriptors (opening folders, the
// failures), TreeWalk (listing and the walk), TreeOverlap (what lies in a
// tree), TreeCopy (the staged copy), TreeClaim (names claimed, keep-both),
// TreeNames, TreeParts (the record of a copy's hidden files, and what a
// start removes), TreeDigest, TreeReadBack and TreeErase. Every walk opens
// each folder from its parent with O_NOFOLLOW and stays on one device, so a
// link is handled as the link itself and a mount point is never entered.
// The walks keep their folders in a list of their own, not on the stack,
// go at most kMaxDepth levels down and stop at a folder that is one of its
// own ancestors, as a corrupt file system's folder chain makes one.
// Every failure is raised as platform::Failure.
namespace platform::tree {

struct SourceDigests;

class Walk;

// A file descriptor that closes itself.
class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(Fd &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }
    void reset(int fd = -1);
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// An open folder and the device a walk below it stays on.
struct Folder
{
    Fd fd;
    dev_t device = 0;
};

// What tells two folders apart whatever their names: device and inode.
struct Identity
{
    dev_t device = 0;
    ino_t inode = 0;

    friend bool operator==(const Identity &, const Identity &) = default;
};
Identity identityOf(const struct stat &st);

// A tree a copy reads from and must never write into: its top folder, and
// whether the whole file system it is on belongs to it (the top is the root
// of a mount, as a diskette's is).
struct Origin
{
    Identity top;
    bool wholeDevice = false;
};
// The tree headed by the open folder.
Origin originOf(int dirFd);
// Whether the open folder is the top of the tree or lies anywhere in it.
bool liesIn(int dirFd, const Origin &origin);

struct Entry
{
    std::string name;
    mode_t type = 0; // S_IFDIR, S_IFREG, S_IFLNK... as the listing tells it
    qint64 size = 0; // filled only when the entry was looked at on its own
};

// What a listing needs to know of each entry beyond its name and type.
enum class Look {
    TypeOnly,         // the caller opens each item itself and checks it there
    SizeOfNonFolders, // the caller adds up the sizes of files and links
};

[[noreturn]] void raiseErrno(int error = errno);
[[noreturn]] void raise(int number, const QString &description);
[[noreturn]] void raiseOtherFileSystem();

// The folder path (followed when follow is set) or parent/name.
Folder openFolder(const char *path, bool follow);
Fd openFolderAt(int parent, const char *name, bool follow);
// Opens parent/name, never through a link, and only when it is on device:
// a mount point is not entered. The device is checked on the opened folder,
// so a swap after a listing cannot slip by.
Fd openChildFolder(int parent, const char *name, dev_t device, struct stat *status = nullptr);
// Opens parent/name as a real folder, making it when it is not there (then
// *made is set).
Fd openOrMakeFolderAt(int parent, const std::string &name, mode_t mode, bool *made = nullptr);

// Which entries a listing keeps.
enum class Keep {
    All,
    Folders,
    NonFolders, // files, links and anything else that is not a folder
};

// The entries of an open folder, without "." and "..", sorted by name, each
// with its type (links not followed); only those of the kind kept.
std::vector<Entry> readEntries(int dirFd, Look look = Look::TypeOnly, Keep keep = Keep::All);

// Total size of every file below the folder, at any depth.
qint64 treeSize(int dirFd, dev_t device);
// A folder a copy writes into, and the device it is on. The descriptor is
// shared by the files waiting in it for their real names.
struct Into
{
    std::shared_ptr<Fd> fd;
    dev_t device = 0;
};
// A folder the caller keeps open for longer than the copy, as a copy takes
// it: the copy uses the descriptor and never closes it.
Into borrowedFolder(int fd, dev_t device);

// What a copy that did not finish left, for the next start to take away,
// and nothing else. A file is written without a name where the file system
// allows (O_TMPFILE), and a killed copy leaves nothing of it. Elsewhere
// (vfat, exFAT, NFS, many FUSE file systems; and past the files a copy holds
// open) it waits in the folder it goes to under a fresh hidden name,
// ".ostrivel-N.part" (N random, 64 bits), and takes its real name there in
// one step that fails on a taken name (renameat2 with RENAME_NOREPLACE, or
// linkat). A diskette may hold such a name too, and its copy is saved under
// it like any other: the name tells nothing. So a copy notes each hidden
// name, as a path below the folder it copies into, before it makes anything
// under it, in a record of its own beside that folder (".NAME.parts/", where
// no copy saves anything); the record goes once the copy has named or
// removed all it wrote, and the start that holds the folder removes what the
// records left there name, then the records.
// Not a folder of unfinished copies beside the save folder: a save folder
// that is a mount point has nothing beside it on its own file system, and a
// part must be on it to be renamed into place.
// Nothing of a diskette's is removed: until that start a noted name holds
// the copy's own file or nothing. While the part is there no copy can claim
// its name, and the start removes before any copy runs; once the part is
// named, only a diskette's file of the very name drawn could take its name
// before that start, and the name was drawn after the diskette was written
// (a chance of 2^-64, as for a name drawn that proves taken when made).
// Names are noted, not inode numbers, which FAT gives afresh at each mount;
// only files and links with a part's name go, reached through real folders
// on the folder's device. A part made just before a power cut whose note
// did not reach the disk stays: a hidden file, and nothing lost.
class PartRecord
{
public:
    // Notes nothing: a copy with no folder above the one it is made in.
    PartRecord() = default;
    // The record of a copy made in the folder besideFolder/folderName (a
    // host path, followed where it is a link), kept in besideFolder.
    PartRecord(std::string besideFolder, std::string folderName);
    // Drops the record unless keep() was called.
    ~PartRecord();
    PartRecord(PartRecord &&) = default;
    PartRecord &operator=(PartRecord &&) = delete;

    // Notes path, below the folder the copy is made in, before a hidden
    // file is made there; the first note makes the record. Failures are the
    // copy's.
    void note(const std::string &path);
    // The record stays for the next start: a file it names could not be
    // removed.
    void keep() { m_keep = true; }

private:
    void open();

    std::string m_besidePath;
    std::string m_folderName;
    Fd m_beside;
    Fd m_records;
    Fd m_file;
    std::string m_fileName;
    bool m_keep = false;
};

// One copy of a file or a tree, as one piece: every file is written without
// a name (O_TMPFILE, where the file system has it) or under a fresh hidden
// name of its own, noted in parts and created exclusively (see PartRecord);
// at commit() each claims its real name in one step that fails when the
// name is taken (a link of the whole file, or a rename that replaces
// nothing). Nothing already in the destination is replaced: where the name
// holds an identical file the copy is dropped and the one there counts;
// where it holds anything else the next name of keepBothName() is tried. A
// folder merges into a folder of its name and goes beside anything else
// there the same way. A copy that ends without commit() removes what it
// wrote, and the folders it made, by the names it made, and nothing else.
// Every byte of the source is read once, exactly up to the size the file
// had when it was opened, and goes through a digest on its way; record
// tells what was read and where each copy went. Nothing is flushed here.
// Failures say which side failed: reading the source, or writing the copy.
class Copy
{
public:
    // device: the source's, which the walk does not leave. keepsInodes: the
    // source's file system keeps a file's number for its life (keepsInodes()).
    // origin: the tree the copy reads, which nothing it writes may lie in.
    // parts: the record of the folder the copy is made in.
    Copy(dev_t device, bool keepsInodes, const Origin &origin, PartRecord parts = PartRecord());
    ~Copy();
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;

    // Copies srcDir/name, a file or a link as the link itself, into dstDir
    // under dstName or its first free keep-both name, as the item of the
    // record. What it is, is seen on the file opened: a folder and a special
    // file are refused, and so is a copy onto the source itself.
    void fileOrLink(int srcDir, const std::string &name, const Into &dstDir, const std::string &dstName);
    // Copies the open folder srcDir, whose status is st, with its tree to
    // dstParent/dstName, merging into a folder there (or beside anything
    // else under the first keep-both name that is free or a folder), as the
    // item of the record. The tree is walked first, so that one that cannot
    // be copied whole (a loop, too deep, a special file, a mount point) is
    // refused before anything is written; no folder written to may lie in
    // the origin.
    void tree(int srcDir, const struct stat &st, const Into &dstParent, const std::string &dstName);
    // Every file written claims its real name.
    void commit();

    CopyRecord record;

private:
    // A file or link waiting for its real name: under temp, or without a
    // name and held open as unnamed. It is record[entry], to be saved at
    // savedIn + "/" + the name it gets.
    struct Pending
    {
        std::shared_ptr<Fd> dir;
        std::string temp;
        std::string name;
        Fd unnamed;
        qsizetype entry = -1;
        std::string savedIn;
    };
    struct Made
    {
        std::shared_ptr<Fd> dir;
        std::string name;
    };
    // A folder of the copy as its walk is in it: where it is written, the
    // path recorded, and where the copy is below the destination's base (a
    // folder kept beside another has a name of its own).
    struct Level
    {
        Into folder;
        std::string path;
        std::string saved;
    };

    // The copies of srcDir/srcName, whose path in the record is path, in
    // dstDir under dstName; savedIn is where dstDir is below the
    // destination's base ("" for the base itself).
    void nonFolder(int srcDir, const Entry &entry, const Into &dstDir, const std::string &dstName,
                   const std::string &path, const std::string &savedIn);
    void file(int srcDir, const std::string &srcName, const Into &dstDir, const std::string &dstName,
              const std::string &path, const std::string &savedIn);
    void openedFile(Fd in, const struct stat &st, const Into &dstDir, const std::string &dstName,
                    const std::string &path, const std::string &savedIn);
    void link(int srcDir, const std::string &srcName, const Into &dstDir, const std::string &dstName,
              const std::string &path, const std::string &savedIn);
    // The folder parent/name for a folder of the source whose status is st,
    // merged into or kept beside what stands there, and recorded.
    Level folderLevel(const Into &parent, const std::string &name, const struct stat &st, const std::string &path,
                      const std::string &savedIn, const Walk *walk);
    // Opens the folder dstDir/name to merge into, or, where something else
    // stands under name, the first keep-both name that is free or a folder,
    // making it (and noting it made it) when it is not there. *chosen is
    // set to the name taken.
    std::shared_ptr<Fd> folderIn(const std::shared_ptr<Fd> &dstDir, const std::string &name, mode_t mode,
                                 std::string *chosen);
    void recordFolder(const std::string &path, const std::string &saved, const struct stat &st);
    void recordFile(const std::string &path, const struct stat &st, SourceDigests digests);
    Fd createPart(const std::shared_ptr<Fd> &dir, const std::string &name, mode_t mode, bool *unnamed,
                  const std::string &savedIn);
    void holdPart(Fd out, bool unnamed, const std::shared_ptr<Fd> &dir, const std::string &name,
                  const std::string &savedIn);
    void place(Pending &file);
    static bool claim(Pending &file, const std::string &name);
    bool standsThere(const Pending &file, const std::string &name, const CopiedEntry &entry);
    void settle(Pending &file, CopiedEntry &entry, const std::string &name, bool found);
    void dropPending(size_t from);
    void identify(CopiedEntry &entry, const struct stat &st) const;

    dev_t m_device;
    bool m_keepsInodes;
    Origin m_origin;
    bool m_committed = false;
    PartRecord m_parts; // dropped after the files it names are dealt with
    std::vector<Pending> m_pending;
    std::vector<Made> m_made;
    int m_unnamedHeld = 0;
};

// The n-th name for an item that must go beside what already stands under
// name (n from 2): "LETTER.DOC" -> "LETTER (2).DOC". The number goes before
// the last extension of a file ("a.tar.gz" -> "a.tar (2).gz"); a name with
// no extension, a name that only starts with a dot (".profile"), one that
// ends with a dot, and every folder's name take it at the end ("DOCS (2)").
std::string keepBothName(const std::string &name, int n, bool isFolder);
// The longest extension a name cut short keeps: the part from its last ".".
inline constexpr size_t kKeptExtension = 16;
// The n-th name (n from 1, the name itself) for an item saved as name in a
// folder that takes names of at most limit bytes: keepBothName() where that
// fits; else the name cut short at a whole character (characterCut()), and
// then its extension (when it has one of at most kKeptExtension bytes after
// a stem that is not empty, as keepBothName() finds it) and the " (n)"
// after the cut. A file named at a diskette's length (255 UTF-16 units, 510
// bytes in UTF-8) is saved on a disk that holds 255 bytes.
std::string fittedName(const std::string &name, int n, bool isFolder, size_t limit);

// Whether the file system of the open fd keeps a file's inode number for as
// long as the file lives (FAT does not).
bool keepsInodes(int fd);
// Reads a copy back, entry by entry of its record, from where the record
// saved each below dstDir (the folder the copy was made in; name is where
// the copy of the record's item is, itemName()), past the system's cache
// where it has one; each folder of the copy is opened once, and only those
// on the way to the entry being read are held open.
class ReadBack
{
public:
    ReadBack(int dstDir, std::string name);
    // Fails (on the destination's side) when the copy of the entry is
    // missing or differs from what was read.
    void check(const CopiedEntry &entry);
    // The size of the entry's copy (0 for a folder); fails when it is not there.
    qint64 size(const CopiedEntry &entry);
    // The name the copy of the record's item has in the folder it was made in.
    static std::string itemName(const CopyRecord &record);

private:
    int folderAt(const QByteArray &path);
    int folderOf(const CopiedEntry &entry, std::string *last);

    int m_dstDir;
    std::string m_name;
    std::vector<std::pair<QByteArray, Fd>> m_chain;
};
// Deletes parent/name as far as the record allows: each file or link only
// while it is still what was read, each folder only when everything in it
// went that way; anything else stays. True when the item is gone.
bool deleteCopied(int parent, const std::string &name, const CopyRecord &record, dev_t device);
// Whether the name is one a copy gives a file or link while it writes it,
// ".ostrivel-<number>.part", exactly.
bool isPartName(const std::string &name);
// Removes below the open folder dirFd, named folderName in besideFd, what
// the PartRecords beside it name, then the records: what copies that did not
// finish left there. Nothing else goes: only files and links with a part's
// name, reached through real folders on device; a path through anything else
// is passed over. Only for a folder no running copy writes in. Answers how
// many went.
int removeLeftoverParts(int dirFd, dev_t device, int besideFd, const std::string &folderName);

} // namespace platform::tree
