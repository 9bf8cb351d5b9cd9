// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/MountRecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

std::optional<MountRecord::Line> parseLine(const std::string &text)
{
    std::istringstream in(text);
    MountRecord::Line line;
    std::string device;
    std::string mountPoint;
    if (!(in >> line.way >> device >> line.mountId >> line.pid >> line.started >> mountPoint))
        return std::nullopt;
    if (std::sscanf(device.c_str(), "%u:%u", &line.major, &line.minor) != 2)
        return std::nullopt;
    line.mountPoint = unescapeMountField(mountPoint);
    return line;
}

// Holds the record's folder locked while the file is read and replaced.
class FolderLocked
{
public:
    explicit FolderLocked(const fs::path &folder)
    {
        m_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd >= 0 && ::flock(m_fd, LOCK_EX) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~FolderLocked()
    {
        if (m_fd >= 0)
            ::close(m_fd); // lets the lock go
    }
    FolderLocked(const FolderLocked &) = delete;
    FolderLocked &operator=(const FolderLocked &) = delete;
    explicit operator bool() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace

MountRecord::MountRecord(fs::path file) : m_file(std::move(file)) {}

fs::path MountRecord::defaultFile()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/')
        return {};
    return fs::path(runtime) / "ostrivel" / "mounts";
}

std::optional<unsigned long long> MountRecord::processStart(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return std::nullopt;
    // After the name in parentheses (which may hold anything, blanks and
    // parentheses too): the state, then the 20th field on is the start.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(fields >> field))
            return std::nullopt;
    }
    return std::strtoull(field.c_str(), nullptr, 10);
}

std::vector<MountRecord::Line> MountRecord::read() const
{
    std::vector<Line> lines;
    std::ifstream in(m_file);
    std::string text;
    while (std::getline(in, text)) {
        if (const std::optional<Line> line = parseLine(text))
            lines.push_back(*line);
    }
    return lines;
}

// The whole file anew under a name of its own, then renamed over the old
// one; an empty record leaves no file.
void MountRecord::write(const std::vector<Line> &lines) const
{
    if (lines.empty()) {
        ::unlink(m_file.c_str());
        return;
    }
    std::ostringstream text;
    for (const Line &line : lines) {
        text << line.way << ' ' << line.major << ':' << line.minor << ' ' << line.mountId << ' ' << line.pid << ' '
             << line.started << ' ' << escapeMountField(line.mountPoint.string()) << '\n';
    }
    const std::string bytes = text.str();
    const fs::path temp = m_file.string() + "." + std::to_string(::getpid()) + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += size_t(n);
    }
    const bool whole = done == bytes.size();
    if (::close(fd) != 0 || !whole || ::rename(temp.c_str(), m_file.c_str()) != 0)
        ::unlink(temp.c_str());
}

namespace {

// The process that made the line's mount still runs (its pid is not taken
// by another process since).
bool ownerRuns(const MountRecord::Line &line)
{
    return MountRecord::processStart(line.pid) == std::optional<unsigned long long>(line.started);
}

// The line is of that very mount: the same device at the same mount point,
// with the id mountinfo gave it then.
bool isOf(const MountRecord::Line &line, const MountEntry &mount)
{
    return line.mountPoint == mount.mountPoint && line.major == mount.major && line.minor == mount.minor
        && line.mountId == mount.id;
}

} // namespace

bool MountRecord::ownerRunsElsewhere(const Line &line) const
{
    // This very process: a map of its own that went without its release.
    return ownerRuns(line) && line.pid != long(::getpid());
}

void MountRecord::add(const std::string &way, const MountEntry &mount)
{
    if (m_file.empty())
        return;
    if (::mkdir(m_file.parent_path().c_str(), 0700) != 0 && errno != EEXIST)
        return;
    const FolderLocked locked(m_file.parent_path());
    if (!locked)
        return;
    std::vector<Line> lines = read();
    std::erase_if(lines, [&](const Line &line) { return line.mountPoint == mount.mountPoint; });
    const std::optional<unsigned long long> started = processStart(long(::getpid()));
    lines.push_back({way, mount.major, mount.minor, mount.id, long(::getpid()), started.value_or(0), mount.mountPoint});
    write(lines);
}

void MountRecord::remove(const fs::path &mountPoint)
{
    if (m_file.empty())
        return;
    const FolderLocked locked(m_file.parent_path());
    if (!locked)
        return;
    std::vector<Line> lines = read();
    if (std::erase_if(lines, [&](const Line &line) { return line.mountPoint == mountPoint; }) != 0)
        write(lines);
}

std::optional<MountRecord::Line> MountRecord::leftover(const MountEntry &mount) const
{
    if (m_file.empty())
        return std::nullopt;
    for (const Line &line : read()) {
        if (isOf(line, mount) && !ownerRunsElsewhere(line))
            return line;
    }
    return std::nullopt;
}

void MountRecord::prune(const std::vector<MountEntry> &mounts)
{
    if (m_file.empty())
        return;
    const FolderLocked locked(m_file.parent_path());
    if (!locked)
        return;
    std::vector<Line> lines = read();
    // Its process still runs and lets it go itself, or its mount is still there.
    const auto gone = [&](const Line &line) {
        return !ownerRuns(line)
            && std::none_of(mounts.begin(), mounts.end(), [&](const MountEntry &mount) { return isOf(line, mount); });
    };
    if (std::erase_if(lines, gone) != 0)
        write(lines);
}

} // namespace platform
