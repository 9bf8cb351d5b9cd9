// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DisketteRescue.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FatReader.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace platform {

namespace {

// A name the folder can hold as it is: what vfat would list for the entry.
bool usableName(const QByteArray &name)
{
    // A "/" would place the item in another folder, and a null byte would end the C string early,
    // so that "AB\0CD" would be created as "AB".
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

// The damage told for a left-out item, with its path where the text has none.
QString why(const fat::Reader &reader, int item, const QString &letter)
{
    const QString path = reader.windowPath(item, letter);
    QStringList said;
    // An item may carry several damages; each becomes one text, and only a text that does not
    // already contain the path gets it put in front.
    for (const fat::Damage &damage : reader.entries().at(size_t(item)).damage) {
        const QString text = reader.describe(item, damage, letter);
        said << (text.contains(path) ? text : path + QStringLiteral(": ") + text);
    }
    return said.join(QStringLiteral("; "));
}

// Goes on after a short write from where it stopped and repeats an interrupted one. A write that
// takes nothing is raised as EIO, since the loop would otherwise never end.
void writeAll(int fd, const QByteArray &bytes)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            throw Failure::fromErrno(wrote < 0 ? errno : EIO);
        done += wrote;
    }
}

void setTimes(const std::string &path, const fat::Entry &entry)
{
    // Splits nanoseconds into whole seconds and the rest: 1500000000 becomes 1 s and 500000000 ns.
    const auto fromNanoseconds = [](qint64 ns) { return timespec{time_t(ns / 1000000000), long(ns % 1000000000)}; };
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {fromNanoseconds(entry.accessed), fromNanoseconds(entry.modified)};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw Failure::fromErrno(errno);
}

// The file's bytes into a new file at path; false when the name is taken
// (an entry of the same name in the same folder).
bool writeFile(const std::string &path, const QByteArray &bytes)
{
    // O_EXCL makes the open fail on an existing name, so a file already saved is never overwritten
    // by a later entry.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            return false;
        throw Failure::fromErrno(errno);
    }
    try {
        writeAll(fd, bytes);
    } catch (...) {
        ::close(fd);
        throw;
    }
    // Some file systems report a failed write only at close, so a file counts as written only once
    // this succeeds.
    if (::close(fd) != 0)
        throw Failure::fromErrno(errno);
    return true;
}

// The parent folder, made for this user alone where missing; one that is
// someone else's or a link is not used.
void makeParent(const fs::path &parent)
{
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure::fromErrno(errno);
    // lstat looks at the path itself: a link fails the folder test below even where it leads to a
    // folder of this user.
    struct stat st = {};
    if (::lstat(parent.c_str(), &st) != 0)
        throw Failure::fromErrno(errno);
    // Any right for group or others refuses the folder: 0750 & 077 leaves 050, while 0700 leaves
    // 0.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        throw Failure(EACCES, texts::rescueFolderNotPrivate(QString::fromStdString(parent.string())));
}

// Recreates the reader's entries below the root, one item() call each. m_host and m_kept share the
// reader's indices, and an item looks up its parent there, so a folder must be handed over before
// its contents; folderTimes() comes after the last item.
class Writing
{
public:
    Writing(const fat::Reader &reader, const QString &letter, const fs::path &root)
        : m_reader(reader)
        , m_letter(letter)
        , m_host(reader.entries().size())
        , m_kept(reader.entries().size(), false)
    {
        m_host[0] = root.string();
        // With a damaged root folder this stays false, so every item below it is left out and
        // nothing is saved.
        m_kept[0] = reader.entries().at(0).sound();
    }

    void item(int at, Rescued &rescued)
    {
        const fat::Entry &entry = m_reader.entries().at(size_t(at));
        // Counted before any check, so that the total includes the files left out below.
        if (!entry.folder)
            rescued.files += 1;
        const int parent = entry.parent;
        // A folder in here is passed over without a text, but stays marked as not kept, so the
        // files deeper down are still told of one by one.
        if (!m_kept.at(size_t(parent))) {
            if (!entry.folder)
                rescued.leftOut << texts::rescueInsideDamaged(m_reader.windowPath(at, m_letter),
                                                              m_reader.windowPath(outermostLeftOut(parent), m_letter));
            return;
        }
        if (!entry.sound()) {
            rescued.leftOut << why(m_reader, at, m_letter);
            return;
        }
        if (!usableName(entry.name)) {
            rescued.leftOut << texts::rescueNoName(m_reader.windowPath(at, m_letter));
            return;
        }
        const std::string path = m_host.at(size_t(parent)) + '/' + entry.name.toStdString();
        bool made = false;
        if (entry.folder) {
            made = ::mkdir(path.c_str(), 0700) == 0;
            if (!made && errno != EEXIST)
                throw Failure::fromErrno(errno);
        } else {
            // The bytes are read in full before the file is created; a read that fails here ends
            // the whole rescue, not this file alone.
            made = writeFile(path, m_reader.read(at));
        }
        if (!made) {
            rescued.leftOut << texts::rescueSameName(m_reader.windowPath(at, m_letter));
            return;
        }
        // Set only once the item exists: each early return above leaves it not kept, which in turn
        // leaves out whatever lies in it.
        m_host[size_t(at)] = path;
        m_kept[size_t(at)] = true;
        if (entry.folder) {
            m_folders.push_back(at);
        } else {
            setTimes(path, entry);
            rescued.filesSaved += 1;
        }
    }

    // Folders take their times once nothing more is written in them, the
    // innermost first.
    void folderTimes()
    {
        for (auto at = m_folders.rbegin(); at != m_folders.rend(); ++at)
            setTimes(m_host.at(size_t(*at)), m_reader.entries().at(size_t(*at)));
    }

private:
    // The folder left out that an item inside a left-out folder lies in:
    // the outermost one not kept.
    int outermostLeftOut(int folder) const
    {
        // Climbs to the root, index 0, remembering the last folder not kept: with 7 inside 5
        // inside 3 and only 3 damaged, all three are not kept and the result is 3.
        int outer = folder;
        for (int at = folder; at > 0; at = m_reader.entries().at(size_t(at)).parent) {
            if (!m_kept.at(size_t(at)))
                outer = at;
        }
        return outer;
    }

    const fat::Reader &m_reader;
    const QString &m_letter;
    std::vector<std::string> m_host;
    std::vector<bool> m_kept;
    std::vector<int> m_folders;
};

} // namespace

fs::path defaultRescueFolder(const fs::path &privateFolder)
{
    // An unset, empty or relative value is passed over. Without a usable one only root gets the
    // private folder; another user gets an empty path, with which rescueDiskette does nothing.
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/')
        return fs::path(runtime) / "ostrivel";
    if (::geteuid() == 0)
        return privateFolder;
    return {};
}

std::optional<Rescued> rescueDiskette(const QString &letter, const fat::BootSector &boot, FloppyDevice &device,
                                      const fs::path &parent)
{
    if (parent.empty())
        return std::nullopt;
    // A device that gives no size is taken to be as large as its boot sector says.
    const qint64 deviceBytes = device.size() > 0 ? device.size() : boot.bytes();
    std::optional<fat::Reader> reader;
    try {
        reader.emplace([&](qint64 offset, qint64 size) { return device.read(offset, size); }, deviceBytes);
    } catch (const Failure &) {
        return std::nullopt; // refused as damaged, as the look found it
    }
    // At most what the diskette holds, and only where it fits.
    qint64 bytes = 0;
    // Folders and damaged files count as 0. Sound files inside a damaged folder are counted though
    // they will not be saved, so the sum may be too high but not too low.
    for (const fat::Entry &entry : reader->entries())
        bytes += entry.folder || !entry.sound() ? 0 : entry.size;
    makeParent(parent);
    struct statvfs st = {};
    if (::statvfs(parent.c_str(), &st) != 0)
        throw Failure::fromErrno(errno);
    // f_bavail is the space open to ordinary users, in units of f_frsize: 1000 blocks of 4096
    // bytes take up to 4096000 bytes.
    if (bytes > boot.bytes() || bytes > qint64(st.f_bavail) * qint64(st.f_frsize))
        return std::nullopt;

    // mkdtemp writes the name it chose over the X's in this string, and makes the folder 0700.
    // Each rescue thus gets a folder of its own, even for the same drive letter.
    std::string folder = (parent / (letter.left(1).toStdString() + ".rescue.XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
        throw Failure::fromErrno(errno);
    Rescued rescued;
    rescued.root = folder;
    try {
        Writing writing(*reader, letter, rescued.root);
        // Entry 0 is the root, which the new folder already stands for.
        for (int at = 1; at < int(reader->entries().size()); ++at)
            writing.item(at, rescued);
        writing.folderTimes();
        for (const fat::Damage &damage : reader->volumeDamage())
            rescued.damage << reader->describe(0, damage, letter);
        for (const fat::Damage &damage : reader->entries().at(0).damage)
            rescued.damage << reader->describe(0, damage, letter);
    } catch (...) {
        // Whatever fails midway, the partly filled folder goes before the failure is passed on, as
        // the caller never learns its path.
        removeRescued(rescued.root);
        throw;
    }
    // Two files that share a cluster are told of in one text.
    rescued.leftOut.removeDuplicates();
    // Folders alone do not count: a diskette with sound folders but no saved file leaves nothing
    // behind.
    if (rescued.filesSaved == 0) {
        removeRescued(rescued.root);
        return std::nullopt;
    }
    return rescued;
}

void removeRescued(const fs::path &root)
{
    // The overload with an error code reports failures there instead of throwing, so that a failed
    // removal does not replace the failure being passed on in rescueDiskette.
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

} // namespace platform
