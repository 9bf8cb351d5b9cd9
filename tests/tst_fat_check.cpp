// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/FatCheck.h"
#include "tests/support/FatBytes.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

using platform::fat::BootSector;

namespace {

using namespace fatbytes;

// The diskette formats the check is run on, each made with mformat.
enum Format {
    // The enumerator's number also names the base image, base-0.img for this one, and orders the
    // maps keyed by Format.
    Hd144,
    Dd720,
    Hd12,
    Ed288,
    Dmf,
    Fat16,
    Fat32,
};

// Arguments of mformat: -f takes a standard size in KB, while the others give tracks or total
// sectors, heads, sectors a track and sectors a cluster. One sector a cluster keeps the large
// images small: 32768 sectors make too many clusters for FAT12 and few enough for FAT16, and 81920
// make enough for FAT32.
const std::map<Format, QStringList> kFormats = {
    {Hd144, {"-f", "1440"}},
    {Dd720, {"-f", "720"}},
    {Hd12, {"-f", "1200"}},
    {Ed288, {"-f", "2880"}},
    {Dmf, {"-t", "80", "-h", "2", "-s", "21", "-c", "2", "-r", "1"}},
    {Fat16, {"-T", "32768", "-h", "2", "-s", "32", "-c", "1"}},
    {Fat32, {"-F", "-T", "81920", "-h", "2", "-s", "32", "-c", "1"}},
};

// make() passes it to mformat in hex, and the rows of parseBootSector expect it back, which shows
// that the serial number's bytes are read in the right order.
const quint32 kVolumeId = 0x0BADF00D;

// What a volume's boot sector says and where its parts lie, as fsck.fat -v
// reads them: the places a test edits, the values it expects and the boot
// sector it hands the check come from dosfstools' reading of the image,
// not from the code under test.
struct Layout
{
    // Compared field by field with the check's own reading in bootSectorAsFsckReadsIt, which is
    // what allows the other tests to hand it to findDamage.
    BootSector boot;       // the fields, as the check names them (no serial number)
    qint64 fatOffset = 0;  // the first FAT copy
    qint64 fatBytes = 0;   // each copy
    qint64 rootOffset = 0; // FAT12 and FAT16's root folder; on FAT32, the data area
    qint64 dataOffset = 0; // cluster 2
};

// The layout in what fsck.fat -v printed of the image, or none when a line
// is missing.
std::optional<Layout> layoutOf(const QString &said)
{
    // Cleared by the first pattern that finds no line. The reading then goes on with zeros, and
    // the layout is dropped at the end.
    bool whole = true;
    // Gives one captured number of the line that fits the pattern. The multiline option lets ^ and
    // $ match at each line's ends; without it a pattern could match just at the ends of the whole
    // output.
    const auto number = [&](const char *line, int group = 1) -> qint64 {
        const QRegularExpression pattern(QString::fromLatin1(line), QRegularExpression::MultilineOption);
        const QRegularExpressionMatch match = pattern.match(said);
        whole = whole && match.hasMatch();
        return match.hasMatch() ? match.captured(group).toLongLong() : 0;
    };
    Layout layout;
    BootSector &boot = layout.boot;
    boot.bytesPerSector = int(number(R"(^\s*(\d+) bytes per logical sector$)"));
    const qint64 clusterBytes = number(R"(^\s*(\d+) bytes per cluster$)");
    // fsck.fat prints the cluster's size in bytes while BootSector counts sectors. The guard
    // avoids a division by zero when the line with the sector size was missing.
    boot.sectorsPerCluster = boot.bytesPerSector ? int(clusterBytes / boot.bytesPerSector) : 0;
    boot.reservedSectors = int(number(R"(^\s*(\d+) reserved sectors?$)"));
    layout.fatOffset = number(R"(^First FAT starts at byte (\d+) )");
    // This line holds two numbers: group 1 is the count of copies, and group 2, read next, the
    // width of an entry.
    boot.fatCount = int(number(R"(^\s*(\d+) FATs, (\d+) bit entries$)"));
    boot.fatBits = int(number(R"(^\s*(\d+) FATs, (\d+) bit entries$)", 2));
    layout.fatBytes = number(R"(^\s*(\d+) bytes per FAT )");
    boot.sectorsPerFat = boot.bytesPerSector ? layout.fatBytes / boot.bytesPerSector : 0;
    layout.dataOffset = number(R"(^Data area starts at byte (\d+) )");
    boot.clusters = number(R"(^\s*(\d+) data clusters )");
    boot.sectorsPerTrack = int(number(R"(^(\d+) sectors/track, (\d+) heads$)"));
    boot.heads = int(number(R"(^(\d+) sectors/track, (\d+) heads$)", 2));
    boot.totalSectors = number(R"(^\s*(\d+) sectors total$)");
    // Has to come after fatBits is read. FAT32 has no root area of its own: its root is a chain in
    // the data area, so the search for entries starts at cluster 2. FAT12 and FAT16 print a fixed
    // place and a count of entries instead.
    if (boot.fatBits == 32) {
        boot.rootCluster = quint32(number(R"(^Root directory start at cluster (\d+) )"));
        layout.rootOffset = layout.dataOffset;
    } else {
        layout.rootOffset = number(R"(^Root directory starts at byte (\d+) )");
        boot.rootEntries = int(number(R"(^\s*(\d+) root directory entries$)"));
    }
    // One missing line spoils the whole layout: a zero left in it would send a test's edits to the
    // wrong bytes.
    if (!whole)
        return std::nullopt;
    return layout;
}

// An image file, held in memory while a test edits its bytes, with its
// layout as fsck.fat read it.
class Image
{
public:
    // Reads the whole file at once. When the path cannot be opened, as with the empty one copyOf()
    // gives after a failed copy, bytes stays empty.
    Image(const QString &path, const Layout &layout) : path(path), boot(layout.boot), m_layout(layout)
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
    }

    // Writes the edited bytes over the file. The reader made from a path and fsck.fat both look at
    // the file, so a test has to save before it calls either.
    bool save() const
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // The copies lie one after another, so copy 1 begins fatBytes after copy 0. Copies count from
    // 0 here and from 1 in the check's messages.
    qint64 fatOffset(int copy) const { return m_layout.fatOffset + copy * m_layout.fatBytes; }
    qint64 rootOffset() const { return m_layout.rootOffset; }
    qint64 dataOffset() const { return m_layout.dataOffset; }
    qint64 clusterBytes() const { return qint64(boot.sectorsPerCluster) * boot.bytesPerSector; }
    // The data area begins with cluster 2, as entries 0 and 1 of a FAT stand for no cluster. The
    // cluster must be at least 2: the subtraction is unsigned and would wrap below that.
    qint64 clusterOffset(quint32 cluster) const { return dataOffset() + (cluster - 2) * clusterBytes(); }

    // Reads the entry from the bytes in memory, unsaved edits included. Without a copy named it is
    // the first copy that answers.
    quint32 fat(quint32 cluster, int copy = 0) const
    {
        const qint64 at = fatOffset(copy);
        if (boot.fatBits == 12) {
            // Two FAT12 entries share three bytes. Cluster 2 is at byte 3 and takes the low 12
            // bits of the pair read there; cluster 3 is at byte 4 and takes the high 12.
            const quint32 pair = le16(bytes, at + cluster + cluster / 2);
            return cluster & 1 ? pair >> 4 : pair & 0xFFF;
        }
        // The mask belongs to the FAT32 branch alone: the top four bits of its 32-bit entry are
        // not part of the cluster number.
        return boot.fatBits == 16 ? le16(bytes, at + cluster * 2) : le32(bytes, at + cluster * 4) & 0x0FFFFFFF;
    }

    // Sets the cluster's entry in one copy, or in all when copy is -1. On
    // FAT32 the value is written whole, the top four bits included.
    void setFat(quint32 cluster, quint32 value, int copy = -1)
    {
        // Each copy gets the same value unless one is named, so an edit does not by accident add a
        // difference between the copies to the damage a row is about.
        for (int k = 0; k < boot.fatCount; ++k) {
            if (copy >= 0 && k != copy)
                continue;
            const qint64 at = fatOffset(k);
            if (boot.fatBits == 12) {
                const qint64 place = at + cluster + cluster / 2;
                const quint32 pair = le16(bytes, place);
                // Keeps the four bits that belong to the neighbouring entry. Setting cluster 3 to
                // 0xFF7 over a pair 0x123A gives 0xFF7A: the A is the top of cluster 2's entry.
                // The value must fit in 12 bits, or it would spill into the neighbour.
                put16(bytes, place, cluster & 1 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value);
            } else if (boot.fatBits == 16) {
                put16(bytes, at + cluster * 2, value);
            } else {
                put32(bytes, at + cluster * 4, value);
            }
        }
    }

    // The offset of the one short entry with these 11 name bytes, -1 when none.
    qint64 entry(const QByteArray &name) const
    {
        // Steps over the image from the root to its end in 32-byte places, without following
        // folders, and so finds entries in DOCS and SUB as well. It relies on each name being
        // there once and on the files' contents, one letter repeated, never looking like a name.
        // Attribute 0x0F marks a piece of a long name, which is passed over.
        for (qint64 at = rootOffset(); at + 32 <= bytes.size(); at += 32)
            if (bytes.at(at + 11) != 0x0F && bytes.mid(at, 11) == name)
                return at;
        return -1;
    }
    quint32 start(qint64 entry) const
    {
        // The low half of the start cluster is at byte 26. The high half at byte 20 counts on
        // FAT32 alone; on FAT12 and FAT16 it is not part of the number.
        return le16(bytes, entry + 26) | (boot.fatBits == 32 ? le16(bytes, entry + 20) << 16 : 0);
    }
    // The counterpart of start(). It leaves the chain in the FAT alone, so the clusters the entry
    // pointed to before stay marked as taken.
    void setStart(qint64 entry, quint32 cluster)
    {
        put16(bytes, entry + 26, cluster & 0xFFFF);
        if (boot.fatBits == 32)
            put16(bytes, entry + 20, cluster >> 16);
    }
    // Changes the recorded length and not the chain, which is how the rows make the two disagree.
    void setSize(qint64 entry, quint32 size) { put32(bytes, entry + 28, size); }

    QString path;
    QByteArray bytes;
    BootSector boot;

private:
    // Private and never changed after construction, so the offsets stay those of the sound image
    // even when a test edits the boot sector's bytes.
    Layout m_layout;
};

// Short names as they lie in the entries (cp866 for the Russian ones).
const QByteArray kX = "X       TXT";
// Eleven bytes, eight of name and three of extension, padded with spaces and without a dot.
// entry() compares all eleven, so a missing space would make it find nothing.
const QByteArray kY = "Y       TXT";
// A folder without an extension: the last three bytes are spaces too.
const QByteArray kDocs = "DOCS       ";
const QByteArray kSub = "SUB        ";
const QByteArray kDeep = "DEEP    TXT";
// "ОТЧЕТ", three spaces and "TXT": 8e is О, 92 is Т, 97 is Ч and 85 is Е.
const QByteArray kReport = QByteArray::fromHex("8e929785922020205458"
                                               "54");
// "ОТЧЁТЗ~1" and "TXT", the short name that goes with the long one below; f0 is Ё. The check shows
// it when the long name cannot be trusted to belong to the entry.
const QByteArray kLongReport = QByteArray::fromHex("8e9297f092877e31545854");
// make() stores the file under this name, whose small letters, spaces and length need long-name
// entries beside the short one.
const QString kLongReportName = QStringLiteral("Отчёт за год.txt");

// Edits an image and says what the check must find in it.
using Damage = std::function<QStringList(Image &)>;
// Edits the bytes of a boot sector, at the BPB's own offsets.
using Edit = std::function<void(QByteArray &)>;

// The reads a check made, as byte ranges of the volume.
struct ReadLog
{
    // Each pair is an offset and a size, not an offset and an end.
    std::vector<std::pair<qint64, qint64>> ranges;
};

// Whether no byte was read twice.
bool eachByteOnce(ReadLog log)
{
    // The log comes by value, so the sorting leaves the caller's order of reads as it was. Sorted
    // by offset, two ranges that overlap anywhere imply a pair of neighbours that do, so comparing
    // neighbours is enough. Ranges that merely touch pass: 0 to 512 and then 512 on. An empty log
    // passes too.
    std::sort(log.ranges.begin(), log.ranges.end());
    for (size_t i = 1; i < log.ranges.size(); ++i)
        if (log.ranges[i - 1].first + log.ranges[i - 1].second > log.ranges[i].first)
            return false;
    return true;
}

// Makes the function through which findDamage reads a volume. The log is held by pointer and has
// to outlive the reader; null means that nobody counts the reads.
platform::fat::ReadAt readerOf(const QString &path, ReadLog *log = nullptr)
{
    // The file is opened afresh for each read, so the reader sees whatever was saved last.
    return [path, log](qint64 offset, qint64 size) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
            throw platform::Failure::fromErrno(EIO);
        const QByteArray bytes = file.read(size);
        // A read past the end comes back short without an error from QFile; here it is turned into
        // an I/O failure, like a failed open or seek. The log receives the range just after this,
        // so it holds completed reads alone.
        if (bytes.size() != size)
            throw platform::Failure::fromErrno(EIO);
        if (log)
            log->ranges.emplace_back(offset, size);
        return bytes;
    };
}

// The same over an image in memory.
platform::fat::ReadAt readerOf(const QByteArray &image, ReadLog *log = nullptr)
{
    // The image is held by reference: it has to live as long as the reader, and changes made to it
    // later are seen. hostileBytes uses this to check many variants without writing a file.
    return [&image, log](qint64 offset, qint64 size) {
        // QByteArray::mid() would quietly return fewer bytes for a range past the end, so the
        // range is checked first and fails just as the file's reader does.
        if (offset < 0 || size < 0 || offset + size > image.size())
            throw platform::Failure::fromErrno(EIO);
        if (log)
            log->ranges.emplace_back(offset, size);
        return image.mid(offset, size);
    };
}

} // namespace

// Needed for the columns of these types: Damage and Edit carry functions in the test's rows, and
// Format the image they are meant for.
Q_DECLARE_METATYPE(Damage)
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(Format)

class TestFatCheck : public QObject
{
    Q_OBJECT

private:
    // Holds the mtools settings, the base images, their copies and the files copied into them; it
    // removes itself with the test object.
    QTemporaryDir m_dir;
    // Filled in initTestCase before the first program is run, and given to each process by run().
    QProcessEnvironment m_environment;
    // What the last program wrote to its error output, or why it did not finish. It is set after a
    // success too, so it means something just when a call has failed.
    QString m_error;
    QString m_output; // what the last program run printed
    // Filled once by readLayout() for each format. imageOf() and copyOf() look formats up with
    // at(), which throws for one that was not read.
    std::map<Format, Layout> m_layouts;

    // Runs a program to its end. Without exitCode, success means code 0. With it, any normal end
    // is a success and the caller judges the code, as fsck.fat reports a damaged image through a
    // code above 0.
    bool run(const QString &program, const QStringList &arguments, int *exitCode = nullptr)
    {
        QString tool = QStandardPaths::findExecutable(program);
        // fsck.fat usually lies in an sbin folder, which an ordinary user's PATH may leave out.
        if (tool.isEmpty())
            tool = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(tool, arguments);
        // Covers a program that could not be started, one that takes more than two minutes and one
        // that crashed. m_output then still holds what an earlier run printed.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            m_error = program + QStringLiteral(": ") + process.errorString();
            return false;
        }
        m_error = program + QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError());
        m_output = QString::fromLocal8Bit(process.readAllStandardOutput());
        if (exitCode) {
            *exitCode = process.exitCode();
            return true;
        }
        return process.exitCode() == 0;
    }

    // The image made in initTestCase and shared by all tests. It is read and copied but not
    // changed, so the tests do not depend on their order.
    QString base(Format format) const { return m_dir.filePath(QStringLiteral("base-%1.img").arg(int(format))); }

    // A formatted image with a label, two files in the root and a folder
    // of folders holding a long Russian name and an 8.3 Russian one.
    bool make(Format format)
    {
        // In mtools' arguments -i names the image file and "::" the root of the volume in it; -C
        // makes mformat create the file.
        const QString image = base(format);
        QStringList arguments{QStringLiteral("-C"), QStringLiteral("-N"), QString::number(kVolumeId, 16),
                              QStringLiteral("-v"), QStringLiteral("OSTRIVEL")};
        arguments << kFormats.at(format) << QStringLiteral("-i") << image << QStringLiteral("::");
        if (!run(QStringLiteral("mformat"), arguments))
            return false;
        // Writes a file of one repeated letter and copies it into the image. It is closed before
        // mcopy runs, so that bytes still in QFile's buffer are on the disk by then.
        const auto file = [&](const QString &name, int size, const QString &target) {
            const QString host = m_dir.filePath(name);
            QFile out(host);
            if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray(size, char('a' + size % 26))) != size)
                return false;
            out.close();
            return run(QStringLiteral("mcopy"), {QStringLiteral("-i"), image, host, target});
        };
        // The order fixes where things lie, and the expected findings lean on it: X.TXT comes
        // before Y.TXT and DOCS in the root, and its 5000 bytes take ten clusters of 512 bytes in
        // a row, or five of 1024. The && stops at the first step that fails, whose error stays in
        // m_error.
        return file(QStringLiteral("X.TXT"), 5000, QStringLiteral("::/X.TXT"))
            && file(QStringLiteral("Y.TXT"), 100, QStringLiteral("::/Y.TXT"))
            && run(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DOCS")})
            && run(QStringLiteral("mmd"), {QStringLiteral("-i"), image, QStringLiteral("::/DOCS/SUB")})
            && file(QStringLiteral("DEEP.TXT"), 700, QStringLiteral("::/DOCS/SUB/DEEP.TXT"))
            && file(kLongReportName, 2000, QStringLiteral("::/DOCS/") + kLongReportName)
            && file(QStringLiteral("ОТЧЕТ.TXT"), 600, QStringLiteral("::/DOCS/ОТЧЕТ.TXT"));
    }

    // The format's image as made.
    Image imageOf(Format format) const { return Image(base(format), m_layouts.at(format)); }

    // A fresh copy of the format's image, for one test to change.
    Image copyOf(Format format, const QString &name) const
    {
        const QString copy = m_dir.filePath(name + QStringLiteral(".img"));
        // QFile::copy() does not overwrite, so a copy of the same name left by an earlier row,
        // such as ring.img, has to go first.
        QFile::remove(copy);
        // When the copy fails the path is empty, and save() on the resulting image returns false,
        // which the tests check.
        return Image(QFile::copy(base(format), copy) ? copy : QString(), m_layouts.at(format));
    }

    // The image's layout as fsck.fat -v prints it.
    bool readLayout(Format format)
    {
        int code = -1;
        if (!run(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), QStringLiteral("-v"), base(format)}, &code))
            return false;
        const std::optional<Layout> layout = layoutOf(m_output);
        // A fresh image has to be sound in fsck.fat's eyes as well: with any code but 0 the layout
        // is not taken. The printed text joins the error, so that a change in fsck.fat's wording
        // can be seen from the failure.
        if (code != 0 || !layout) {
            m_error += QStringLiteral("exit code %1, printed:\n").arg(code) + m_output;
            return false;
        }
        // Stored under the format, where imageOf() and copyOf() find it for each Image they make.
        m_layouts[format] = *layout;
        return true;
    }

    // fsck.fat's exit code on the image, checking only.
    int fsck(const QString &image)
    {
        // -n keeps fsck.fat from writing, so the image the check reads afterwards is the one the
        // test saved. A program that could not be run gives -1, which fits neither "sound" nor
        // "damaged" in the tests.
        int code = -1;
        if (!run(QStringLiteral("fsck.fat"), {QStringLiteral("-n"), image}, &code))
            return -1;
        return code;
    }

private slots:
    // Builds what all tests share, in a fixed order: the settings and environment first, as run()
    // uses them, then each image, then its layout. A failure here skips the tests.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString config = m_dir.filePath(QStringLiteral("mtoolsrc"));
        QFile rc(config);
        QVERIFY(rc.open(QIODevice::WriteOnly));
        // Code page 866 makes mtools store the Russian short names in the bytes that kReport and
        // kLongReport spell out. With another code page entry() would not find them.
        rc.write("mtools_skip_check=1\ndefault_codepage=866\n");
        rc.close();
        m_environment = QProcessEnvironment::systemEnvironment();
        // MTOOLSRC points mtools at the file just written, and the UTF-8 locale below lets it take
        // the Russian names in its arguments.
        m_environment.insert(QStringLiteral("MTOOLSRC"), config);
        m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // The layout can be read only after the image is made; m_error names the program that
        // failed.
        for (const auto &[format, arguments] : kFormats) {
            QVERIFY2(make(format), qPrintable(m_error));
            QVERIFY2(readLayout(format), qPrintable(m_error));
        }
    }

    // Two kinds of rows: sectors that must be refused, whose geometry is left empty, and real ones
    // from the base images, some with a few bytes changed to show which marks the parser can do
    // without.
    void parseBootSector_data()
    {
        QTest::addColumn<QByteArray>("sector");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QList<qint64>>("geometry"); // sectors a track, heads, sectors, tracks, sectors a cluster
        QTest::addColumn<int>("fatBits");
        QTest::addColumn<quint32>("volumeId");

        // The first 512 bytes of a base image, or an empty array when it cannot be opened, which
        // then fails the row as an invalid sector.
        const auto sectorOf = [this](Format format) {
            QFile file(base(format));
            return file.open(QIODevice::ReadOnly) ? file.read(512) : QByteArray();
        };
        QTest::newRow("zeros") << QByteArray(512, 0) << false << QList<qint64>{} << 0 << 0u;
        QByteArray random(512, 0);
        // A fixed seed gives the same "random" sector on each run, so the result cannot change
        // from one run to the next.
        QRandomGenerator generator(1987);
        for (char &byte : random)
            byte = char(generator.bounded(256));
        QTest::newRow("random") << random << false << QList<qint64>{} << 0 << 0u;
        // A jump, a signature and a media byte do not make the rest a BPB.
        random[0] = char(0xEB);
        random[21] = char(0xF0);
        random[510] = char(0x55);
        random[511] = char(0xAA);
        QTest::newRow("random with a jump") << random << false << QList<qint64>{} << 0 << 0u;
        // One byte less than a sector, though the bytes that are there are good: length alone is
        // enough to refuse it.
        QTest::newRow("too short") << sectorOf(Hd144).left(511) << false << QList<qint64>{} << 0 << 0u;

        // The number of tracks is worked out from the others: 2880 sectors by 18 a track and 2
        // heads make 80.
        QTest::newRow("1.44 MB") << sectorOf(Hd144) << true << QList<qint64>{18, 2, 2880, 80, 1} << 12 << kVolumeId;
        QTest::newRow("720 KB") << sectorOf(Dd720) << true << QList<qint64>{9, 2, 1440, 80, 2} << 12 << kVolumeId;
        QTest::newRow("1.2 MB") << sectorOf(Hd12) << true << QList<qint64>{15, 2, 2400, 80, 1} << 12 << kVolumeId;
        QTest::newRow("2.88 MB") << sectorOf(Ed288) << true << QList<qint64>{36, 2, 5760, 80, 2} << 12 << kVolumeId;
        QTest::newRow("DMF") << sectorOf(Dmf) << true << QList<qint64>{21, 2, 3360, 80, 2} << 12 << kVolumeId;
        QTest::newRow("FAT16") << sectorOf(Fat16) << true << QList<qint64>{32, 2, 32768, 512, 1} << 16 << kVolumeId;
        QTest::newRow("FAT32") << sectorOf(Fat32) << true << QList<qint64>{32, 2, 81920, 1280, 1} << 32 << kVolumeId;

        // The closing 0x55AA is not required. The next rows build on this sector, taking away one
        // more mark at a time.
        QByteArray unsigned_ = sectorOf(Hd144);
        unsigned_[510] = 0;
        unsigned_[511] = 0;
        QTest::newRow("no 0x55AA") << unsigned_ << true << QList<qint64>{18, 2, 2880, 80, 1} << 12 << kVolumeId;
        QByteArray noJump = unsigned_;
        noJump[0] = 0;
        // With the jump gone too, a valid media byte still makes it a FAT sector.
        QTest::newRow("media byte, no jump") << noJump << true << QList<qint64>{18, 2, 2880, 80, 1} << 12 << kVolumeId;
        // The last mark goes, and the sector is refused although its other fields are still those
        // of a good diskette.
        noJump[21] = 0;
        QTest::newRow("neither jump nor media") << noJump << false << QList<qint64>{} << 0 << 0u;
        QByteArray noSerial = sectorOf(Hd144);
        // The byte at 0x26 says that the serial number and label fields after it are in use.
        // Without it the volume is still valid, but its serial number reads as 0.
        noSerial[0x26] = 0;
        QTest::newRow("no extended signature") << noSerial << true << QList<qint64>{18, 2, 2880, 80, 1} << 12 << 0u;
        QByteArray oddSector = sectorOf(Hd144);
        // 500 is not a power of two and so cannot be a sector size.
        put16(oddSector, 11, 500);
        QTest::newRow("500 bytes a sector") << oddSector << false << QList<qint64>{} << 0 << 0u;
        QByteArray beyond = sectorOf(Hd144);
        // Two copies of 3000 sectors each cannot fit in a volume of 2880.
        put16(beyond, 22, 3000); // FATs larger than the volume
        QTest::newRow("FATs past the end") << beyond << false << QList<qint64>{} << 0 << 0u;
        QByteArray noFats = sectorOf(Hd144);
        noFats[16] = 0;
        QTest::newRow("no FAT") << noFats << false << QList<qint64>{} << 0 << 0u;
    }

    // For a refused sector the test ends after has_value(), since its row carries no geometry to
    // compare with.
    void parseBootSector()
    {
        QFETCH(QByteArray, sector);
        QFETCH(bool, valid);
        QFETCH(QList<qint64>, geometry);
        QFETCH(int, fatBits);
        QFETCH(quint32, volumeId);

        const auto boot = platform::fat::parseBootSector(sector);
        QCOMPARE(boot.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(boot->sectorsPerTrack, geometry[0]);
        QCOMPARE(boot->heads, geometry[1]);
        QCOMPARE(boot->totalSectors, geometry[2]);
        // tracks() and bytes() are computed from the fields: for the 1.44 MB image 2880 / (18 * 2)
        // = 80 tracks and 2880 * 512 = 1474560 bytes.
        QCOMPARE(boot->tracks(), geometry[3]);
        QCOMPARE(boot->sectorsPerCluster, geometry[4]);
        QCOMPARE(boot->bytesPerSector, 512);
        QCOMPARE(boot->bytes(), geometry[2] * 512);
        QCOMPARE(boot->fatBits, fatBits);
        QCOMPARE(boot->volumeId, volumeId);
        // A fixed root folder and FAT32 exclude each other: no root entries if, and only if, the
        // entries are 32 bits wide. The FAT32 root is then found by its cluster.
        QCOMPARE(boot->rootEntries == 0, fatBits == 32);
        if (fatBits == 32)
            QCOMPARE(boot->rootCluster, 2u);
    }

    // Every field of each format's boot sector read as fsck.fat reads it,
    // so that the layouts the other tests take from fsck.fat are the check's.
    void bootSectorAsFsckReadsIt_data()
    {
        QTest::addColumn<Format>("format");
        QTest::newRow("1.44 MB") << Hd144;
        QTest::newRow("720 KB") << Dd720;
        QTest::newRow("1.2 MB") << Hd12;
        QTest::newRow("2.88 MB") << Ed288;
        QTest::newRow("DMF") << Dmf;
        QTest::newRow("FAT16") << Fat16;
        QTest::newRow("FAT32") << Fat32;
    }

    // The serial number is not compared, as layoutOf() does not read it; parseBootSector covers it
    // against kVolumeId.
    void bootSectorAsFsckReadsIt()
    {
        QFETCH(Format, format);

        QFile file(base(format));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const auto boot = platform::fat::parseBootSector(file.read(512));
        QVERIFY(boot);
        const BootSector &fsck = m_layouts.at(format).boot;
        QCOMPARE(boot->bytesPerSector, fsck.bytesPerSector);
        QCOMPARE(boot->sectorsPerCluster, fsck.sectorsPerCluster);
        QCOMPARE(boot->reservedSectors, fsck.reservedSectors);
        QCOMPARE(boot->fatCount, fsck.fatCount);
        QCOMPARE(boot->rootEntries, fsck.rootEntries);
        QCOMPARE(boot->totalSectors, fsck.totalSectors);
        QCOMPARE(boot->sectorsPerFat, fsck.sectorsPerFat);
        QCOMPARE(boot->sectorsPerTrack, fsck.sectorsPerTrack);
        QCOMPARE(boot->heads, fsck.heads);
        QCOMPARE(boot->fatBits, fsck.fatBits);
        QCOMPARE(boot->rootCluster, fsck.rootCluster);
        QCOMPARE(boot->clusters, fsck.clusters);
    }

    // Each field of the boot sector that the kernel uses, edited in place at
    // its offset in the BPB of a diskette mformat made: a value the kernel
    // refuses to mount, or one it mounts and then reads its FAT or root
    // where there is none, is named; a value it reads right passes, with
    // the count of clusters the kernel takes.
    void bootSectorFaults_data()
    {
        // The rows change fields at these offsets: 11 sector size, 13 sectors a cluster, 14
        // reserved sectors, 16 FAT count, 17 root entries, 19 and 32 total sectors, 21 media byte,
        // 22 and 36 FAT size, 44 the FAT32 root cluster.
        QTest::addColumn<Format>("format");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("fault"); // empty: no FAT boot sector at all, or none
        QTest::addColumn<qint64>("clusters");

        // Makes an edit of one byte, and the next helper one of two. Both capture the offset and
        // value by copy, since the edit runs later, in the test itself.
        const auto at8 = [](qint64 at, int value) { return Edit([=](QByteArray &b) { b[at] = char(value); }); };
        const auto at16 = [](qint64 at, quint32 value) { return Edit([=](QByteArray &b) { put16(b, at, value); }); };
        // 2880 sectors less 1 reserved, 2 * 9 of the FATs and 14 of the root (224 entries of 32
        // bytes) leave 2847, at one sector a cluster.
        QTest::newRow("as made") << Hd144 << Edit([](QByteArray &) {}) << true << QString() << qint64(2847);
        // A count of -1 means that the test does not compare it.
        QTest::newRow("as made, FAT32") << Fat32 << Edit([](QByteArray &) {}) << true << QString() << qint64(-1);
        // An empty fault with an invalid sector says "no FAT volume here", as opposed to a FAT
        // volume with something wrong in it.
        QTest::newRow("zeros") << Hd144 << Edit([](QByteArray &b) { b.fill(0); }) << false << QString() << qint64(-1);
        // What the kernel refuses at the mount, in the order it looks.
        QTest::newRow("reserved sectors 0")
            << Hd144 << at16(14, 0) << false << QStringLiteral("число резервных секторов 0") << qint64(-1);
        QTest::newRow("FAT count 0") << Hd144 << at8(16, 0) << false << QStringLiteral("число копий FAT 0")
                                     << qint64(-1);
        // The jump is still in place, so the sector counts as FAT and the bad media byte is named.
        // The row after it clears the jump too, and there is nothing to name.
        QTest::newRow("media byte 0xC5") << Hd144 << at8(21, 0xC5) << false
                                         << QStringLiteral("недопустимый байт типа носителя 0xC5") << qint64(-1);
        QTest::newRow("media byte 0x00, no jump") << Hd144 << Edit([](QByteArray &b) {
            b[0] = 0;
            b[21] = 0;
        }) << false << QString() << qint64(-1);
        QTest::newRow("sector size 530") << Hd144 << at16(11, 530) << false
                                         << QStringLiteral("недопустимый размер сектора 530 байт") << qint64(-1);
        // A power of two like the good sizes, but below 512, so this tests the lower bound where
        // 530 tests the power of two.
        QTest::newRow("sector size 256") << Hd144 << at16(11, 256) << false
                                         << QStringLiteral("недопустимый размер сектора 256 байт") << qint64(-1);
        QTest::newRow("sectors a cluster 0")
            << Hd144 << at8(13, 0) << false << QStringLiteral("недопустимое число секторов в кластере 0") << qint64(-1);
        // Not 0, but no power of two either, so it needs a check of its own beside the one for 0.
        QTest::newRow("sectors a cluster 3")
            << Hd144 << at8(13, 3) << false << QStringLiteral("недопустимое число секторов в кластере 3") << qint64(-1);
        // A FAT size of 0 in the 16-bit field sends the reader to the 32-bit one. Both are
        // cleared, as a FAT12 sector has other data at offset 36 that could pass for a size.
        QTest::newRow("FAT size 0") << Hd144 << Edit([](QByteArray &b) {
            put16(b, 22, 0);
            put32(b, 36, 0); // where FAT32 keeps its size
        }) << false << QStringLiteral("размер таблицы FAT 0 секторов")
                                    << qint64(-1);
        // A sector holds 16 entries of 32 bytes, and 230 is 14 * 16 + 6.
        QTest::newRow("root entries not whole sectors")
            << Hd144 << at16(17, 230) << false << QStringLiteral("число записей корневой папки 230 не кратно 16")
            << qint64(-1);
        // With the 16-bit sector count at 0 the 32-bit one counts. 300 sectors of FAT hold 300 *
        // 512 / 2 = 76800 entries, two of which stand for no cluster, so 76798 clusters remain,
        // more than 16-bit entries can number.
        QTest::newRow("too many clusters for FAT16") << Fat16 << Edit([](QByteArray &b) {
            put16(b, 19, 0);
            put32(b, 32, 131072);
            put16(b, 22, 300); // 76800 entries a copy
        }) << false << QStringLiteral("кластеров 76798, больше, чем вмещает FAT16")
                                                     << qint64(-1);
        // What the kernel mounts and then cannot read: parts of the volume
        // past its end, read where nothing of them is.
        QTest::newRow("no sectors") << Hd144 << Edit([](QByteArray &b) {
            put16(b, 19, 0);
            put32(b, 32, 0);
        }) << false << QStringLiteral("число секторов тома 0")
                                    << qint64(-1);
        // 0xFF00 is 65280, far past the volume's 2880 sectors, so the first FAT would begin
        // outside it.
        QTest::newRow("reserved sectors past the end")
            << Hd144 << at16(14, 0xFF00) << false << QStringLiteral("резервных секторов 65280, а в томе всего 2880")
            << qint64(-1);
        // Two copies of 2000 sectors need 4000. Each would fit by itself, so the check has to take
        // the copies together.
        QTest::newRow("FATs past the end") << Hd144 << at16(22, 2000) << false
                                           << QStringLiteral("копии FAT (2 по 2000 секторов) не умещаются в томе из "
                                                             "2880 секторов")
                                           << qint64(-1);
        // More copies than DOS ever wrote: the kernel would read its root
        // folder from the data area, where the third copy would begin.
        QTest::newRow("FAT count 200") << Hd144 << at8(16, 200) << false << QStringLiteral("число копий FAT 200")
                                       << qint64(-1);
        // 0xFFF0 is 65520, a multiple of 16, so it passes the check for whole sectors and fails on
        // its size: 4095 sectors of root.
        QTest::newRow("root past the end") << Hd144 << at16(17, 0xFFF0) << false
                                           << QStringLiteral("корневая папка на 65520 записей не оставляет места для "
                                                             "файлов в томе из 2880 секторов")
                                           << qint64(-1);
        // The value is 268435440, below the marks for bad and last clusters, so it reads as an
        // ordinary cluster number that the volume does not have.
        QTest::newRow("FAT32 root outside") << Fat32 << Edit([](QByteArray &b) { put32(b, 44, 0x0FFFFFF0); }) << false
                                            << QStringLiteral("корневая папка FAT32 начинается с кластера 268435440 "
                                                              "вне тома")
                                            << qint64(-1);
        // More sectors than the diskette has is the drive's to tell (the
        // volume is larger than what it reads); the kernel counts no more
        // clusters than the 9 sectors of a FAT copy have entries for.
        QTest::newRow("4000 sectors") << Hd144 << at16(19, 4000) << true << QString() << qint64(3070);
    }

    void bootSectorFaults()
    {
        QFETCH(Format, format);
        QFETCH(Edit, edit);
        QFETCH(bool, valid);
        QFETCH(QString, fault);
        QFETCH(qint64, clusters);

        QFile file(base(format));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QByteArray sector = file.read(512);
        // The edit works on a copy of the sector in memory; the base image stays as it was for the
        // other rows.
        edit(sector);
        // A value that no row expects, so the comparison below also proves that the parser writes
        // to the string in each case, clearing it when there is no fault.
        QString said = QStringLiteral("not asked");
        const std::optional<BootSector> boot = platform::fat::parseBootSector(sector, &said);
        QCOMPARE(boot.has_value(), valid);
        QCOMPARE(said, fault);
        // Just the rows that give a count of 0 or more are compared.
        if (boot && clusters >= 0)
            QCOMPARE(boot->clusters, clusters);
    }

    // The kernel marks a FAT volume in use while it is mounted writable (the
    // erase's mount): that bit alone does not make it another diskette;
    // another serial number, or any other byte, does.
    void sameBootSector_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("now");
        QTest::addColumn<bool>("same");
        const auto sectorOf = [this](Format format) {
            QFile file(base(format));
            return file.open(QIODevice::ReadOnly) ? file.read(512) : QByteArray();
        };
        // Takes the sector by value, so hd and fat32 stay as read and each row changes one byte of
        // a fresh copy.
        const auto with = [](QByteArray sector, qsizetype at, int value) {
            sector[at] = char(value);
            return sector;
        };
        const QByteArray hd = sectorOf(Hd144);
        const QByteArray fat32 = sectorOf(Fat32);
        // The rows below set these state bytes to 1. That turns on the "in use" bit alone only if
        // the byte was 0 to begin with, so this is checked first.
        QCOMPARE(hd.at(0x25), char(0));
        QCOMPARE(fat32.at(0x41), char(0));
        QTest::newRow("as it was") << hd << hd << true;
        QTest::newRow("FAT12 in use") << hd << with(hd, 0x25, 1) << true;
        // The same bit the other way round: the comparison must not care which of the two sectors
        // was read while the volume was mounted.
        QTest::newRow("FAT12 let go again") << with(hd, 0x25, 1) << hd << true;
        QTest::newRow("FAT32 in use") << fat32 << with(fat32, 0x41, 1) << true;
        // Bit 1 of the same byte still counts, so leaving out the whole byte from the comparison
        // would be too much.
        QTest::newRow("FAT12, another bit of the state byte") << hd << with(hd, 0x25, 2) << false;
        // On FAT32 offset 0x25 lies inside the 32-bit FAT size, so a change there is a different
        // volume. The place of the state byte depends on the kind of FAT.
        QTest::newRow("FAT32, the FAT12 place") << fat32 << with(fat32, 0x25, 1) << false;
        QTest::newRow("FAT12, the FAT32 place") << hd << with(hd, 0x41, 1) << false;
        // XOR makes sure the byte differs, whatever the serial number's first byte is.
        QTest::newRow("another serial number") << hd << with(hd, 0x27, hd.at(0x27) ^ 0x10) << false;
        QTest::newRow("another diskette's") << hd << sectorOf(Dd720) << false;
        // With no FAT volume in the sector there is no state byte to forgive, so each byte has to
        // agree.
        QTest::newRow("no FAT, one byte other") << QByteArray(512, 0) << with(QByteArray(512, 0), 0x25, 1) << false;
        // The 511 bytes that are there agree; the difference in length alone is enough.
        QTest::newRow("cut short") << hd << hd.left(511) << false;
    }

    void sameBootSector()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, now);
        QFETCH(bool, same);
        QCOMPARE(platform::fat::sameBootSector(before, now), same);
    }

    // Each Damage runs in the test, on a fresh copy, and returns the exact findings expected, so
    // it can put the cluster numbers it met there into the text. Rows that return an empty list
    // are changes the check has to pass over.
    void findDamage_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<Damage>("damage");
        // fsck.fat -n on the image: 0 sound, 1 damaged, -1 not asked (it
        // counts things this check leaves alone, or misses some).
        QTest::addColumn<int>("fsckSays");

        // Changes nothing and expects nothing: the check must be silent on each format as mformat
        // and mcopy made it.
        const Damage none = [](Image &) { return QStringList(); };
        QTest::newRow("sound 1.44 MB") << Hd144 << none << 0;
        QTest::newRow("sound 720 KB") << Dd720 << none << 0;
        QTest::newRow("sound 1.2 MB") << Hd12 << none << 0;
        QTest::newRow("sound 2.88 MB") << Ed288 << none << 0;
        QTest::newRow("sound DMF") << Dmf << none << 0;
        QTest::newRow("sound FAT16") << Fat16 << none << 0;
        QTest::newRow("sound FAT32") << Fat32 << none << 0;

        // What an interrupted write leaves: the dirty bits in entry 1 of
        // the first copy alone, and in the boot sector.
        QTest::newRow("dirty FAT16") << Fat16 << Damage([](Image &image) {
            // Clears the two top bits of entry 1 in copy 0, so the copies differ there. That must
            // not be reported as "FAT copies differ". On FAT32 the two bits are 27 and 26, hence
            // the other mask below.
            image.setFat(1, image.fat(1) & 0x3FFF, 0);
            image.bytes[0x25] = char(image.bytes.at(0x25) | 1);
            return QStringList();
        }) << -1;
        QTest::newRow("dirty FAT32") << Fat32 << Damage([](Image &image) {
            image.setFat(1, image.fat(1) & 0x03FFFFFF, 0);
            image.bytes[0x41] = char(image.bytes.at(0x41) | 1);
            return QStringList();
        }) << -1;
        // 0xE5 in the first byte marks an entry as deleted. Its cluster stays taken in the FAT
        // with no file that owns it, which costs space but harms no file, and gives no finding.
        QTest::newRow("deleted file, lost clusters") << Hd144 << Damage([](Image &image) {
            image.bytes[image.entry(kY)] = char(0xE5);
            return QStringList();
        }) << -1;
        QTest::newRow("long name checksum off") << Hd144 << Damage([](Image &image) {
            const qint64 entry = image.entry(kLongReport);
            // The piece of the long name nearest to the short entry lies 32 bytes before it and
            // keeps the short name's checksum in byte 13. One off, and the long name no longer
            // belongs to the entry; the file itself is unharmed.
            image.bytes[entry - 32 + 13] = char(image.bytes.at(entry - 32 + 13) + 1);
            return QStringList();
        }) << -1;
        QTest::newRow("attributes and dates") << Hd144 << Damage([](Image &image) {
            const qint64 entry = image.entry(kX);
            // Read-only, hidden, system and archive. The bits for a folder and a volume label are
            // left out, as they would change what the entry is.
            image.bytes[entry + 11] = char(0x01 | 0x02 | 0x04 | 0x20);
            // Times and dates of creation, access and change. Bytes 20, 26 and 28, with the start
            // cluster and the size, are left alone.
            for (const int field : {14, 16, 18, 22, 24})
                put16(image.bytes, entry + field, 0xFFFF);
            return QStringList();
        }) << 0;
        QTest::newRow("FAT32 top bits of an entry") << Fat32 << Damage([](Image &image) {
            const quint32 start = image.start(image.entry(kX));
            // fat() has masked the top four bits, so they are set here over the true link. The
            // check must read the same cluster number as before.
            image.setFat(start, image.fat(start) | 0xF0000000);
            return QStringList();
        }) << -1;

        // Both entries start at the same cluster. One finding is expected: the sharing is told,
        // and not also that Y.TXT's 100 bytes now have a chain of ten clusters.
        QTest::newRow("files share a cluster") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            image.setStart(image.entry(kY), x);
            return QStringList{QStringLiteral("файлы A:\\X.TXT и A:\\Y.TXT делят кластер %1").arg(x)};
        }) << 1;
        QTest::newRow("chain runs into another, FAT16") << Fat16 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // Y.TXT keeps its own first cluster and then joins X.TXT's chain at the second, so the
            // shared cluster is x + 1 and not a start cluster.
            image.setFat(image.start(image.entry(kY)), x + 1);
            return QStringList{QStringLiteral("файлы A:\\X.TXT и A:\\Y.TXT делят кластер %1").arg(x + 1)};
        }) << 1;
        QTest::newRow("folder reached twice") << Hd144 << Damage([](Image &image) {
            const qint64 y = image.entry(kY);
            const quint32 docs = image.start(image.entry(kDocs));
            // Turns Y.TXT into a folder, attribute 0x10, with the cluster of DOCS and the size 0
            // that folders have. It lies before DOCS in the root, so it is named first, and what
            // is in the folder is not reported a second time.
            image.bytes[y + 11] = 0x10;
            image.setStart(y, docs);
            image.setSize(y, 0);
            return QStringList{QStringLiteral("папки A:\\Y.TXT и A:\\DOCS делят кластер %1").arg(docs)};
        }) << 1;
        QTest::newRow("folder is its parent") << Hd144 << Damage([](Image &image) {
            const quint32 docs = image.start(image.entry(kDocs));
            // Sharing a cluster with a folder above is told as a ring and not as two folders
            // sharing a cluster, since following it would never end.
            image.setStart(image.entry(kSub), docs);
            return QStringList{QStringLiteral("папка A:\\DOCS\\SUB замыкает папки в кольцо: её кластер %1 "
                                              "принадлежит папке A:\\DOCS, в которой она лежит")
                                   .arg(docs)};
        }) << 1;
        QTest::newRow("looping chain") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // The ten clusters of X.TXT lie in a row, so x + 9 is the last; its end mark now leads
            // back to the first.
            image.setFat(x + 9, x);
            return QStringList{
                QStringLiteral("цепочка кластеров файла A:\\X.TXT замкнута в кольцо (кластер %1)").arg(x)};
        }) << 1;
        QTest::newRow("looping chain, FAT16") << Fat16 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // The ring closes in the middle: the cluster named is the one met a second time, x +
            // 2, not the one whose link leads back.
            image.setFat(x + 5, x + 2);
            return QStringList{
                QStringLiteral("цепочка кластеров файла A:\\X.TXT замкнута в кольцо (кластер %1)").arg(x + 2)};
        }) << 1;
        QTest::newRow("free cluster in a chain") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // 0 marks a free cluster. The second cluster is freed, so the chain breaks there after
            // the first.
            image.setFat(x + 1, 0);
            return QStringList{
                QStringLiteral("цепочка кластеров файла A:\\X.TXT обрывается: кластер %1 отмечен свободным")
                    .arg(x + 1)};
        }) << 1;
        // Shared by three formats. The very first cluster of a file two folders down is freed, so
        // the walk has to reach SUB and print the whole path to find it.
        const auto deepFree = Damage([](Image &image) {
            const quint32 deep = image.start(image.entry(kDeep));
            image.setFat(deep, 0);
            return QStringList{
                QStringLiteral(
                    "цепочка кластеров файла A:\\DOCS\\SUB\\DEEP.TXT обрывается: кластер %1 отмечен свободным")
                    .arg(deep)};
        });
        QTest::newRow("free cluster deep down, DMF") << Dmf << deepFree << 1;
        QTest::newRow("free cluster deep down, 2.88 MB") << Ed288 << deepFree << 1;
        QTest::newRow("free cluster deep down, FAT32") << Fat32 << deepFree << 1;
        QTest::newRow("reserved value in a chain") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // 0xFF3 lies among the reserved values, above the cluster numbers and below 0xFF7, the
            // mark for a bad cluster, so it is neither a link nor an end.
            image.setFat(x, 0xFF3);
            return QStringList{
                QStringLiteral("цепочка кластеров файла A:\\X.TXT обрывается: у кластера %1 зарезервированное "
                               "значение 0xFF3")
                    .arg(x)};
        }) << 1;
        QTest::newRow("chain leaves the volume") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // 0xF00 is 3840, an ordinary number for a FAT12 link, but this volume's clusters end
            // at 2848.
            image.setFat(x + 3, 0xF00);
            return QStringList{QStringLiteral("цепочка кластеров файла A:\\X.TXT уходит за пределы тома: после "
                                              "кластера %1 идёт кластер 3840")
                                   .arg(x + 3)};
        }) << 1;
        QTest::newRow("bad cluster in a chain") << Hd144 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            // 0xFF7 marks a bad cluster; on FAT32 the same mark is 0x0FFFFFF7. The finding differs
            // from that for the reserved values just below it.
            image.setFat(x + 1, 0xFF7);
            return QStringList{
                QStringLiteral("в цепочке кластеров файла A:\\X.TXT кластер %1 помечен плохим").arg(x + 1)};
        }) << 1;
        QTest::newRow("bad cluster in a chain, FAT32") << Fat32 << Damage([](Image &image) {
            const quint32 x = image.start(image.entry(kX));
            image.setFat(x + 4, 0x0FFFFFF7);
            return QStringList{
                QStringLiteral("в цепочке кластеров файла A:\\X.TXT кластер %1 помечен плохим").arg(x + 4)};
        }) << 1;
        QTest::newRow("size past the chain") << Hd144 << Damage([](Image &image) {
            // One byte more than ten clusters of 512 hold, the smallest size that must be
            // reported.
            image.setSize(image.entry(kX), 5121);
            return QStringList{QStringLiteral("файл A:\\X.TXT длиной 5121 байт не умещается в свою цепочку "
                                              "кластеров (кластеров: 10, по 512 байт)")};
        }) << 1;
        QTest::newRow("size past the chain, DMF") << Dmf << Damage([](Image &image) {
            // The same 5121 bytes, but at two sectors a cluster the chain is five clusters of
            // 1024, so the numbers in the finding change with the format.
            image.setSize(image.entry(kX), 5121);
            return QStringList{QStringLiteral("файл A:\\X.TXT длиной 5121 байт не умещается в свою цепочку "
                                              "кластеров (кластеров: 5, по 1024 байт)")};
        }) << 1;
        QTest::newRow("chain past the size") << Hd144 << Damage([](Image &image) {
            // 1000 bytes need two clusters of 512, rounding up, and the chain still has ten.
            image.setSize(image.entry(kX), 1000);
            return QStringList{QStringLiteral(
                "цепочка кластеров файла A:\\X.TXT длиннее его размера: кластеров 10, а для 1000 байт нужно 2")};
        }) << 1;
        QTest::newRow("non-empty file without clusters") << Hd144 << Damage([](Image &image) {
            // A start cluster of 0 means "no clusters", which is right for an empty file alone;
            // this one still claims 5000 bytes.
            image.setStart(image.entry(kX), 0);
            return QStringList{QStringLiteral("у файла A:\\X.TXT длиной 5000 байт нет кластеров")};
        }) << 1;
        QTest::newRow("no dot entries") << Hd144 << Damage([](Image &image) {
            // The first 32 bytes of a subfolder's first cluster are its "." entry. Marked as
            // deleted, it no longer opens the folder.
            image.bytes[image.clusterOffset(image.start(image.entry(kDocs)))] = char(0xE5);
            return QStringList{QStringLiteral("в начале папки A:\\DOCS нет записей «.» и «..»")};
        }) << 1;
        QTest::newRow("no dot entries, FAT32") << Fat32 << Damage([](Image &image) {
            // Here it is the second entry, "..", 32 bytes further on, so both are shown to be
            // required.
            image.bytes[image.clusterOffset(image.start(image.entry(kSub))) + 32] = char(0xE5);
            return QStringList{QStringLiteral("в начале папки A:\\DOCS\\SUB нет записей «.» и «..»")};
        }) << 1;
        QTest::newRow("FAT copies differ") << Hd144 << Damage([](Image &image) {
            // Copy 1, the second, alone gets a bad mark, at a cluster that no file uses. The
            // chains read from the first copy are sound, so the comparison of the copies is what
            // finds it.
            image.setFat(2000, 0xFF7, 1);
            return QStringList{QStringLiteral("копии FAT 1 и 2 различаются (кластер 2000)")};
        }) << 1;
        QTest::newRow("start cluster outside") << Hd144 << Damage([](Image &image) {
            // Past the volume's last cluster, 2848. Nothing can be followed from there, so the
            // start is named and not a chain.
            image.setStart(image.entry(kX), 4000);
            return QStringList{QStringLiteral("у файла A:\\X.TXT начальный кластер 4000 вне тома")};
        }) << 1;
        QTest::newRow("folder's start cluster outside") << Hd144 << Damage([](Image &image) {
            // 1 is too low, as clusters begin at 2, so this tests the lower bound where the row
            // before tests the upper.
            image.setStart(image.entry(kSub), 1);
            return QStringList{QStringLiteral("у папки A:\\DOCS\\SUB начальный кластер 1 вне тома")};
        }) << 1;
        QTest::newRow("long Russian name") << Hd144 << Damage([](Image &image) {
            // 2000 bytes took four clusters, 2048 bytes in all, and 2049 is one too many. The
            // finding must carry the long name, not the short one.
            image.setSize(image.entry(kLongReport), 2049);
            return QStringList{QStringLiteral("файл A:\\DOCS\\Отчёт за год.txt длиной 2049 байт не умещается в "
                                              "свою цепочку кластеров (кластеров: 4, по 512 байт)")};
        }) << 1;
        QTest::newRow("long name checksum off, short name shown") << Hd144 << Damage([](Image &image) {
            const qint64 entry = image.entry(kLongReport);
            // The checksum alone gave no finding above, so a wrong size is added to make the check
            // print a name: it has to be the short one, decoded from cp866.
            image.bytes[entry - 32 + 13] = char(image.bytes.at(entry - 32 + 13) + 1);
            image.setSize(entry, 2049);
            return QStringList{QStringLiteral("файл A:\\DOCS\\ОТЧЁТЗ~1.TXT длиной 2049 байт не умещается в "
                                              "свою цепочку кластеров (кластеров: 4, по 512 байт)")};
        }) << 1;
        QTest::newRow("Russian 8.3 name") << Hd144 << Damage([](Image &image) {
            // 600 bytes took two clusters, and 1 byte needs one. The entry has no long name to
            // show, so the bytes of the short one are decoded.
            image.setSize(image.entry(kReport), 1);
            return QStringList{QStringLiteral(
                "цепочка кластеров файла A:\\DOCS\\ОТЧЕТ.TXT длиннее его размера: кластеров 2, а для 1 байт нужно 1")};
        }) << 1;
    }

    // Each image is made by mformat and mcopy, damaged by a few bytes, and
    // checked through a reader of its file; what fsck.fat says of it shows
    // that the fixture is what its row claims.
    void findDamage()
    {
        QFETCH(Format, format);
        QFETCH(Damage, damage);
        QFETCH(int, fsckSays);

        // The row's tag becomes the file name, with underscores for spaces, so each row has an
        // image of its own and cannot see another's damage.
        Image image = copyOf(format, QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_'));
        // A layout that was never filled in would have 0 here; the next line makes sure the image
        // is of the FAT kind its row is meant to test.
        QVERIFY(image.boot.fatBits != 0);
        QCOMPARE(image.boot.fatBits, format == Fat16 ? 16 : format == Fat32 ? 32 : 12);
        // Edits the bytes in memory and builds the expected texts; nothing is on the disk until
        // save().
        const QStringList expected = damage(image);
        QVERIFY(image.save());
        // 0 asks for a sound image and 1 for a code above 0, so that a program that could not run,
        // -1, does not count as "damaged". For -1 in the row fsck.fat is not asked.
        if (fsckSays == 0)
            QCOMPARE(fsck(image.path), 0);
        else if (fsckSays == 1)
            QVERIFY2(fsck(image.path) > 0, qPrintable(m_error));
        // The layout in image.boot is fsck.fat's reading, so a mistake in the check's own parser
        // cannot hide one in the walk.
        QCOMPARE(platform::fat::findDamage(image.boot, readerOf(image.path), QStringLiteral("A:")), expected);
    }

    // Folders that go round in a ring end the walk with a finding, however
    // many findings it may return: a folder two levels down whose cluster is
    // its grandparent's, and on FAT32 one whose cluster is the root's.
    void foldersInARingEnd_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<bool>("toRoot");
        QTest::newRow("to a grandparent") << Hd144 << false;
        QTest::newRow("to the FAT32 root") << Fat32 << true;
    }

    // DEEP.TXT, two folders down, is made a folder whose cluster belongs to one above it. The
    // clusters it had are left without an owner, which gives no finding.
    void foldersInARingEnd()
    {
        QFETCH(Format, format);
        QFETCH(bool, toRoot);

        Image image = copyOf(format, QStringLiteral("ring"));
        const qint64 deep = image.entry(kDeep);
        // On FAT32 the root is a chain with a cluster number, so an entry can lead to it; on FAT12
        // it lies outside the data area, and the row goes to DOCS instead.
        const quint32 target = toRoot ? image.boot.rootCluster : image.start(image.entry(kDocs));
        // The three edits go together: the folder attribute, the new start cluster and the size 0
        // of a folder. A size left over would be a second oddity in the entry.
        image.bytes[deep + 11] = 0x10;
        image.setStart(deep, target);
        image.setSize(deep, 0);
        QVERIFY(image.save());
        QVERIFY(fsck(image.path) > 0);

        ReadLog log;
        // A limit of 1000 is far above the one finding expected, so it cannot be the limit that
        // ends the walk.
        const QStringList found =
            platform::fat::findDamage(image.boot, readerOf(image.path, &log), QStringLiteral("A:"), 1000);
        // The root is named by the drive alone, "A:", and DOCS by its path.
        QCOMPARE(found,
                 QStringList{QStringLiteral("папка A:\\DOCS\\SUB\\DEEP.TXT замыкает папки в кольцо: её кластер "
                                            "%1 принадлежит папке %2, в которой она лежит")
                                 .arg(target)
                                 .arg(toRoot ? QStringLiteral("A:") : QStringLiteral("A:\\DOCS"))});
        // The ring was not followed: no folder was read again.
        QVERIFY(eachByteOnce(log));
    }

    // Only the FAT copies and the folders are read, each byte at most once:
    // a diskette drive reads some 46 KB a second.
    void readsOnlyFatsAndFolders_data()
    {
        QTest::addColumn<Format>("format");
        QTest::newRow("1.44 MB") << Hd144;
        QTest::newRow("DMF") << Dmf;
        QTest::newRow("FAT32") << Fat32;
    }

    // Runs the check on a sound image with a log, and then holds each range read against the
    // places it may read.
    void readsOnlyFatsAndFolders()
    {
        QFETCH(Format, format);

        const Image image = imageOf(format);
        // These pairs are from and to, unlike the log's offset and size. This one spans all FAT
        // copies and, on FAT12, the root folder behind them.
        std::vector<std::pair<qint64, qint64>> allowed{{image.fatOffset(0), image.dataOffset()}};
        std::vector<quint32> folders{image.start(image.entry(kDocs)), image.start(image.entry(kSub))};
        // The FAT32 root lies in the data area, past the range above, so its cluster is allowed
        // separately.
        if (image.boot.fatBits == 32)
            folders.push_back(image.boot.rootCluster);
        for (const quint32 folder : folders) {
            // An end mark in the folder's first entry shows that its chain stops there, so
            // allowing one cluster for each folder is enough.
            QVERIFY(image.fat(folder) >= 0xFF8); // one cluster each
            allowed.emplace_back(image.clusterOffset(folder), image.clusterOffset(folder) + image.clusterBytes());
        }

        ReadLog log;
        QCOMPARE(platform::fat::findDamage(image.boot, readerOf(image.path, &log), QStringLiteral("A:")),
                 QStringList());
        QVERIFY(eachByteOnce(log));
        qint64 fatBytes = 0;
        for (const auto &[offset, size] : log.ranges) {
            bool inside = false;
            // A read must lie wholly within one allowed range; one that began in a folder and ran
            // on into a file's cluster would fail.
            for (const auto &[from, to] : allowed)
                inside = inside || (offset >= from && offset + size <= to);
            QVERIFY2(inside, qPrintable(QStringLiteral("read of %1 bytes at %2").arg(size).arg(offset)));
            // Reads that begin before the root folder are reads of the FATs; their bytes are added
            // up for the check below, which makes sure the copies were not skipped.
            if (offset < image.rootOffset())
                fatBytes += size;
        }
        // Every copy read, as far as it holds the volume's clusters.
        QVERIFY(fatBytes >= image.boot.fatCount * ((image.boot.clusters + 2) * image.boot.fatBits / 8));
    }

    // The findings stop at the limit, in the order of the walk.
    void limit()
    {
        Image image = copyOf(Hd144, QStringLiteral("limit"));
        // Y.TXT needs one cluster for 1 byte as for 100, so it gives no finding; DEEP.TXT and
        // ОТЧЕТ.TXT have two clusters and give one each. X.TXT gets another size below, to start
        // the list with a finding of another kind.
        for (const QByteArray &name : {kX, kY, kDeep, kReport})
            image.setSize(image.entry(name), 1);
        image.setSize(image.entry(kX), 9000);
        QVERIFY(image.save());
        const QString tooLong = QStringLiteral("цепочка кластеров файла %1 длиннее его размера: кластеров 2, а для 1 "
                                               "байт нужно 1");
        // DOCS holds SUB before ОТЧЕТ.TXT, yet the file's finding comes first: the entries of a
        // folder are gone through before the folders in it.
        const QStringList all{QStringLiteral("файл A:\\X.TXT длиной 9000 байт не умещается в свою цепочку кластеров "
                                             "(кластеров: 10, по 512 байт)"),
                              tooLong.arg(QStringLiteral("A:\\DOCS\\ОТЧЕТ.TXT")),
                              tooLong.arg(QStringLiteral("A:\\DOCS\\SUB\\DEEP.TXT"))};
        const auto reader = readerOf(image.path);
        QCOMPARE(platform::fat::findDamage(image.boot, reader, QStringLiteral("A:")), all);
        // With a limit of 2 the first two come back, in the same order, so a limit shortens the
        // list and does not choose from it.
        QCOMPARE(platform::fat::findDamage(image.boot, reader, QStringLiteral("A:"), 2), all.mid(0, 2));
        // The drive's name is a prefix for the paths and nothing more: the same image under "B:"
        // gives the same finding with the letter changed.
        QCOMPARE(platform::fat::findDamage(image.boot, reader, QStringLiteral("B:"), 1),
                 QStringList{all[0]}.replaceInStrings(QStringLiteral("A:"), QStringLiteral("B:")));
    }

    // Random bytes in the FATs (the same in every copy) and in the folders
    // never make the walk read a byte twice or stop short of its findings:
    // with a limit it returns the first ones of the full walk.
    void hostileBytes_data()
    {
        QTest::addColumn<Format>("format");
        QTest::newRow("1.44 MB") << Hd144;
        QTest::newRow("DMF") << Dmf;
        QTest::newRow("FAT32") << Fat32;
    }

    // Changes bytes in memory for 200 rounds and walks each result twice, once with a log and a
    // very high limit and once with a limit of 3.
    void hostileBytes()
    {
        QFETCH(Format, format);

        const Image pristine = imageOf(format);
        // The changes begin at the root folder, which on FAT32 is the start of the data area, and
        // end with SUB's cluster. The files lying between are hit as well, which does no harm to
        // the structure.
        const qint64 folders = pristine.boot.fatBits == 32 ? pristine.dataOffset() : pristine.rootOffset();
        const qint64 end = pristine.clusterOffset(pristine.start(pristine.entry(kSub))) + pristine.clusterBytes();
        // The seed is fixed, so a round that fails can be run again with the same bytes.
        QRandomGenerator generator(7);
        // One copy, its changed bytes put back after each round.
        QByteArray bytes = pristine.bytes;
        int damaged = 0;
        for (int round = 0; round < 200; ++round) {
            std::vector<qint64> changed;
            // One change in round 0, two in round 1 and up to 40, then from one again: images with
            // a single fault are tried as well as badly broken ones.
            for (int flips = 0; flips <= round % 40; ++flips) {
                const char value = char(generator.bounded(256));
                // Remembers where this change's places begin in the list, so that the value is
                // written to those alone and not over the earlier ones.
                const size_t first = changed.size();
                if (generator.bounded(2)) {
                    // The first 64 bytes of a FAT: some 42 entries of 12 bits or 16 of 32, where
                    // the chains of the first clusters are. The byte goes to the same place in
                    // each copy, so the copies stay equal and the damage is in the chains.
                    const qint64 at = generator.bounded(64);
                    for (int copy = 0; copy < pristine.boot.fatCount; ++copy)
                        changed.push_back(pristine.fatOffset(copy) + at);
                } else {
                    changed.push_back(folders + generator.bounded(end - folders));
                }
                for (size_t i = first; i < changed.size(); ++i)
                    bytes[changed[i]] = value;
            }
            ReadLog log;
            const QStringList all =
                platform::fat::findDamage(pristine.boot, readerOf(bytes, &log), QStringLiteral("A:"), 100000);
            // The reader holds bytes by reference and is used up before the bytes are put back, so
            // both walks of a round see the same image.
            QVERIFY2(eachByteOnce(log), qPrintable(QStringLiteral("round %1: a byte read twice").arg(round)));
            QCOMPARE(platform::fat::findDamage(pristine.boot, readerOf(bytes), QStringLiteral("A:"), 3), all.mid(0, 3));
            // Counts the rounds with at least one finding, for the check after the loop.
            damaged += all.isEmpty() ? 0 : 1;
            // Restoring from the sound image works even when a place was changed twice in one
            // round, and it spares copying the whole image each time.
            for (const qint64 at : changed)
                bytes[at] = pristine.bytes.at(at);
        }
        // The bytes did damage most images: the walk went through damaged ones.
        QVERIFY(damaged > 100);
    }

    // A read that fails is the check's failure, not a sound diskette.
    void readFailureRaises()
    {
        const Image image = imageOf(Hd144);
        int reads = 0;
        // The first two reads succeed, so the failure comes in the middle of the check, when it
        // may already have found the volume sound so far. The exception has to pass through
        // findDamage to the caller.
        const platform::fat::ReadAt failing = [&](qint64 offset, qint64 size) {
            if (++reads == 3)
                throw platform::Failure::fromErrno(EIO);
            return readerOf(image.path)(offset, size);
        };
        QVERIFY_THROWS_EXCEPTION(platform::Failure,
                                 platform::fat::findDamage(image.boot, failing, QStringLiteral("A:")));
        // Here the reader does not throw but returns one byte too few. findDamage has to compare
        // the length with what it asked for and raise a Failure itself.
        const platform::fat::ReadAt shortReads = [&](qint64 offset, qint64 size) {
            return readerOf(image.path)(offset, size).left(size - 1);
        };
        QVERIFY_THROWS_EXCEPTION(platform::Failure,
                                 platform::fat::findDamage(image.boot, shortReads, QStringLiteral("A:")));
    }
};

// Needs no display. The programs mformat, mcopy, mmd and fsck.fat have to be installed, or
// initTestCase fails.
QTEST_GUILESS_MAIN(TestFatCheck)
#include "tst_fat_check.moc"
