// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/FatReader.h"
#include "tests/support/FatBytes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

using platform::fat::Damage;
using platform::fat::Reader;
using Kind = platform::fat::Damage::Kind;

namespace {

using namespace fatbytes;

// The formats the reader is run on, each made with mformat.
enum Format {
    Hd144,
    Dd720,
    // 80 tracks of 2 heads and 21 sectors give 3360 sectors of 512 bytes, in clusters of two
    // sectors.
    Dmf,
    Fat16,
    // Made by failures() alone, without files, as a volume the reader has to refuse.
    Fat32,
};

// The FAT's width follows from the number of clusters: 8192 sectors in one-sector clusters leave
// more than the 4084 that FAT12 allows, so the fourth row becomes FAT16. "-r 1" gives DMF a root
// of one sector, 16 entries. richTree() takes 12 of them: the label, eight short entries and
// DEEP's, and two long-name pieces for "Mixed Case Name.Txt". More names in the root can overflow
// it.
const std::map<Format, QStringList> kFormats = {
    {Hd144, {"-f", "1440"}},
    {Dd720, {"-f", "720"}},
    {Dmf, {"-t", "80", "-h", "2", "-s", "21", "-c", "2", "-r", "1"}},
    {Fat16, {"-T", "8192", "-h", "2", "-s", "32", "-c", "1"}}, // 4 MB
    {Fat32, {"-F", "-T", "81920", "-h", "2", "-s", "32", "-c", "1"}},
};

// An image file held in memory while a test edits its bytes, its layout
// read here from the boot sector's fields (not by the code under test).
class Image
{
public:
    // When the file cannot be opened, or is shorter than a boot sector, the layout keeps the
    // defaults given at the fields. A file that did not open leaves bytes empty, which damage()
    // checks before it edits.
    Image(const QString &path, int fatBits) : path(path), fatBits(fatBits)
    {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        if (bytes.size() < 512)
            return;
        // The fields lie at fixed offsets of the boot sector, little-endian: bytes per sector at
        // 11, sectors per cluster at 13, reserved sectors at 14, FAT copies at 16, root entries at
        // 17, sectors per FAT at 22.
        sectorBytes = int(le16(bytes, 11));
        clusterSectors = uchar(bytes.at(13));
        reserved = int(le16(bytes, 14));
        fats = uchar(bytes.at(16));
        rootEntries = int(le16(bytes, 17));
        fatSectors = int(le16(bytes, 22));
    }

    // Writes the edited bytes back over path, so that mtools can read the same image as the
    // reader. A short write counts as a failure.
    bool save() const
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    }

    // The areas follow one another: reserved sectors, the FAT copies, the root, the data. With the
    // default fields the copies start at 512 and 5120, the root at (1 + 2 * 9) * 512 = 9728, and
    // the data at 9728 + 224 * 32 = 16896.
    qint64 fatOffset(int copy) const { return qint64(reserved + copy * fatSectors) * sectorBytes; }
    qint64 rootOffset() const { return fatOffset(fats); }
    qint64 dataOffset() const { return rootOffset() + qint64(rootEntries) * 32; }
    qint64 clusterBytes() const { return qint64(clusterSectors) * sectorBytes; }
    // Clusters are numbered from 2, so cluster 2 lies at dataOffset(). The subtraction is
    // unsigned: 0 and 1 are not valid here, they would wrap round to a huge offset.
    qint64 clusterOffset(quint32 cluster) const { return dataOffset() + (cluster - 2) * clusterBytes(); }

    quint32 fat(quint32 cluster, int copy = 0) const
    {
        const qint64 at = fatOffset(copy);
        if (fatBits == 16)
            return le16(bytes, at + cluster * 2);
        // FAT12 packs two entries into three bytes, so an entry starts at one and a half times its
        // number. Clusters 4 and 5 share bytes 6 to 8: 4 is the low 12 bits of the pair at 6, 5
        // the high 12 bits of the pair at 7.
        const quint32 pair = le16(bytes, at + cluster + cluster / 2);
        return cluster & 1 ? pair >> 4 : pair & 0xFFF;
    }

    // Sets the cluster's entry in one copy, or in all when copy is -1.
    void setFat(quint32 cluster, quint32 value, int copy = -1)
    {
        for (int k = 0; k < fats; ++k) {
            // Writing one copy alone is how the rows with differing FAT copies are made; the other
            // edits keep the copies equal, so that no second kind of damage appears.
            if (copy >= 0 && k != copy)
                continue;
            const qint64 at = fatOffset(k);
            if (fatBits == 16) {
                put16(bytes, at + cluster * 2, value);
                continue;
            }
            const qint64 place = at + cluster + cluster / 2;
            const quint32 pair = le16(bytes, place);
            // Half a byte of the pair belongs to the neighbouring cluster and has to survive: the
            // low four bits for an odd cluster, the high four for an even one. The value must fit
            // in 12 bits, or it would spill over into the neighbour's entry.
            put16(bytes, place, cluster & 1 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value);
        }
    }

    // The clusters of the chain from first, as the first FAT links them.
    QList<quint32> chain(quint32 first) const
    {
        QList<quint32> clusters;
        const quint32 end = fatBits == 16 ? 0xFFF8 : 0xFF8;
        // Stops at a free entry (0, or 1), at an end mark, or at a cluster already taken, so a
        // loop ends too. A bad mark such as 0xFF7 lies below the end marks and would be followed
        // like a cluster number, so the edits take the chain first and damage it afterwards. A
        // start of 0, as an empty file has, gives an empty list.
        for (quint32 at = first; at >= 2 && at < end && !clusters.contains(at); at = fat(at))
            clusters << at;
        return clusters;
    }

    // The offset of the first short entry with these 11 name bytes, -1 when none.
    qint64 entry(const QByteArray &name) const
    {
        // The search runs past the root through the whole data area, in steps of 32 bytes, which
        // is how SUB and DEEP.TXT are found in their folders' clusters without following a path.
        // Entries with attribute 0x0F are pieces of long names and are passed over. The first
        // match in image order wins, so a name looked up here should be unique on the image.
        for (qint64 at = rootOffset(); at + 32 <= bytes.size(); at += 32)
            if (bytes.at(at + 11) != 0x0F && bytes.mid(at, 11) == name)
                return at;
        return -1;
    }
    // Bytes 26 and 27 of an entry hold the first cluster, which is all of it on FAT12 and FAT16.
    // The offset must be one that entry() found, not its -1.
    quint32 start(qint64 entry) const { return le16(bytes, entry + 26); }
    void setStart(qint64 entry, quint32 cluster) { put16(bytes, entry + 26, cluster); }
    void setSize(qint64 entry, quint32 size) { put32(bytes, entry + 28, size); }

    QString path;
    int fatBits = 12;
    QByteArray bytes;
    // These defaults, down to fatSectors, describe a 1.44 MB diskette. They hold only until the
    // constructor has read a boot sector.
    int sectorBytes = 512;
    int clusterSectors = 1;
    int reserved = 1;
    int fats = 2;
    int rootEntries = 224;
    int fatSectors = 9;
};

// The reads made, as byte ranges of the volume.
using ReadLog = std::vector<std::pair<qint64, qint64>>;

platform::fat::ReadAt readerOf(const QByteArray &image, ReadLog *log = nullptr)
{
    // The image is captured by reference: it must outlive the reader, and edits made to it later
    // are seen by later reads.
    return [&image, log](qint64 offset, qint64 size) {
        // A read past either end fails as a device would fail it. Without this check mid() would
        // quietly return fewer bytes, and a reader that strays off the volume would go unnoticed.
        if (offset < 0 || size < 0 || offset + size > image.size())
            throw platform::Failure::fromErrno(EIO);
        if (log)
            log->emplace_back(offset, size);
        return image.mid(offset, size);
    };
}

// Takes the log by value because it sorts it. Once the ranges are in order of offset, comparing
// neighbours is enough: (0, 512) and (512, 512) touch and pass, (0, 1024) and (512, 512) overlap
// and fail. It says nothing of bytes that were not read at all.
bool eachByteOnce(ReadLog log)
{
    std::sort(log.begin(), log.end());
    for (size_t i = 1; i < log.size(); ++i)
        if (log[i - 1].first + log[i - 1].second > log[i].first)
            return false;
    return true;
}

// A file of the fixture: its path on the image ("/" between names; a
// folder's ends in "/"), its bytes and its modification time.
struct Item
{
    Item(QString path, QByteArray bytes = {}, qint64 modified = 0)
        : path(std::move(path))
        , bytes(std::move(bytes))
        , modified(modified)
    {
    }
    QString path;
    QByteArray bytes;
    // FAT keeps modification times in steps of two seconds, so an odd second would not come back
    // as written and listing() would fail on it. richTree() starts from an even time and adds an
    // even step, 3207662 seconds, for each item.
    qint64 modified; // seconds, even
};

// The diskette the listing is checked on: long names and short ones, lower
// case as Windows NT marks it, Russian names in both, an empty file, one of
// exactly five clusters, folders twelve levels down.
QList<Item> richTree()
{
    const QString longName = QStringLiteral("Протокол собрания трудового коллектива цеха номер семь о переходе на "
                                            "новый график работы.txt");
    // A folder has to come before what lies in it, since make() creates the items in this order.
    // The damage rows count on the sizes: X.TXT takes ten clusters of 512 bytes, nine full and one
    // with 392 bytes, or five of 1024; Y.TXT takes one; DEEP.TXT takes two of 512.
    QList<Item> items{
        {QStringLiteral("X.TXT"), bytesOf(5000, 1)},
        {QStringLiteral("Y.TXT"), bytesOf(100, 2)},
        {QStringLiteral("readme.txt"), bytesOf(300, 3)},
        {QStringLiteral("ОТЧЕТ.TXT"), bytesOf(600, 4)},
        {QStringLiteral("ёлка.bas"), bytesOf(50, 5)},
        {QStringLiteral("Mixed Case Name.Txt"), bytesOf(1500, 6)},
        {QStringLiteral("empty.txt"), QByteArray()},
        {QStringLiteral("DOCS/")},
        {QStringLiteral("DOCS/Отчёт за год.txt"), bytesOf(2000, 7)},
        {QStringLiteral("DOCS/ПЯТЬ КЛАСТЕРОВ.DAT"), bytesOf(2560, 8)},
        {QStringLiteral("DOCS/") + longName, bytesOf(1000, 9)},
        {QStringLiteral("DOCS/SUB/")},
        {QStringLiteral("DOCS/SUB/DEEP.TXT"), bytesOf(700, 10)},
    };
    // Each level is added as a folder of its own, because mmd is called once per item and its
    // parent must be there by then.
    QString deep = QStringLiteral("DEEP");
    items << Item{deep + QLatin1Char('/')};
    for (int level = 1; level <= 12; ++level) {
        deep += QStringLiteral("/L%1").arg(level);
        items << Item{deep + QLatin1Char('/')};
    }
    items << Item{deep + QStringLiteral("/ДНО.TXT"), bytesOf(123, 11)};
    // Times from 2020 to 2025, so that the zones' summer and winter both come.
    for (qsizetype i = 0; i < items.size(); ++i)
        items[i].modified = 1600000000 + i * (37 * 86400 + 3 * 3600 + 62);
    return items;
}

// listing() compares digests, so a mismatch prints two short strings instead of the bytes of two
// files.
QString md5(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The kinds as numbers in text, in the order the entry holds them, for failure messages and for
// the comparison in tooDeep().
QStringList kindsOf(const platform::fat::Entry &entry)
{
    QStringList kinds;
    for (const Damage &damage : entry.damage)
        kinds << QString::number(int(damage.kind));
    return kinds;
}

// What a damage row expects: the kinds of damage of each item it damages
// (every other item is sound), the bytes each file reads as (the others'
// own), and the volume's own damage.
struct Expected
{
    Expected(std::map<QString, QList<Kind>> damaged = {}, std::map<QString, QByteArray> reads = {},
             QList<Kind> volume = {})
        : damaged(std::move(damaged))
        , reads(std::move(reads))
        , volume(std::move(volume))
    {
    }
    // Kinds are compared as lists, so their order counts: a file that both shares a cluster and
    // has too long a chain must be given as SharedCluster, ChainPastSize.
    std::map<QString, QList<Kind>> damaged;
    // The bytes "not listed" are a sign and no content: damage() then checks that the path is
    // missing from the listing. A file without a row here has to read as its source in m_sources.
    std::map<QString, QByteArray> reads;
    QList<Kind> volume;
};

using Sources = std::map<QString, QByteArray>;
using Edit = std::function<Expected(Image &, const Sources &)>;
using NameEdit = std::function<void(Image &, qint64 entry)>;

} // namespace

// Test columns need types that Qt's meta-type system knows, and the macro has to stand at global
// scope, so the three come after the unnamed namespace has closed.
Q_DECLARE_METATYPE(Format)
Q_DECLARE_METATYPE(Edit)
Q_DECLARE_METATYPE(NameEdit)

class TestFatReader : public QObject
{
    Q_OBJECT

private:
    // Holds the images, the staged files and the mtools configuration, and is removed together
    // with the test object.
    QTemporaryDir m_dir;
    // The environment for mtools, filled in by initTestCase(). run() works on a copy, so the time
    // zone of one call does not reach the next.
    QProcessEnvironment m_environment;
    // The last command with what it wrote to its error output, or why it did not finish. run()
    // sets it after a success as well, so it means something only next to a false result.
    QString m_error;
    Sources m_sources; // of richTree(), by path

    // Waits for the program to end, and is true only for exit code 0. The zone goes in as TZ,
    // which decides the local time mtools writes on the image.
    bool run(const QString &program, const QStringList &arguments, const QString &zone = QStringLiteral("UTC"),
             QByteArray *output = nullptr)
    {
        QProcess process;
        QProcessEnvironment environment = m_environment;
        environment.insert(QStringLiteral("TZ"), zone);
        process.setProcessEnvironment(environment);
        process.start(QStandardPaths::findExecutable(program), arguments);
        // This also covers a program that could not be started. A crash has to be sorted out here,
        // since the exit code tells something only after a normal exit.
        if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
            m_error = program + QStringLiteral(": ") + process.errorString();
            return false;
        }
        // The output is handed over before the exit code is looked at, so a caller gets what a
        // failing program had printed up to then. compareWithMtools() relies on this with damaged
        // files.
        if (output)
            *output = process.readAllStandardOutput();
        m_error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAllStandardError());
        return process.exitCode() == 0;
    }

    QString imagePath(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".img")); }

    // The tree on a fresh image, written by mtools in the time zone given,
    // with each file's time kept (mcopy -m).
    bool make(const QString &image, Format format, const QList<Item> &items, const QString &zone)
    {
        // listing() and names() use one image name for all their rows, and the rows of listing()
        // differ in format. Removing the old file lets mformat -C start from nothing.
        QFile::remove(image);
        // The label becomes the first entry of the root, and names() counts its offsets from
        // there.
        QStringList arguments{QStringLiteral("-C"), QStringLiteral("-v"), QStringLiteral("OSTRIVEL")};
        arguments << kFormats.at(format) << QStringLiteral("-i") << image << QStringLiteral("::");
        if (!run(QStringLiteral("mformat"), arguments, zone))
            return false;
        int n = 0;
        for (const Item &item : items) {
            if (item.path.endsWith(QLatin1Char('/'))) {
                if (!run(QStringLiteral("mmd"), {"-i", image, "::/" + item.path.chopped(1)}, zone))
                    return false;
                continue;
            }
            // Each file is staged in a numbered folder of its own, so that equal names from
            // different folders of the tree do not collide. The numbers start again with each
            // call, and opening for writing empties a file left by an earlier one.
            const QString folder = m_dir.filePath(QStringLiteral("staging/%1").arg(n++));
            QDir().mkpath(folder);
            QFile file(folder + QLatin1Char('/') + item.path.section(QLatin1Char('/'), -1));
            // The data is flushed before the time is set: bytes still in the buffer would be
            // written at close() and move the modification time to the present, and mcopy -m would
            // carry that time to the image.
            if (!file.open(QIODevice::WriteOnly) || file.write(item.bytes) != item.bytes.size() || !file.flush()
                || !file.setFileTime(QDateTime::fromSecsSinceEpoch(item.modified), QFileDevice::FileModificationTime))
                return false;
            file.close();
            if (!run(QStringLiteral("mcopy"), {"-m", "-i", image, file.fileName(), "::/" + item.path}, zone))
                return false;
        }
        return true;
    }

    QString copyOf(const QString &base, const QString &name)
    {
        const QString copy = imagePath(name);
        // QFile::copy() does not overwrite, so an old copy has to go first. A failed copy returns
        // an empty path, which gives an Image without bytes, and damage() stops there.
        QFile::remove(copy);
        return QFile::copy(imagePath(base), copy) ? copy : QString();
    }

    static QByteArray imageBytes(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Entry 0 is the root, whose path is empty, so an item of the tree is found at 1 or higher.
    // That is why callers check for more than 0.
    static int indexOf(const Reader &reader, const QString &path)
    {
        for (size_t i = 0; i < reader.entries().size(); ++i)
            if (reader.path(int(i)) == path.toUtf8())
                return int(i);
        return -1;
    }

private slots:
    // Qt Test runs this once before the other tests. It sets up the environment that run() needs,
    // then the base images the later tests start from.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString config = m_dir.filePath(QStringLiteral("mtoolsrc"));
        QFile rc(config);
        QVERIFY(rc.open(QIODevice::WriteOnly));
        rc.write("mtools_skip_check=1\ndefault_codepage=866\n");
        // The file must be closed before mtools starts, or the settings could still sit in the
        // buffer.
        rc.close();
        m_environment = QProcessEnvironment::systemEnvironment();
        // The configuration sets code page 866 for the short names, and the UTF-8 locale lets
        // mtools understand the Cyrillic names on its command line.
        m_environment.insert(QStringLiteral("MTOOLSRC"), config);
        m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        // A skip in initTestCase() skips the whole test class, so a machine without mtools reports
        // a skip and not a row of failures.
        for (const char *tool : {"mformat", "mcopy", "mmd", "mtype"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP("mtools is not installed (scripts/setup.sh installs it)");
        // Folders have no bytes to compare, so m_sources holds files only, under the same paths
        // that the reader gives.
        for (const Item &item : richTree())
            if (!item.path.endsWith(QLatin1Char('/')))
                m_sources[item.path] = item.bytes;
        // These three images stay as they are made here: damage() edits copies of them, and the
        // other tests edit or read their bytes in memory.
        for (const auto &[format, name] : {std::pair{Hd144, "base-144"}, {Dmf, "base-dmf"}, {Fat16, "base-fat16"}})
            QVERIFY2(make(imagePath(QString::fromLatin1(name)), format, richTree(), QStringLiteral("UTC")),
                     qPrintable(m_error));
    }

    void listing_data()
    {
        QTest::addColumn<Format>("format");
        QTest::addColumn<int>("fatBits");
        QTest::addColumn<int>("clusterBytes");
        QTest::addColumn<QString>("zone");    // where the files were written
        QTest::addColumn<int>("minutesWest"); // the kernel's time zone the reader follows
        QTest::newRow("1.44 MB, written and read in UTC") << Hd144 << 12 << 512 << "UTC" << 0;
        // The kernel's time zone is UTC unless the clock keeps local time:
        // a diskette written in Moscow shows its times three hours late.
        QTest::newRow("1.44 MB, written in Moscow, the kernel in UTC") << Hd144 << 12 << 512 << "Europe/Moscow" << 0;
        // Minutes west of Greenwich are negative to the east: Moscow, three hours ahead of UTC, is
        // -180, and New York's winter time, five hours behind, is 300.
        QTest::newRow("720 KB, written in Moscow, the kernel in Moscow")
            << Dd720 << 12 << 1024 << "Europe/Moscow" << -180;
        QTest::newRow("DMF, written in Moscow, the kernel in Moscow") << Dmf << 12 << 1024 << "Europe/Moscow" << -180;
        // DOS wrote local time, summer or winter; the kernel takes one offset for all.
        QTest::newRow("FAT16, written in New York, the kernel in its winter zone")
            << Fat16 << 16 << 512 << "America/New_York" << 300;
    }

    // Every folder and file of the tree, at any depth, with its name, size,
    // bytes, times and attributes; every chain as long as its size needs.
    void listing()
    {
        QFETCH(Format, format);
        QFETCH(int, fatBits);
        QFETCH(int, clusterBytes);
        QFETCH(QString, zone);
        QFETCH(int, minutesWest);

        const QString image = imagePath(QStringLiteral("listing"));
        const QList<Item> tree = richTree();
        QVERIFY2(make(image, format, tree, zone), qPrintable(m_error));
        const QByteArray bytes = imageBytes(image);
        ReadLog log;
        const Reader reader(readerOf(bytes, &log), bytes.size(), minutesWest);
        QCOMPARE(reader.boot().fatBits, fatBits);
        QCOMPARE(reader.boot().sectorsPerCluster * reader.boot().bytesPerSector, clusterBytes);
        // Checked before the files are read further down: the log should hold just what building
        // the listing took.
        QVERIFY(eachByteOnce(log));
        QVERIFY(reader.sound());

        const QTimeZone writer(zone.toLatin1());
        QVERIFY(writer.isValid());
        // The keys drop a folder's trailing "/", as the reader's paths have none. The values point
        // into tree, which must stay unchanged while they are in use.
        std::map<QString, const Item *> wanted;
        for (const Item &item : tree)
            wanted[item.path.endsWith(QLatin1Char('/')) ? item.path.chopped(1) : item.path] = &item;
        // One more than the tree, for the root at index 0. The volume label is not counted as an
        // entry.
        QCOMPARE(reader.entries().size(), wanted.size() + 1);
        QCOMPARE(reader.path(0), QByteArray());
        for (int i = 1; i < int(reader.entries().size()); ++i) {
            const platform::fat::Entry &entry = reader.entries()[size_t(i)];
            const QString path = QString::fromUtf8(reader.path(i));
            QVERIFY2(wanted.count(path), qPrintable(path));
            const Item &item = *wanted[path];
            QCOMPARE(entry.folder, item.path.endsWith(QLatin1Char('/')));
            // 0x10 is the directory attribute, 0x20 the archive attribute that mcopy sets on a new
            // file.
            QCOMPARE(entry.attributes, uchar(entry.folder ? 0x10 : 0x20));
            // An item in the root has depth 1, and DOCS/SUB/DEEP.TXT with its two slashes has 3.
            QCOMPARE(entry.depth, int(path.count(QLatin1Char('/')) + 1));
            QVERIFY2(entry.sound(), qPrintable(kindsOf(entry).join(u' ')));
            if (entry.folder)
                continue; // mmd gives a folder the time it made it
            // What DOS wrote is the local time in the writer's zone; the
            // reader takes it to be in the kernel's.
            const qint64 local =
                item.modified + writer.offsetFromUtc(QDateTime::fromSecsSinceEpoch(item.modified, QTimeZone::utc()));
            // In nanoseconds. The first file, written at 1600000000 in Moscow, lies on the image
            // as 1600010800: with -180 the reader comes back to 1600000000, with 0 it stays three
            // hours late. In New York's summer the offset is -14400, and the winter zone's 300
            // minutes add 18000, which gives 1600003600, an hour late.
            QCOMPARE(entry.modified, (local + minutesWest * 60) * 1000000000);
            // FAT keeps a date without a time for the last access, so the expected value is the
            // start of the local day, moved by the same offset.
            QCOMPARE(entry.accessed, (local - local % 86400 + minutesWest * 60) * 1000000000);
            QCOMPARE(entry.size, item.bytes.size());
            // Rounded up: 5000 bytes take 10 clusters of 512 or 5 of 1024, 2560 bytes take exactly
            // 5 of 512, and an empty file takes none.
            QCOMPARE(entry.clusters, (item.bytes.size() + clusterBytes - 1) / clusterBytes);
            QCOMPARE(reader.chain(i).size(), entry.clusters);
            QCOMPARE(reader.readableBytes(i), item.bytes.size());
            QCOMPARE(md5(reader.read(i)), md5(item.bytes));
        }
        const int deep = indexOf(reader, QStringLiteral("DEEP/L1/L2/L3/L4/L5/L6/L7/L8/L9/L10/L11/L12/ДНО.TXT"));
        QVERIFY(deep > 0);
        QCOMPARE(reader.windowPath(deep, QStringLiteral("A:")),
                 QStringLiteral("A:\\DEEP\\L1\\L2\\L3\\L4\\L5\\L6\\L7\\L8\\L9\\L10\\L11\\L12\\ДНО.TXT"));
    }

    void names_data()
    {
        QTest::addColumn<QString>("written"); // the name given to mcopy
        QTest::addColumn<int>("pieces");      // the long-name entries mcopy writes for it
        QTest::addColumn<NameEdit>("edit");
        QTest::addColumn<QString>("shown"); // empty: nothing listed
        const NameEdit none = [](Image &, qint64) {};
        // Writes the raw name over the short entry, whose offset the edit is given, and sets the
        // lower-case bits in byte 12. The name must be 11 bytes long, or replace() would shift the
        // rest of the image. It is captured by value because the edit runs in names(), after this
        // function has returned.
        const auto named = [](const QByteArray &name, uchar lower = 0) {
            return NameEdit([name, lower](Image &image, qint64 entry) {
                image.bytes.replace(entry, 11, name);
                image.bytes[entry + 12] = char(lower);
            });
        };
        const auto edited = [](std::function<void(QByteArray &, qint64)> change) {
            return NameEdit([change](Image &image, qint64 entry) { change(image.bytes, entry); });
        };
        // A piece holds 13 characters. The first one, right before the short entry at entry - 32,
        // has "Отчёт за год."; the second, at entry - 64, has "txt" and carries the last mark. The
        // rows below edit the pieces at these two places.
        const QString report = QStringLiteral("Отчёт за год.txt"); // ОТЧЁТЗ~1.TXT beside it
        // 120 letters and ".txt" make 124 characters: nine full pieces hold 117, so a tenth is
        // needed.
        const QString hundred = QStringLiteral("Сто двадцать букв в имени файла, ").repeated(4).left(120) + ".txt";

        QTest::newRow("8.3 in capitals") << "README.TXT" << 0 << none << "README.TXT";
        QTest::newRow("lower-case bits of both parts") << "readme.txt" << 0 << none << "readme.txt";
        QTest::newRow("lower-case bit of the extension") << "README.txt" << 0 << none << "README.txt";
        QTest::newRow("lower-case bit of the name") << "readme.TXT" << 0 << none << "readme.TXT";
        QTest::newRow("code page 866") << "ОТЧЕТ.TXT" << 0 << none << "ОТЧЕТ.TXT";
        QTest::newRow("code page 866, lower-case bits") << "отчет.txt" << 0 << none << "отчет.txt";
        QTest::newRow("Ё, lower-case bits") << "ёлка.bas" << 0 << none << "ёлка.bas";
        QTest::newRow("mixed case gets a long name") << "Mixed.Txt" << 1 << none << "Mixed.Txt";
        QTest::newRow("long Russian name") << report << 2 << none << report;
        QTest::newRow("long name in ten entries") << hundred << 10 << none << hundred;
        // 0xE5 as the first byte marks a deleted entry, so a name that really starts with that
        // byte is stored with 0x05. In code page 866 it is the letter х.
        QTest::newRow("0x05 stands for 0xE5")
            << "README.TXT" << 0 << named(QByteArray::fromHex("0545414d452020205458") + "T") << "хEAME.TXT";
        // 0xB0 and 0xCD are ░ and ═ in code page 866. 0x18 sets both lower-case bits, which change
        // R, D and TXT and leave the box characters alone. The blank between them stays, while
        // those that pad the name are dropped.
        QTest::newRow("box drawing and a blank inside, lower-case bits")
            << "README.TXT" << 0 << named(QByteArray::fromHex("52b020cd442020205458") + "T", 0x18) << "r░ ═d.txt";
        // The length is given because a NUL would otherwise end the C string after "AB". In the
        // entry it cuts the name part alone; the extension is still read.
        QTest::newRow("a NUL ends the name") << "README.TXT" << 0 << named(QByteArray("AB\0DEF  TXT", 11)) << "AB.TXT";
        QTest::newRow("no extension") << "README.TXT" << 0 << named("README     ") << "README";
        QTest::newRow("extension alone") << "README.TXT" << 0 << named("        TXT") << ".TXT";
        QTest::newRow("blanks alone: not listed") << "README.TXT" << 0 << named("           ") << "";
        // The two pieces of the long name stay on the image with no short entry to belong to, and
        // must not turn up as a file.
        QTest::newRow("deleted after its long name")
            << report << 2 << edited([](QByteArray &bytes, qint64 entry) { bytes[entry] = char(0xE5); }) << "";
        // The long name's pieces carry the short name's checksum: when
        // they do not, the short name is shown, as the kernel shows it.
        QTest::newRow("long name of another checksum") << report << 2 << edited([](QByteArray &bytes, qint64 entry) {
            // Byte 13 of a piece is the checksum. Both are changed in the same way, so the pieces
            // still agree with each other and differ only from the short name.
            for (const qint64 piece : {entry - 32, entry - 64})
                bytes[piece + 13] = char(bytes.at(piece + 13) ^ 0x01);
        }) << "ОТЧЁТЗ~1.TXT";
        QTest::newRow("one piece of another checksum") << report << 2 << edited([](QByteArray &bytes, qint64 entry) {
            bytes[entry - 32 + 13] = char(bytes.at(entry - 32 + 13) ^ 0x01);
        }) << "ОТЧЁТЗ~1.TXT";
        QTest::newRow("pieces out of order") << report << 2 << edited([](QByteArray &bytes, qint64 entry) {
            // As written, the piece at entry - 64 is number 2 with the last mark, 0x42, and the
            // one at entry - 32 is number 1. Now number 1 comes first with the mark, and number 2
            // follows it.
            bytes[entry - 32] = 0x02;
            bytes[entry - 64] = 0x41;
        }) << "ОТЧЁТЗ~1.TXT";
        // The kernel ends the name where a piece marked last ends, wherever it lies.
        QTest::newRow("the first piece marked last too")
            << report << 2 << edited([](QByteArray &bytes, qint64 entry) { bytes[entry - 32] = 0x41; })
            << "Отчёт за год.";
        QTest::newRow("a pair of surrogates") << "Mixed.Txt" << 1 << edited([](QByteArray &bytes, qint64 entry) {
            // The characters of a piece start at byte 1, two bytes each, so M and i give way to
            // the two halves of one character. The checksum covers the short name alone, so the
            // piece remains valid.
            put16(bytes, entry - 32 + 1, 0xD83D);
            put16(bytes, entry - 32 + 3, 0xDE00);
        }) << "😀xed.Txt";
        QTest::newRow("a lone surrogate left out")
            << "Mixed.Txt" << 1 << edited([](QByteArray &bytes, qint64 entry) { put16(bytes, entry - 32 + 3, 0xDC00); })
            << "Mxed.Txt";
    }

    // Each name as vfat shows it through "utf8,codepage=866". The fixture is
    // one file, its short entry the one after the label, edited in place.
    void names()
    {
        QFETCH(QString, written);
        QFETCH(int, pieces);
        QFETCH(NameEdit, edit);
        QFETCH(QString, shown);

        const QString path = imagePath(QStringLiteral("names"));
        QVERIFY2(make(path, Hd144, {{written, "x", 1600000000}}, QStringLiteral("UTC")), qPrintable(m_error));
        Image image(path, 12);
        const qint64 label = image.rootOffset();
        QCOMPARE(uchar(image.bytes.at(label + 11)), uchar(0x08));
        // The label, then the pieces, then the short entry: with two pieces it lies 96 bytes after
        // the label. The checks around this line stop the test if mtools laid the entries out
        // differently, before an edit hits the wrong bytes.
        const qint64 at = label + 32 * (1 + pieces);
        for (qint64 piece = label + 32; piece < at; piece += 32)
            QCOMPARE(uchar(image.bytes.at(piece + 11)), uchar(0x0F));
        QCOMPARE(uchar(image.bytes.at(at + 11)), uchar(0x20));
        edit(image, at);
        QVERIFY(image.save());
        const Reader reader(readerOf(image.bytes), image.bytes.size(), 0);
        const bool deleted = uchar(image.bytes.at(at)) == 0xE5;
        // Entry 0 is the root. A deleted file leaves it alone; a name of blanks still counts as an
        // entry here, with an empty name.
        QCOMPARE(reader.entries().size(), size_t(deleted ? 1 : 2));
        if (!deleted) {
            QCOMPARE(QString::fromUtf8(reader.entries()[1].name), shown);
            QVERIFY(reader.entries()[1].sound());
        }
    }

    void damage_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("fatBits");
        QTest::addColumn<Edit>("edit");
        // The short names as they lie in the entries.
        const QByteArray x = "X       TXT", y = "Y       TXT", docs = "DOCS       ", sub = "SUB        ",
                         deep = "DEEP    TXT";
        const QString docsSub = QStringLiteral("DOCS/SUB");
        const QString deepPath = QStringLiteral("DOCS/SUB/DEEP.TXT");
        // The rows capture the helpers and names by value, since their edits run in damage(),
        // after this function has returned.
        const auto chainOf = [](Image &image, const QByteArray &name) {
            return image.chain(image.start(image.entry(name)));
        };
        const auto sizeIs = [](Image &image, const QByteArray &name, quint32 size) {
            image.setSize(image.entry(name), size);
        };
        const auto base144 = QStringLiteral("base-144");

        QTest::newRow("sound") << base144 << 12 << Edit([](Image &, const Sources &) { return Expected(); });
        QTest::newRow("files share a cluster") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // X has ten clusters, so from the third on Y gets a chain of eight, where its 100
            // bytes need one. Its bytes are then X's from offset 2 * 512 = 1024.
            const QList<quint32> xs = chainOf(image, x);
            image.setStart(image.entry(y), xs[2]);
            // Y reads from X's third cluster on, as the FAT links it.
            return Expected{{{"X.TXT", {Kind::SharedCluster}}, {"Y.TXT", {Kind::SharedCluster, Kind::ChainPastSize}}},
                            {{"Y.TXT", s.at("X.TXT").mid(1024, 100)}}};
        });
        QTest::newRow("chain runs into another, FAT16") << QStringLiteral(
            "base-fat16") << 16 << Edit([=](Image &image, const Sources &s) {
            const QList<quint32> xs = chainOf(image, x);
            // Y keeps its own first cluster and goes on into X's last two. Its bytes all lie in
            // the first, so it reads correctly in spite of the damage.
            image.setFat(image.start(image.entry(y)), xs[8]);
            return Expected{{{"X.TXT", {Kind::SharedCluster}}, {"Y.TXT", {Kind::SharedCluster, Kind::ChainPastSize}}},
                            {{"Y.TXT", s.at("Y.TXT")}}};
        });
        QTest::newRow("size past the chain") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // Ten clusters hold 5120 bytes, so 5121 is the smallest size that runs past the chain.
            sizeIs(image, x, 5121);
            // X's last cluster holds 4608 to 4999 of its bytes, 392 of them, and 120 more up to
            // the cluster's end. Those are read too, so they are taken from the image as mcopy
            // left them.
            const QByteArray slack = image.bytes.mid(image.clusterOffset(chainOf(image, x).last()) + 392, 120);
            return Expected{{{"X.TXT", {Kind::SizePastChain}}}, {{"X.TXT", s.at("X.TXT") + slack}}};
        });
        QTest::newRow("chain past the size") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // 1000 bytes need two clusters of the ten; the reading stops at the size and not at
            // the chain's end.
            sizeIs(image, x, 1000);
            return Expected{{{"X.TXT", {Kind::ChainPastSize}}}, {{"X.TXT", s.at("X.TXT").left(1000)}}};
        });
        QTest::newRow("non-empty file without clusters") << base144 << 12 << Edit([=](Image &image, const Sources &) {
            image.setStart(image.entry(x), 0);
            return Expected{{{"X.TXT", {Kind::NoClusters}}}, {{"X.TXT", {}}}};
        });
        QTest::newRow("start outside the volume") << base144 << 12 << Edit([=](Image &image, const Sources &) {
            // The 1.44 MB volume has 2847 clusters, numbered 2 to 2848, so 4000 lies past the last
            // one.
            image.setStart(image.entry(x), 4000);
            return Expected{{{"X.TXT", {Kind::StartOutside}}}, {{"X.TXT", {}}}};
        });
        // A cluster marked bad ends the chain where vfat ends it: its bytes
        // are the last read.
        QTest::newRow("bad cluster") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // The mark goes into the second cluster's own entry, so that cluster is still read and
            // the chain stops behind it: 2 * 512 = 1024 bytes.
            image.setFat(chainOf(image, x)[1], 0xFF7);
            return Expected{{{"X.TXT", {Kind::BadCluster}}}, {{"X.TXT", s.at("X.TXT").left(1024)}}};
        });
        QTest::newRow("bad cluster, DMF")
            << QStringLiteral("base-dmf") << 12 << Edit([=](Image &image, const Sources &s) {
                   // Three clusters of 1024 bytes are read on DMF, hence 3072.
                   image.setFat(chainOf(image, x)[2], 0xFF7);
                   return Expected{{{"X.TXT", {Kind::BadCluster}}}, {{"X.TXT", s.at("X.TXT").left(3072)}}};
               });
        QTest::newRow("bad cluster, FAT16")
            << QStringLiteral("base-fat16") << 16 << Edit([=](Image &image, const Sources &s) {
                   image.setFat(chainOf(image, x)[3], 0xFFF7);
                   return Expected{{{"X.TXT", {Kind::BadCluster}}}, {{"X.TXT", s.at("X.TXT").left(2048)}}};
               });
        QTest::newRow("free cluster deep down") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // DEEP.TXT has 700 bytes in two clusters. With the first one's link set to 0, its 512
            // bytes are what is left.
            image.setFat(chainOf(image, deep)[0], 0);
            return Expected{{{deepPath, {Kind::FreeCluster}}}, {{deepPath, s.at(deepPath).left(512)}}};
        });
        QTest::newRow("reserved value") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            image.setFat(chainOf(image, x)[4], 0xFF3);
            return Expected{{{"X.TXT", {Kind::ReservedCluster}}}, {{"X.TXT", s.at("X.TXT").left(2560)}}};
        });
        QTest::newRow("chain leaves the volume") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            // 0xF00 is 3840, above the volume's last cluster and below the reserved values, so it
            // counts as an ordinary number that leads nowhere. The four clusters up to it give
            // 2048 bytes.
            image.setFat(chainOf(image, x)[3], 0xF00);
            return Expected{{{"X.TXT", {Kind::ChainLeaves}}}, {{"X.TXT", s.at("X.TXT").left(2048)}}};
        });
        // A loop from the last cluster back to the first holds every byte
        // of the file, and is still no chain to trust.
        QTest::newRow("loop at the end") << base144 << 12 << Edit([=](Image &image, const Sources &s) {
            const QList<quint32> xs = chainOf(image, x);
            // Ten clusters are read before the chain returns to the first, enough for all 5000
            // bytes.
            image.setFat(xs.last(), xs.first());
            return Expected{{{"X.TXT", {Kind::ChainLoops}}}, {{"X.TXT", s.at("X.TXT")}}};
        });
        QTest::newRow("loop in the middle, FAT16")
            << QStringLiteral("base-fat16") << 16 << Edit([=](Image &image, const Sources &s) {
                   const QList<quint32> xs = chainOf(image, x);
                   // The fifth cluster leads back to the second, so five different clusters, 2560
                   // bytes, are read before one repeats.
                   image.setFat(xs[4], xs[1]);
                   return Expected{{{"X.TXT", {Kind::ChainLoops}}}, {{"X.TXT", s.at("X.TXT").left(2560)}}};
               });
        // The folder's files are listed and sound; the folder is not.
        QTest::newRow("folder without . and ..") << base144 << 12 << Edit([=](Image &image, const Sources &) {
            const qint64 folder = image.clusterOffset(image.start(image.entry(docs)));
            // "." and ".." are the first two entries of a folder's first cluster. Marking them
            // deleted leaves the entries after them in place, so what DOCS holds is still listed.
            image.bytes[folder] = char(0xE5);
            image.bytes[folder + 32] = char(0xE5);
            return Expected{{{"DOCS", {Kind::NoDotEntries}}}, {}};
        });
        QTest::newRow("folder is its parent") << base144 << 12 << Edit([=](Image &image, const Sources &) {
            image.setStart(image.entry(sub), image.start(image.entry(docs)));
            // SUB is not read: what lay in it is not listed.
            return Expected{{{docsSub, {Kind::FolderRing}}}, {{deepPath, "not listed"}}};
        });
        QTest::newRow("folder holds a file's cluster") << base144 << 12 << Edit([=](Image &image, const Sources &) {
            // SUB now starts at X's sixth cluster, whose bytes are a file's content and no
            // entries. X is listed with its own bytes and SUB is not read, so DEEP.TXT is missing
            // from the listing.
            image.setStart(image.entry(sub), chainOf(image, x)[5]);
            return Expected{{{"X.TXT", {Kind::SharedCluster}}, {docsSub, {Kind::SharedCluster}}},
                            {{deepPath, "not listed"}}};
        });
        QTest::newRow("FAT copies differ at a file's cluster")
            << base144 << 12 << Edit([=](Image &image, const Sources &) {
                   const quint32 second = chainOf(image, x)[1];
                   // Only the second copy gets the end mark. The first still links the whole
                   // chain, so X.TXT reads in full and is marked all the same.
                   image.setFat(second, 0xFFF, 1);
                   return Expected{{{"X.TXT", {Kind::CopiesDiffer}}}, {}};
               });
        QTest::newRow("FAT copies differ at a free cluster")
            << base144 << 12 << Edit([](Image &image, const Sources &) {
                   // No item owns this cluster, so the difference is told for the volume and not
                   // for an entry.
                   image.setFat(2000, 0xFF7, 1);
                   return Expected{{}, {}, {Kind::CopiesDiffer}};
               });
    }

    // Each kind of damage, made with a few bytes, marks the items it
    // touches and no other, and each file reads as far as its chain goes.
    // findDamage finds no more than the reader tells, and mtools reads what
    // the reader reads as far as both go.
    void damage()
    {
        QFETCH(QString, base);
        QFETCH(int, fatBits);
        QFETCH(Edit, edit);

        // Each row gets an image named after itself.
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_');
        Image image(copyOf(base, tag), fatBits);
        QVERIFY(!image.bytes.isEmpty());
        const Expected expected = edit(image, m_sources);
        // The reader works on the bytes in memory and mtype on the file, so the edit must be saved
        // before the two are compared.
        QVERIFY(image.save());
        const Reader reader(readerOf(image.bytes), image.bytes.size(), 0);

        // Collects the text of the damage told for the entries and then for the volume;
        // findDamage() may report nothing that is not among these lines.
        QStringList told;
        for (int i = 0; i < int(reader.entries().size()); ++i) {
            const platform::fat::Entry &entry = reader.entries()[size_t(i)];
            const QString path = QString::fromUtf8(reader.path(i));
            QList<Kind> kinds;
            for (const Damage &damage : entry.damage) {
                kinds << damage.kind;
                told << reader.describe(i, damage, QStringLiteral("A:"));
            }
            const auto damaged = expected.damaged.find(path);
            // An item without a row in expected must have no damage at all, which is how damage
            // that spreads to its neighbours is caught.
            QVERIFY2(kinds == (damaged == expected.damaged.end() ? QList<Kind>() : damaged->second),
                     qPrintable(path + QStringLiteral(": ") + kindsOf(entry).join(u' ')));
            if (entry.folder)
                continue;
            const auto reads = expected.reads.find(path);
            QVERIFY2(reads == expected.reads.end() || reads->second != "not listed", qPrintable(path));
            // Without an expectation of its own, a file must read as it was written. at() throws
            // for a path that is not in the tree.
            const QByteArray wanted = reads == expected.reads.end() ? m_sources.at(path) : reads->second;
            const QByteArray got = reader.read(i);
            QCOMPARE(reader.readableBytes(i), got.size());
            QVERIFY2(got == wanted, qPrintable(QStringLiteral("%1: %2 bytes read").arg(path).arg(got.size())));
            // A sound file has just been compared with its source, so mtools is asked about the
            // damaged ones alone.
            if (!entry.sound())
                compareWithMtools(image.path, path, got);
        }
        for (const auto &[path, bytes] : expected.reads)
            if (bytes == "not listed")
                QCOMPARE(indexOf(reader, path), -1);
        QList<Kind> volume;
        for (const Damage &damage : reader.volumeDamage()) {
            volume << damage.kind;
            told << reader.describe(0, damage, QStringLiteral("A:"));
        }
        QCOMPARE(volume, expected.volume);

        const QStringList found = platform::fat::findDamage(reader.boot(), readerOf(image.bytes), "A:", 1000);
        // Both have to agree that there is damage, and the loop below then checks each finding's
        // wording against the reader's.
        QCOMPARE(found.isEmpty(), reader.sound());
        for (const QString &finding : found)
            QVERIFY2(told.contains(finding), qPrintable(finding + QStringLiteral("\nreader:\n") + told.join(u'\n')));
    }

    // A folder more than 256 levels down is listed, and not read.
    void tooDeep()
    {
        const QString path = imagePath(QStringLiteral("deep"));
        QList<Item> items;
        QString folder;
        // Two levels more than the limit: the folder at 257 is listed and marked, the one inside
        // it and the file at the bottom are not.
        for (int level = 1; level <= 258; ++level) {
            folder += QStringLiteral("A/");
            items << Item{folder};
        }
        items << Item{folder + QStringLiteral("F.TXT"), "bottom", 1600000000};
        QVERIFY2(make(path, Hd144, items, QStringLiteral("UTC")), qPrintable(m_error));
        const QByteArray bytes = imageBytes(path);
        const Reader reader(readerOf(bytes), bytes.size(), 0);
        // The root and the folders of levels 1 to 257.
        QCOMPARE(reader.entries().size(), size_t(1 + 257));
        const platform::fat::Entry &last = reader.entries().back();
        QCOMPARE(last.depth, 257);
        QCOMPARE(kindsOf(last), QStringList{QString::number(int(Kind::TooDeep))});
        QVERIFY(!platform::fat::findDamage(reader.boot(), readerOf(bytes), "A:", 10).isEmpty());
    }

    // Random bytes in the FATs (the same in every copy) and in the folders:
    // the reader never reads a byte twice while it lists, nor outside the
    // device; it finds damage wherever findDamage does and nowhere else;
    // every file reads as far as it says.
    void hostileBytes_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<int>("fatBits");
        QTest::newRow("1.44 MB") << QStringLiteral("base-144") << 12;
        QTest::newRow("DMF") << QStringLiteral("base-dmf") << 12;
        QTest::newRow("FAT16") << QStringLiteral("base-fat16") << 16;
    }

    void hostileBytes()
    {
        QFETCH(QString, base);
        QFETCH(int, fatBits);

        const Image pristine(imagePath(base), fatBits);
        // The byte ranges that hold entries: the root, and the clusters of DOCS and SUB. They are
        // taken from the undamaged image, so they hold for all the rounds.
        std::vector<std::pair<qint64, qint64>> folders{{pristine.rootOffset(), pristine.rootEntries * 32}};
        for (const QByteArray &name : {QByteArray("DOCS       "), QByteArray("SUB        ")})
            for (const quint32 cluster : pristine.chain(pristine.start(pristine.entry(name))))
                folders.emplace_back(pristine.clusterOffset(cluster), pristine.clusterBytes());
        // The fixed seed makes a run repeatable: the round a message names gets the same bytes
        // again.
        QRandomGenerator generator(11);
        QByteArray bytes = pristine.bytes;
        int damaged = 0;
        for (int round = 0; round < 200; ++round) {
            std::vector<qint64> changed;
            // One change in round 0, up to 40 in round 39, then from one again, so that both light
            // and heavy damage come up.
            for (int flips = 0; flips <= round % 40; ++flips) {
                const char value = char(generator.bounded(256));
                const size_t first = changed.size();
                if (generator.bounded(2)) {
                    // The first 96 bytes of a FAT hold 64 entries of 12 bits or 48 of 16, the low
                    // clusters where the small tree begins. The same offset is changed in each
                    // copy, so the copies stay equal.
                    const qint64 at = generator.bounded(96);
                    for (int copy = 0; copy < pristine.fats; ++copy)
                        changed.push_back(pristine.fatOffset(copy) + at);
                } else {
                    const auto &[offset, size] = folders[size_t(generator.bounded(int(folders.size())))];
                    changed.push_back(offset + generator.bounded(size));
                }
                // Writes the value to the places this change has just added; those from before
                // keep their own values.
                for (size_t i = first; i < changed.size(); ++i)
                    bytes[changed[i]] = value;
            }
            ReadLog log;
            const Reader reader(readerOf(bytes, &log), bytes.size(), 0);
            QVERIFY2(eachByteOnce(log), qPrintable(QStringLiteral("round %1: a byte read twice").arg(round)));
            const bool found = !platform::fat::findDamage(reader.boot(), readerOf(bytes), "A:", 100000).isEmpty();
            QVERIFY2(found == !reader.sound(), qPrintable(QStringLiteral("round %1").arg(round)));
            for (int i = 0; i < int(reader.entries().size()); ++i)
                QCOMPARE(reader.read(i).size(), reader.readableBytes(i));
            damaged += found ? 1 : 0;
            // Restores from the undamaged image and not from saved values, so a byte changed twice
            // in a round comes back right. The next round must start from a clean image.
            for (const qint64 at : changed)
                bytes[at] = pristine.bytes.at(at);
        }
        // Guards the test itself: if most rounds left the volume sound, the checks above would
        // show little.
        QVERIFY(damaged > 100);
    }

    // A folder that cannot be read is listed so, the rest as it is; a
    // diskette taken out, a boot sector that is no FAT12 or FAT16 one, or a
    // volume larger than the device is no listing at all.
    void failures()
    {
        const QByteArray bytes = imageBytes(imagePath(QStringLiteral("base-144")));
        const Image image(imagePath(QStringLiteral("base-144")), 12);
        const qint64 docs = image.clusterOffset(image.start(image.entry("DOCS       ")));
        // Makes a source of bytes that fails with the given error for a read that takes in the
        // first byte of DOCS, and serves the others from the image.
        const auto failingAt = [&](int error) {
            return platform::fat::ReadAt([&bytes, docs, error](qint64 offset, qint64 size) {
                if (offset <= docs && docs < offset + size)
                    throw platform::Failure::fromErrno(error);
                return bytes.mid(offset, size);
            });
        };
        const Reader reader(failingAt(EIO), bytes.size(), 0);
        const int folder = indexOf(reader, QStringLiteral("DOCS"));
        QVERIFY(folder > 0);
        QCOMPARE(reader.entries()[size_t(folder)].damage.size(), 1);
        const Damage unreadable = reader.entries()[size_t(folder)].damage.first();
        // The error of the failed read becomes damage of the folder, and its text is the system's
        // own. What lies below DOCS cannot be known, so it is missing, while X.TXT in the root
        // stays sound.
        QCOMPARE(unreadable.kind, Kind::Unreadable);
        QCOMPARE(reader.describe(folder, unreadable, "A:"), platform::systemErrorText(EIO));
        QVERIFY(indexOf(reader, QStringLiteral("DOCS/SUB")) < 0);
        QVERIFY(reader.entries()[size_t(indexOf(reader, QStringLiteral("X.TXT")))].sound());
        // The same read fails, but with "no medium" the constructor throws instead of giving a
        // partial listing.
        QVERIFY_THROWS_EXCEPTION(platform::Failure, Reader(failingAt(ENOMEDIUM), bytes.size(), 0));

        // The boot sector describes a volume one sector larger than the device size given here.
        QVERIFY_THROWS_EXCEPTION(platform::Failure, Reader(readerOf(bytes), bytes.size() - 512, 0));
        // 1474560 bytes are 2880 sectors of 512, the size of a 1.44 MB diskette, so the size gives
        // no reason to refuse it and the boot sector does.
        const QByteArray zeros(1474560, 0);
        QVERIFY_THROWS_EXCEPTION(platform::Failure, Reader(readerOf(zeros), zeros.size(), 0));
        const QString fat32 = imagePath(QStringLiteral("fat32"));
        QVERIFY2(make(fat32, Fat32, {}, QStringLiteral("UTC")), qPrintable(m_error));
        const QByteArray fat32Bytes = imageBytes(fat32);
        // The boot sector parses well, so the refusal that follows is about FAT32 and not about a
        // damaged sector.
        QVERIFY(platform::fat::parseBootSector(fat32Bytes.left(512)).has_value());
        QVERIFY_THROWS_EXCEPTION(platform::Failure, Reader(readerOf(fat32Bytes), fat32Bytes.size(), 0));
    }

    // With no time zone given, the reader takes the kernel's, as vfat does.
    void kernelTimeZone()
    {
        const QByteArray bytes = imageBytes(imagePath(QStringLiteral("base-144")));
        const Reader kernels(readerOf(bytes), bytes.size());
        const Reader utc(readerOf(bytes), bytes.size(), 0);
        // The factor is widened before it is multiplied, as the nanoseconds of even one minute do
        // not fit in 32 bits. With the kernel in UTC the shift is 0 and the two times must be
        // equal.
        const qint64 shift = qint64(platform::fat::kernelMinutesWest()) * 60 * 1000000000;
        QCOMPARE(kernels.entries()[1].modified, utc.entries()[1].modified + shift);
    }

private:
    // mtype reads the damaged file as mtools reads it: where it gives
    // anything, the reader gives the same bytes as far as both go.
    void compareWithMtools(const QString &image, const QString &path, const QByteArray &read)
    {
        QByteArray typed;
        // The result of run() is left aside: mtype may end with an error on a damaged file, and
        // what it printed until then still counts.
        run(QStringLiteral("mtype"), {"-i", image, "::/" + path}, QStringLiteral("UTC"), &typed);
        // When mtype prints nothing, both is 0 and the comparison passes; the message below shows
        // how much was really compared.
        const qsizetype both = std::min(typed.size(), read.size());
        qInfo("%s: the reader reads %lld bytes, mtype %lld", qPrintable(path), qlonglong(read.size()),
              qlonglong(typed.size()));
        // A failure here is recorded for the current row but returns from this helper alone, so
        // damage() goes on with the next entry.
        QVERIFY2(typed.left(both) == read.left(both), qPrintable(path + QStringLiteral(": mtype reads otherwise")));
    }
};

// The guiless main needs no display. The .moc file is included because the class with Q_OBJECT is
// declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestFatReader)
#include "tst_fat_reader.moc"
