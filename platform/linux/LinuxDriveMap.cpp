// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/LinuxDriveMap.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FloppyDevice.h"
#include "platform/linux/KernelFiles.h"
#include "platform/linux/MediumMark.h"
#include "platform/linux/MountFailures.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

constexpr auto kBusyPause = std::chrono::milliseconds(100);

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
    , m_own(m_settings.sources.mountInfo, m_settings.mountRecord, m_settings.privateFolder)
    , m_mounter(m_settings.fileSystem, m_settings.options, m_settings.privateFolder)
    , m_udisks(m_settings.fileSystem, m_settings.options, m_settings.sources.sysfs)
{
}

LinuxDriveMap::~LinuxDriveMap()
{
    for (const auto &[letter, root] : m_rescued)
        removeRescued(root);
    for (const QString &letter : m_own.letters()) {
        try {
            release(letter);
        } catch (...) {
            // Closing the program must not fail; a busy diskette stays
            // mounted, and its note stays for the next run to take over.
        }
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

UdisksClient::DriveGone LinuxDriveMap::goneCheck(const QString &letter, unsigned major, unsigned minor)
{
    return [this, letter, major, minor] { return driveGone(letter, major, minor); };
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
    if (m_own.holds(letter)) {
        if (const std::optional<fs::path> root = ownRoot(letter, found))
            return root;
    }
    if (const auto rescued = m_rescued.find(letter); rescued != m_rescued.end())
        return rescued->second;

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
    if (found->mountedAt && !(found = letGoMountOf(letter, *found)))
        return std::nullopt;
    // The diskette's own sectors are looked at before it is mounted, past
    // the cache: the mount reads what it needs itself (FloppyDevice).
    FloppyDevice device;
    const LookedAt looked = inspect(letter, *found, device);
    const Look look = looked.look;
    if (look == Look::Absent)
        return std::nullopt;
    if (look == Look::Damaged)
        return rescue(letter, looked, device);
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

std::optional<fs::path> LinuxDriveMap::ownRoot(const QString &letter, const FloppyDrive *&found)
{
    const OwnMount &own = *m_own.find(letter);
    // Mounted in this pass (asked again once the erase made it writable).
    if (!own.heldOver && found && found->major == own.major && found->minor == own.minor && m_own.stillMounted(own))
        return own.mountPoint;
    // Held over from an earlier pass, whose release found it busy, or
    // left from a drive that is gone or was changed: its diskette may
    // not be the one in the drive now.
    letGoOwn(letter);
    found = lookUp(letter, true);
    return std::nullopt;
}

// Whoever made it (a desktop's file manager, the user, a run of this
// program that was killed) and with whatever options, the diskette is not
// read through it: its medium may have been changed since, as a file
// manager's mount outlives an eject, and it may be read-write. It goes
// before the diskette's sectors are looked at: a mount whose medium was
// changed cannot then write to the new one (the drive refuses it until the
// device is opened again).
const FloppyDrive *LinuxDriveMap::letGoMountOf(const QString &letter, const FloppyDrive &drive)
{
    if (m_own.takeOverLeftover(letter, drive))
        letGoOwn(letter);
    else
        letGoForeign(letter, drive);
    const FloppyDrive *found = lookUp(letter, true);
    if (!found || !found->present) {
        m_probed.erase(letter);
        return nullptr;
    }
    m_probed[letter] = *found;
    if (found->mountedAt)
        throw notLetGo(letter, *found->mountedAt, texts::kMountedAgain);
    return found;
}

// The file system the map mounts is FAT's: the look at the boot sector and
// the FAT applies. With another one (a test's ext2), the mount decides.
bool LinuxDriveMap::mountsFat() const
{
    const std::string &type = m_settings.fileSystem;
    return type == "vfat" || type == "msdos" || type == "fat";
}

LookedAt LinuxDriveMap::inspect(const QString &letter, const FloppyDrive &drive, FloppyDevice &device)
{
    m_seen.erase(letter);
    m_unchecked.erase(letter);
    m_empty.looked(letter, deviceKey(drive), std::nullopt);
    const LookedAt found = lookAtDiskette(letter, drive, device, mountsFat());
    if (!found.unchecked.isEmpty())
        m_unchecked[letter] = found.unchecked;
    if (found.look == Look::Sound) {
        m_seen[letter] = found.seen;
        m_empty.looked(letter, deviceKey(drive), mediumMark(drive, m_settings.sources.sysfs, &device));
    }
    return found;
}

// Read, never mounted, never opened for writing: the pass copies it with
// every check and, told why by unchecked(), never erases it.
fs::path LinuxDriveMap::rescue(const QString &letter, const LookedAt &found, FloppyDevice &device)
{
    const std::optional<Rescued> rescued = rescueDiskette(letter, found.boot, device, m_settings.rescueFolder);
    if (!rescued)
        throw damagedRefused(letter, found.damage);
    m_rescued[letter] = rescued->root;
    m_unchecked[letter] =
        texts::rescuedNotErased(rescued->filesSaved, rescued->files, rescued->damage, rescued->leftOut);
    return rescued->root;
}

void LinuxDriveMap::checkMounted(const QString &letter, const FloppyDrive &drive, const fs::path &root)
{
    try {
        platform::checkMounted(letter, drive, root, m_settings.sources.sysfs);
    } catch (const Failure &) {
        try {
            release(letter);
        } catch (...) {
        }
        throw;
    }
}

void LinuxDriveMap::letGoForeign(const QString &letter, const FloppyDrive &drive)
{
    const fs::path where = *drive.mountedAt;
    // A file manager's thumbnails or a moment's look may hold it briefly.
    const auto deadline = std::chrono::steady_clock::now() + m_settings.busyWait;
    for (;;) {
        bool asSystemCall = true;
        if (m_settings.useUdisks) {
            switch (m_udisks.unmountForeign(letter, drive, where, goneCheck(letter, drive.major, drive.minor))) {
            case UdisksClient::LetGo::Done:
                return;
            case UdisksClient::LetGo::Busy:
                asSystemCall = false;
                break;
            case UdisksClient::LetGo::NotThere:
                break; // then the system call, for root
            }
        }
        if (asSystemCall) {
            if (::geteuid() != 0)
                throw notLetGo(letter, where, texts::kUnmountNeedsRoot);
            const int error = Mounter::unmount(where);
            if (error == 0)
                return;
            if (error != EBUSY)
                throw notLetGo(letter, where, systemErrorText(error));
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw heldOpen(letter, where);
        std::this_thread::sleep_for(kBusyPause);
    }
}

void LinuxDriveMap::letGoOwn(const QString &letter)
{
    const fs::path where = m_own.find(letter)->mountPoint;
    try {
        release(letter);
    } catch (const Failure &failure) {
        // Unmounted, but what it still held could not be written: that was
        // for a diskette that may not be in the drive any more, and nothing
        // of this pass depends on it.
        if (!m_own.holds(letter))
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
    const OwnMount *own = m_own.find(letter);
    if (own && own->way == MountWay::Udisks && device.isOpen())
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
    if (!found || !found->present || found->mountedAt || m_own.holds(letter))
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
    return platform::sameDiskette(seen->second, *found);
}

std::optional<fs::path> LinuxDriveMap::mountForPass(const QString &letter, const FloppyDrive &drive)
{
    bool noFileSystem = false;
    if (m_settings.useUdisks) {
        for (int attempt = 0;; ++attempt) {
            const FloppyDrive *now = attempt == 0 ? &drive : lookUp(letter, true);
            if (!now || !now->present)
                return std::nullopt;
            const UdisksClient::Result result = mountByUdisks(letter, *now, true);
            if (result == UdisksClient::Result::Mounted)
                return m_own.find(letter)->mountPoint;
            if (result == UdisksClient::Result::NoDiskette)
                return std::nullopt;
            if (result == UdisksClient::Result::NoFileSystem)
                noFileSystem = true;
            if (result != UdisksClient::Result::AlreadyMounted)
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
    const Mounter::Mounted mounted = m_mounter.mountReadOnly(letter, drive.node);
    if (const int error = mounted.error; error != 0) {
        if (meansNoDiskette(error) || (saysDeviceGone(error) && driveGone(letter, drive.major, drive.minor)))
            return std::nullopt;
        if (error == ENODEV)
            throw Failure(error, texts::unknownFileSystem(QString::fromStdString(m_settings.fileSystem)));
        // The look before the mount opened the device: a diskette is in.
        if (refusesDiskette(error))
            throw notMountable(letter, error);
        throw Failure::fromErrno(error);
    }
    m_own.keepOwn(letter, {MountWay::SystemCall, mounted.folder, drive.major, drive.minor, {}, false, drive.node});
    return mounted.folder;
}

UdisksClient::Result LinuxDriveMap::mountByUdisks(const QString &letter, const FloppyDrive &drive, bool readOnly)
{
    const UdisksClient::Mount mount =
        m_udisks.mount(letter, drive, readOnly, goneCheck(letter, drive.major, drive.minor));
    if (mount.result == UdisksClient::Result::Mounted)
        m_own.keepOwn(
            letter,
            {MountWay::Udisks, mount.mountPoint, drive.major, drive.minor, mount.object, !readOnly, drive.node});
    return mount.result;
}

void LinuxDriveMap::makeWritable(const QString &drive)
{
    const QString letter = drive.toUpper();
    // A damaged diskette is never written to.
    if (m_rescued.count(letter) != 0)
        throw Failure(EROFS, systemErrorText(EROFS));
    OwnMount *own = m_own.find(letter);
    if (!own || own->writable)
        return; // a mount by the user or the desktop is used as it is
    if (own->way == MountWay::SystemCall)
        remountBySystemCall(letter, *own);
    else
        remountByUdisks(letter, *own);
}

void LinuxDriveMap::remountBySystemCall(const QString &letter, OwnMount &mount)
{
    // A kernel floppy drive tells a write-protected diskette only when its
    // device is opened for writing; a remount would not ask, and every
    // write would then fail on the way to the diskette. Any other drive
    // tells it when the kernel takes the diskette up, and the remount
    // refuses a read-only device by itself: its device is not opened for
    // writing, after which udev would read it again.
    const FloppyDrive *found = m_letters.drive(letter);
    const bool kernelDrive = !found || found->major != mount.major || found->minor != mount.minor
        || found->kind == FloppyDrive::Kind::Kernel;
    if (kernelDrive) {
        if (const int error = Mounter::openForWriting(mount.node); error != 0) {
            if (saysDeviceGone(error) && driveGone(letter, mount.major, mount.minor))
                throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
            throw Failure::fromErrno(error);
        }
    }
    if (const int error = m_mounter.remountWritable(mount.mountPoint); error != 0) {
        if (!kernelDrive && (error == EACCES || error == EROFS))
            throw Failure(EROFS, texts::kWriteProtected);
        throw Failure::fromErrno(error);
    }
    mount.writable = true;
}

// udisks2 remounts nothing: the diskette is unmounted and mounted again.
// Should the second mount fail, the next look at the drive mounts it
// read-only again.
void LinuxDriveMap::remountByUdisks(const QString &letter, const OwnMount &mount)
{
    const OwnMount was = mount;
    unmount(letter, was);
    m_own.dropOwn(letter);
    const FloppyDrive *found = lookUp(letter, true);
    if (!found || found->major != was.major || found->minor != was.minor)
        throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    switch (mountByUdisks(letter, *found, false)) {
    case UdisksClient::Result::Mounted:
        return;
    case UdisksClient::Result::NoDiskette:
    case UdisksClient::Result::NoFileSystem:
        throw Failure(ENOMEDIUM, systemErrorText(ENOMEDIUM));
    default:
        throw Failure(EIO, texts::kUdisksNotWritable);
    }
}

bool LinuxDriveMap::holds(const QString &drive) const
{
    return m_own.holds(drive.toUpper()) || m_rescued.count(drive.toUpper()) != 0;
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
    if (m_own.holds(letter))
        return false;
    const FloppyDrive *found = m_letters.drive(letter);
    return found && found->present && found->kind == FloppyDrive::Kind::Folder && !found->mountedAt;
}

void LinuxDriveMap::release(const QString &drive)
{
    const QString letter = drive.toUpper();
    if (const auto rescued = m_rescued.find(letter); rescued != m_rescued.end()) {
        removeRescued(rescued->second);
        m_rescued.erase(rescued);
    }
    OwnMount *own = m_own.find(letter);
    if (!own) {
        m_heldDevices.erase(letter);
        m_empty.letGo(letter, std::nullopt);
        return; // nothing of ours: a mount by the user or the desktop stays
    }
    const OwnMount mount = *own;

    int flushError = 0;
    if (m_own.stillMounted(mount)) {
        const int fd = ::open(mount.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            if (::syncfs(fd) != 0)
                flushError = errno;
            ::close(fd);
        }
        try {
            unmount(letter, mount);
        } catch (...) {
            own->heldOver = true; // kept, and let go at the next look
            throw;
        }
    }
    m_own.dropOwn(letter);
    m_heldDevices.erase(letter);
    if (mount.way == MountWay::SystemCall)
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
        if (mount.way == MountWay::SystemCall) {
            const int error = Mounter::unmount(mount.mountPoint);
            if (error == 0)
                return;
            if (error != EBUSY)
                throw Failure::fromErrno(error);
        } else if (m_udisks.unmountOwn(mount.udisksObject, goneCheck(letter, mount.major, mount.minor))
                   == UdisksClient::LetGo::Done) {
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            throw Failure(EBUSY, texts::kFilesStillOpen);
        std::this_thread::sleep_for(kBusyPause);
    }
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
    if (m_own.holds(letter))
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
