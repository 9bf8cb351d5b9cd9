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
//   refuse-deletes [on|off]         unlink and rmdir fail with EROFS
//   read-only [on|off]              everything that would change the diskette fails with EROFS
//   read-rate N                     reads are served at N bytes a second (0: at full speed)
//   clear                           no faults at all, counters at 0
//
// Answers are one line: "ok", "ok N" or "error TEXT".

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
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
    // read rate; Clock::time_point() when there is no limit.
    Clock::time_point readDone(size_t size);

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
};
