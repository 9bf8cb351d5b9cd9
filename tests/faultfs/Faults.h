// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The faults the test file system plays, and the small command language that
// sets them. The same commands come from the command line (--NAME=ARGS) and,
// while mounted, one a line on standard input.
//
//   bad-read OFFSET[+LENGTH] PATH   reads of PATH that reach bytes OFFSET..OFFSET+LENGTH-1
//                                   fail with EIO (LENGTH 512, one sector, when left out);
//                                   a read that starts before them stops short at OFFSET
//   bad-read off                    no bad sectors any more
//   bad-list PATH                   listing the folder PATH fails with EIO
//   bad-list off
//   gone-after N [OP [PATH]]        the diskette is taken out at the (N+1)-th operation
//                                   from now that is OP (any when left out) on PATH or
//                                   anything under it (anywhere when left out): that
//                                   operation and every later one fail
//   gone-after off
//   gone-now                        taken out at once
//   gone-errno EIO|ENOMEDIUM|N      what a taken-out diskette answers (EIO)
//   back                            the diskette is in again; the take-out rule is dropped
//   reset                           the operation counters start again from 0 and the
//                                   diskette is in again; the take-out rule stays armed
//   count                           answers "ok N": operations since the start or reset
//   bytes-read                      answers "ok N": bytes that reads gave back since the
//                                   start, reset or clear
//   refuse-deletes [on|off]         unlink and rmdir fail with EROFS
//   read-only [on|off]              everything that would change the diskette fails with EROFS
//   read-rate N                     reads are served at N bytes a second (0: at full speed)
//
// A disk that lies: what is written is stored as it came, but what is read
// back differs (a flaky cable, a card of fake capacity, a write cache that
// drops what it acknowledged).
//
//   flip-byte OFFSET [PATH]         reads give back the byte at OFFSET of every file (of
//                                   PATH, or of every file under the folder PATH) XOR 0xFF,
//                                   where the file is that long; what is stored stays right
//   flip-byte off
//   zeros-past OFFSET               every byte read at or past OFFSET of any file reads as 0;
//                                   sizes are reported as written
//   zeros-past off
//   truncate-on-flush [LENGTH]      a file written through the file system is cut to LENGTH
//                                   bytes (0) when the handle that wrote to it is flushed: at
//                                   its close (the flush of every close()) or its fsync; a
//                                   syncfs() of the mount sends nothing to a FUSE file system
//                                   and so cuts nothing, the close before it has cut. The
//                                   cut file still reports the size that was written, and the
//                                   bytes past LENGTH read as zeros: the file system's own
//                                   record of the size is intact, the data behind it is not.
//                                   This holds by inode, so a rename keeps it, and ends when
//                                   the file is written, truncated or deleted through here
//   truncate-on-flush off           nothing cut any more; files already cut show what is
//                                   stored, their cut size
//
// Files that a sound diskette never holds:
//
//   endless PATH                    reads of PATH never reach an end: past its size they give
//                                   the file's bytes over again (zeros for an empty file);
//                                   its size is reported as stored
//   endless off
//   growing PATH [STEP]             every getattr of PATH (a stat, or the look-up of its
//                                   name) reports a size STEP bytes (1000) larger than the
//                                   last, starting from the stored size; reads give data up
//                                   to the last size reported, the file's bytes over again
//                                   past the stored end, and then an end
//   growing off
//   loop PATH                       the folder PATH holds one more folder, LOOP, that is PATH
//                                   itself: the same inode number, the same contents, LOOP
//                                   among them (PATH/LOOP/LOOP/... without end). A real entry
//                                   of that name is hidden. PATH cannot be removed (ENOTEMPTY)
//                                   and the LOOP entry cannot be renamed (EBUSY)
//   loop off
//
// Names longer than the backing folder holds, as a FAT diskette's long names
// are (255 UTF-16 units: 510 bytes of Cyrillic in UTF-8):
//
//   long-name NAME SHOWN            an entry NAME of any folder is listed, found and
//                                   removed as SHOWN instead; "%XX" in either stands for
//                                   the byte XX. Names stay through clear
//
//   clear                           no faults at all, counters at 0
//
// flip-byte, endless and loop add up: each command adds one more.
// Inode numbers are the backing folder's, as the kernel shows them.
//
// Answers are one line: "ok", "ok N" or "error TEXT".

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

enum class Op {
    Getattr,
    Readlink,
    Mkdir,
    Unlink,
    Rmdir,
    Symlink,
    Rename,
    Chmod,
    Chown,
    Truncate,
    Open,
    Read,
    Write,
    Statfs,
    Fsync,
    Opendir,
    Readdir,
    Fsyncdir,
    Access,
    Create,
    Utimens,
};

class Faults
{
public:
    using Clock = std::chrono::steady_clock;

    // Runs one command; the answer is the line to send back.
    std::string command(const std::string &line);

    // Called as each operation comes in; counts it and answers 0, or the
    // negative errno it must fail with because the diskette is out.
    int enter(Op op, const char *path, const char *path2 = nullptr);

    // For a read of size bytes at offset of path: 0 with size possibly cut
    // short, or -EIO.
    int readFault(const char *path, off_t offset, size_t &size);
    bool listFails(const char *path);
    bool deletesRefused();
    bool readOnly();

    // The moment until which a read of size bytes must wait to keep to the
    // read rate; Clock::time_point() when there is no limit. Counts the bytes.
    Clock::time_point readDone(size_t size);

    // Where path is in the backing folder, from its root ("/" for the root),
    // with the loops taken out. *loopEntry tells whether its last part is a
    // LOOP entry that is not in the backing folder.
    std::string resolve(const char *path, bool *loopEntry = nullptr);
    // Whether the folder at a resolved path holds a LOOP entry.
    bool loopsAt(const std::string &resolved);
    // The name a listing gives for the backing entry name.
    std::string shownName(const char *name);

    // The attributes getattr reports for path, from those of the stored file.
    void attr(const char *path, struct stat &st);

    // How a read of path is served, given the stored file's attributes.
    struct ReadPlan
    {
        // Where the data ends; the stored file's end when not set.
        std::optional<off_t> end;
        // Past the stored end: the file's bytes over again, or zeros.
        bool repeat = false;
        // Bytes at or past this read as zeros; -1 for none.
        off_t zerosFrom = -1;
        // Bytes that read XOR 0xFF.
        std::set<off_t> flips;
    };
    ReadPlan readPlan(const char *path, const struct stat &st);

    // The handle fh wrote to the file with inode ino.
    void written(uint64_t fh, ino_t ino);
    // When the handle fh is flushed: the length to cut its file to, if any.
    std::optional<off_t> cutAtFlush(uint64_t fh);
    // The file ino was cut to stored bytes, written bytes having been written.
    void cut(ino_t ino, off_t stored, off_t written);
    void released(uint64_t fh);
    // The file ino changed or went: what was cut of it no longer shows.
    void forget(ino_t ino);

private:
    struct BadRange
    {
        std::string path;
        off_t offset;
        off_t length;
    };

    struct GoneRule
    {
        bool armed = false;
        uint64_t allowed = 0; // matching operations that still succeed
        bool anyOp = true;
        Op op = Op::Getattr;
        std::string path; // empty: anywhere
        uint64_t seen = 0;
    };

    std::string run(const std::string &name, const std::string &args);

    struct Flip
    {
        std::string path; // empty: every file
        off_t offset;
    };

    struct Cut
    {
        off_t stored;
        off_t written;
    };

    struct Growing
    {
        off_t step;
        off_t reported = -1; // none yet
    };

    std::mutex m_mutex;
    std::vector<BadRange> m_badReads;
    std::vector<std::string> m_badLists;
    GoneRule m_gone;
    bool m_out = false;
    int m_goneErrno = EIO;
    bool m_refuseDeletes = false;
    bool m_readOnly = false;
    uint64_t m_readRate = 0;
    Clock::time_point m_readFree{};
    uint64_t m_count = 0;
    uint64_t m_bytesRead = 0;

    std::vector<Flip> m_flips;
    off_t m_zerosPast = -1;
    std::optional<off_t> m_truncateLength;
    std::set<uint64_t> m_writtenHandles;
    std::map<ino_t, Cut> m_cuts;
    std::vector<std::string> m_endless;
    std::map<std::string, Growing> m_growing;
    std::vector<std::string> m_loops;
    std::map<std::string, std::string> m_backingOf; // of a long name shown
    std::map<std::string, std::string> m_shownOf;   // of a backing name
};
