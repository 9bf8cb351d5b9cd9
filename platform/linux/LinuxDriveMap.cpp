// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/LinuxDriveMap.h"

#include "platform/Failure.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantMap>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

const QString kUdisksService = QStringLiteral("org.freedesktop.UDisks2");
const QString kUdisksFilesystem = QStringLiteral("org.freedesktop.UDisks2.Filesystem");
// A floppy drive may take a while to spin up and read the FAT.
constexpr int kUdisksTimeoutMs = 60000;
constexpr auto kBusyPause = std::chrono::milliseconds(100);

// The object path udisks2 gives a block device: its kernel name with every
// character other than a letter, digit or "_" written as "_" and two hex digits.
QString udisksObjectPath(const std::string &name)
{
    QString path = QStringLiteral("/org/freedesktop/UDisks2/block_devices/");
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_')
            path.append(QLatin1Char(c));
        else
            path.append(QStringLiteral("_%1").arg(u, 2, 16, QLatin1Char('0')));
    }
    return path;
}

bool containsAny(const QString &text, std::initializer_list<QString> pieces)
{
    for (const QString &piece : pieces) {
        if (!piece.isEmpty() && text.contains(piece, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// udisks2 passes on what mount said; these are the ways of saying that no
// diskette is in, or that the one in cannot be read.
bool saysNoDiskette(const QString &message)
{
    return containsAny(message,
                       {QStringLiteral("No medium found"), QStringLiteral("No such device or address"),
                        QStringLiteral("not a valid block device"), QStringLiteral("can't read superblock"),
                        QStringLiteral("bad superblock"), QStringLiteral("wrong fs type"),
                        QStringLiteral("Input/output error"), libraryErrorText(ENOMEDIUM), libraryErrorText(ENXIO),
                        libraryErrorText(EIO)});
}

bool saysWriteProtected(const QString &message)
{
    return containsAny(message,
                       {QStringLiteral("write-protected"), QStringLiteral("read-only"), libraryErrorText(EROFS)});
}

// What a failing mount system call means for the pass.
bool meansNoDiskette(int error)
{
    switch (error) {
    case ENOMEDIUM: // no diskette in a removable drive
    case ENXIO:     // no diskette in a kernel floppy drive
    case EIO:       // the diskette cannot be read
    case EINVAL:    // no FAT on it: unformatted or foreign
    case EMEDIUMTYPE:
    case ENOENT: // the drive went away since it was found
        return true;
    default:
        return false;
    }
}

// The first opening of a kernel floppy drive after its diskette was changed
// fails once, as if no diskette were in (ENXIO, with an I/O error on block
// 0), and the next one succeeds. A mount that fails as for a missing or
// unreadable diskette is therefore tried once more before the drive counts
// as empty.
bool mayBeMediaChange(int error)
{
    return error != ENOENT && meansNoDiskette(error);
}

bool isUnder(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

bool readable(const fs::path &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    ::closedir(dir);
    return true;
}

} // namespace

LinuxDriveMap::LinuxDriveMap() : LinuxDriveMap(Settings()) {}

LinuxDriveMap::LinuxDriveMap(Settings settings) : m_settings(std::move(settings)), m_finder(m_settings.sources) {}

LinuxDriveMap::~LinuxDriveMap()
{
    while (!m_own.empty()) {
        const QString letter = m_own.begin()->first;
        try {
            release(letter);
        } catch (...) {
            // Closing the program must not fail; a busy diskette stays mounted.
        }
        m_own.erase(letter);
    }
}

// The drive that has the letter. The machine's drives are looked up for
// every call, except during a poll: there they are looked up once, at the
// first call, for all the passes of the poll. A look-up reads sysfs and
// mountinfo again only when the kernel tells of a change; afresh, it reads
// them in any case.
const FloppyDrive *LinuxDriveMap::lookUp(const QString &letter, bool afresh)
{
    if (afresh || !m_polling || !m_lookedUp) {
        m_letters.update(m_finder.find(afresh));
        m_lookedUp = true;
    }
    return m_letters.drive(letter);
}

void LinuxDriveMap::beginPoll()
{
    m_polling = true;
    m_lookedUp = false;
}

void LinuxDriveMap::endPoll()
{
    m_polling = false;
}

bool LinuxDriveMap::exists(const QString &drive)
{
    const FloppyDrive *found = lookUp(drive);
    return found && found->present;
}

std::optional<fs::path> LinuxDriveMap::mediaRoot(const QString &drive)
{
    const QString letter = drive.toUpper();
    const FloppyDrive *found = lookUp(letter);

    const auto own = m_own.find(letter);
    if (own != m_own.end()) {
        if (found && found->major == own->second.major && found->minor == own->second.minor
            && stillMounted(own->second))
            return own->second.mountPoint;
        release(letter); // left over from a drive that is gone or was changed
        found = lookUp(letter, true);
    }

    if (!found || !found->present)
        return std::nullopt;
    if (found->kind == FloppyDrive::Kind::Folder) {
        if (!found->mountedAt || !readable(*found->mountedAt))
            return std::nullopt;
        return found->mountedAt;
    }
    if (found->mountedAt) {
        // A mount in the private folder is one this program made in an
        // earlier run that ended before its release.
        if (isUnder(*found->mountedAt, m_settings.privateFolder) && ::geteuid() == 0)
            m_own[letter] = {Way::SystemCall, *found->mountedAt, found->major, found->minor, {}, false, found->node};
        return found->mountedAt;
    }
    return mountForPass(letter, *found);
}

std::optional<fs::path> LinuxDriveMap::mountForPass(const QString &letter, const FloppyDrive &drive)
{
    bool noFileSystem = false;
    if (m_settings.useUdisks) {
        switch (mountByUdisks(letter, drive, true)) {
        case UdisksResult::Mounted:
            return m_own.at(letter).mountPoint;
        case UdisksResult::NoDiskette:
            return std::nullopt;
        case UdisksResult::AlreadyMounted: {
            // Mounted by someone else a moment ago.
            const FloppyDrive *now = lookUp(letter, true);
            if (now && now->mountedAt)
                return now->mountedAt;
            throw Failure(EBUSY,
                          QStringLiteral("Служба udisks2 считает дискету смонтированной, но её нигде не видно."));
        }
        case UdisksResult::NoFileSystem:
            noFileSystem = true;
            break;
        case UdisksResult::Unavailable:
            break;
        }
    }
    if (::geteuid() == 0)
        return mountBySystemCall(letter, drive);
    if (noFileSystem)
        return std::nullopt; // udisks2 knows no file system there: nothing readable is in
    throw Failure(EPERM,
                  QStringLiteral("Дискету некому смонтировать: служба udisks2 недоступна, а без неё "
                                 "смонтировать дискету может только root."));
}

std::optional<fs::path> LinuxDriveMap::mountBySystemCall(const QString &letter, const FloppyDrive &drive)
{
    if (::mkdir(m_settings.privateFolder.c_str(), 0700) != 0 && errno != EEXIST)
        throw Failure::fromErrno(errno);
    std::string folder = (m_settings.privateFolder / (letter.left(1).toStdString() + ".XXXXXX")).string();
    if (!::mkdtemp(folder.data()))
        throw Failure::fromErrno(errno);

    const char *data = m_settings.options.empty() ? nullptr : m_settings.options.c_str();
    const auto mount = [&] {
        return ::mount(drive.node.c_str(), folder.c_str(), m_settings.fileSystem.c_str(),
                       MS_NOSUID | MS_NODEV | MS_RDONLY, data);
    };
    int result = mount();
    if (result != 0 && mayBeMediaChange(errno))
        result = mount();
    if (result != 0) {
        const int error = errno;
        ::rmdir(folder.c_str());
        if (meansNoDiskette(error))
            return std::nullopt;
        if (error == ENODEV)
            throw Failure(error,
                          QStringLiteral("Ядро системы не знает файловую систему %1, дискету не смонтировать.")
                              .arg(QString::fromStdString(m_settings.fileSystem)));
        throw Failure::fromErrno(error);
    }
    m_own[letter] = {Way::SystemCall, folder, drive.major, drive.minor, {}, false, drive.node};
    return fs::path(folder);
}

LinuxDriveMap::UdisksResult LinuxDriveMap::mountByUdisks(const QString &letter, const FloppyDrive &drive, bool readOnly)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return UdisksResult::Unavailable;
    const QString object = udisksObjectPath(drive.name);
    const auto mount = [&] {
        QDBusMessage call =
            QDBusMessage::createMethodCall(kUdisksService, object, kUdisksFilesystem, QStringLiteral("Mount"));
        QVariantMap options;
        options.insert(QStringLiteral("fstype"), QString::fromStdString(m_settings.fileSystem));
        QStringList mountOptions;
        if (readOnly)
            mountOptions << QStringLiteral("ro");
        if (!m_settings.options.empty())
            mountOptions << QString::fromStdString(m_settings.options);
        if (!mountOptions.isEmpty())
            options.insert(QStringLiteral("options"), mountOptions.join(QLatin1Char(',')));
        options.insert(QStringLiteral("auth.no_user_interaction"), true);
        call << options;
        return bus.call(call, QDBus::Block, kUdisksTimeoutMs);
    };

    QDBusMessage reply = mount();
    if (reply.type() == QDBusMessage::ErrorMessage && saysNoDiskette(reply.errorMessage()))
        reply = mount(); // perhaps the first opening after a media change
    if (reply.type() == QDBusMessage::ReplyMessage) {
        const QString mountPoint = reply.arguments().value(0).toString();
        if (mountPoint.isEmpty())
            throw Failure(EIO, QStringLiteral("Служба udisks2 не назвала папку, куда смонтировала дискету."));
        m_own[letter] = {Way::Udisks, fs::path(mountPoint.toStdString()), drive.major, drive.minor, object, !readOnly,
                         drive.node};
        return UdisksResult::Mounted;
    }
    if (!readOnly && saysWriteProtected(reply.errorMessage()))
        throw Failure(EROFS, QStringLiteral("Дискета защищена от записи."));

    const QString name = reply.errorName();
    const QString message = reply.errorMessage();
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.NoServer")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
        || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn")))
        return UdisksResult::Unavailable;
    if (name == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || name == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
        return UdisksResult::NoFileSystem;
    if (name == QLatin1String("org.freedesktop.UDisks2.Error.AlreadyMounted"))
        return UdisksResult::AlreadyMounted;
    if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
        throw Failure(EACCES, QStringLiteral("Служба udisks2 не разрешает смонтировать дискету: %1").arg(message));
    if (saysNoDiskette(message))
        return UdisksResult::NoDiskette;
    throw Failure(EIO, QStringLiteral("Служба udisks2 не смонтировала дискету: %1").arg(message));
}

void LinuxDriveMap::makeWritable(const QString &drive)
{
    const QString letter = drive.toUpper();
    const auto own = m_own.find(letter);
    if (own == m_own.end() || own->second.writable)
        return; // a mount by the user or the desktop is used as it is
    OwnMount &mount = own->second;
    if (mount.way == Way::SystemCall) {
        // A floppy drive tells a write-protected diskette only when its
        // device is opened for writing; a remount would not ask, and every
        // write would then fail on the way to the diskette.
        const int device = ::open(mount.node.c_str(), O_RDWR | O_CLOEXEC);
        if (device < 0)
            throw Failure::fromErrno(errno);
        ::close(device);
        const char *data = m_settings.options.empty() ? nullptr : m_settings.options.c_str();
        if (::mount(nullptr, mount.mountPoint.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, data) != 0)
            throw Failure::fromErrno(errno);
        mount.writable = true;
        return;
    }
    // udisks2 remounts nothing: the diskette is unmounted and mounted again.
    // Should the second mount fail, the next look at the drive mounts it
    // read-only again.
    const OwnMount was = mount;
    unmount(was);
    m_own.erase(own);
    const FloppyDrive *found = lookUp(letter, true);
    if (!found || found->major != was.major || found->minor != was.minor)
        throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    switch (mountByUdisks(letter, *found, false)) {
    case UdisksResult::Mounted:
        return;
    case UdisksResult::NoDiskette:
    case UdisksResult::NoFileSystem:
        throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    default:
        throw Failure(EIO, QStringLiteral("Служба udisks2 не смонтировала дискету для записи."));
    }
}

// The mount this map made is still the top one at its mount point. Read
// from mountinfo only when the map mounted something itself: a pass over a
// diskette the user or the desktop mounted reads it once, in the look-up.
bool LinuxDriveMap::stillMounted(const OwnMount &mount) const
{
    const std::vector<MountEntry> mounts = readMountInfo(m_settings.sources.mountInfo);
    const MountEntry *top = nullptr;
    for (const MountEntry &entry : mounts) {
        if (entry.mountPoint == mount.mountPoint)
            top = &entry;
    }
    return top && top->major == mount.major && top->minor == mount.minor;
}

bool LinuxDriveMap::holds(const QString &drive) const
{
    return m_own.count(drive.toUpper()) != 0;
}

// An interim folder with nothing mounted on it holds no diskette, and this
// poll's look-up already found it so: mediaRoot() would answer the same
// without a look at anything. Outside a poll, before its look-up, or with a
// mount of the map's own for the letter (which mediaRoot() checks in
// mountinfo), nothing is known; a device drive is only known empty once a
// mount was tried.
bool LinuxDriveMap::knownAbsent(const QString &drive) const
{
    if (!m_polling || !m_lookedUp)
        return false;
    const QString letter = drive.toUpper();
    if (m_own.count(letter) != 0)
        return false;
    const FloppyDrive *found = m_letters.drive(letter);
    return found && found->present && found->kind == FloppyDrive::Kind::Folder && !found->mountedAt;
}

void LinuxDriveMap::release(const QString &drive)
{
    const QString letter = drive.toUpper();
    const auto own = m_own.find(letter);
    if (own == m_own.end())
        return; // nothing of ours: a mount by the user or the desktop stays
    const OwnMount mount = own->second;

    int flushError = 0;
    if (stillMounted(mount)) {
        const int fd = ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            if (::syncfs(fd) != 0)
                flushError = errno;
            ::close(fd);
        }
        unmount(mount);
    }
    m_own.erase(letter);
    if (mount.way == Way::SystemCall)
        ::rmdir(mount.mountPoint.c_str());
    if (flushError != 0)
        throw Failure::fromErrno(flushError);
}

void LinuxDriveMap::unmount(const OwnMount &mount)
{
    const auto deadline = std::chrono::steady_clock::now() + m_settings.busyWait;
    for (;;) {
        bool busy = false;
        if (mount.way == Way::SystemCall) {
            if (::umount2(mount.mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL)
                return; // unmounted, or no longer a mount point
            if (errno != EBUSY)
                throw Failure::fromErrno(errno);
            busy = true;
        } else {
            QDBusMessage call = QDBusMessage::createMethodCall(kUdisksService, mount.udisksObject, kUdisksFilesystem,
                                                               QStringLiteral("Unmount"));
            QVariantMap options;
            options.insert(QStringLiteral("auth.no_user_interaction"), true);
            call << options;
            const QDBusMessage reply = QDBusConnection::systemBus().call(call, QDBus::Block, kUdisksTimeoutMs);
            if (reply.type() == QDBusMessage::ReplyMessage
                || reply.errorName() == QLatin1String("org.freedesktop.UDisks2.Error.NotMounted"))
                return;
            if (reply.errorName() != QLatin1String("org.freedesktop.UDisks2.Error.DeviceBusy"))
                throw Failure(EIO, QStringLiteral("Служба udisks2 не отключила дискету: %1").arg(reply.errorMessage()));
            busy = true;
        }
        if (busy && std::chrono::steady_clock::now() >= deadline)
            throw Failure(EBUSY,
                          QStringLiteral("Дискету не удалось отключить: её файлы открыты другой программой. "
                                         "Не вынимайте дискету, пока её не отключит следующий опрос."));
        std::this_thread::sleep_for(kBusyPause);
    }
}

} // namespace platform
