// SPDX-License-Identifier: GPL-3.0-or-later
#include "Faults.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace {

// Holds the disk faults that are switched on by text commands, and tells the code serving file
// operations which of them applies. A command line is split into words and changes the settings;
// operations then ask, by path, handle or inode, for an error code, a shortened size, a rewritten
// path or a plan for a read. Nothing here touches a file: the caller has to act on the answers.
// All the state sits behind one mutex, taken by each method except run, which relies on command
// holding it. For a flush that loses data the order is written, cutAtFlush, then cut, after which
// attr and readPlan go on giving the length that was written.
constexpr std::array<std::pair<std::string_view, Op>, 21> kOps{{
    {"getattr", Op::Getattr}, {"readlink", Op::Readlink}, {"mkdir", Op::Mkdir},   {"unlink", Op::Unlink},
    {"rmdir", Op::Rmdir},     {"symlink", Op::Symlink},   {"rename", Op::Rename}, {"chmod", Op::Chmod},
    {"chown", Op::Chown},     {"truncate", Op::Truncate}, {"open", Op::Open},     {"read", Op::Read},
    {"write", Op::Write},     {"statfs", Op::Statfs},     {"fsync", Op::Fsync},   {"opendir", Op::Opendir},
    {"readdir", Op::Readdir}, {"fsyncdir", Op::Fsyncdir}, {"access", Op::Access}, {"create", Op::Create},
    {"utimens", Op::Utimens},
}};

// Line ends count as blanks, so a command read with its newline does not carry it into the last
// argument. Text of blanks alone comes back empty.
std::string_view trim(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Splits off the first word.
std::pair<std::string_view, std::string_view> firstWord(std::string_view text)
{
    text = trim(text);
    const size_t end = text.find_first_of(" \t");
    if (end == std::string_view::npos)
        return {text, {}};
    // The rest is trimmed at its ends only, so a path that comes last may hold spaces: "0+512 /my
    // file" gives "0+512" and "/my file".
    return {text.substr(0, end), trim(text.substr(end))};
}

std::optional<uint64_t> number(std::string_view text)
{
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be digits: "12k", "-1", an empty text and a value beyond 64 bits are
    // all refused rather than read in part.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// The bytes of text where "%XX" stands for the byte XX; none when an escape is cut.
std::optional<std::string> unescaped(std::string_view text)
{
    std::string bytes;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] != '%') {
            bytes.push_back(text[at]);
            continue;
        }
        unsigned value = 0;
        // Two characters must follow the sign and both must be hex digits, which the end pointer
        // proves: "%41" gives "A", while "%4" and "%4G" are refused.
        if (at + 2 >= text.size()
            || std::from_chars(text.data() + at + 1, text.data() + at + 3, value, 16).ptr != text.data() + at + 3)
            return std::nullopt;
        bytes.push_back(static_cast<char>(value));
        at += 2;
    }
    return bytes;
}

// A path as the file system names it: from the root, no trailing slash.
std::optional<std::string> rootPath(std::string_view text)
{
    if (text.empty() || text.front() != '/')
        return std::nullopt;
    std::string path(text);
    // The root keeps its only slash; "/a//" becomes "/a". Paths are later compared as plain text,
    // so a slash left at the end would keep a rule from matching.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool within(const char *path, const std::string &folder)
{
    if (!path)
        return false;
    if (folder == "/")
        return true;
    const size_t n = folder.size();
    // The character after the prefix decides: the folder "/a" holds "/a" and "/a/b" but not "/ab".
    // Reading path[n] stays in bounds, since a match of n characters means the path is at least
    // that long.
    return std::strncmp(path, folder.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/');
}

std::optional<off_t> offset(std::string_view text)
{
    const auto value = number(text);
    // The bound keeps the cast from turning a large value into a negative offset, which would be
    // mistaken for the -1 that means off in m_zerosPast.
    if (!value || *value > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return std::nullopt;
    return static_cast<off_t>(*value);
}

constexpr std::string_view kLoopName = "LOOP";

std::optional<bool> onOff(std::string_view text)
{
    // A switch named without a value is turned on, so "read-only" and "read-only on" do the same.
    if (text.empty() || text == "on")
        return true;
    if (text == "off")
        return false;
    return std::nullopt;
}

} // namespace

std::string Faults::command(const std::string &line)
{
    const auto [name, args] = firstWord(line);
    // Held over the whole command, so an operation on another thread sees the settings from before
    // it or after it, not half changed.
    std::lock_guard lock(m_mutex);
    return run(std::string(name), std::string(args));
}

std::string Faults::run(const std::string &name, const std::string &args)
{
    // The branches below check their arguments before they store anything, so a refused command
    // leaves the earlier settings in force.
    const auto bad = [&](const char *what) { return "error " + name + ": " + what; };

    if (name == "bad-read") {
        if (args == "off") {
            m_badReads.clear();
            return "ok";
        }
        const auto [where, pathText] = firstWord(args);
        const size_t plus = where.find('+');
        const auto offset = number(where.substr(0, plus));
        // Without a plus sign the range is 512 bytes long: "4096" covers 4096 to 4607, and
        // "4096+1024" covers 4096 to 5119. Ranges add up until "off".
        const auto length =
            plus == std::string_view::npos ? std::optional<uint64_t>(512) : number(where.substr(plus + 1));
        const auto path = rootPath(pathText);
        if (!offset || !length || *length == 0 || !path)
            return bad("expected OFFSET[+LENGTH] /PATH");
        m_badReads.push_back({*path, static_cast<off_t>(*offset), static_cast<off_t>(*length)});
        return "ok";
    }
    if (name == "bad-list") {
        if (args == "off") {
            m_badLists.clear();
            return "ok";
        }
        const auto path = rootPath(args);
        if (!path)
            return bad("expected /PATH");
        m_badLists.push_back(*path);
        return "ok";
    }
    if (name == "gone-after") {
        // Disarms the rule only. Where the disk is already out it stays out until "back", "reset",
        // "clear" or a new rule.
        if (args == "off") {
            m_gone = {};
            return "ok";
        }
        auto [countText, rest] = firstWord(args);
        const auto count = number(countText);
        if (!count)
            return bad("expected N [OP [/PATH]]");
        GoneRule rule;
        rule.armed = true;
        rule.allowed = *count;
        // The operation may be left out, and the leading slash tells the two forms apart: "3 /a"
        // limits by path alone, "3 write /a" by both.
        if (!rest.empty() && rest.front() != '/') {
            const auto [opText, pathText] = firstWord(rest);
            rest = pathText;
            if (opText != "any") {
                const auto found =
                    std::find_if(kOps.begin(), kOps.end(), [&](const auto &entry) { return entry.first == opText; });
                if (found == kOps.end())
                    return bad("unknown operation");
                rule.anyOp = false;
                rule.op = found->second;
            }
        }
        if (!rest.empty()) {
            const auto path = rootPath(rest);
            if (!path)
                return bad("expected /PATH");
            rule.path = *path;
        }
        m_gone = rule;
        // A new rule starts with the disk present, even when an earlier rule or "gone-now" had
        // taken it out.
        m_out = false;
        return "ok";
    }
    // Commands that take no argument test for that here, so "gone-now x" falls through to the
    // unknown command answer at the end.
    if (name == "gone-now" && args.empty()) {
        m_out = true;
        return "ok";
    }
    if (name == "gone-errno") {
        if (args == "EIO")
            m_goneErrno = EIO;
        else if (args == "ENOMEDIUM")
            m_goneErrno = ENOMEDIUM;
        else if (const auto value = number(args); value && *value > 0 && *value < 4096)
            m_goneErrno = static_cast<int>(*value);
        else
            return bad("expected EIO, ENOMEDIUM or a number");
        return "ok";
    }
    if (name == "back" && args.empty()) {
        m_out = false;
        m_gone = {};
        return "ok";
    }
    // Starts the counting again but keeps the rule armed: after "gone-after 5" the next five
    // matching operations pass once more. "back" drops the rule instead.
    if (name == "reset" && args.empty()) {
        m_out = false;
        m_gone.seen = 0;
        m_count = 0;
        m_bytesRead = 0;
        return "ok";
    }
    if (name == "count" && args.empty())
        return "ok " + std::to_string(m_count);
    if (name == "bytes-read" && args.empty())
        return "ok " + std::to_string(m_bytesRead);
    if (name == "refuse-deletes" || name == "read-only") {
        const auto value = onOff(args);
        if (!value)
            return bad("expected on or off");
        (name == "read-only" ? m_readOnly : m_refuseDeletes) = *value;
        return "ok";
    }
    if (name == "read-rate") {
        const auto rate = number(args);
        if (!rate)
            return bad("expected bytes a second");
        m_readRate = *rate;
        // Forgets the time booked by earlier reads, so the new rate does not wait for a queue
        // built up at the old one. A rate of 0 lifts the limit.
        m_readFree = {};
        return "ok";
    }
    if (name == "flip-byte") {
        if (args == "off") {
            m_flips.clear();
            return "ok";
        }
        const auto [where, pathText] = firstWord(args);
        const auto at = offset(where);
        const auto path = pathText.empty() ? std::optional<std::string>("") : rootPath(pathText);
        if (!at || !path)
            return bad("expected OFFSET [/PATH]");
        // The root is stored as an empty path, the form that readPlan takes to mean every file.
        m_flips.push_back({*path == "/" ? "" : *path, *at});
        return "ok";
    }
    if (name == "zeros-past") {
        if (args == "off") {
            m_zerosPast = -1;
            return "ok";
        }
        const auto at = offset(args);
        if (!at)
            return bad("expected OFFSET");
        m_zerosPast = *at;
        return "ok";
    }
    if (name == "truncate-on-flush") {
        if (args == "off") {
            m_truncateLength.reset();
            // The recorded cuts go too, so files already shortened show their stored size again.
            m_cuts.clear();
            return "ok";
        }
        const auto length = args.empty() ? std::optional<off_t>(0) : offset(args);
        if (!length)
            return bad("expected LENGTH");
        m_truncateLength = *length;
        return "ok";
    }
    if (name == "endless" || name == "loop") {
        std::vector<std::string> &paths = name == "loop" ? m_loops : m_endless;
        if (args == "off") {
            paths.clear();
            return "ok";
        }
        const auto path = rootPath(args);
        if (!path)
            return bad("expected /PATH");
        paths.push_back(*path);
        return "ok";
    }
    if (name == "growing") {
        if (args == "off") {
            m_growing.clear();
            return "ok";
        }
        // The path comes first here and ends at the first blank, so unlike in "bad-read" it cannot
        // hold a space.
        const auto [pathText, stepText] = firstWord(args);
        const auto path = rootPath(pathText);
        const auto step = stepText.empty() ? std::optional<off_t>(1000) : offset(stepText);
        if (!path || !step || *step == 0)
            return bad("expected /PATH [STEP]");
        m_growing[*path] = Growing{*step};
        return "ok";
    }
    if (name == "long-name") {
        const auto [nameText, shownText] = firstWord(args);
        const auto backing = unescaped(nameText);
        const auto shown = unescaped(shownText);
        // The slash is looked for after unescaping, so "%2F" is caught as well: a name has to stay
        // a single part of a path for resolve to swap it.
        if (!backing || !shown || backing->empty() || shown->empty() || backing->find('/') != std::string::npos
            || shown->find('/') != std::string::npos)
            return bad("expected NAME SHOWN");
        // Both directions are kept: resolve goes from the shown name to the backing one, and
        // shownName the other way for listings.
        m_backingOf[*shown] = *backing;
        m_shownOf[*backing] = *shown;
        return "ok";
    }
    if (name == "clear" && args.empty()) {
        m_badReads.clear();
        m_badLists.clear();
        m_gone = {};
        m_out = false;
        m_goneErrno = EIO;
        m_refuseDeletes = false;
        m_readOnly = false;
        m_readRate = 0;
        m_readFree = {};
        m_count = 0;
        m_bytesRead = 0;
        m_flips.clear();
        m_zerosPast = -1;
        m_truncateLength.reset();
        m_cuts.clear();
        m_endless.clear();
        m_growing.clear();
        m_loops.clear();
        return "ok";
    }
    return "error unknown command: " + name + (args.empty() ? "" : " " + args);
}

int Faults::enter(Op op, const char *path, const char *path2)
{
    std::lock_guard lock(m_mutex);
    ++m_count;
    // Only matching operations use up the allowance, and the one after the last allowed takes the
    // disk out: with 2 allowed, the third fails; with 0, the first. A rename counts when either of
    // its paths lies in the rule's folder.
    if (!m_out && m_gone.armed && (m_gone.anyOp || m_gone.op == op)
        && (m_gone.path.empty() || within(path, m_gone.path) || within(path2, m_gone.path))) {
        if (m_gone.seen >= m_gone.allowed)
            m_out = true;
        else
            ++m_gone.seen;
    }
    // Once the disk is out, any operation fails, whatever its kind or path, until a command brings
    // the disk back.
    return m_out ? -m_goneErrno : 0;
}

int Faults::readFault(const char *path, off_t offset, size_t &size)
{
    std::lock_guard lock(m_mutex);
    for (const BadRange &range : m_badReads) {
        if (range.path != path)
            continue;
        const off_t end = offset + static_cast<off_t>(size);
        if (offset >= range.offset && offset < range.offset + range.length)
            return -EIO;
        // A read that starts before a bad range is cut short at its edge, so the good bytes still
        // arrive and the next read meets the error. With a range at 4096, a read of 8192 bytes
        // from 0 shrinks to 4096. The end is worked out again for each range, so the nearest one
        // decides.
        if (offset < range.offset && end > range.offset)
            size = static_cast<size_t>(range.offset - offset);
    }
    return 0;
}

bool Faults::listFails(const char *path)
{
    std::lock_guard lock(m_mutex);
    // Matches the folder itself and not those below it.
    return std::find(m_badLists.begin(), m_badLists.end(), path) != m_badLists.end();
}

bool Faults::deletesRefused()
{
    std::lock_guard lock(m_mutex);
    return m_refuseDeletes || m_readOnly;
}

bool Faults::readOnly()
{
    std::lock_guard lock(m_mutex);
    return m_readOnly;
}

Faults::Clock::time_point Faults::readDone(size_t size)
{
    std::lock_guard lock(m_mutex);
    m_bytesRead += size;
    if (m_readRate == 0)
        return {};
    // Reads queue one behind another as on a single drive: one starts when the last is due to end,
    // or now if that has passed. At 500000 bytes a second, two reads of 1000000 bytes asked for
    // together end after 2 and 4 seconds. The time is returned, not slept here, so the lock is not
    // held through the wait; an empty time means no delay.
    const Clock::time_point start = std::max(Clock::now(), m_readFree);
    const auto nanoseconds = static_cast<int64_t>(static_cast<long double>(size) * 1e9L / m_readRate);
    m_readFree = start + std::chrono::nanoseconds(nanoseconds);
    return m_readFree;
}

std::string Faults::resolve(const char *path, bool *loopEntry)
{
    std::lock_guard lock(m_mutex);
    std::string resolved;
    bool lastIsLoop = false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty())
            continue;
        // In a looping folder this name leads back to the folder itself, so it is dropped: with a
        // loop at "/a", "/a/LOOP/LOOP/b" becomes "/a/b". The comparison uses the path built so
        // far, in backing names, so loops have to be given in those. The flag tells about the last
        // part only.
        lastIsLoop = part == kLoopName
            && std::find(m_loops.begin(), m_loops.end(), resolved.empty() ? "/" : resolved) != m_loops.end();
        if (lastIsLoop)
            continue;
        const auto backing = m_backingOf.find(std::string(part));
        resolved.append(1, '/').append(backing == m_backingOf.end() ? std::string(part) : backing->second);
    }
    if (loopEntry)
        *loopEntry = lastIsLoop;
    return resolved.empty() ? "/" : resolved;
}

std::string Faults::shownName(const char *name)
{
    std::lock_guard lock(m_mutex);
    const auto shown = m_shownOf.find(name);
    return shown == m_shownOf.end() ? std::string(name) : shown->second;
}

bool Faults::loopsAt(const std::string &resolved)
{
    std::lock_guard lock(m_mutex);
    return std::find(m_loops.begin(), m_loops.end(), resolved) != m_loops.end();
}

void Faults::attr(const char *path, struct stat &st)
{
    std::lock_guard lock(m_mutex);
    if (!S_ISREG(st.st_mode))
        return;
    if (const auto found = m_growing.find(path); found != m_growing.end()) {
        Growing &growing = found->second;
        // Each look at the file finds it one step larger: 5000 bytes stored with a step of 1000
        // are reported as 6000, then 7000. The maximum keeps the size ahead of a file that really
        // grows.
        growing.reported = std::max(growing.reported, st.st_size) + growing.step;
        st.st_size = growing.reported;
        return;
    }
    // The written length is shown only while the stored size is still the one recorded at the cut;
    // once the file has changed size the record no longer applies.
    if (const auto found = m_cuts.find(st.st_ino); found != m_cuts.end() && found->second.stored == st.st_size)
        st.st_size = found->second.written;
}

Faults::ReadPlan Faults::readPlan(const char *path, const struct stat &st)
{
    std::lock_guard lock(m_mutex);
    ReadPlan plan;
    // The first match wins: endless, then growing, then cut. A growing file is readable up to the
    // size last reported, and reading does not push that size further as attr does.
    if (std::find(m_endless.begin(), m_endless.end(), path) != m_endless.end()) {
        plan.end = std::numeric_limits<off_t>::max();
        plan.repeat = true;
    } else if (const auto growing = m_growing.find(path); growing != m_growing.end()) {
        plan.end = std::max(growing->second.reported, st.st_size);
        plan.repeat = true;
    } else if (const auto cut = m_cuts.find(st.st_ino); cut != m_cuts.end() && cut->second.stored == st.st_size) {
        plan.end = cut->second.written;
    }
    plan.zerosFrom = m_zerosPast;
    for (const Flip &flip : m_flips) {
        if (flip.path.empty() || within(path, flip.path))
            plan.flips.insert(flip.offset);
    }
    return plan;
}

void Faults::written(uint64_t fh, ino_t ino)
{
    std::lock_guard lock(m_mutex);
    m_writtenHandles.insert(fh);
    // New data makes the earlier cut of this inode out of date; the next flush decides afresh.
    m_cuts.erase(ino);
}

std::optional<off_t> Faults::cutAtFlush(uint64_t fh)
{
    std::lock_guard lock(m_mutex);
    // Taking the handle out means one answer per round of writing: a second flush, or a flush of a
    // handle that was only read, cuts nothing. The length is also empty while the fault is off.
    if (m_writtenHandles.erase(fh) == 0)
        return std::nullopt;
    return m_truncateLength;
}

void Faults::cut(ino_t ino, off_t stored, off_t written)
{
    std::lock_guard lock(m_mutex);
    m_cuts[ino] = Cut{stored, written};
}

void Faults::released(uint64_t fh)
{
    std::lock_guard lock(m_mutex);
    // A handle closed without a flush must not stay marked, or a later one given the same number
    // would count as written.
    m_writtenHandles.erase(fh);
}

void Faults::forget(ino_t ino)
{
    std::lock_guard lock(m_mutex);
    // Inode numbers are reused, and a new file of the same stored size would otherwise be shown
    // with the old one's length.
    m_cuts.erase(ino);
}
