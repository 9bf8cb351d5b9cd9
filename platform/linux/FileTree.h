#pragma once

#include <QtGlobal>

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// Folder trees under open directory descriptors: list, size, copy and delete.
// Nothing here knows of drives or of the window's paths. Every walk opens
// each folder from its parent with O_NOFOLLOW and stays on one device, so a
// link is handled as the link itself and a mount point is never entered.
// Every failure is raised as platform::Failure.
namespace platform::tree {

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

struct Entry
{
    std::string name;
    mode_t type = 0;     // S_IFDIR, S_IFREG, S_IFLNK... as the listing tells it
    struct stat st = {}; // filled only when the entry was looked at on its own
};

// What a listing needs to know of each entry beyond its name and type.
enum class Look {
    TypeOnly,         // the caller opens each item itself and checks it there
    SizeOfNonFolders, // the caller adds up the sizes of files and links
};

[[noreturn]] void raiseErrno(int error = errno);
[[noreturn]] void raiseOtherFileSystem();

// The folder path (followed when follow is set) or parent/name.
Folder openFolder(const char *path, bool follow);
Fd openFolderAt(int parent, const char *name, bool follow);
// Opens parent/name, never through a link, and only when it is on device:
// a mount point is not entered. The device is checked on the opened folder,
// so a swap after a listing cannot slip by.
Fd openChildFolder(int parent, const char *name, dev_t device, struct stat *status = nullptr);
// Opens parent/name as a real folder, making it when it is not there.
Fd openOrMakeFolderAt(int parent, const std::string &name, mode_t mode);

// Which entries a listing keeps.
enum class Keep {
    All,
    Folders,
    NonFolders, // files, links and anything else that is not a folder
};

// The entries of an open folder, without "." and "..", sorted by name, each
// with its type (links not followed); only those of the kind kept.
std::vector<Entry> readEntries(int dirFd, Look look = Look::TypeOnly, Keep keep = Keep::All);
// parent/name looked at on its own, the link itself when it is one.
Entry lookAt(int parent, const std::string &name);

// Total size of every file below the folder, at any depth.
qint64 treeSize(int dirFd, dev_t device);
// Copies one entry of srcDir to dstDir/dstName: a folder with its tree
// (merging into a folder there), a file replacing one there, a link as the
// link itself. Special files are refused.
void copyItemAt(int srcDir, const Entry &entry, int dstDir, const std::string &dstName, dev_t device);
// Copies everything in srcDir into dstDir.
void copyTree(int srcDir, int dstDir, dev_t device);
// Removes parent/name; with force, also when its folder is read-only.
void removeAt(int parent, const char *name, int flags, bool force);
// Removes everything in the folder.
void deleteTree(int dirFd, dev_t device, bool force);

} // namespace platform::tree
