// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FatCheck.h"

#include "platform/Failure.h"
#include "platform/FolderDepth.h"
#include "platform/Texts.h"

#include <QList>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

namespace platform::fat {

namespace {

constexpr qint64 kEntryBytes = 32;
constexpr uchar kDeleted = 0xE5;
constexpr uchar kLongNameAttributes = 0x0F;
constexpr uchar kVolumeLabel = 0x08;
constexpr uchar kDirectory = 0x10;
// The lower-case bits of a short name's base and extension, as Windows NT writes them.
constexpr uchar kLowerBase = 0x08;
constexpr uchar kLowerExtension = 0x10;
constexpr int kLongNameUnits = 13;
constexpr int kMaxLongNameEntries = 20;

quint32 le16(const uchar *bytes)
{
    return quint32(bytes[0]) | quint32(bytes[1]) << 8;
}

quint32 le32(const uchar *bytes)
{
    return le16(bytes) | le16(bytes + 2) << 16;
}

bool isPowerOfTwo(qint64 value)
{
    return value > 0 && (value & (value - 1)) == 0;
}

// A byte of a short name in code page 866: ASCII, the Russian letters, and "?" for anything else.
QChar fromCp866(uchar byte)
{
    if (byte >= 0x20 && byte < 0x80)
        return QChar(byte);
    if (byte >= 0x80 && byte <= 0xAF)
        return QChar(char16_t(0x0410 + (byte - 0x80))); // А..Я, а..п
    if (byte >= 0xE0 && byte <= 0xEF)
        return QChar(char16_t(0x0440 + (byte - 0xE0))); // р..я
    if (byte == 0xF0)
        return QChar(char16_t(0x0401)); // Ё
    if (byte == 0xF1)
        return QChar(char16_t(0x0451)); // ё
    return QLatin1Char('?');
}

// A short entry's name as "NAME.EXT", blanks at the ends of both parts dropped.
QString shortName(const uchar *entry)
{
    const auto part = [entry](int from, int length, bool lower) {
        QByteArray bytes(reinterpret_cast<const char *>(entry) + from, length);
        if (from == 0 && uchar(bytes.at(0)) == 0x05) // a name beginning with 0xE5, which marks deleted entries
            bytes[0] = char(kDeleted);
        while (bytes.endsWith(' '))
            bytes.chop(1);
        QString text;
        for (const char byte : bytes)
            text.append(fromCp866(uchar(byte)));
        return lower ? text.toLower() : text;
    };
    const QString base = part(0, 8, entry[12] & kLowerBase);
    const QString extension = part(8, 3, entry[12] & kLowerExtension);
    return extension.isEmpty() ? base : base + QLatin1Char('.') + extension;
}

// The checksum of a short name that its long-name entries carry.
uchar shortNameChecksum(const uchar *entry)
{
    uchar sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uchar(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

// The long name gathered from the long-name entries before a short entry:
// they come last piece first, each with its ordinal and the short name's checksum.
class LongName
{
public:
    void reset() { m_next = -1; }

    void add(const uchar *entry)
    {
        const int ordinal = entry[0] & 0x1F;
        if (entry[0] & 0x40) {
            if (ordinal < 1 || ordinal > kMaxLongNameEntries) {
                reset();
                return;
            }
            m_units = QList<char16_t>(ordinal * kLongNameUnits, u'\0');
            m_checksum = entry[13];
            m_next = ordinal;
        }
        if (m_next < 1 || ordinal != m_next || entry[13] != m_checksum) {
            reset();
            return;
        }
        static constexpr int kOffsets[kLongNameUnits] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int i = 0; i < kLongNameUnits; ++i)
            m_units[(ordinal - 1) * kLongNameUnits + i] = char16_t(le16(entry + kOffsets[i]));
        --m_next;
    }

    // The long name of the short entry when the pieces are all there and
    // carry its checksum; empty otherwise (the kernel then shows the short name).
    QString takeFor(const uchar *entry)
    {
        QString name;
        if (m_next == 0 && m_checksum == shortNameChecksum(entry)) {
            const qsizetype end = m_units.indexOf(u'\0');
            name = QString(reinterpret_cast<const QChar *>(m_units.constData()), end < 0 ? m_units.size() : end);
        }
        reset();
        return name;
    }

private:
    QList<char16_t> m_units;
    uchar m_checksum = 0;
    int m_next = -1;
};

struct Item
{
    QString path;
    bool folder = false;
    int parent = -1;
};

struct Chain
{
    std::vector<quint32> clusters;
    bool whole = true; // false when it broke off (a finding said so)
};

// A folder whose entries are still to be read.
struct PendingFolder
{
    int item = 0;
    std::vector<quint32> clusters;
    int depth = 0;
};

class Checker
{
public:
    Checker(const BootSector &boot, const ReadAt &read, const QString &drive, int limit)
        : m_boot(boot)
        , m_read(read)
        , m_limit(std::max(limit, 1))
        , m_maxCluster(quint32(boot.clusters + 1))
        , m_bad(boot.fatBits == 12       ? 0xFF7
                    : boot.fatBits == 16 ? 0xFFF7
                                         : 0x0FFFFFF7)
        , m_clusterBytes(qint64(boot.sectorsPerCluster) * boot.bytesPerSector)
    {
        const qint64 rootSectors = (boot.rootEntries * kEntryBytes + boot.bytesPerSector - 1) / boot.bytesPerSector;
        m_rootOffset = (boot.reservedSectors + boot.fatCount * boot.sectorsPerFat) * boot.bytesPerSector;
        m_rootBytes = rootSectors * boot.bytesPerSector;
        m_dataOffset = m_rootOffset + m_rootBytes;
        m_items.push_back({drive, true, -1});
    }

    QStringList run()
    {
        readFats();
        compareCopies();
        m_owner.assign(size_t(m_maxCluster) + 1, -1);
        std::deque<PendingFolder> pending;
        if (m_boot.fatBits == 32) {
            Chain root = walk(0, m_boot.rootCluster);
            pending.push_back({0, std::move(root.clusters), 0});
        } else {
            checkFolder(0, readExactly(m_rootOffset, m_rootBytes), 0, pending);
        }
        while (!pending.empty() && !full()) {
            PendingFolder folder = std::move(pending.front());
            pending.pop_front();
            checkFolder(folder.item, readClusters(folder.clusters), folder.depth, pending);
        }
        return m_findings;
    }

private:
    bool full() const { return m_findings.size() >= m_limit; }

    void report(const QString &finding)
    {
        if (!full())
            m_findings.append(finding);
    }

    QByteArray readExactly(qint64 offset, qint64 size)
    {
        QByteArray bytes = m_read(offset, size);
        if (bytes.size() != size)
            throw Failure::fromErrno(EIO).onSide(Failure::Side::Source);
        return bytes;
    }

    // Each copy once, as far as it holds entries of the volume's clusters, in whole sectors.
    void readFats()
    {
        const qint64 entries = m_boot.clusters + 2;
        const qint64 bytes = m_boot.fatBits == 12 ? (entries * 3 + 1) / 2 : entries * m_boot.fatBits / 8;
        const qint64 sectors = (bytes + m_boot.bytesPerSector - 1) / m_boot.bytesPerSector;
        for (int copy = 0; copy < m_boot.fatCount; ++copy)
            m_fats.push_back(readExactly((m_boot.reservedSectors + copy * m_boot.sectorsPerFat) * m_boot.bytesPerSector,
                                         sectors * m_boot.bytesPerSector));
    }

    quint32 entry(int copy, quint32 cluster) const
    {
        const auto *fat = reinterpret_cast<const uchar *>(m_fats[copy].constData());
        switch (m_boot.fatBits) {
        case 12: {
            const quint32 pair = le16(fat + cluster + cluster / 2);
            return cluster & 1 ? pair >> 4 : pair & 0xFFF;
        }
        case 16:
            return le16(fat + qint64(cluster) * 2);
        default:
            return le32(fat + qint64(cluster) * 4) & 0x0FFFFFFF;
        }
    }

    // Entries 0 and 1 hold the media byte and the clean and error bits, which
    // an interrupted write leaves set in one copy alone: they are not compared.
    void compareCopies()
    {
        for (int copy = 1; copy < m_boot.fatCount; ++copy) {
            for (quint32 cluster = 2; cluster <= m_maxCluster; ++cluster) {
                if (entry(0, cluster) != entry(copy, cluster)) {
                    report(texts::fatCopiesDiffer(1, copy + 1, cluster));
                    break;
                }
            }
        }
    }

    bool isAncestor(int ancestor, int item) const
    {
        for (int at = m_items[item].parent; at >= 0; at = m_items[at].parent)
            if (at == ancestor)
                return true;
        return false;
    }

    // The item's chain from its start cluster, each cluster claimed for it.
    // It breaks off, with a finding, at a cluster another item holds or it
    // holds already, and at an entry that is not the next cluster or the end.
    Chain walk(int id, quint32 start)
    {
        Chain chain;
        const Item &item = m_items[id];
        for (quint32 cluster = start;;) {
            const int owner = m_owner[cluster];
            if (owner >= 0) {
                const Item &other = m_items[owner];
                if (owner == id)
                    report(texts::fatChainLoops(item.path, item.folder, cluster));
                else if (item.folder && isAncestor(owner, id))
                    report(texts::fatFolderLoop(item.path, other.path, cluster));
                else
                    report(texts::fatShared(other.path, other.folder, item.path, item.folder, cluster));
                chain.whole = false;
                return chain;
            }
            m_owner[cluster] = id;
            chain.clusters.push_back(cluster);
            const quint32 next = entry(0, cluster);
            if (next > m_bad)
                return chain;
            if (next >= 2 && next <= m_maxCluster) {
                cluster = next;
                continue;
            }
            if (next == m_bad)
                report(texts::fatChainBad(item.path, item.folder, cluster));
            else if (next == 0)
                report(texts::fatChainFree(item.path, item.folder, cluster));
            else if (next == 1 || next >= m_bad - 7) // 0xFF0..0xFF6 and their FAT16 and FAT32 kin
                report(texts::fatChainReserved(item.path, item.folder, cluster, next));
            else
                report(texts::fatChainOutside(item.path, item.folder, cluster, next));
            chain.whole = false;
            return chain;
        }
    }

    // The clusters' bytes, each run of neighbouring clusters in one read.
    QByteArray readClusters(const std::vector<quint32> &clusters)
    {
        QByteArray bytes;
        for (size_t first = 0; first < clusters.size();) {
            size_t end = first + 1;
            while (end < clusters.size() && clusters[end] == clusters[end - 1] + 1)
                ++end;
            bytes += readExactly(m_dataOffset + qint64(clusters[first] - 2) * m_clusterBytes,
                                 qint64(end - first) * m_clusterBytes);
            first = end;
        }
        return bytes;
    }

    // The folder's entries: each file's and folder's chain walked and
    // checked against its size, each sound subfolder queued. Entries after
    // an end mark (a first byte 0) are read too, as the kernel lists them.
    void checkFolder(int id, const QByteArray &bytes, int depth, std::deque<PendingFolder> &pending)
    {
        const auto *entries = reinterpret_cast<const uchar *>(bytes.constData());
        const qint64 count = bytes.size() / kEntryBytes;
        const auto isDot = [&](qint64 at, const char *name) {
            return at < count && std::memcmp(entries + at * kEntryBytes, name, 11) == 0;
        };
        if (id != 0 && !(isDot(0, ".          ") && isDot(1, "..         ")))
            report(texts::fatNoDotEntries(m_items[id].path));
        LongName longName;
        for (qint64 at = 0; at < count && !full(); ++at) {
            const uchar *entry = entries + at * kEntryBytes;
            const uchar attributes = entry[11];
            if (entry[0] == kDeleted) {
                longName.reset();
                continue;
            }
            if (attributes == kLongNameAttributes) {
                longName.add(entry);
                continue;
            }
            if (entry[0] == 0 || (attributes & kVolumeLabel) || isDot(at, ".          ") || isDot(at, "..         ")) {
                longName.reset();
                continue;
            }
            QString name = longName.takeFor(entry);
            if (name.isEmpty())
                name = shortName(entry);
            checkEntry(entry, m_items[id].path + QLatin1Char('\\') + name, id, depth, pending);
        }
    }

    void checkEntry(const uchar *entry, const QString &path, int parent, int depth, std::deque<PendingFolder> &pending)
    {
        const bool folder = entry[11] & kDirectory;
        const quint32 start = le16(entry + 26) | (m_boot.fatBits == 32 ? le16(entry + 20) << 16 : 0);
        const qint64 size = le32(entry + 28);
        const int id = int(m_items.size());
        m_items.push_back({path, folder, parent});
        if (start == 0 && !folder) {
            if (size > 0)
                report(texts::fatFileWithoutClusters(path, size));
            return;
        }
        if (start < 2 || start > m_maxCluster) {
            report(texts::fatStartOutside(path, folder, start));
            return;
        }
        Chain chain = walk(id, start);
        if (folder) {
            if (chain.clusters.empty())
                return;
            if (depth + 1 > kMaxDepth)
                report(texts::fatTooDeep(path, kMaxDepth));
            else
                pending.push_back({id, std::move(chain.clusters), depth + 1});
            return;
        }
        if (!chain.whole)
            return;
        // A chain longer than the size needs is damage too, as fsck counts
        // it: deleting the file would free clusters that nobody expects to
        // be in use, and a size cut short may be what hides a file's end.
        const qint64 have = qint64(chain.clusters.size());
        const qint64 needed = (size + m_clusterBytes - 1) / m_clusterBytes;
        if (have < needed)
            report(texts::fatFileOverChain(path, size, have, m_clusterBytes));
        else if (have > needed)
            report(texts::fatChainOverFile(path, size, have, needed));
    }

    const BootSector &m_boot;
    const ReadAt &m_read;
    const int m_limit;
    const quint32 m_maxCluster;
    const quint32 m_bad;
    const qint64 m_clusterBytes;
    qint64 m_rootOffset = 0;
    qint64 m_rootBytes = 0;
    qint64 m_dataOffset = 0;
    std::vector<QByteArray> m_fats;
    // For each cluster, the item whose chain holds it (an index into m_items), or -1.
    std::vector<int> m_owner;
    std::vector<Item> m_items;
    QStringList m_findings;
};

} // namespace

qint64 BootSector::tracks() const
{
    const qint64 cylinder = qint64(sectorsPerTrack) * heads;
    return cylinder > 0 && totalSectors % cylinder == 0 ? totalSectors / cylinder : 0;
}

namespace {

// The BPB's fields as the boot sector writes them.
BootSector readFields(const uchar *s)
{
    BootSector boot;
    boot.bytesPerSector = int(le16(s + 11));
    boot.sectorsPerCluster = s[13];
    boot.reservedSectors = int(le16(s + 14));
    boot.fatCount = s[16];
    boot.rootEntries = int(le16(s + 17));
    boot.totalSectors = le16(s + 19) != 0 ? le16(s + 19) : le32(s + 32);
    const quint32 sectorsPerFat16 = le16(s + 22);
    boot.sectorsPerFat = sectorsPerFat16 != 0 ? sectorsPerFat16 : le32(s + 36);
    boot.sectorsPerTrack = int(le16(s + 24));
    boot.heads = int(le16(s + 26));
    return boot;
}

// What the kernel's vfat refuses to mount, in the order it looks; empty
// when it takes every field.
QString refusedField(const BootSector &boot, uchar media, bool validMedia)
{
    if (boot.reservedSectors == 0)
        return texts::bootReservedSectors(0);
    if (boot.fatCount == 0)
        return texts::bootFatCount(0);
    if (!validMedia)
        return texts::bootMediaByte(media);
    if (!isPowerOfTwo(boot.bytesPerSector) || boot.bytesPerSector < 512 || boot.bytesPerSector > 4096)
        return texts::bootSectorSize(boot.bytesPerSector);
    if (!isPowerOfTwo(boot.sectorsPerCluster))
        return texts::bootSectorsPerCluster(boot.sectorsPerCluster);
    if (boot.sectorsPerFat == 0)
        return texts::kBootNoFatSize;
    const int entriesPerSector = boot.bytesPerSector / int(kEntryBytes);
    if (boot.rootEntries % entriesPerSector != 0)
        return texts::bootRootEntries(boot.rootEntries, entriesPerSector);
    return {};
}

// What it mounts and then cannot read: parts of the volume that end past
// its last sector. It would count its clusters round the end of its
// numbers, read its FAT and its root where there is none, and show the
// diskette empty or fail at every read. Empty when every part fits; then
// *counted is the count of clusters the data area holds.
QString partPastEnd(const BootSector &boot, qint64 *counted)
{
    if (boot.totalSectors == 0)
        return texts::kBootNoSectors;
    // DOS and Windows write one copy of the FAT or two: with more, the root
    // folder is looked for where files lie.
    if (boot.fatCount > 2)
        return texts::bootFatCount(boot.fatCount);
    if (boot.reservedSectors >= boot.totalSectors)
        return texts::bootReservedPastEnd(boot.reservedSectors, boot.totalSectors);
    const qint64 fatsEnd = boot.reservedSectors + boot.fatCount * boot.sectorsPerFat;
    if (fatsEnd >= boot.totalSectors)
        return texts::bootFatsPastEnd(boot.fatCount, boot.sectorsPerFat, boot.totalSectors);
    const qint64 rootSectors = boot.rootEntries / (boot.bytesPerSector / int(kEntryBytes));
    *counted = (boot.totalSectors - fatsEnd - rootSectors) / boot.sectorsPerCluster;
    if (*counted < 1)
        return texts::bootRootPastEnd(boot.rootEntries, boot.totalSectors);
    return {};
}

// The kind of FAT as the kernel tells it: FAT32 by its 16-bit FAT size of
// 0, otherwise FAT16 or FAT12 by the count of clusters. It takes no more
// clusters than a FAT copy has entries for, and refuses more than the kind
// of FAT can number. Empty when it takes them; the boot sector then has
// its kind, its clusters, its root cluster and its serial number.
QString countClusters(BootSector &boot, const uchar *s, qint64 counted)
{
    boot.fatBits = le16(s + 22) == 0 ? 32 : counted > 4084 ? 16 : 12;
    const qint64 entries = boot.sectorsPerFat * boot.bytesPerSector * 8 / boot.fatBits;
    boot.clusters = std::min(counted, entries - 2);
    const qint64 most = boot.fatBits == 12 ? 0xFF4 : boot.fatBits == 16 ? 0xFFF4 : 0x0FFFFFF6;
    if (boot.clusters > most)
        return texts::bootTooManyClusters(boot.clusters, boot.fatBits);
    if (boot.clusters < 1)
        return texts::bootFatsPastEnd(boot.fatCount, boot.sectorsPerFat, boot.totalSectors);
    if (boot.fatBits == 32) {
        // FAT32 has no fixed root: its root folder is a chain of clusters.
        boot.rootCluster = le32(s + 44);
        if (boot.rootCluster < 2 || boot.rootCluster > boot.clusters + 1)
            return texts::bootRootCluster(boot.rootCluster);
    }
    const int signature = boot.fatBits == 32 ? 0x42 : 0x26;
    if (s[signature] == 0x29 || s[signature] == 0x28)
        boot.volumeId = le32(s + signature + 1);
    return {};
}

} // namespace

std::optional<BootSector> parseBootSector(const QByteArray &sector, QString *fault)
{
    if (fault)
        fault->clear();
    if (sector.size() < 512)
        return std::nullopt;
    const auto *s = reinterpret_cast<const uchar *>(sector.constData());
    const uchar media = s[21];
    const bool validMedia = media == 0xF0 || media >= 0xF8;
    if (s[0] != 0xEB && s[0] != 0xE9 && !validMedia)
        return std::nullopt; // no boot sector of FAT's at all
    BootSector boot = readFields(s);
    qint64 counted = 0;
    QString why = refusedField(boot, media, validMedia);
    if (why.isEmpty())
        why = partPastEnd(boot, &counted);
    if (why.isEmpty())
        why = countClusters(boot, s, counted);
    if (why.isEmpty())
        return boot;
    if (fault)
        *fault = why;
    return std::nullopt;
}

bool sameBootSector(const QByteArray &before, const QByteArray &now)
{
    if (before == now)
        return true;
    const std::optional<BootSector> boot = parseBootSector(before);
    if (!boot || before.size() != now.size())
        return false;
    const qsizetype state = boot->fatBits == 32 ? 0x41 : 0x25;
    QByteArray clean = now;
    clean[state] = char((uchar(clean.at(state)) & ~1u) | (uchar(before.at(state)) & 1u));
    return clean == before;
}

QStringList findDamage(const BootSector &boot, const ReadAt &read, const QString &drive, int limit)
{
    if ((boot.fatBits != 12 && boot.fatBits != 16 && boot.fatBits != 32) || boot.clusters < 1 || boot.bytesPerSector < 1
        || boot.sectorsPerCluster < 1
        || (boot.fatBits == 32 && (boot.rootCluster < 2 || boot.rootCluster > boot.clusters + 1)))
        throw Failure::fromErrno(EINVAL);
    return Checker(boot, read, drive, limit).run();
}

} // namespace platform::fat
