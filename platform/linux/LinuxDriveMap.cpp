// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/LinuxDriveMap.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/UdisksAnswer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QVariantMap>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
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

// udisks2 has no such object, or it is no file system: the device is gone,
// or nothing udisks2 could mount is on it.
bool saysNoSuchObject(const QString &errorName)
{
    return errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownObject")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface")
        || errorName == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod");
}

// What udisks2 and mount answer for a device that is no longer there, as
// when a USB floppy drive is unplugged between the look-up and the call.
// The answer alone does not tell a drive that went away (driveGone).
bool saysDeviceGone(int error)
{
    return error == ENOENT || error == ENODEV || error == ENXIO;
}

bool saysDeviceGone(const QDBusMessage &reply)
{
    const int error = udisksErrno(reply);
    return saysNoSuchObject(reply.errorName()) || error == ENOENT || error == ENODEV;
}

// What a failing mount means for the pass: no diskette in the drive (a
// removable drive's ENOMEDIUM, a kernel floppy drive's ENXIO), or the
// drive went away since it was found.
bool meansNoDiskette(int error)
{
    return error == ENOMEDIUM || error == ENXIO || error == ENOENT;
}

// A mount that fails so on a diskette that is in the drive: its file
// system cannot be read (no FAT the kernel takes, or its sectors fail).
// Such a diskette is refused, never told absent: every poll would find
// the same.
bool refusesDiskette(int error)
{
    return error == EINVAL || error == EIO || error == EMEDIUMTYPE || error == EUCLEAN || error == EBADMSG;
}

Failure notMountable(const QString &letter, int error)
{
    return Failure(error, texts::disketteNotMountable(letter, texts::mountFailure(error))).refusingDiskette();
}

// The first opening of a kernel floppy drive after its diskette was
// changed fails once, as if no diskette were in (ENXIO, with an I/O error on
// block 0), and the next one succeeds. A mount that fails as for a missing or
// unreadable diskette is therefore tried once more before the answer counts.
bool mayBeMediaChange(int error)
{
    return error == ENOMEDIUM || error == ENXIO || error == EIO || error == EINVAL || error == EMEDIUMTYPE;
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

// A mount's folder as the user is shown it.
QString shownFolder(const fs::path &folder)
{
    return QFile::decodeName(folder.c_str());
}

// The refusals of a diskette whose mount could not be let go.
Failure heldOpen(const QString &letter, const fs::path &where)
{
    return Failure(EBUSY, texts::mountHeldOpen(letter, shownFolder(where))).refusingDiskette();
}

Failure notLetGo(const QString &letter, const fs::path &where, const QString &why)
{
    return Failure(EBUSY, texts::mountNotLetGo(letter, shownFolder(where), why)).refusingDiskette();
}

bool isUnder(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// The file system mounted at the folder is a FAT, which the look at the
// device would have checked.
bool isFat(const fs::path &folder)
{
    struct statfs st = {};
    return ::statfs(folder.c_str(), &st) == 0 && st.f_type == MSDOS_SUPER_MAGIC;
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
        // Mounted in this pass (asked again once the erase made it writable).
        if (!own->second.heldOver && found && found->major == own->second.major && found->minor == own->second.minor
            && stillMounted(own->second))
            return own->second.mountPoint;
        // Held over from an earlier pass, whose release found it busy, or
        // left from a drive that is gone or was changed: its diskette may
        // not be the one in the drive now.
        letGoOwn(letter);
        found = lookUp(letter, true);
    }

    m_unchecked.erase(letter);
    if (!found || !found->present) {
        m_probed.erase(letter);
        return std::nullopt;
    }
    m_probed[letter] = *found;
    if (found->kind == FloppyDrive::Kind::Folder) {
        if (!found->mountedAt || !readable(*found->mountedAt))
            return std::nullopt;
        return found->mountedAt;
    }
    if (found->mountedAt) {
        // Whoever made it (a desktop's file manager, the user, a run of this
        // program that was killed) and with whatever options, the diskette
        // is not read through it: its medium may have been changed since,
        // as a file manager's mount outlives an eject, and it may be
        // read-write. It goes before the diskette's sectors are looked at:
        // a mount whose medium was changed cannot then write to the new one
        // (the drive refuses it until the device is opened again).
        if (takeOverLeftover(letter, *found))
            letGoOwn(letter);
        else
            letGoForeign(letter, *found);
        found = lookUp(letter, true);
        if (!found || !found->present) {
            m_probed.erase(letter);
            return std::nullopt;
        }
        m_probed[letter] = *found;
        if (found->mountedAt)
            throw notLetGo(letter, *found->mountedAt, texts::kMountedAgain);
    }
    // The diskette's own sectors are looked at before it is mounted, past
    // the cache: the mount reads what it needs itself (FloppyDevice).
    FloppyDevice device;
    const Look look = inspect(letter, *found, device);
    if (look == Look::Absent)
        return std::nullopt;
    const std::optional<fs::path> root = mountForPass(letter, *found);
    // Where the sectors could not be looked at, the file system as mounted
    // must at least not hold more than the drive reads. A file system that
    // is no FAT has no FAT the look would have checked.
    if (root && (look == Look::Unchecked || look == Look::NotFat)) {
        checkMounted(letter, *found, *root);
        if (!isFat(*root))
            m_unchecked.erase(letter);
    }
    holdForPass(letter, device);
    return root;
}

namespace {

// The refusal of a diskette whose format the drive does not read as it is written.
Failure formatRefused(const QString &letter, const QString &diskette, const QString &reads, const QString &reason)
{
    return Failure(EMEDIUMTYPE, texts::formatUnreadable(letter, diskette, reads, reason)).refusingDiskette();
}

// The refusal of a diskette whose boot sector the kernel would not read right.
Failure bootSectorRefused(const QString &letter, const QString &fault)
{
    return Failure(EUCLEAN, texts::bootSectorDamaged(letter, fault)).refusingDiskette();
}

// The format the boot sector gives, as a floppy drive's: 512-byte sectors
// and a count of tracks, sides and sectors a track that a diskette has. A
// boot sector whose geometry is no floppy's (written by a tool that
// addressed the diskette by sector numbers alone, or damaged) says nothing
// of its tracks; it only must not hold more than the drive reads.
std::optional<FloppyDevice::Format> floppyFormat(const fat::BootSector &boot)
{
    const FloppyDevice::Format format{boot.totalSectors, boot.sectorsPerTrack, boot.heads, int(boot.tracks())};
    if (boot.bytesPerSector == 512 && format.sectorsPerTrack >= 8 && format.sectorsPerTrack <= 44 && format.heads >= 1
        && format.heads <= 2 && format.tracks >= 38 && format.tracks <= 84)
        return format;
    return std::nullopt;
}

// The kernel floppy driver set to the format the boot sector gives, where it
// reads it otherwise; the boot sector read again in the format set.
void matchKernelFormat(const QString &letter, const FloppyDrive &drive, FloppyDevice &device,
                       const FloppyDevice::Format &now, fat::BootSector &boot, QByteArray &first)
{
    // The driver guesses a diskette's format from how its first track
    // reads, and takes a DMF diskette (21 sectors a track) for 1.44 MB:
    // past the first track every sector would be another one.
    const std::optional<FloppyDevice::Format> wanted = floppyFormat(boot);
    const auto readsAll = [&](const FloppyDevice::Format &format) {
        return format.sectorsPerTrack == wanted->sectorsPerTrack && format.heads == wanted->heads
            && format.sectors >= wanted->sectors;
    };
    if (!wanted) {
        if (now.sectors * 512 < boot.bytes())
            throw bootSectorRefused(letter, texts::bootPastDrive(boot.totalSectors, now.sectors));
        return;
    }
    if (readsAll(now))
        return;
    const QString diskette = texts::diskFormat(boot.bytes(), boot.sectorsPerTrack, boot.heads);
    const QString reads = texts::diskFormat(now.sectors * 512, now.sectorsPerTrack, now.heads);
    const auto refuse = [&](const QString &reason) { return formatRefused(letter, diskette, reads, reason); };
    if (drive.mountedAt)
        throw refuse(texts::kFormatMountedElsewhere);
    QString why;
    if (!setKernelFormat(drive.node, *wanted, &why))
        throw refuse(why);
    // Read again in the format set: the boot sector, and what the
    // driver says it reads now.
    const std::optional<FloppyDevice::Format> set = device.kernelFormat();
    if (!set || !readsAll(*set))
        throw refuse(texts::kFormatNotTaken);
    first = device.read(0, kBootSectorBytes);
    const std::optional<fat::BootSector> again = fat::parseBootSector(first);
    if (!again)
        throw refuse(texts::kBootUnreadableInFormat);
    boot = *again;
}

// A USB drive reads what its own firmware makes of the diskette; only its
// size tells, and only a built-in drive is set to another format.
void checkReadSize(const QString &letter, FloppyDevice &device, const fat::BootSector &boot)
{
    const qint64 reads = device.size();
    if (reads <= 0 || boot.bytes() <= reads)
        return;
    if (!floppyFormat(boot))
        throw bootSectorRefused(letter, texts::bootPastDrive(boot.totalSectors, reads / 512));
    throw Failure(EMEDIUMTYPE,
                  texts::formatFixedByDrive(letter, texts::diskFormat(boot.bytes(), boot.sectorsPerTrack, boot.heads),
                                            texts::diskFormat(reads, 0, 0)))
        .refusingDiskette();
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
                      texts::fileSystemDamaged(letter, {texts::serviceAreasUnreadable(failure.description())}))
            .refusingDiskette();
    }
    if (!damage.isEmpty())
        throw Failure(EUCLEAN, texts::fileSystemDamaged(letter, damage)).refusingDiskette();
    return true;
}

} // namespace

// The file system the map mounts is FAT's: the look at the boot sector and
// the FAT applies. With another one (a test's ext2), the mount decides.
bool LinuxDriveMap::mountsFat() const
{
    const std::string &type = m_settings.fileSystem;
    return type == "vfat" || type == "msdos" || type == "fat";
}

LinuxDriveMap::Look LinuxDriveMap::inspect(const QString &letter, const FloppyDrive &drive, FloppyDevice &device)
{
    m_seen.erase(letter);
    m_unchecked.erase(letter);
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
        // Copied, should a mount show a FAT, but never erased: the kernel
        // may read a damaged FAT's files as one another's bytes.
        m_unchecked[letter] = texts::uncheckedDevice(why);
        return Look::Unchecked;
    }
    // Opened, so a diskette is in, unless the device has no size (a
    // drive whose medium the kernel does not know, as a loop device with
    // nothing attached). One whose first sector does not read is read once
    // more through a fresh opening, which also tells one taken out
    // meanwhile; then it is refused: it is not absent, nor empty.
    QByteArray first;
    try {
        first = device.read(0, kBootSectorBytes);
    } catch (const Failure &) {
        if (device.size() == 0)
            return Look::Absent;
        switch (device.open(drive.node, drive.name, &why)) {
        case FloppyDevice::Opened::Yes:
            break;
        case FloppyDevice::Opened::NoDiskette:
            return Look::Absent;
        case FloppyDevice::Opened::NotAllowed:
            return Look::Unchecked;
        }
        try {
            first = device.read(0, kBootSectorBytes);
        } catch (const Failure &failure) {
            throw Failure(failure.number(), texts::disketteUnreadable(letter, failure.description()))
                .refusingDiskette();
        }
    }
    if (!mountsFat())
        return Look::NotFat;
    QString fault;
    std::optional<fat::BootSector> boot = fat::parseBootSector(first, &fault);
    if (!boot && fault.isEmpty())
        throw Failure(EMEDIUMTYPE, texts::noFatFileSystem(letter)).refusingDiskette();
    if (!boot)
        throw bootSectorRefused(letter, fault);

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

namespace {

// Whether a folder holds nothing; false when it cannot be read.
bool holdsNothing(const fs::path &folder)
{
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    bool nothing = true;
    errno = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            nothing = false;
            break;
        }
    }
    nothing = nothing && errno == 0;
    ::closedir(dir);
    return nothing;
}

} // namespace

void LinuxDriveMap::checkMounted(const QString &letter, const FloppyDrive &drive, const fs::path &root)
{
    const auto refuse = [&](const QString &message, int error) {
        try {
            release(letter);
        } catch (...) {
        }
        return Failure(error, message).refusingDiskette();
    };
    struct statfs type = {};
    const bool fat = ::statfs(root.c_str(), &type) == 0 && type.f_type == MSDOS_SUPER_MAGIC;
    struct statvfs st = {};
    if (::statvfs(root.c_str(), &st) != 0) {
        // vfat counts the free clusters through the whole first FAT: one
        // that does not read (a FAT placed past the diskette's end) fails it.
        const int error = errno;
        if (fat && refusesDiskette(error))
            throw refuse(texts::mountedFatUnreadable(letter, systemErrorText(error)), error);
        return;
    }
    // The data area alone: the FATs and the root folder come on top.
    const qint64 holds = qint64(st.f_blocks) * qint64(st.f_frsize);
    const qint64 reads = sysfsDeviceBytes(m_settings.sources.sysfs, drive.name);
    if (reads > 0 && holds > reads)
        throw refuse(texts::formatTooBig(letter, holds, reads), EMEDIUMTYPE);
    // A root that reads empty while the FAT has clusters in use is not
    // where the diskette's files are listed: vfat passes over the sectors
    // of a root it cannot read, and one placed elsewhere reads as another
    // area's bytes.
    const qint64 used = qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
    if (fat && used > 0 && holdsNothing(root))
        throw refuse(texts::rootEmptyButUsed(letter, used), EUCLEAN);
}

void LinuxDriveMap::letGoForeign(const QString &letter, const FloppyDrive &drive)
{
    const fs::path where = *drive.mountedAt;
    // A file manager's thumbnails or a moment's look may hold it briefly.
    const auto deadline = std::chrono::steady_clock::now() + m_settings.busyWait;
    for (;;) {
        bool asSystemCall = true;
        if (m_settings.useUdisks) {
            const QDBusMessage reply = udisksUnmount(udisksObjectPath(drive.name));
            const QString name = reply.errorName();
            if (saysUnmounted(reply))
                return;
            if (saysNoSuchObject(name) && driveGone(letter, drive.major, drive.minor))
                return; // unplugged meanwhile: nothing is left to let go
            if (name.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized")))
                throw Failure(EPERM, texts::mountOfOtherUser(letter, shownFolder(where))).refusingDiskette();
            if (name != QLatin1String("org.freedesktop.UDisks2.Error.DeviceBusy")
                && !name.startsWith(QLatin1String("org.freedesktop.DBus.Error.")))
                throw notLetGo(letter, where, texts::kUdisksRefusedUnmount);
            // Busy, or udisks2 is not there (or knows no file system on the
            // device yet): then the system call, for root.
            asSystemCall = name != QLatin1String("org.freedesktop.UDisks2.Error.DeviceBusy");
        }
        if (asSystemCall) {
            if (::geteuid() != 0)
                throw notLetGo(letter, where, texts::kUnmountNeedsRoot);
            if (::umount2(where.c_str(), UMOUNT_NOFOLLOW) == 0 || errno == EINVAL)
                return; // unmounted, or no longer a mount point
            if (errno != EBUSY)
                throw notLetGo(letter, where, systemErrorText(errno));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw heldOpen(letter, where);
        std::this_thread::sleep_for(kBusyPause);
    }
}

void LinuxDriveMap::letGoOwn(const QString &letter)
{
    const fs::path where = m_own.at(letter).mountPoint;
    try {
        release(letter);
    } catch (const Failure &failure) {
        // Unmounted, but what it still held could not be written: that was
        // for a diskette that may not be in the drive any more, and nothing
        // of this pass depends on it.
        if (m_own.count(letter) == 0)
            return;
        if (failure.number() == EBUSY)
            throw heldOpen(letter, where);
        throw;
    }
}

std::optional<QString> LinuxDriveMap::unchecked(const QString &drive) const
{
    const auto why = m_unchecked.find(drive.toUpper());
    if (why == m_unchecked.end())
        return std::nullopt;
    return why->second;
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
        for (int attempt = 0;; ++attempt) {
            const FloppyDrive *now = attempt == 0 ? &drive : lookUp(letter, true);
            if (!now || !now->present)
                return std::nullopt;
            const UdisksResult result = mountByUdisks(letter, *now, true);
            if (result == UdisksResult::Mounted)
                return m_own.at(letter).mountPoint;
            if (result == UdisksResult::NoDiskette)
                return std::nullopt;
            if (result == UdisksResult::NoFileSystem)
                noFileSystem = true;
            if (result != UdisksResult::AlreadyMounted)
                break;
            // Mounted by someone else a moment ago (a file manager mounting
            // every diskette put in): let go as any other's, once.
            now = lookUp(letter, true);
            if (!now || !now->present)
                return std::nullopt;
            if (!now->mountedAt)
                throw Failure(EBUSY, texts::kUdisksMountedNowhere);
            if (attempt > 0)
                throw notLetGo(letter, *now->mountedAt, texts::kMountedAgain);
            letGoForeign(letter, *now);
        }
    }
    if (::geteuid() == 0)
        return mountBySystemCall(letter, drive);
    if (noFileSystem)
        return std::nullopt; // udisks2 knows no file system there: nothing readable is in
    throw Failure(EPERM, texts::kNoOneToMount);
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
            throw Failure(error, texts::unknownFileSystem(QString::fromStdString(m_settings.fileSystem)));
        // The look before the mount opened the device: a diskette is in.
        if (refusesDiskette(error))
            throw notMountable(letter, error);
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
    if (reply.type() == QDBusMessage::ErrorMessage && mayBeMediaChange(udisksErrno(reply)))
        reply = mount(); // perhaps the first opening after a media change
    if (reply.type() == QDBusMessage::ReplyMessage) {
        const QString mountPoint = reply.arguments().value(0).toString();
        if (mountPoint.isEmpty())
            throw Failure(EIO, texts::kUdisksNoMountFolder);
        keepOwn(
            letter,
            {Way::Udisks, fs::path(mountPoint.toStdString()), drive.major, drive.minor, object, !readOnly, drive.node});
        return UdisksResult::Mounted;
    }
    return mountRefused(letter, drive, reply, readOnly);
}

// What udisks2's refusal to mount the diskette means for the pass, told by
// the error's name and the errno its message gives; udisks2's own words are
// never shown.
LinuxDriveMap::UdisksResult LinuxDriveMap::mountRefused(const QString &letter, const FloppyDrive &drive,
                                                        const QDBusMessage &reply, bool readOnly)
{
    const QString name = reply.errorName();
    const int error = udisksErrno(reply);
    if (!readOnly && error == EROFS)
        throw Failure(EROFS, texts::kWriteProtected);

    // Unplugged since the look-up: an empty drive, not a failure. Asked
    // for a drive that is still there, the answer means what it says.
    if (saysDeviceGone(reply) && driveGone(letter, drive.major, drive.minor))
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
        throw Failure(EACCES, texts::udisksNotMounted(texts::kUdisksNotAllowed));
    if (error == ENOMEDIUM || error == ENXIO || !mediumIn(drive))
        return UdisksResult::NoDiskette;
    // A diskette is in the drive, and the kernel would not mount it.
    if (refusesDiskette(error))
        throw notMountable(letter, error);
    throw Failure(error != 0 ? error : EIO, texts::udisksNotMounted(udisksReason(reply)));
}

// Whether the drive holds a medium, as the kernel tells anyone: a USB
// drive's size is 0 without one, once an opening (the mount's) had it
// look. A kernel floppy drive tells it only to one who may open it; there
// the mount's answer (ENXIO) is all there is.
bool LinuxDriveMap::mediumIn(const FloppyDrive &drive) const
{
    if (drive.kind == FloppyDrive::Kind::Kernel || drive.kind == FloppyDrive::Kind::Folder)
        return true;
    return sysfsDeviceBytes(m_settings.sources.sysfs, drive.name) > 0;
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
                throw Failure(EROFS, texts::kWriteProtected);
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
        throw Failure(EIO, texts::kUdisksNotWritable);
    }
}

// The mount this map made is still the top one at its mount point, as
// mountinfo shows it now.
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
        try {
            unmount(letter, mount);
        } catch (...) {
            own->second.heldOver = true; // kept, and let go at the next look
            throw;
        }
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
                throw Failure(EIO, texts::udisksNotUnmounted(udisksReason(reply)));
            busy = true;
        }
        if (busy && std::chrono::steady_clock::now() >= deadline)
            throw Failure(EBUSY, texts::kFilesStillOpen);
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
// own). A desktop's mount is never in the record. As root, a mount in the
// private folder, where only this program mounts, is one a run left that
// had no record to note it in.
bool LinuxDriveMap::takeOverLeftover(const QString &letter, const FloppyDrive &drive)
{
    if (drive.kind == FloppyDrive::Kind::Folder)
        return false;
    const std::optional<MountEntry> top = deviceOnTop(*drive.mountedAt, drive.major, drive.minor);
    if (!top)
        return false;
    Way way = Way::SystemCall;
    if (const std::optional<MountRecord::Line> line = m_record.leftover(*top))
        way = line->way == "udisks2" ? Way::Udisks : Way::SystemCall;
    else if (!isUnder(top->mountPoint, m_settings.privateFolder) || ::geteuid() != 0)
        return false;
    // This run's now.
    keepOwn(letter,
            {way, top->mountPoint, top->major, top->minor, udisksObjectPath(drive.name), !top->readOnly(), drive.node});
    return true;
}

// The drive looked up afresh tells a drive disconnected; the device opened
// (now that nothing of the map's is mounted from it, so that a diskette put
// in meanwhile is taken up with nothing to write to it) tells a drive with
// no diskette: the kernel's floppy driver answers ENXIO, a SCSI drive
// ENOMEDIUM, and for a user who may not open the device a SCSI drive
// without a medium has the size 0 once the kernel looked at it (udisks2
// has it look after each unmount).
Gone LinuxDriveMap::whatIsGone(const QString &drive)
{
    const QString letter = drive.toUpper();
    const auto probed = m_probed.find(letter);
    if (probed == m_probed.end() || probed->second.kind == FloppyDrive::Kind::Folder)
        return Gone::Nothing;
    const FloppyDrive was = probed->second;
    if (driveGone(letter, was.major, was.minor))
        return Gone::Drive;
    if (m_own.count(letter) != 0)
        return Gone::Nothing; // still mounted: the drive is not opened under it
    const bool kernel = was.kind == FloppyDrive::Kind::Kernel;
    int error = 0;
    // The first opening of a kernel drive after a change may fail once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(was.node.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            return Gone::Nothing;
        }
        error = errno;
        if (!kernel || error != ENXIO)
            break;
    }
    if (error == ENOMEDIUM || (kernel && error == ENXIO))
        return Gone::Diskette;
    if ((error == EACCES || error == EPERM) && !kernel) {
        FloppyDevice device;
        QString why;
        if (device.open(was.node, was.name, &why) == FloppyDevice::Opened::Yes)
            return Gone::Nothing;
        // Read, and 0: the kernel holds no medium in the drive.
        return firstLine(m_settings.sources.sysfs / "class/block" / was.name / "size") == "0" ? Gone::Diskette
                                                                                              : Gone::Nothing;
    }
    if (error == ENOENT || error == ENODEV || error == ENXIO) {
        // A drive being disconnected fails its reads a moment before the
        // kernel drops its device.
        const auto deadline = std::chrono::steady_clock::now() + m_settings.busyWait;
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kBusyPause);
            if (driveGone(letter, was.major, was.minor))
                return Gone::Drive;
        }
    }
    return Gone::Nothing;
}

} // namespace platform
