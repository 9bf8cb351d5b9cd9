// SPDX-License-Identifier: GPL-3.0-or-later
// ostrivel_same_checks: the benchmark's yardstick that does the diskette
// pass's safety work on every file, written plainly in one thread: what the
// pass costs beyond it is the cost of the window, the hand-over and the way
// the pass is built, not of the checks.
//
//   ostrivel_same_checks [--no-sha256] SOURCE DESTINATION
//
// With --no-sha256 the SHA-256 is left out (the journal's field stays
// empty), which the pass computes for its journal and manifest: a yardstick
// shown beside the one that does all the pass does, not in its place.
//
// SOURCE's contents (not SOURCE itself) end up in DESTINATION, which must
// exist; SOURCE is left empty. For every file: the copy is written without a
// name (O_TMPFILE; where the file system has none, under a hidden name made
// exclusively) and linked in under its own name once whole, a taken name
// never replaced; the source is looked at before and after it is read, its
// modification time is kept, and XXH3-128 and SHA-256 are computed over the
// bytes on their way to the copy (the journal gives both). The journal beside DESTINATION (in the
// folder that holds it, as the pass keeps its own) gets a line for every
// file, held and written in batches; it and DESTINATION are flushed before
// anything is deleted. Every copy is then read back with its cached pages
// dropped and its XXH3-128 compared, and every source entry is deleted only
// while its device, inode, size and modification time are still what was
// read. Prints "seconds S": the time from the first system call of the move
// to the end of the last flush, so the program's own start is not counted.
// Folders, regular files and symbolic links are moved; anything else, and
// any check that fails, is an error.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <xxhash.h>

namespace {

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "ostrivel_same_checks: %s: %s\n", what.c_str(), errno ? std::strerror(errno) : "failed");
    std::exit(1);
}

// Both digests of one run of bytes, as lowercase hex.
struct Digests
{
    std::string xxh128;
    std::string sha256;
};

std::string hex(const unsigned char *bytes, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Takes bytes in pieces and gives their XXH3-128 and, when asked for it,
// their SHA-256 at the end.
class Digester
{
public:
    explicit Digester(bool withSha256) : m_xxh(XXH3_createState()), m_sha(withSha256 ? EVP_MD_CTX_new() : nullptr)
    {
        if (!m_xxh || XXH3_128bits_reset(m_xxh) != XXH_OK
            || (withSha256 && (!m_sha || EVP_DigestInit_ex(m_sha, EVP_sha256(), nullptr) != 1)))
            die("start the digests");
    }
    ~Digester()
    {
        XXH3_freeState(m_xxh);
        EVP_MD_CTX_free(m_sha);
    }
    Digester(const Digester &) = delete;
    Digester &operator=(const Digester &) = delete;

    // Adds the bytes to the digests.
    void add(const char *data, std::size_t size)
    {
        if (XXH3_128bits_update(m_xxh, data, size) != XXH_OK || (m_sha && EVP_DigestUpdate(m_sha, data, size) != 1))
            die("digest");
    }

    // Ends the digests (SHA-256 left empty when not asked for); the
    // digester is spent after it.
    Digests result()
    {
        XXH128_canonical_t xxh;
        XXH128_canonicalFromHash(&xxh, XXH3_128bits_digest(m_xxh));
        unsigned char sha[EVP_MAX_MD_SIZE] = {};
        unsigned int shaSize = 0;
        if (m_sha && EVP_DigestFinal_ex(m_sha, sha, &shaSize) != 1)
            die("end the digests");
        return {hex(xxh.digest, sizeof xxh.digest), hex(sha, shaSize)};
    }

private:
    XXH3_state_t *m_xxh;
    EVP_MD_CTX *m_sha;
};

// What was read of a source entry, to tell before its deletion that it is
// still the same, and where its copy went.
struct Entry
{
    int parent = -1; // the source folder it is in
    std::string name;
    std::string path; // below SOURCE, for the journal
    bool folder = false;
    bool link = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    int copyParent = -1; // the destination folder its copy is in
    Digests digests;     // of a file's bytes
};

bool sameTime(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class Move
{
public:
    Move(int destination, const std::string &journalPath, bool sha256) : m_destination(destination), m_sha256(sha256)
    {
        m_journal = ::open(journalPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_journal < 0)
            die("open the journal " + journalPath);
        m_held = line("начало");
        writeHeld();
    }

    ~Move()
    {
        for (const int fd : m_openFolders)
            ::close(fd);
        ::close(m_journal);
    }

    // Copies the folder from's contents into the folder to, each file and
    // link whole under its own name before the next is begun.
    void copyTree(int from, int to, const std::string &below)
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
            struct stat st
            {};
            if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                die(name);
            const std::string path = below.empty() ? name : below + "/" + name;
            if (S_ISDIR(st.st_mode))
                copyFolder(from, to, name, path);
            else if (S_ISREG(st.st_mode))
                copyFile(from, to, name, path);
            else if (S_ISLNK(st.st_mode))
                copyLink(from, to, name, path, st);
            else {
                errno = EINVAL;
                die(path + " is neither a folder, a file nor a link");
            }
        }
        ::closedir(dir);
    }

    // Writes the journal's lines still held, then puts the copies and the
    // journal on the disk.
    void flush()
    {
        writeHeld();
        if (::syncfs(m_destination) != 0)
            die("flush the copies");
        if (::fsync(m_journal) != 0)
            die("flush the journal");
    }

    // Reads every copy back with its cached pages dropped (the copies are
    // flushed by then, so the read comes from the disk where the file system
    // has one) and fails unless it gives the XXH3-128 the source gave: the
    // digest the pass compares its copies by.
    void readBack()
    {
        for (const Entry &entry : m_entries) {
            if (entry.folder || entry.link)
                continue;
            const int fd = ::openat(entry.copyParent, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0)
                die("reopen the copy of " + entry.path);
            struct stat st
            {};
            if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != entry.size)
                die("the copy of " + entry.path + " is not its size");
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            Digester digester(false);
            off_t total = 0;
            for (;;) {
                const ssize_t n = ::read(fd, m_buffer.data(), m_buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    die("read back " + entry.path);
                if (n == 0)
                    break;
                digester.add(m_buffer.data(), static_cast<std::size_t>(n));
                total += n;
            }
            ::close(fd);
            const Digests back = digester.result();
            if (total != entry.size || back.xxh128 != entry.digests.xxh128) {
                errno = EIO;
                die("the copy of " + entry.path + " reads back otherwise");
            }
        }
    }

    // Deletes every source entry, contents before their folder, each only
    // while it is still the entry that was read; then the journal's last line.
    void removeAll()
    {
        for (const Entry &entry : m_entries) {
            struct stat st
            {};
            if (::fstatat(entry.parent, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                die("look at " + entry.path);
            const bool same = st.st_dev == entry.device && st.st_ino == entry.inode
                && (entry.folder || (st.st_size == entry.size && sameTime(st.st_mtim, entry.modified)));
            if (!same) {
                errno = EBUSY;
                die(entry.path + " changed since it was copied");
            }
            if (::unlinkat(entry.parent, entry.name.c_str(), entry.folder ? AT_REMOVEDIR : 0) != 0)
                die("delete " + entry.path);
        }
        m_held += line("конец\tочищена");
        writeHeld();
    }

private:
    // Makes the folder's copy (or takes the one there) and copies into it;
    // the folder is deleted after its contents.
    void copyFolder(int from, int to, const std::string &name, const std::string &path)
    {
        const int source = ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (source < 0)
            die(path);
        m_openFolders.push_back(source); // its entries are deleted through it later
        struct stat st
        {};
        if (::fstat(source, &st) != 0)
            die(path);
        if (::mkdirat(to, name.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST)
            die("create " + path);
        const int destination = ::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (destination < 0)
            die("open the copy of " + path);
        m_openFolders.push_back(destination); // its copies are read back through it later
        copyTree(source, destination, path);
        Entry entry;
        entry.parent = from;
        entry.name = name;
        entry.path = path;
        entry.folder = true;
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        entry.copyParent = to;
        m_entries.push_back(std::move(entry));
    }

    // Copies one file through a file without a name, digesting its bytes,
    // and fails when the source changed while it was read.
    void copyFile(int from, int to, const std::string &name, const std::string &path)
    {
        const int in = ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (in < 0)
            die(path);
        struct stat before
        {};
        if (::fstat(in, &before) != 0)
            die(path);
        if (!S_ISREG(before.st_mode)) {
            errno = EINVAL;
            die(path + " is no longer a file");
        }
        std::string hidden;
        const int out = createUnnamed(to, (before.st_mode & 0777) | S_IRUSR | S_IWUSR, &hidden);

        Digester digester(m_sha256);
        for (off_t left = before.st_size; left > 0;) {
            const ssize_t n = ::read(in, m_buffer.data(), static_cast<std::size_t>(std::min<off_t>(left, kChunk)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                die("read " + path);
            if (n == 0) {
                errno = EIO;
                die(path + " is shorter than its size");
            }
            digester.add(m_buffer.data(), static_cast<std::size_t>(n));
            writeAll(out, m_buffer.data(), static_cast<std::size_t>(n), path);
            left -= n;
        }
        char more = 0;
        ssize_t extra = -1;
        do
            extra = ::read(in, &more, 1);
        while (extra < 0 && errno == EINTR);
        struct stat after
        {};
        if (extra != 0 || ::fstat(in, &after) != 0 || after.st_size != before.st_size
            || !sameTime(after.st_mtim, before.st_mtim)) {
            errno = EIO;
            die(path + " changed while it was read");
        }
        const timespec times[2] = {before.st_atim, before.st_mtim};
        if (::futimens(out, times) != 0)
            die("keep the time of " + path);
        linkIn(out, to, hidden, name, path);
        ::close(out);
        ::close(in);

        // The copy is there, under its name, at its size.
        struct stat copy
        {};
        if (::fstatat(to, name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(copy.st_mode)
            || copy.st_size != before.st_size) {
            errno = EIO;
            die("the copy of " + path + " is not there whole");
        }

        Entry entry;
        entry.parent = from;
        entry.name = name;
        entry.path = path;
        entry.device = before.st_dev;
        entry.inode = before.st_ino;
        entry.size = before.st_size;
        entry.modified = before.st_mtim;
        entry.copyParent = to;
        entry.digests = digester.result();
        hold("файл\t" + path + "\t" + path + "\t" + std::to_string(entry.size) + "\tXXH128:" + entry.digests.xxh128
             + "\tSHA256:" + entry.digests.sha256 + "\tзаписан");
        m_entries.push_back(std::move(entry));
    }

    // Copies a link's target into a link of the same name, which must be free.
    void copyLink(int from, int to, const std::string &name, const std::string &path, const struct stat &st)
    {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
        if (n < 0)
            die(path);
        target.resize(static_cast<std::size_t>(n));
        if (::symlinkat(target.c_str(), to, name.c_str()) != 0)
            die("create " + path);
        Entry entry;
        entry.parent = from;
        entry.name = name;
        entry.path = path;
        entry.link = true;
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        entry.size = st.st_size;
        entry.modified = st.st_mtim;
        entry.copyParent = to;
        hold("ссылка\t" + path + "\t" + path + "\t" + std::to_string(n) + "\tзаписан");
        m_entries.push_back(std::move(entry));
    }

    // A new file in the folder dir with no name; where the file system has
    // no such files, one under a fresh hidden name, made exclusively, which
    // is left in *hidden.
    int createUnnamed(int dir, mode_t mode, std::string *hidden)
    {
        const int unnamed = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
        if (unnamed >= 0)
            return unnamed;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
            die("create a file without a name");
        for (int attempt = 0; attempt < 100; ++attempt) {
            *hidden = ".ostrivel-" + std::to_string(::getpid()) + "-" + std::to_string(++m_hiddenNames);
            const int fd = ::openat(dir, hidden->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd >= 0)
                return fd;
            if (errno != EEXIST)
                die("create " + *hidden);
        }
        die("create a hidden file");
    }

    // Gives the whole copy fd its name in the folder dir; fails when the
    // name is taken, which is never replaced. A copy under a hidden name is
    // renamed without replacing, or where the file system cannot do that,
    // linked and its hidden name deleted.
    void linkIn(int fd, int dir, const std::string &hidden, const std::string &name, const std::string &path)
    {
        if (hidden.empty()) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
                die("name the copy of " + path);
            return;
        }
        int named = ::renameat2(dir, hidden.c_str(), dir, name.c_str(), RENAME_NOREPLACE);
        if (named != 0 && (errno == EINVAL || errno == ENOSYS)) {
            named = ::linkat(dir, hidden.c_str(), dir, name.c_str(), 0);
            if (named == 0 && ::unlinkat(dir, hidden.c_str(), 0) != 0)
                die("delete " + hidden);
        }
        if (named != 0) {
            const int error = errno;
            ::unlinkat(dir, hidden.c_str(), 0);
            errno = error;
            die("name the copy of " + path);
        }
    }

    void writeAll(int fd, const char *data, std::size_t size, const std::string &path)
    {
        for (std::size_t done = 0; done < size;) {
            const ssize_t w = ::write(fd, data + done, size - done);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                die("write " + path);
            done += static_cast<std::size_t>(w);
        }
    }

    // One journal line: the local time (worked out once a second), the
    // drive, then the fields given.
    std::string line(const std::string &fields)
    {
        const std::time_t now = std::time(nullptr);
        if (now != m_second) {
            std::tm local{};
            ::localtime_r(&now, &local);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
            m_time = text;
            m_second = now;
        }
        return m_time + "\tA:\t" + fields + "\n";
    }

    // Holds a journal line, and writes the lines held once they are many or
    // were held long enough.
    void hold(const std::string &fields)
    {
        if (m_held.empty())
            m_heldSince = std::chrono::steady_clock::now();
        m_held += line(fields);
        if (m_held.size() >= kHoldBytes || std::chrono::steady_clock::now() - m_heldSince >= kHoldTime)
            writeHeld();
    }

    // Appends the lines held to the journal, in one write.
    void writeHeld()
    {
        if (m_held.empty())
            return;
        writeAll(m_journal, m_held.data(), m_held.size(), "the journal");
        m_held.clear();
    }

    static constexpr off_t kChunk = 1 << 17;
    static constexpr std::size_t kHoldBytes = 256 * 1024;
    static constexpr std::chrono::seconds kHoldTime{2};

    int m_destination;
    bool m_sha256;
    int m_journal = -1;
    std::vector<int> m_openFolders;
    std::vector<Entry> m_entries; // contents before their folder
    std::vector<char> m_buffer = std::vector<char>(kChunk);
    std::string m_held; // journal lines not written yet
    std::chrono::steady_clock::time_point m_heldSince;
    std::time_t m_second = -1;
    std::string m_time;
    int m_hiddenNames = 0;
};

// The journal's place: beside the folder, in the folder that holds it.
std::string journalBeside(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    const std::size_t slash = folder.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    return parent + "/Журнал.txt";
}

} // namespace

int main(int argc, char *argv[])
{
    const bool sha256 = !(argc == 4 && std::strcmp(argv[1], "--no-sha256") == 0);
    if (argc != (sha256 ? 3 : 4)) {
        std::fprintf(stderr, "usage: ostrivel_same_checks [--no-sha256] SOURCE DESTINATION\n");
        return 2;
    }
    argv += argc - 3;
    const auto start = std::chrono::steady_clock::now();
    const int source = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0)
        die(argv[1]);
    const int destination = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (destination < 0)
        die(argv[2]);
    {
        Move move(destination, journalBeside(argv[2]), sha256);
        move.copyTree(source, destination, std::string());
        move.flush();
        move.readBack();
        move.removeAll();
        if (::syncfs(source) != 0)
            die("flush " + std::string(argv[1]));
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    std::printf("seconds %.6f\n", elapsed.count());
    return 0;
}
