// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

// A read-only check of a FAT file system, done on the bytes of its volume
// before the kernel mounts it: the kernel changes a damaged FAT even when it
// mounts it read-only, and copies cross-linked or looping chains as it reads
// them. Nothing here opens a device: the caller reads the volume.
namespace platform::fat {

// What a FAT boot sector says of its volume and of the diskette's geometry.
struct BootSector
{
    int bytesPerSector = 0;
    int sectorsPerCluster = 0;
    int reservedSectors = 0;
    int fatCount = 0;
    int rootEntries = 0;      // 0 on FAT32
    qint64 totalSectors = 0;  // the 16-bit field, or the 32-bit one when that is 0
    qint64 sectorsPerFat = 0; // the 16-bit field, or FAT32's 32-bit one
    int sectorsPerTrack = 0;
    int heads = 0;
    // The serial number (0x27 on FAT12/16, 0x43 on FAT32), 0 when the extended signature is missing.
    quint32 volumeId = 0;
    int fatBits = 0;         // 12, 16 or 32, from the count of clusters as FAT defines it
    quint32 rootCluster = 0; // FAT32 only
    qint64 clusters = 0;     // data clusters
    qint64 bytes() const { return totalSectors * bytesPerSector; }
    // tracks: totalSectors / (sectorsPerTrack * heads), 0 when that does not divide
    qint64 tracks() const;
};

// The boot sector's BPB when `sector` (at least 512 bytes: the volume's first
// sector) holds a FAT one that the kernel's vfat reads as it is written;
// std::nullopt otherwise. Then *fault, when given, names in Russian
// (platform/Texts.h) the first field the kernel refuses (a sector size,
// sectors per cluster, reserved sectors, FAT count or size, root entries,
// media byte it does not take), or that places a part of the volume past
// its last sector, where the kernel would mount it and then fail to read
// its FAT and root or find them empty. *fault is empty when the sector
// holds no FAT boot sector at all (unformatted zeros, another file
// system): neither the jump byte (0xEB or 0xE9) nor a valid media byte.
// The 0x55AA signature is not required. The count of clusters is the
// kernel's: no more than a FAT copy has entries for.
std::optional<BootSector> parseBootSector(const QByteArray &sector, QString *fault = nullptr);

// Whether two readings of a volume's first sector are of the same volume as
// it was: byte for byte, but for the bit by which the kernel marks a FAT
// volume in use while it is mounted writable (bit 0 of the state byte at
// 0x25 on FAT12/16, 0x41 on FAT32). Sectors that hold no FAT boot sector
// must be equal.
bool sameBootSector(const QByteArray &before, const QByteArray &now);

// Reads `size` bytes at byte `offset` of the volume; throws platform::Failure
// when it cannot.
using ReadAt = std::function<QByteArray(qint64 offset, qint64 size)>;

// The damage found in the volume's FAT copies and folders, one Russian text
// a piece (platform/Texts.h), naming items by their path in the window's form
// (drive + "\" + names; the root is the drive itself). Empty when the file
// system is sound. At most `limit` findings (below 1 counts as 1); the walk
// stops there. Reads each FAT copy and each folder cluster once and no file
// data; a failed read raises its platform::Failure.
QStringList findDamage(const BootSector &boot, const ReadAt &read, const QString &drive, int limit = 8);

} // namespace platform::fat
