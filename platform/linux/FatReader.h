// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/linux/FatCheck.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <vector>

// A FAT12 or FAT16 volume read from its bytes alone, without the kernel:
// every folder and file at any depth, with its name, size, times and
// attributes as the kernel's vfat shows them when mounted with
// "utf8,codepage=866", its cluster chain, and whether what the FAT says of
// it can be trusted. It never writes; it reads the boot sector, every FAT
// copy and every folder once, and a file's bytes only when asked.
namespace platform::fat {

// What is wrong with one file or folder, as the look before a mount finds
// it (findDamage), told of each item it touches.
struct Damage
{
    enum class Kind {
        SharedCluster,   // a cluster of its chain is in `other`'s too: the first such `cluster`
        FolderRing,      // a folder whose chain reaches `cluster` of `other`, a folder it lies in
        ChainLoops,      // its chain comes back to `cluster`
        BadCluster,      // `cluster` of its chain is marked bad; the chain ends there
        FreeCluster,     // `cluster` of its chain is marked free; the chain breaks off there
        ReservedCluster, // `cluster` of its chain holds the reserved `value`
        ChainLeaves,     // after `cluster` its chain goes on at `value`, outside the volume
        StartOutside,    // its first cluster, `value`, lies outside the volume
        NoClusters,      // a file of a size above 0 with no cluster at all
        SizePastChain,   // its size needs more than the chain's clusters
        ChainPastSize,   // its chain has more clusters than its size needs
        NoDotEntries,    // a folder that does not begin with "." and ".."
        CopiesDiffer,    // FAT copy `value` (from 0) says otherwise than the first of `cluster` of its chain
        TooDeep,         // a folder below kMaxDepth levels, not read
        Unreadable,      // a folder whose clusters could not be read: `reason`
    };
    Kind kind = Kind::SharedCluster;
    quint32 cluster = 0;
    quint32 value = 0;
    int other = -1; // an index into Reader::entries()
    QString reason;

    friend bool operator==(const Damage &, const Damage &) = default;
};

// One folder or file. The root folder is entries()[0]; every folder comes
// before what it holds.
struct Entry
{
    // As the kernel's vfat lists it: the long name when its entries are
    // whole and carry the short entry's checksum, else the short name in
    // code page 866 with Windows NT's lower-case bits; UTF-8. Empty where
    // vfat lists nothing for the entry (a short name of blanks alone), and
    // for the root.
    QByteArray name;
    int parent = -1; // the folder it lies in; -1 for the root
    int depth = 0;   // the root's 0
    bool folder = false;
    uchar attributes = 0; // the entry's byte as written (0x01 read-only ... 0x20 archive)
    qint64 size = 0;      // the entry's size field; a folder's is 0 on a sound volume
    quint32 start = 0;    // the first cluster
    qint64 clusters = 0;  // in its chain as far as it goes, each once
    // Nanoseconds since the epoch, as vfat gives them: the entry's local
    // time taken in the kernel's time zone (see kernelMinutesWest). 0 for
    // the root.
    qint64 modified = 0;
    qint64 accessed = 0; // the day of the last access, at 00:00
    QList<Damage> damage;

    bool sound() const { return damage.isEmpty(); }
};

// The kernel's time zone (sys_tz) in minutes west of UTC, which vfat takes
// a FAT time to be in when the mount names none: 0 unless something set it
// (a system whose clock keeps local time sets it at boot).
int kernelMinutesWest();

// A FAT date and time (as in a folder entry) in seconds since the epoch,
// read in a time zone minutesWest of UTC as vfat reads it, fields out of
// range included.
qint64 fatTimeToUnix(quint16 time, quint16 date, int minutesWest);

class Reader
{
public:
    // Reads the volume's boot sector, FAT copies and folders through read.
    // deviceBytes is the device's size: a volume that says it is larger, a
    // boot sector that is no FAT one and FAT32 raise platform::Failure, as
    // does a failed read of the boot sector or a FAT; a folder whose read
    // fails is listed Unreadable.
    Reader(const ReadAt &read, qint64 deviceBytes, int minutesWest = kernelMinutesWest());

    const BootSector &boot() const { return m_boot; }
    const std::vector<Entry> &entries() const { return m_entries; }
    // Damage that no item holds: FAT copies that differ at a cluster of no
    // chain (CopiesDiffer), at most one for each copy.
    const QList<Damage> &volumeDamage() const { return m_volumeDamage; }
    // No item is damaged, nor the volume: what findDamage finds nothing in.
    bool sound() const;

    // The clusters of the item's chain in the first FAT, in order, each once:
    // up to its end mark, the cluster the chain breaks off at (bad, free,
    // reserved, or followed by one outside), or the last before it comes
    // back to one of its own.
    QList<quint32> chain(int item) const;
    // How many bytes of the file its chain holds: its size, or less where
    // its chain is shorter.
    qint64 readableBytes(int item) const;
    // The file's bytes as far as its chain goes, as the FAT links them;
    // raises the read's platform::Failure.
    QByteArray read(int item) const;

    // The names from the root down with "/" between them; "" for the root.
    QByteArray path(int item) const;
    // The item's path in the window's form: drive + "\" + names.
    QString windowPath(int item, const QString &drive) const;
    // The damage told as the look before a mount tells it (platform/Texts.h).
    QString describe(int item, const Damage &damage, const QString &drive) const;

private:
    class Walk;

    ReadAt m_read;
    BootSector m_boot;
    qint64 m_dataOffset = 0;
    qint64 m_clusterBytes = 0;
    std::vector<quint32> m_next; // the first FAT's entry of each cluster
    std::vector<Entry> m_entries;
    QList<Damage> m_volumeDamage;
};

} // namespace platform::fat
