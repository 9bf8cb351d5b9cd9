// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/FatReader.h"

#include "platform/Failure.h"
#include "platform/FileNames.h"
#include "platform/FolderDepth.h"
#include "platform/Texts.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

namespace platform::fat {

namespace {

constexpr qint64 kEntryBytes = 32;
constexpr uchar kDeleted = 0xE5;
constexpr uchar kLongNameAttributes = 0x0F;
constexpr uchar kVolumeLabel = 0x08;
constexpr uchar kDirectory = 0x10;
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

// Code page 866 as the kernel's nls_cp866 maps it, from 0x80 on; below it is ASCII.
constexpr char16_t kCp866High[128] = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041a, 0x041b, 0x041c,
    0x041d, 0x041e, 0x041f, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427, 0x0428, 0x0429,
    0x042a, 0x042b, 0x042c, 0x042d, 0x042e, 0x042f, 0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436,
    0x0437, 0x0438, 0x0439, 0x043a, 0x043b, 0x043c, 0x043d, 0x043e, 0x043f, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044a, 0x044b, 0x044c, 0x044d, 0x044e, 0x044f, 0x0401, 0x0451, 0x0404, 0x0454, 0x0407,
    0x0457, 0x040e, 0x045e, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x2116, 0x00a4, 0x25a0, 0x00a0,
};

char16_t fromCp866(uchar byte)
{
    return byte < 0x80 ? char16_t(byte) : kCp866High[byte - 0x80];
}

// The lower-case byte of a code page 866 byte, as nls_cp866's table has it:
// the Latin and the Russian letters, Ё, Є, Ї and Ў.
uchar lowerCp866(uchar byte)
{
    if (byte >= 'A' && byte <= 'Z')
        return uchar(byte + 0x20);
    if (byte >= 0x80 && byte <= 0x8F)
        return uchar(byte + 0x20);
    if (byte >= 0x90 && byte <= 0x9F)
        return uchar(byte + 0x50);
    if (byte >= 0xF0 && byte <= 0xF7)
        return uchar(byte | 1);
    return byte;
}

// A short entry's name as vfat shows it: each part up to a NUL byte,
// blanks at its end dropped, a part marked lower-case (as Windows NT marks
// them) in lower case, and a leading 0x05 read as the 0xE5 it stands for.
// Empty when both parts are blank.
QByteArray shortName(const uchar *entry)
{
    uchar work[11];
    std::memcpy(work, entry, sizeof(work));
    if (work[0] == 0x05)
        work[0] = kDeleted;
    QString text;
    qsizetype kept = 0;
    const auto part = [&](int from, int to, bool lower) {
        for (int i = from; i < to && work[i] != 0; ++i) {
            text.append(QChar(fromCp866(lower ? lowerCp866(work[i]) : work[i])));
            if (work[i] != ' ')
                kept = text.size();
        }
        text.truncate(kept);
    };
    part(0, 8, entry[12] & kLowerBase);
    text.append(QLatin1Char('.'));
    part(8, 11, entry[12] & kLowerExtension);
    return text.toUtf8();
}

uchar shortNameChecksum(const uchar *entry)
{
    uchar sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = uchar(((sum & 1) << 7) + (sum >> 1) + entry[i]);
    return sum;
}

// A long name's UTF-16 units up to the first 0, in UTF-8 as vfat gives
// them with "utf8": a surrogate that is not half of a pair is left out.
QByteArray longNameUtf8(const char16_t *units, int count)
{
    QString text;
    for (int i = 0; i < count && units[i] != 0; ++i) {
        const char16_t unit = units[i];
        if (!QChar::isSurrogate(unit)) {
            text.append(QChar(unit));
        } else if (QChar::isHighSurrogate(unit) && i + 1 < count && QChar::isLowSurrogate(units[i + 1])) {
            text.append(QChar(unit)).append(QChar(units[++i]));
        }
    }
    return text.toUtf8();
}

// A folder's entries as vfat's readdir takes them: each short entry that
// is no deleted one, no label and no "." or "..", with the name vfat gives
// it. The long-name entries before a short one give its name when they come
// in order, whole, with one checksum, and that checksum is the short name's;
// a run broken off is read again from the entry that broke it, as the
// kernel does.
class FolderEntries
{
public:
    explicit FolderEntries(const QByteArray &bytes)
        : m_entries(reinterpret_cast<const uchar *>(bytes.constData()))
        , m_count(bytes.size() / kEntryBytes)
    {
    }

    template <typename Visit>
    void forEach(Visit &&visit)
    {
        for (qint64 at = 0; at < m_count; ++at) {
            const uchar *entry = this->entry(at);
            const uchar attributes = entry[11];
            if (entry[0] == kDeleted
                || (attributes != kLongNameAttributes && ((attributes & kVolumeLabel) || entry[0] == 0)))
                continue;
            bool whole = false;
            if (attributes == kLongNameAttributes) {
                const Parse parsed = parseLong(at, &whole);
                if (parsed == Parse::Invalid)
                    continue;
                if (parsed == Parse::NotLongName) {
                    --at; // the entry that broke the run is read afresh
                    continue;
                }
                if (parsed == Parse::End)
                    return;
                entry = this->entry(at);
            }
            if (isDot(entry))
                continue;
            visit(entry, whole ? longNameUtf8(m_units, kMaxLongNameEntries * kLongNameUnits + 1) : shortName(entry));
        }
    }

    static bool isDot(const uchar *entry)
    {
        return std::memcmp(entry, ".          ", 11) == 0 || std::memcmp(entry, "..         ", 11) == 0;
    }

private:
    enum class Parse {
        Done,
        Invalid,     // the entry at `at` is skipped
        NotLongName, // the entry at `at` is no long-name entry: read it as any other
        End,         // the folder ended within the run
        Restart,     // the piece at `at` is out of the run's order: a run may begin there
    };

    const uchar *entry(qint64 at) const { return m_entries + at * kEntryBytes; }

    // From the long-name entry at `at` to the short entry it names, left in
    // `at`; *whole when the name is the short entry's.
    Parse parseLong(qint64 &at, bool *whole)
    {
        for (;;) {
            const uchar *piece = entry(at);
            const int pieces = piece[0] & 0xBF;
            if (!(piece[0] & 0x40) || pieces == 0 || pieces > kMaxLongNameEntries)
                return Parse::Invalid;
            const uchar checksum = piece[13];
            const Parse run = readRun(at, pieces, checksum);
            if (run == Parse::Restart)
                continue;
            if (run != Parse::Done)
                return run;
            const uchar *named = entry(at);
            if (named[0] == kDeleted)
                return Parse::Invalid;
            if (named[11] == kLongNameAttributes)
                continue;
            if (named[0] == 0 || (named[11] & kVolumeLabel))
                return Parse::Invalid;
            *whole = shortNameChecksum(named) == checksum;
            return Parse::Done;
        }
    }

    // The pieces of one run, last first, into m_units; Restart when a piece
    // out of order or of another checksum breaks it off at `at`.
    Parse readRun(qint64 &at, int pieces, uchar checksum)
    {
        static constexpr int kOffsets[kLongNameUnits] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        for (int slot = pieces - 1;; --slot) {
            const uchar *piece = entry(at);
            for (int i = 0; i < kLongNameUnits; ++i)
                m_units[slot * kLongNameUnits + i] = char16_t(le16(piece + kOffsets[i]));
            if (piece[0] & 0x40)
                m_units[(slot + 1) * kLongNameUnits] = 0;
            if (++at >= m_count)
                return Parse::End;
            if (slot == 0)
                return Parse::Done;
            const uchar *next = entry(at);
            if (next[11] != kLongNameAttributes)
                return Parse::NotLongName;
            if ((next[0] & 0xBF) != slot || next[13] != checksum)
                return Parse::Restart;
        }
    }

    const uchar *m_entries;
    qint64 m_count;
    char16_t m_units[kMaxLongNameEntries * kLongNameUnits + 1] = {};
};

// How a chain ends, as the first FAT links it.
enum class End : uchar {
    Mark,     // an end-of-chain value
    Loop,     // it comes back to a cluster it holds
    Bad,      // at a cluster marked bad, which vfat takes for an end
    Free,     // at a cluster whose entry says it is free
    Reserved, // at a cluster holding 1 or a reserved value
    Outside,  // at a cluster followed by one outside the volume
};

// For every cluster, where the chain from it goes: how many clusters it
// holds, how it ends and where, and the first of them whose entry the FAT
// copies disagree on. Each cluster is looked at once, so a chain that runs
// into another or loops costs nothing more.
class ChainMap
{
public:
    struct From
    {
        quint32 length = 0;
        End end = End::Mark;
        quint32 endsAt = 0;   // the last cluster, or the one a loop comes back to
        quint32 differAt = 0; // 0: the copies agree along the chain
    };

    ChainMap(const std::vector<quint32> &next, const std::vector<int> &differs, quint32 maxCluster, quint32 bad)
        : m_next(next)
        , m_differs(differs)
        , m_max(maxCluster)
        , m_bad(bad)
        , m_from(size_t(maxCluster) + 1)
        , m_state(size_t(maxCluster) + 1, 0)
        , m_place(size_t(maxCluster) + 1, 0)
    {
        for (quint32 cluster = 2; cluster <= m_max; ++cluster)
            if (m_state[cluster] == kUnseen)
                resolve(cluster);
    }

    const From &from(quint32 cluster) const { return m_from[cluster]; }
    bool links(quint32 cluster) const { return m_next[cluster] >= 2 && m_next[cluster] <= m_max; }

private:
    static constexpr uchar kUnseen = 0, kOnPath = 1, kDone = 2;

    End endOf(quint32 value) const
    {
        if (value > m_bad)
            return End::Mark;
        if (value == m_bad)
            return End::Bad;
        if (value == 0)
            return End::Free;
        if (value == 1 || value >= m_bad - 7) // 0xFF0..0xFF6 and their FAT16 kin
            return End::Reserved;
        return End::Outside;
    }

    quint32 differing(quint32 cluster) const { return m_differs[cluster] >= 0 ? cluster : 0; }

    // Follows the chain from the cluster to one already known, an end or a
    // loop, then tells every cluster on the way where it leads.
    void resolve(quint32 first)
    {
        m_path.clear();
        for (quint32 at = first;;) {
            if (m_state[at] == kDone)
                break;
            if (m_state[at] == kOnPath) {
                closeLoop(m_place[at]);
                break;
            }
            m_state[at] = kOnPath;
            m_place[at] = quint32(m_path.size());
            m_path.push_back(at);
            if (!links(at)) {
                m_from[at] = {1, endOf(m_next[at]), at, differing(at)};
                m_state[at] = kDone;
                m_path.pop_back();
                break;
            }
            at = m_next[at];
        }
        for (auto it = m_path.rbegin(); it != m_path.rend(); ++it) {
            const From &after = m_from[m_next[*it]];
            const quint32 differ = differing(*it);
            m_from[*it] = {after.length + 1, after.end, after.endsAt, differ ? differ : after.differAt};
            m_state[*it] = kDone;
        }
    }

    // The clusters of the path from `start` on go round in a loop: from each
    // of them the chain holds the whole loop and comes back to itself.
    void closeLoop(size_t start)
    {
        const size_t length = m_path.size() - start;
        quint32 differ = 0;
        for (size_t i = 2 * length; i-- > 0;) {
            const quint32 cluster = m_path[start + i % length];
            if (m_differs[cluster] >= 0)
                differ = cluster;
            if (i < length) {
                m_from[cluster] = {quint32(length), End::Loop, cluster, differ};
                m_state[cluster] = kDone;
            }
        }
        m_path.resize(start);
    }

    const std::vector<quint32> &m_next;
    const std::vector<int> &m_differs;
    const quint32 m_max;
    const quint32 m_bad;
    std::vector<From> m_from;
    std::vector<uchar> m_state;
    std::vector<quint32> m_place; // of a cluster on the path being followed
    std::vector<quint32> m_path;
};

Damage damageOf(Damage::Kind kind, quint32 cluster = 0, quint32 value = 0, int other = -1)
{
    Damage damage;
    damage.kind = kind;
    damage.cluster = cluster;
    damage.value = value;
    damage.other = other;
    return damage;
}

bool gone(int error)
{
    return error == ENOMEDIUM || error == ENXIO || error == ENODEV;
}

} // namespace

int kernelMinutesWest()
{
    // The C library no longer gives the kernel's time zone; the system call does.
    struct timeval now = {};
    struct timezone zone = {};
    if (::syscall(SYS_gettimeofday, &now, &zone) != 0)
        return 0;
    return zone.tz_minuteswest;
}

qint64 fatTimeToUnix(quint16 time, quint16 date, int minutesWest)
{
    // The days of the year before each month's first; months 0 and 13 to 15
    // are out of range, and vfat reads 0 as January and the rest as 0 days.
    static constexpr qint64 kDaysBefore[16] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 0, 0, 0};
    constexpr qint64 kYear2100 = 120;
    const qint64 year = date >> 9; // from 1980
    const qint64 month = std::max(1, (date >> 5) & 0xF);
    const qint64 day = std::max(1, date & 0x1F) - 1;
    qint64 leapDays = (year + 3) / 4;
    if (year > kYear2100)
        --leapDays;
    if ((year & 3) == 0 && year != kYear2100 && month > 2)
        ++leapDays;
    const qint64 seconds = (time & 0x1F) * 2 + ((time >> 5) & 0x3F) * 60 + (time >> 11) * 3600;
    const qint64 days = year * 365 + leapDays + kDaysBefore[month] + day + 365 * 10 + 2; // since 1970
    return days * 86400 + seconds + qint64(minutesWest) * 60;
}

// The listing made once: the FAT copies read and compared, the chains
// mapped, then every folder read from the root down, a level at a time,
// each item's chain claimed cluster by cluster as the look before a mount
// claims it, so that a cluster two chains hold is found at the second.
class Reader::Walk
{
public:
    Walk(Reader &reader, int minutesWest)
        : m_reader(reader)
        , m_boot(reader.m_boot)
        , m_minutesWest(minutesWest)
        , m_maxCluster(quint32(m_boot.clusters + 1))
        , m_bad(m_boot.fatBits == 12 ? 0xFF7 : 0xFFF7)
    {
    }

    void run()
    {
        readFats();
        const ChainMap chains(m_reader.m_next, m_differs, m_maxCluster, m_bad);
        m_chains = &chains;
        m_owner.assign(size_t(m_maxCluster) + 1, -1);
        Entry root;
        root.folder = true;
        m_reader.m_entries.push_back(root);
        const qint64 rootOffset =
            (m_boot.reservedSectors + m_boot.fatCount * m_boot.sectorsPerFat) * m_boot.bytesPerSector;
        readFolder(0, [&] { return readExactly(rootOffset, m_boot.rootEntries * kEntryBytes); });
        while (!m_pending.empty()) {
            const auto [item, clusters] = std::move(m_pending.front());
            m_pending.pop_front();
            readFolder(item, [&] { return readClusters(clusters); });
        }
        noteUnheldCopies();
        m_chains = nullptr;
    }

private:
    QByteArray readExactly(qint64 offset, qint64 size) const
    {
        QByteArray bytes = m_reader.m_read(offset, size);
        if (bytes.size() != size)
            throw Failure::fromErrno(EIO).onSide(Failure::Side::Source);
        return bytes;
    }

    QByteArray readClusters(const std::vector<quint32> &clusters) const
    {
        QByteArray bytes;
        for (size_t first = 0; first < clusters.size();) {
            size_t end = first + 1;
            while (end < clusters.size() && clusters[end] == clusters[end - 1] + 1)
                ++end;
            bytes += readExactly(m_reader.m_dataOffset + qint64(clusters[first] - 2) * m_reader.m_clusterBytes,
                                 qint64(end - first) * m_reader.m_clusterBytes);
            first = end;
        }
        return bytes;
    }

    // Every copy, as far as it holds entries of the volume's clusters; the
    // first one's entries decoded, and for each cluster the first copy that
    // says otherwise of it. Entries 0 and 1 hold the media byte and the
    // clean bits, not clusters.
    void readFats()
    {
        const qint64 entries = m_boot.clusters + 2;
        const qint64 bytes = m_boot.fatBits == 12 ? (entries * 3 + 1) / 2 : entries * 2;
        const qint64 sectors = (bytes + m_boot.bytesPerSector - 1) / m_boot.bytesPerSector;
        std::vector<QByteArray> copies;
        for (int copy = 0; copy < m_boot.fatCount; ++copy)
            copies.push_back(readExactly((m_boot.reservedSectors + copy * m_boot.sectorsPerFat) * m_boot.bytesPerSector,
                                         sectors * m_boot.bytesPerSector));
        const auto entry = [&](int copy, quint32 cluster) {
            const auto *fat = reinterpret_cast<const uchar *>(copies[copy].constData());
            if (m_boot.fatBits == 16)
                return le16(fat + qint64(cluster) * 2);
            const quint32 pair = le16(fat + cluster + cluster / 2);
            return cluster & 1 ? pair >> 4 : pair & 0xFFF;
        };
        m_reader.m_next.assign(size_t(m_maxCluster) + 1, 0);
        m_differs.assign(size_t(m_maxCluster) + 1, -1);
        for (quint32 cluster = 2; cluster <= m_maxCluster; ++cluster) {
            m_reader.m_next[cluster] = entry(0, cluster);
            for (int copy = m_boot.fatCount - 1; copy >= 1; --copy)
                if (entry(copy, cluster) != m_reader.m_next[cluster])
                    m_differs[cluster] = copy;
        }
    }

    template <typename ReadBytes>
    void readFolder(int item, ReadBytes &&read)
    {
        QByteArray bytes;
        try {
            bytes = read();
        } catch (const Failure &failure) {
            if (gone(failure.number()))
                throw;
            Damage unreadable = damageOf(Damage::Kind::Unreadable, 0, quint32(failure.number()));
            unreadable.reason = failure.description();
            m_reader.m_entries[size_t(item)].damage.append(unreadable);
            return;
        }
        const auto at = [&](qint64 i) { return reinterpret_cast<const uchar *>(bytes.constData()) + i * kEntryBytes; };
        if (item != 0
            && !(bytes.size() >= 2 * kEntryBytes && std::memcmp(at(0), ".          ", 11) == 0
                 && std::memcmp(at(1), "..         ", 11) == 0))
            m_reader.m_entries[size_t(item)].damage.append(damageOf(Damage::Kind::NoDotEntries));
        FolderEntries(bytes).forEach([&](const uchar *entry, QByteArray name) { add(item, entry, std::move(name)); });
    }

    void add(int parent, const uchar *raw, QByteArray name)
    {
        Entry entry;
        entry.name = std::move(name);
        entry.parent = parent;
        entry.depth = m_reader.m_entries[size_t(parent)].depth + 1;
        entry.attributes = raw[11];
        entry.folder = raw[11] & kDirectory;
        entry.size = le32(raw + 28);
        entry.start = le16(raw + 26);
        entry.modified = fatTimeToUnix(quint16(le16(raw + 22)), quint16(le16(raw + 24)), m_minutesWest) * 1000000000;
        entry.accessed = fatTimeToUnix(0, quint16(le16(raw + 18)), m_minutesWest) * 1000000000;
        const int id = int(m_reader.m_entries.size());
        m_reader.m_entries.push_back(std::move(entry));
        Entry &added = m_reader.m_entries.back();
        if (added.start == 0 && !added.folder) {
            if (added.size > 0)
                added.damage.append(damageOf(Damage::Kind::NoClusters));
            return;
        }
        if (added.start < 2 || added.start > m_maxCluster) {
            added.damage.append(damageOf(Damage::Kind::StartOutside, 0, added.start));
            return;
        }
        std::vector<quint32> own = claim(id);
        judgeChain(m_reader.m_entries[size_t(id)]);
        if (m_reader.m_entries[size_t(id)].folder && !own.empty())
            queueFolder(id, std::move(own));
    }

    // The item's chain claimed for it up to a cluster that another item's
    // chain holds (the two share it, or a folder comes back to one it lies
    // in) or that it holds itself (a loop, which the chain map tells): the
    // clusters it claimed.
    std::vector<quint32> claim(int id)
    {
        std::vector<quint32> own;
        for (quint32 cluster = m_reader.m_entries[size_t(id)].start;;) {
            const int owner = m_owner[cluster];
            if (owner == id)
                break;
            if (owner >= 0) {
                share(id, owner, cluster);
                break;
            }
            m_owner[cluster] = id;
            own.push_back(cluster);
            if (!m_chains->links(cluster))
                break;
            cluster = m_reader.m_next[cluster];
        }
        return own;
    }

    void share(int id, int owner, quint32 cluster)
    {
        std::vector<Entry> &entries = m_reader.m_entries;
        if (entries[size_t(id)].folder && isAncestor(owner, id)) {
            entries[size_t(id)].damage.append(damageOf(Damage::Kind::FolderRing, cluster, 0, owner));
            return;
        }
        entries[size_t(id)].damage.append(damageOf(Damage::Kind::SharedCluster, cluster, 0, owner));
        entries[size_t(owner)].damage.append(damageOf(Damage::Kind::SharedCluster, cluster, 0, id));
    }

    bool isAncestor(int ancestor, int item) const
    {
        for (int at = m_reader.m_entries[size_t(item)].parent; at >= 0; at = m_reader.m_entries[size_t(at)].parent)
            if (at == ancestor)
                return true;
        return false;
    }

    // How the chain ends, whether the FAT copies agree along it, and for a
    // file whether its chain fits its size.
    void judgeChain(Entry &entry) const
    {
        const ChainMap::From &chain = m_chains->from(entry.start);
        entry.clusters = chain.length;
        const quint32 value = m_reader.m_next[chain.endsAt];
        switch (chain.end) {
        case End::Mark:
            break;
        case End::Loop:
            entry.damage.append(damageOf(Damage::Kind::ChainLoops, chain.endsAt));
            break;
        case End::Bad:
            entry.damage.append(damageOf(Damage::Kind::BadCluster, chain.endsAt));
            break;
        case End::Free:
            entry.damage.append(damageOf(Damage::Kind::FreeCluster, chain.endsAt));
            break;
        case End::Reserved:
            entry.damage.append(damageOf(Damage::Kind::ReservedCluster, chain.endsAt, value));
            break;
        case End::Outside:
            entry.damage.append(damageOf(Damage::Kind::ChainLeaves, chain.endsAt, value));
            break;
        }
        if (chain.differAt != 0)
            entry.damage.append(
                damageOf(Damage::Kind::CopiesDiffer, chain.differAt, quint32(m_differs[chain.differAt])));
        if (entry.folder || chain.end != End::Mark)
            return;
        const qint64 needed = (entry.size + m_reader.m_clusterBytes - 1) / m_reader.m_clusterBytes;
        if (entry.clusters < needed)
            entry.damage.append(damageOf(Damage::Kind::SizePastChain));
        else if (entry.clusters > needed)
            entry.damage.append(damageOf(Damage::Kind::ChainPastSize));
    }

    void queueFolder(int id, std::vector<quint32> own)
    {
        Entry &entry = m_reader.m_entries[size_t(id)];
        if (entry.depth > kMaxDepth) {
            entry.damage.append(damageOf(Damage::Kind::TooDeep));
            return;
        }
        m_pending.push_back({id, std::move(own)});
    }

    // For each copy, the first cluster it differs at that no chain holds.
    void noteUnheldCopies()
    {
        std::vector<bool> told(size_t(m_boot.fatCount), false);
        for (quint32 cluster = 2; cluster <= m_maxCluster; ++cluster) {
            const int copy = m_differs[cluster];
            if (copy > 0 && m_owner[cluster] < 0 && !told[size_t(copy)]) {
                told[size_t(copy)] = true;
                m_reader.m_volumeDamage.append(damageOf(Damage::Kind::CopiesDiffer, cluster, quint32(copy)));
            }
        }
    }

    Reader &m_reader;
    const BootSector &m_boot;
    const int m_minutesWest;
    const quint32 m_maxCluster;
    const quint32 m_bad;
    const ChainMap *m_chains = nullptr;
    std::vector<int> m_differs; // for each cluster, the first copy that says otherwise of it, or -1
    std::vector<int> m_owner;   // for each cluster, the item that claimed it, or -1
    std::deque<std::pair<int, std::vector<quint32>>> m_pending;
};

Reader::Reader(const ReadAt &read, qint64 deviceBytes, int minutesWest) : m_read(read)
{
    const QByteArray first = read(0, 512);
    const std::optional<BootSector> boot = first.size() == 512 ? parseBootSector(first) : std::nullopt;
    // Diskettes carry FAT12 or FAT16; the volume must lie on the device.
    if (!boot || (boot->fatBits != 12 && boot->fatBits != 16) || boot->bytes() > deviceBytes)
        throw Failure::fromErrno(EMEDIUMTYPE).onSide(Failure::Side::Source);
    m_boot = *boot;
    m_clusterBytes = qint64(m_boot.sectorsPerCluster) * m_boot.bytesPerSector;
    const qint64 rootSectors = (m_boot.rootEntries * kEntryBytes + m_boot.bytesPerSector - 1) / m_boot.bytesPerSector;
    m_dataOffset =
        (m_boot.reservedSectors + m_boot.fatCount * m_boot.sectorsPerFat + rootSectors) * m_boot.bytesPerSector;
    Walk(*this, minutesWest).run();
}

bool Reader::sound() const
{
    return m_volumeDamage.isEmpty()
        && std::all_of(m_entries.begin(), m_entries.end(), [](const Entry &entry) { return entry.sound(); });
}

QList<quint32> Reader::chain(int item) const
{
    QList<quint32> clusters;
    const Entry &entry = m_entries.at(size_t(item));
    const quint32 max = quint32(m_boot.clusters + 1);
    if (item == 0 || entry.start < 2 || entry.start > max)
        return clusters;
    std::vector<bool> seen(size_t(max) + 1, false);
    for (quint32 cluster = entry.start; !seen[cluster];) {
        seen[cluster] = true;
        clusters.append(cluster);
        const quint32 next = m_next[cluster];
        if (next < 2 || next > max)
            break;
        cluster = next;
    }
    return clusters;
}

qint64 Reader::readableBytes(int item) const
{
    const Entry &entry = m_entries.at(size_t(item));
    return entry.folder ? 0 : std::min(entry.size, entry.clusters * m_clusterBytes);
}

QByteArray Reader::read(int item) const
{
    const qint64 wanted = readableBytes(item);
    const QList<quint32> clusters = chain(item);
    QByteArray bytes;
    for (qsizetype first = 0; first < clusters.size() && bytes.size() < wanted;) {
        qsizetype end = first + 1;
        while (end < clusters.size() && clusters[end] == clusters[end - 1] + 1
               && qint64(end - first) * m_clusterBytes < wanted - bytes.size())
            ++end;
        const qint64 size = std::min(qint64(end - first) * m_clusterBytes, wanted - bytes.size());
        const QByteArray part = m_read(m_dataOffset + qint64(clusters[first] - 2) * m_clusterBytes, size);
        if (part.size() != size)
            throw Failure::fromErrno(EIO).onSide(Failure::Side::Source);
        bytes += part;
        first = end;
    }
    return bytes;
}

QByteArray Reader::path(int item) const
{
    QByteArrayList names;
    for (int at = item; at > 0; at = m_entries.at(size_t(at)).parent)
        names.prepend(m_entries.at(size_t(at)).name);
    return names.join('/');
}

QString Reader::windowPath(int item, const QString &drive) const
{
    QStringList names;
    for (int at = item; at > 0; at = m_entries.at(size_t(at)).parent)
        names.prepend(nameFromBytes(m_entries.at(size_t(at)).name));
    names.prepend(drive);
    return names.join(QLatin1Char('\\'));
}

QString Reader::describe(int item, const Damage &damage, const QString &drive) const
{
    const Entry &entry = m_entries.at(size_t(item));
    const QString path = windowPath(item, drive);
    const bool folder = entry.folder;
    switch (damage.kind) {
    case Damage::Kind::SharedCluster: {
        const int first = std::min(item, damage.other);
        const int second = std::max(item, damage.other);
        return texts::fatShared(windowPath(first, drive), m_entries.at(size_t(first)).folder, windowPath(second, drive),
                                m_entries.at(size_t(second)).folder, damage.cluster);
    }
    case Damage::Kind::FolderRing:
        return texts::fatFolderLoop(path, windowPath(damage.other, drive), damage.cluster);
    case Damage::Kind::ChainLoops:
        return texts::fatChainLoops(path, folder, damage.cluster);
    case Damage::Kind::BadCluster:
        return texts::fatChainBad(path, folder, damage.cluster);
    case Damage::Kind::FreeCluster:
        return texts::fatChainFree(path, folder, damage.cluster);
    case Damage::Kind::ReservedCluster:
        return texts::fatChainReserved(path, folder, damage.cluster, damage.value);
    case Damage::Kind::ChainLeaves:
        return texts::fatChainOutside(path, folder, damage.cluster, damage.value);
    case Damage::Kind::StartOutside:
        return texts::fatStartOutside(path, folder, damage.value);
    case Damage::Kind::NoClusters:
        return texts::fatFileWithoutClusters(path, entry.size);
    case Damage::Kind::SizePastChain:
        return texts::fatFileOverChain(path, entry.size, entry.clusters, m_clusterBytes);
    case Damage::Kind::ChainPastSize:
        return texts::fatChainOverFile(path, entry.size, entry.clusters,
                                       (entry.size + m_clusterBytes - 1) / m_clusterBytes);
    case Damage::Kind::NoDotEntries:
        return texts::fatNoDotEntries(path);
    case Damage::Kind::CopiesDiffer:
        return texts::fatCopiesDiffer(1, int(damage.value) + 1, damage.cluster);
    case Damage::Kind::TooDeep:
        return texts::fatTooDeep(path, kMaxDepth);
    case Damage::Kind::Unreadable:
        return damage.reason;
    }
    return damage.reason;
}

} // namespace platform::fat
