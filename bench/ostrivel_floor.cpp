// SPDX-License-Identifier: GPL-3.0-or-later
// ostrivel_floor: the least a move of a folder's contents onto another file
// system can do, as the benchmark's yardstick for the diskette pass. Every
// byte is read once and written once, the destination is flushed, every copy
// is read back once from the disk (its cached pages dropped first, as a
// verifying mover must), the source's entries are deleted, and the source is
// flushed.
//
//   ostrivel_floor SOURCE DESTINATION
//
// SOURCE's contents (not SOURCE itself) end up in DESTINATION, which must
// exist; SOURCE is left empty. Prints "seconds S": the time from the first
// system call of the move to the end of the last flush, so the program's own
// start is not counted. Folders, regular files and symbolic links are moved;
// anything else is an error. Nothing is checked, retried or preserved beyond
// the bytes and the permission bits: this is a floor, not a tool.

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "ostrivel_floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// An entry to delete once everything is copied: folders come after their
// contents, so the list can be deleted front to back.
struct Removal
{
    int parent;
    std::string name;
    bool folder;
};

class Move
{
public:
    ~Move()
    {
        for (const int fd : m_openFolders)
            ::close(fd);
    }

    // Copies the folder from's contents into the folder to.
    void copyTree(int from, int to)
    {
        const int listing = ::dup(from);
        if (listing < 0)
            die("dup");
        DIR *dir = ::fdopendir(listing);
        if (!dir)
            die("fdopendir");
        while (const dirent *entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st
                {};
                if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    die(name);
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : 0;
            }
            switch (type) {
            case DT_DIR:
                copyFolder(from, to, name);
                break;
            case DT_REG:
                copyFile(from, to, name);
                break;
            case DT_LNK:
                copyLink(from, to, name);
                break;
            default:
                errno = EINVAL;
                die(name + " is neither a folder, a file nor a link");
            }
        }
        ::closedir(dir);
    }

    // Reads every copy once, from the disk where it has one: its pages are
    // dropped from the cache first. Compares nothing; that is the pass's work.
    void readBack()
    {
        for (const Removal &copy : m_copies) {
            const int fd = ::openat(copy.parent, copy.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                die("reopen " + copy.name);
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            for (;;) {
                const ssize_t n = ::read(fd, m_buffer.data(), m_buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    die("read back " + copy.name);
                if (n == 0)
                    break;
            }
            ::close(fd);
        }
    }

    void removeAll()
    {
        for (const Removal &removal : m_removals) {
            if (::unlinkat(removal.parent, removal.name.c_str(), removal.folder ? AT_REMOVEDIR : 0) != 0)
                die("delete " + removal.name);
        }
    }

private:
    void copyFolder(int from, int to, const std::string &name)
    {
        const int source = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (source < 0)
            die(name);
        m_openFolders.push_back(source); // its entries are deleted through it later
        if (::mkdirat(to, name.c_str(), 0755) != 0)
            die("create " + name);
        const int destination = ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (destination < 0)
            die(name);
        m_openFolders.push_back(destination); // its copies are read back through it later
        copyTree(source, destination);
        m_removals.push_back({from, name, true});
    }

    void copyFile(int from, int to, const std::string &name)
    {
        const int in = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            die(name);
        const int out = ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0)
            die("create " + name);
        copyBytes(in, out, name);
        ::close(out);
        ::close(in);
        m_removals.push_back({from, name, false});
        m_copies.push_back({to, name, false});
    }

    void copyLink(int from, int to, const std::string &name)
    {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
        if (n < 0)
            die(name);
        target.resize(static_cast<std::size_t>(n));
        if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
            die("create " + name);
        m_removals.push_back({from, name, false});
    }

    // In the kernel where the two file systems allow it, else through one
    // buffer; which of the two works is learnt once, at the first file.
    void copyBytes(int in, int out, const std::string &name)
    {
        while (m_kernelCopy) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0)
                continue;
            if (n == 0)
                return;
            if (errno == EINTR)
                continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                die("copy " + name);
            m_kernelCopy = false;
        }
        for (;;) {
            const ssize_t n = ::read(in, m_buffer.data(), m_buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                die("read " + name);
            if (n == 0)
                return;
            for (ssize_t done = 0; done < n;) {
                const ssize_t w = ::write(out, m_buffer.data() + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w < 0)
                    die("write " + name);
                done += w;
            }
        }
    }

    std::vector<int> m_openFolders;
    std::vector<Removal> m_removals;
    std::vector<Removal> m_copies; // the files written, to read back
    std::vector<char> m_buffer = std::vector<char>(1 << 20);
    bool m_kernelCopy = true;
};

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: ostrivel_floor SOURCE DESTINATION\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const int source = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0)
        die(argv[1]);
    const int destination = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination < 0)
        die(argv[2]);
    {
        Move move;
        move.copyTree(source, destination);
        if (::syncfs(destination) != 0)
            die("flush " + std::string(argv[2]));
        move.readBack();
        move.removeAll();
        if (::syncfs(source) != 0)
            die("flush " + std::string(argv[1]));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.6f\n", elapsed.count());
    return 0;
}
