// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/LinuxDriveMap.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/FloppyDevice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QVariantMap>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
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
// A diskette's first sector, where FAT keeps its format.
constexpr qint64 kBootSectorBytes = 512;

bool containsAny(const QString &text, std::initializer_list<QString> pieces)
{
    for (const QString &piece : pieces) {
        if (!piece.isEmpty() && text.contains(piece, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// udisks2 has no such object, or it is no file system: the device is gone,
// or nothing udisks2 could mount is on it.
bool saysNoSuchObject(const QString &errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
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

// What udisks2 and mount answer for a device that is no longer there, as
// when a USB floppy drive is unplugged between the look-up and the call.
// The answer alone does not tell a drive that went away (driveGone).
bool saysDeviceGone(const QDBusMessage &reply)
{
    return saysNoSuchObject(reply.errorName())
        || containsAny(reply.errorMessage(),
                       {QStringLiteral("does not exist"), QStringLiteral("No such file or directory"),
                        QStringLiteral("No such device"), systemErrorText(ENOENT), systemErrorText(ENODEV)});
}

bool saysDeviceGone(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO;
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

// udisks2's answer to mounting the file system of the block object,
// read-only or not, asking nobody for a password.
QDBusMessage udisksMount(QDBusConnection &bus, const QString &object, const std::string &fileSystem,
                         const std::string &options, bool readOnly)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kUdisksService, object, kUdisksFilesystem, QStringLiteral("Mount"));
    QVariantMap arguments;
    arguments.insert(QStringLiteral("fstype"), QString::fromStdString(fileSystem));
    QStringList mountOptions;
    if (readOnly)
        mountOptions << QStringLiteral("ro");
    if (!options.empty())
        mountOptions << QString::fromStdString(options);
    if (!mountOptions.isEmpty())
        arguments.insert(QStringLiteral("options"), mountOptions.join(QLatin1Char(',')));
    arguments.insert(QStringLiteral("auth.no_user_interaction"), true);
    call << arguments;
    return bus.call(call, QDBus::Block, kUdisksTimeoutMs);
}

// udisks2's answer to unmounting the file system of the block object,
// asking nobody for a password.
QDBusMessage udisksUnmount(const QString &object)
{
    QDBusMessage call =
        QDBusMessage::createMethodCall(kUdisksService, object, kUdisksFilesystem, QStringLiteral("Unmount"));
    QVariantMap options;
    options.insert(QStringLiteral("auth.no_user_interaction"), true);
    call << options;
    return QDBusConnection::systemBus().call(call, QDBus::Block, kUdisksTimeoutMs);
}

// udisks2 unmounted the file system, or found it not mounted.
bool saysUnmounted(const QDBusMessage &reply)
{
    return reply.type() == QDBusMessage::ReplyMessage
        || reply.errorName() == QLatin1String("org.freedesktop.UDisks2.Error.NotMounted");
}

// The refusal of a diskette that someone else mounted so that its names
// arrive garbled: where, with which of the options that name files, and why
// it could not be let go.
Failure garbledMount(const QString &letter, const FloppyDrive &drive, const QString &why)
{
    QStringList naming;
    for (const QString &option : QString::fromStdString(drive.mountedOptions).split(QLatin1Char(','))) {
        if (option.startsWith(QLatin1String("codepage=")) || option.startsWith(QLatin1String("iocharset="))
            || option.startsWith(QLatin1String("utf8")))
            naming << option;
    }
    const QString where = drive.mountedAt ? QFile::decodeName(drive.mountedAt->c_str()) : QString();
    const QString options = naming.isEmpty() ? QStringLiteral("по умолчанию") : naming.join(QLatin1Char(','));
    return Failure(EBUSY, texts::mountedGarbled(letter, where, options, why)).refusingDiskette();
}

bool isUnder(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// What tells a drive's device from another one under the same letter.
std::string deviceKey(const FloppyDrive &drive)
{
    return drive.identity + ' ' + std::to_string(drive.major) + ':' + std::to_string(drive.minor) + ' '
        + drive.node.string();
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

LinuxDriveMap::LinuxDriveMap(Settings settings)
    : m_settings(std::move(settings))
    , m_finder(m_settings.sources)
    , m_record(m_settings.mountRecord)
{
    // What a run that was killed left noted of mounts gone since is no
    // one's any more.
    m_record.prune(readMountInfo(m_settings.sources.mountInfo));
}

LinuxDriveMap::~LinuxDriveMap()
{
    while (!m_own.empty()) {
        const QString letter = m_own.begin()->first;
        try {
            release(letter);
        } catch (...) {
            // Closing the program must not fail; a busy diskette stays
            // mounted, and its note stays for the next run to take over.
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

// Asked after an answer that says the device is not there: the drive that
// had the letter went away, or the letter names another device now. The
// drives are looked up afresh: when this says no, a drive found before for
// the letter is the same device, as read now; when it says yes, it is gone.
bool LinuxDriveMap::driveGone(const QString &letter, unsigned major, unsigned minor)
{
    const FloppyDrive *now = lookUp(letter, true);
    return !now || !now->present || now->major != major || now->minor != minor;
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
        if (isUnder(*found->mountedAt, m_settings.privateFolder) && ::geteuid() == 0) {
            m_own[letter] = {Way::SystemCall, *found->mountedAt, found->major, found->minor, {}, false, found->node};
            return found->mountedAt;
        }
    }
    const bool leftover = found->mountedAt && takeOverLeftover(letter, *found);
    // The diskette's own sectors are looked at before anything is mounted,
    // and before a mount of someone else's is used or let go, past the
    // cache: the mount reads what it needs itself (FloppyDevice).
    FloppyDevice device;
    const Look look = inspect(letter, *found, device);
    // Where the sectors could not be looked at, the file system as mounted
    // must at least not hold more than the drive reads.
    const auto checked = [&](const std::optional<fs::path> &root) {
        if (root && (look == Look::Unchecked || look == Look::NotFat))
            compareSizes(letter, *found, *root);
        return root;
    };
    if (found->mountedAt && (leftover || namesArrive(*found)))
        return checked(found->mountedAt);
    if (found->mountedAt) {
        releaseGarbled(letter, *found);
        found = lookUp(letter, true);
        if (!found || !found->present)
            return std::nullopt;
        if (found->mountedAt)
            throw garbledMount(letter, *found, QStringLiteral("её снова смонтировали"));
    }
    if (look == Look::Absent)
        return std::nullopt;
    const std::optional<fs::path> root = checked(mountForPass(letter, *found));
    holdForPass(letter, device);
    return root;
}

namespace {

// The refusal of a diskette whose format the drive does not read as it is written.
Failure formatRefused(const QString &letter, const QString &diskette, const QString &reads, const QString &reason)
{
    return Failure(EMEDIUMTYPE, texts::formatUnreadable(letter, diskette, reads, reason)).refusingDiskette();
}

// The kernel floppy driver set to the format the boot sector gives, where it
// reads it otherwise; the boot sector read again in the format set.
void matchKernelFormat(const QString &letter, const FloppyDrive &drive, FloppyDevice &device,
                       const FloppyDevice::Format &now, fat::BootSector &boot, QByteArray &first)
{
    // The driver guesses a diskette's format from how its first track
    // reads, and takes a DMF diskette (21 sectors a track) for 1.44 MB:
    // past the first track every sector would be another one.
    // A boot sector whose geometry is no floppy's (written by a tool
    // that addressed the diskette by sector numbers alone) says nothing
    // of its tracks; it only must not hold more than the drive reads.
    const FloppyDevice::Format wanted{boot.totalSectors, boot.sectorsPerTrack, boot.heads, int(boot.tracks())};
    const bool floppyGeometry = boot.bytesPerSector == 512 && wanted.sectorsPerTrack >= 8
        && wanted.sectorsPerTrack <= 44 && wanted.heads >= 1 && wanted.heads <= 2 && wanted.tracks >= 38
        && wanted.tracks <= 84;
    const auto readsAll = [&](const FloppyDevice::Format &format) {
        return format.sectorsPerTrack == wanted.sectorsPerTrack && format.heads == wanted.heads
            && format.sectors >= wanted.sectors;
    };
    const bool readsWrong = floppyGeometry ? !readsAll(now) : now.sectors * 512 < boot.bytes();
    if (!readsWrong)
        return;
    const QString diskette = texts::diskFormat(boot.bytes(), boot.sectorsPerTrack, boot.heads);
    const QString reads = texts::diskFormat(now.sectors * 512, now.sectorsPerTrack, now.heads);
    const auto refuse = [&](const QString &reason) { return formatRefused(letter, diskette, reads, reason); };
    if (drive.mountedAt)
        throw refuse(QStringLiteral("дискета уже смонтирована другой программой"));
    if (!floppyGeometry)
        throw refuse(QStringLiteral("такой разметки у дискет не бывает"));
    QString why;
    if (!setKernelFormat(drive.node, wanted, &why))
        throw refuse(why);
    // Read again in the format set: the boot sector, and what the
    // driver says it reads now.
    const std::optional<FloppyDevice::Format> set = device.kernelFormat();
    if (!set || !readsAll(*set))
        throw refuse(QStringLiteral("дисковод не принял формат"));
    first = device.read(0, kBootSectorBytes);
    const std::optional<fat::BootSector> again = fat::parseBootSector(first);
    if (!again)
        throw refuse(QStringLiteral("в новом формате загрузочный сектор не читается"));
    boot = *again;
}

// A USB drive reads what its own firmware makes of the diskette; only its
// size tells.
void checkReadSize(const QString &letter, FloppyDevice &device, const fat::BootSector &boot)
{
    const qint64 reads = device.size();
    if (reads > 0 && boot.bytes() > reads)
        throw formatRefused(letter, texts::diskFormat(boot.bytes(), boot.sectorsPerTrack, boot.heads),
                            texts::diskFormat(reads, 0, 0), QStringLiteral("формат задаёт сам дисковод"));
}

// The kernel changes a damaged FAT even through a read-only mount, and
// reads one file's bytes as another's: such a diskette is refused. False
// when the diskette was taken out meanwhile.
bool checkUndamaged(const QString &letter, FloppyDevice &device, const fat::BootSector &boot)
{
    QStringList damage;
    try {
        damage = fat::findDamage(
            boot, [&](qint64 offset, qint64 size) { return device.read(offset, size); }, letter);
    } catch (const Failure &failure) {
        if (failure.number() == ENOMEDIUM || failure.number() == ENXIO)
            return false;
        throw Failure(failure.number(),
                      texts::fileSystemDamaged(letter,
                                               {QStringLiteral("её служебные области не читаются (")
                                                + failure.description() + QLatin1Char(')')}))
            .refusingDiskette();
    }
    if (!damage.isEmpty())
        throw Failure(EUCLEAN, texts::fileSystemDamaged(letter, damage)).refusingDiskette();
    return true;
}

} // namespace

LinuxDriveMap::Look LinuxDriveMap::inspect(const QString &letter, const FloppyDrive &drive, FloppyDevice &device)
{
    m_seen.erase(letter);
    m_empty.looked(letter, deviceKey(drive), std::nullopt);
    if (drive.kind == FloppyDrive::Kind::Folder || drive.node.empty())
        return Look::NotFat;
    QString why;
    switch (device.open(drive.node, drive.name, &why)) {
    case FloppyDevice::Opened::Yes:
        break;
    case FloppyDevice::Opened::NoDiskette:
        return Look::Absent;
    case FloppyDevice::Opened::NotAllowed:
        return Look::Unchecked;
    }
    QByteArray first;
    try {
        first = device.read(0, kBootSectorBytes);
    } catch (const Failure &) {
        return Look::Absent; // an unformatted or unreadable diskette, as the mount would find it
    }
    std::optional<fat::BootSector> boot = fat::parseBootSector(first);
    if (!boot)
        return Look::NotFat;

    const std::optional<FloppyDevice::Format> now =
        drive.kind == FloppyDrive::Kind::Kernel ? device.kernelFormat() : std::nullopt;
    if (now)
        matchKernelFormat(letter, drive, device, *now, *boot, first);
    else
        checkReadSize(letter, device, *boot);
    if (!checkUndamaged(letter, device, *boot))
        return Look::Absent; // taken out meanwhile

    Seen seen{first, std::nullopt};
    if (drive.kind == FloppyDrive::Kind::Kernel) {
        if (const std::optional<KernelDriveState> state = kernelDriveState(drive.node))
            seen.generation = state->generation;
    }
    m_seen[letter] = seen;
    m_empty.looked(letter, deviceKey(drive), mediumMark(drive, m_settings.sources.sysfs, &device));
    return Look::Sound;
}

void LinuxDriveMap::compareSizes(const QString &letter, const FloppyDrive &drive, const fs::path &root)
{
    struct statvfs st = {};
    const qint64 reads = sysfsDeviceBytes(m_settings.sources.sysfs, drive.name);
    if (::statvfs(root.c_str(), &st) != 0 || reads <= 0)
        return;
    // The data area alone: the FATs and the root folder come on top.
    const qint64 holds = qint64(st.f_blocks) * qint64(st.f_frsize);
    if (holds <= reads)
        return;
    try {
        release(letter);
    } catch (...) {
    }
    throw Failure(EMEDIUMTYPE, texts::formatTooBig(letter, holds, reads)).refusingDiskette();
}

bool LinuxDriveMap::namesArrive(const FloppyDrive &drive) const
{
    if (drive.mountedType != "vfat" && drive.mountedType != "msdos")
        return true;
    bool codepage = false;
    bool utf8 = drive.mountedType == "msdos"; // no long names there
    const QStringList options = QString::fromStdString(drive.mountedOptions).split(QLatin1Char(','));
    for (const QString &option : options) {
        if (option == QLatin1String("codepage=866") || option == QLatin1String("codepage=cp866"))
            codepage = true;
        if (option == QLatin1String("utf8") || option == QLatin1String("utf8=1")
            || option == QLatin1String("iocharset=utf8"))
            utf8 = true;
    }
    return codepage && utf8;
}

void LinuxDriveMap::releaseGarbled(const QString &letter, const FloppyDrive &drive)
{
    QString why;
    if (m_settings.useUdisks) {
        const QDBusMessage reply = udisksUnmount(udisksObjectPath(drive.name));
        if (saysUnmounted(reply))
            return;
        why = QStringLiteral("служба udisks2: ") + reply.errorMessage();
        if (!reply.errorName().startsWith(QLatin1String("org.freedesktop.DBus.Error.")))
            throw garbledMount(letter, drive, why); // udisks2 is there, and said no
    }
    if (::geteuid() == 0) {
        if (::umount2(drive.mountedAt->c_str(), UMOUNT_NOFOLLOW) == 0)
            return;
        why = systemErrorText(errno);
    } else if (why.isEmpty()) {
        why = QStringLiteral("служба udisks2 недоступна");
    }
    throw garbledMount(letter, drive, why);
}

// udisks2 makes a mount writable by unmounting it and mounting it again:
// what the kernel read of the diskette for the first mount stays for the
// second only while something else holds the device open, as the device the
// diskette was looked at through does until the release.
void LinuxDriveMap::holdForPass(const QString &letter, FloppyDevice &device)
{
    const auto own = m_own.find(letter);
    if (own != m_own.end() && own->second.way == Way::Udisks && device.isOpen())
        m_heldDevices.insert_or_assign(letter, std::move(device));
}

void LinuxDriveMap::noteEmpty(const QString &drive)
{
    m_empty.foundEmpty(drive.toUpper());
}

// Asked before mediaRoot(): a diskette that the map let go of empty, in a
// drive that nobody has mounted since and whose mark is still the same, is
// not looked at again. The mark is had without a sector read (mediumMark).
bool LinuxDriveMap::knownEmpty(const QString &drive)
{
    const QString letter = drive.toUpper();
    const FloppyDrive *found = lookUp(letter);
    if (!found || !found->present || found->mountedAt || m_own.count(letter) != 0)
        return false;
    return m_empty.empty(letter, deviceKey(*found), mediumMark(*found, m_settings.sources.sysfs));
}

bool LinuxDriveMap::sameDiskette(const QString &drive)
{
    const QString letter = drive.toUpper();
    const auto seen = m_seen.find(letter);
    if (seen == m_seen.end())
        return true;
    const FloppyDrive *found = m_letters.drive(letter);
    if (!found || found->node.empty())
        return true;
    if (seen->second.generation) {
        // Asked without opening the diskette: an opening would have the
        // driver take up a new one, and what the mount still has to write
        // would go to it.
        const std::optional<KernelDriveState> state = kernelDriveState(found->node);
        if (!state)
            return true;
        return !state->changed && state->generation == *seen->second.generation;
    }
    FloppyDevice device;
    QString why;
    if (device.open(found->node, found->name, &why) != FloppyDevice::Opened::Yes)
        return true;
    try {
        // The mount made writable for the erase marks the volume in use
        // in its boot sector: that mark does not make it another diskette.
        return fat::sameBootSector(seen->second.bootSector, device.read(0, kBootSectorBytes));
    } catch (const Failure &) {
        return true;
    }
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
            if (now && now->mountedAt && !namesArrive(*now))
                throw garbledMount(letter, *now, QStringLiteral("её снова смонтировали"));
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
        if (meansNoDiskette(error) || (saysDeviceGone(error) && driveGone(letter, drive.major, drive.minor)))
            return std::nullopt;
        if (error == ENODEV)
            throw Failure(error,
                          QStringLiteral("Ядро системы не знает файловую систему %1, дискету не смонтировать.")
                              .arg(QString::fromStdString(m_settings.fileSystem)));
        throw Failure::fromErrno(error);
    }
    keepOwn(letter, {Way::SystemCall, folder, drive.major, drive.minor, {}, false, drive.node});
    return fs::path(folder);
}

LinuxDriveMap::UdisksResult LinuxDriveMap::mountByUdisks(const QString &letter, const FloppyDrive &drive, bool readOnly)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return UdisksResult::Unavailable;
    const QString object = udisksObjectPath(drive.name);
    const auto mount = [&] { return udisksMount(bus, object, m_settings.fileSystem, m_settings.options, readOnly); };
    QDBusMessage reply = mount();
    if (reply.type() == QDBusMessage::ErrorMessage && saysNoDiskette(reply.errorMessage()))
        reply = mount(); // perhaps the first opening after a media change
    if (reply.type() == QDBusMessage::ReplyMessage) {
        const QString mountPoint = reply.arguments().value(0).toString();
        if (mountPoint.isEmpty())
            throw Failure(EIO, QStringLiteral("Служба udisks2 не назвала папку, куда смонтировала дискету."));
        keepOwn(
            letter,
            {Way::Udisks, fs::path(mountPoint.toStdString()), drive.major, drive.minor, object, !readOnly, drive.node});
        return UdisksResult::Mounted;
    }
    return mountRefused(letter, drive, reply, readOnly);
}

// What udisks2's refusal to mount the diskette means for the pass.
LinuxDriveMap::UdisksResult LinuxDriveMap::mountRefused(const QString &letter, const FloppyDrive &drive,
                                                        const QDBusMessage &reply, bool readOnly)
{
    if (!readOnly && saysWriteProtected(reply.errorMessage()))
        throw Failure(EROFS, QStringLiteral("Дискета защищена от записи."));

    const QString name = reply.errorName();
    const QString message = reply.errorMessage();
    // Unplugged since the look-up: an empty drive, not a failure. Asked
    // for a drive that is still there, the answer means what it says. (An
    // empty kernel drive's "No such device or address" needs no look.)
    if (saysDeviceGone(reply) && !saysNoDiskette(message) && driveGone(letter, drive.major, drive.minor))
        return UdisksResult::NoDiskette;
    if (name == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown")
        || name == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner")
        || name == QLatin1String("org.freedesktop.DBus.Error.NoServer")
        || name == QLatin1String("org.freedesktop.DBus.Error.Disconnected")
        || name.startsWith(QLatin1String("org.freedesktop.DBus.Error.Spawn")))
        return UdisksResult::Unavailable;
    if (saysNoSuchObject(name))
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
        // A kernel floppy drive tells a write-protected diskette only when
        // its device is opened for writing; a remount would not ask, and
        // every write would then fail on the way to the diskette. Any other
        // drive tells it when the kernel takes the diskette up, and the
        // remount refuses a read-only device by itself: its device is not
        // opened for writing, after which udev would read it again.
        const FloppyDrive *found = m_letters.drive(letter);
        const bool kernelDrive = !found || found->major != mount.major || found->minor != mount.minor
            || found->kind == FloppyDrive::Kind::Kernel;
        if (kernelDrive) {
            const int device = ::open(mount.node.c_str(), O_RDWR | O_CLOEXEC);
            if (device < 0) {
                const int error = errno;
                if (saysDeviceGone(error) && driveGone(letter, mount.major, mount.minor))
                    throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
                throw Failure::fromErrno(error);
            }
            ::close(device);
        }
        const char *data = m_settings.options.empty() ? nullptr : m_settings.options.c_str();
        if (::mount(nullptr, mount.mountPoint.c_str(), nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, data) != 0) {
            if (!kernelDrive && (errno == EACCES || errno == EROFS))
                throw Failure(EROFS, QStringLiteral("Дискета защищена от записи."));
            throw Failure::fromErrno(errno);
        }
        mount.writable = true;
        return;
    }
    // udisks2 remounts nothing: the diskette is unmounted and mounted again.
    // Should the second mount fail, the next look at the drive mounts it
    // read-only again.
    const OwnMount was = mount;
    unmount(letter, was);
    dropOwn(letter);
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
    return deviceOnTop(mount.mountPoint, mount.major, mount.minor).has_value();
}

std::optional<MountEntry> LinuxDriveMap::deviceOnTop(const fs::path &mountPoint, unsigned major, unsigned minor) const
{
    const std::vector<MountEntry> mounts = readMountInfo(m_settings.sources.mountInfo);
    const MountEntry *top = topMountAt(mounts, mountPoint);
    if (!top || top->major != major || top->minor != minor)
        return std::nullopt;
    return *top;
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
    if (own == m_own.end()) {
        m_heldDevices.erase(letter);
        m_empty.letGo(letter, std::nullopt);
        return; // nothing of ours: a mount by the user or the desktop stays
    }
    const OwnMount mount = own->second;

    int flushError = 0;
    if (stillMounted(mount)) {
        const int fd = ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            if (::syncfs(fd) != 0)
                flushError = errno;
            ::close(fd);
        }
        unmount(letter, mount);
    }
    dropOwn(letter);
    m_heldDevices.erase(letter);
    if (mount.way == Way::SystemCall)
        ::rmdir(mount.mountPoint.c_str());
    if (flushError != 0)
        throw Failure::fromErrno(flushError);
    // Unmounted, and all of it written: the diskette's mark from here on.
    const FloppyDrive *found = m_letters.drive(letter);
    m_empty.letGo(letter,
                  found && found->major == mount.major && found->minor == mount.minor
                      ? mediumMark(*found, m_settings.sources.sysfs)
                      : std::nullopt);
}

void LinuxDriveMap::unmount(const QString &letter, const OwnMount &mount)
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
            const QDBusMessage reply = udisksUnmount(mount.udisksObject);
            if (saysUnmounted(reply))
                return;
            // A drive unplugged leaves nothing to release: udisks2 lets go
            // of the mounts of a device that went away.
            if (saysDeviceGone(reply) && driveGone(letter, mount.major, mount.minor))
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

void LinuxDriveMap::keepOwn(const QString &letter, const OwnMount &mount)
{
    m_own[letter] = mount;
    if (const std::optional<MountEntry> top = deviceOnTop(mount.mountPoint, mount.major, mount.minor))
        m_record.add(mount.way == Way::Udisks ? "udisks2" : "mount", *top);
}

void LinuxDriveMap::dropOwn(const QString &letter)
{
    const auto own = m_own.find(letter);
    if (own == m_own.end())
        return;
    m_record.remove(own->second.mountPoint);
    m_own.erase(own);
}

// Only what the record names, and only while it is still that mount: the
// same device at the same mount point, with the id mountinfo gave it then,
// made by a process that no longer runs (a running copy's mounts are its
// own). A desktop's mount is never in the record and stays the desktop's.
bool LinuxDriveMap::takeOverLeftover(const QString &letter, const FloppyDrive &drive)
{
    if (drive.kind == FloppyDrive::Kind::Folder)
        return false;
    const std::optional<MountEntry> top = deviceOnTop(*drive.mountedAt, drive.major, drive.minor);
    if (!top)
        return false;
    const std::optional<MountRecord::Line> line = m_record.leftover(*top);
    if (!line)
        return false;
    const Way way = line->way == "udisks2" ? Way::Udisks : Way::SystemCall;
    // This run's now.
    keepOwn(letter,
            {way, top->mountPoint, top->major, top->minor, udisksObjectPath(drive.name), !top->readOnly(), drive.node});
    return true;
}

} // namespace platform
