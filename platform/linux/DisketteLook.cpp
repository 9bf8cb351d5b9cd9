// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/DisketteLook.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/MountFailures.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

namespace fs = std::filesystem;

namespace platform {

namespace {

// A diskette's first sector, where FAT keeps its format.
constexpr qint64 kBootSectorBytes = 512;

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
// reads one file's bytes as another's: such a diskette is never mounted,
// and what is damaged is in `damage`. False when the diskette was taken out
// meanwhile.
bool checkUndamaged(const QString &letter, FloppyDevice &device, const fat::BootSector &boot, QStringList &damage)
{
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
    return true;
}

// The device opened for the look: std::nullopt when it is, otherwise what
// the look found without reading it.
std::optional<Look> openForLook(const FloppyDrive &drive, FloppyDevice &device, QString *unchecked)
{
    QString why;
    switch (device.open(drive.node, drive.name, &why)) {
    case FloppyDevice::Opened::Yes:
        return std::nullopt;
    case FloppyDevice::Opened::NoDiskette:
        return Look::Absent;
    case FloppyDevice::Opened::NotAllowed:
        // Copied, should a mount show a FAT, but never erased: the kernel
        // may read a damaged FAT's files as one another's bytes.
        if (unchecked)
            *unchecked = texts::uncheckedDevice(why);
        return Look::Unchecked;
    }
    return std::nullopt;
}

// The device's first sector, in `first`; std::nullopt when it was read.
// Opened, so a diskette is in, unless the device has no size (a drive
// whose medium the kernel does not know, as a loop device with nothing
// attached). One whose first sector does not read is read once more
// through a fresh opening, which also tells one taken out meanwhile; then
// it is refused: it is not absent, nor empty. A fresh opening that this
// user is not allowed leaves the diskette unchecked, with why in unchecked.
std::optional<Look> readFirstSector(const QString &letter, const FloppyDrive &drive, FloppyDevice &device,
                                    QByteArray &first, QString *unchecked)
{
    try {
        first = device.read(0, kBootSectorBytes);
        return std::nullopt;
    } catch (const Failure &) {
        if (device.size() == 0)
            return Look::Absent;
    }
    if (const std::optional<Look> look = openForLook(drive, device, unchecked))
        return look;
    try {
        first = device.read(0, kBootSectorBytes);
    } catch (const Failure &failure) {
        throw Failure(failure.number(), texts::disketteUnreadable(letter, failure.description())).refusingDiskette();
    }
    return std::nullopt;
}

// The FAT in the first sector, in the format the drive reads it, sound or
// damaged (what is, in found); refused otherwise. Absent when the diskette
// was taken out meanwhile.
Look checkFat(const QString &letter, const FloppyDrive &drive, FloppyDevice &device, QByteArray &first, LookedAt &found)
{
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
    if (!checkUndamaged(letter, device, *boot, found.damage))
        return Look::Absent; // taken out meanwhile
    if (!found.damage.isEmpty()) {
        found.boot = *boot;
        return Look::Damaged;
    }
    return Look::Sound;
}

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

LookedAt lookAtDiskette(const QString &letter, const FloppyDrive &drive, FloppyDevice &device, bool fat)
{
    LookedAt found;
    if (drive.kind == FloppyDrive::Kind::Folder || drive.node.empty())
        return found;
    if (const std::optional<Look> look = openForLook(drive, device, &found.unchecked)) {
        found.look = *look;
        return found;
    }
    QByteArray first;
    if (const std::optional<Look> look = readFirstSector(letter, drive, device, first, &found.unchecked)) {
        found.look = *look;
        return found;
    }
    if (!fat)
        return found;
    found.look = checkFat(letter, drive, device, first, found);
    if (found.look != Look::Sound)
        return found;
    found.seen.bootSector = first;
    if (drive.kind == FloppyDrive::Kind::Kernel) {
        if (const std::optional<KernelDriveState> state = kernelDriveState(drive.node))
            found.seen.generation = state->generation;
    }
    return found;
}

Failure damagedRefused(const QString &letter, const QStringList &damage)
{
    return Failure(EUCLEAN, texts::fileSystemDamaged(letter, damage)).refusingDiskette();
}

void checkMounted(const QString &letter, const FloppyDrive &drive, const fs::path &root, const fs::path &sysfs)
{
    const bool fat = isFat(root);
    struct statvfs st = {};
    if (::statvfs(root.c_str(), &st) != 0) {
        // vfat counts the free clusters through the whole first FAT: one
        // that does not read (a FAT placed past the diskette's end) fails it.
        const int error = errno;
        if (fat && refusesDiskette(error))
            throw Failure(error, texts::mountedFatUnreadable(letter, systemErrorText(error))).refusingDiskette();
        return;
    }
    // The data area alone: the FATs and the root folder come on top.
    const qint64 holds = qint64(st.f_blocks) * qint64(st.f_frsize);
    const qint64 reads = sysfsDeviceBytes(sysfs, drive.name);
    if (reads > 0 && holds > reads)
        throw Failure(EMEDIUMTYPE, texts::formatTooBig(letter, holds, reads)).refusingDiskette();
    // A root that reads empty while the FAT has clusters in use is not
    // where the diskette's files are listed: vfat passes over the sectors
    // of a root it cannot read, and one placed elsewhere reads as another
    // area's bytes.
    const qint64 used = qint64(st.f_blocks - st.f_bfree) * qint64(st.f_frsize);
    if (fat && used > 0 && holdsNothing(root))
        throw Failure(EUCLEAN, texts::rootEmptyButUsed(letter, used)).refusingDiskette();
}

bool isFat(const fs::path &folder)
{
    struct statfs st = {};
    return ::statfs(folder.c_str(), &st) == 0 && st.f_type == MSDOS_SUPER_MAGIC;
}

bool sameDiskette(const Seen &seen, const FloppyDrive &drive)
{
    if (seen.generation) {
        // Asked without opening the diskette: an opening would have the
        // driver take up a new one, and what the mount still has to write
        // would go to it.
        const std::optional<KernelDriveState> state = kernelDriveState(drive.node);
        if (!state)
            return true;
        return !state->changed && state->generation == *seen.generation;
    }
    FloppyDevice device;
    QString why;
    if (device.open(drive.node, drive.name, &why) != FloppyDevice::Opened::Yes)
        return true;
    try {
        // The mount made writable for the erase marks the volume in use
        // in its boot sector: that mark does not make it another diskette.
        return fat::sameBootSector(seen.bootSector, device.read(0, kBootSectorBytes));
    } catch (const Failure &) {
        return true;
    }
}

} // namespace platform
