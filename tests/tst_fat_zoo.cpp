// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/FatReader.h"
#include "tests/support/FatBytes.h"

#include <QCryptographicHash>
#include <QDir>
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
#include <set>
#include <utility>
#include <vector>

using platform::fat::Reader;

namespace {

using namespace fatbytes;

// A file or folder of the diskette: its path ("/" between names, a
// folder's ending in "/") and a file's bytes.
struct Item
{
    QString path;
    QByteArray bytes = {};
};

// A few folders and files: long names, short names in code page 866 and
// in lower case as Windows NT marks them, an empty file, one of exactly
// four clusters, and files of many clusters to cross-link and loop.
QList<Item> zooTree()
{
    return {
        {QStringLiteral("ОТЧЕТ.TXT"), bytesOf(3000, 1)},
        {QStringLiteral("readme.txt"), bytesOf(700, 2)},
        {QStringLiteral("Годовой отчёт за 2026 год.doc"), bytesOf(5000, 3)},
        {QStringLiteral("Small.txt"), bytesOf(10, 4)},
        {QStringLiteral("ДОКУМЕНТЫ/")},
        {QStringLiteral("ДОКУМЕНТЫ/Письмо директору.txt"), bytesOf(1500, 5)},
        {QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT"), bytesOf(2048, 6)},
        {QStringLiteral("ДОКУМЕНТЫ/АРХИВ/")},
        {QStringLiteral("ДОКУМЕНТЫ/АРХИВ/ДАННЫЕ.BIN"), bytesOf(4000, 7)},
        {QStringLiteral("ДОКУМЕНТЫ/АРХИВ/Протокол заседания.txt"), bytesOf(600, 8)},
        {QStringLiteral("PROGRAMS/")},
        {QStringLiteral("PROGRAMS/CALC.EXE"), bytesOf(9000, 9)},
        {QStringLiteral("PROGRAMS/empty.txt"), QByteArray()},
    };
}

// An image in memory while a row damages it, its layout read here from the
// boot sector's fields, its chains as mshowfat gave them before the damage.
struct Image
{
    explicit Image(QByteArray bytes) : bytes(std::move(bytes))
    {
        sectorBytes = int(le16(this->bytes, 11));
        clusterSectors = uchar(this->bytes.at(13));
        reserved = int(le16(this->bytes, 14));
        fats = uchar(this->bytes.at(16));
        rootEntries = int(le16(this->bytes, 17));
        fatSectors = int(le16(this->bytes, 22));
    }

    qint64 fatOffset(int copy) const { return qint64(reserved + copy * fatSectors) * sectorBytes; }
    qint64 rootOffset() const { return fatOffset(fats); }
    qint64 dataOffset() const { return rootOffset() + qint64(rootEntries) * 32; }
    qint64 clusterOffset(quint32 cluster) const { return dataOffset() + (cluster - 2) * clusterSectors * sectorBytes; }

    // Sets a FAT12 entry in one copy, or in all when copy is -1.
    void setFat(quint32 cluster, quint32 value, int copy = -1)
    {
        for (int k = 0; k < fats; ++k) {
            if (copy >= 0 && k != copy)
                continue;
            const qint64 place = fatOffset(k) + cluster + cluster / 2;
            const quint32 pair = le16(bytes, place);
            put16(bytes, place, cluster & 1 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value);
        }
    }

    quint32 fat(quint32 cluster) const
    {
        const quint32 pair = le16(bytes, fatOffset(0) + cluster + cluster / 2);
        return cluster & 1 ? pair >> 4 : pair & 0xFFF;
    }

    // The clusters' bytes along the first FAT's chain from `first`, up to
    // its end, a cluster outside the volume or one it came through before.
    QByteArray chainBytes(quint32 first) const
    {
        const quint32 clusters = quint32((bytes.size() - dataOffset()) / (clusterSectors * sectorBytes));
        QByteArray out;
        std::set<quint32> seen;
        for (quint32 at = first; at >= 2 && at < clusters + 2 && seen.insert(at).second; at = fat(at))
            out += bytes.mid(clusterOffset(at), clusterSectors * sectorBytes);
        return out;
    }

    QByteArray bytes;
    int sectorBytes = 512;
    int clusterSectors = 1;
    int reserved = 1;
    int fats = 2;
    int rootEntries = 224;
    int fatSectors = 9;
};

using Chains = std::map<QString, QList<quint32>>; // by path, as mshowfat gave them on the healthy image
using Damage = std::function<void(Image &, const Chains &, const Image &healthy)>;

// Bytes of the seed's choosing written at `count` places in [from, to) of
// each FAT copy, the same in every copy, or of the root folder.
Damage randomBytes(bool fat, quint32 seed, int count)
{
    return [=](Image &image, const Chains &chains, const Image &healthy) {
        QRandomGenerator random(seed);
        qint64 from = 0;
        qint64 to = 0;
        if (fat) {
            quint32 last = 2;
            for (const auto &[path, chain] : chains)
                for (const quint32 cluster : chain)
                    last = std::max(last, cluster);
            from = 3; // the media byte and the clean bits are left alone
            to = (qint64(last) + 1) * 3 / 2 + 1;
        } else {
            while (to < qint64(healthy.rootEntries) * 32 && healthy.bytes.at(healthy.rootOffset() + to) != 0)
                to += 32; // the entries in use
        }
        for (int i = 0; i < count; ++i) {
            const qint64 at = from + random.bounded(to - from);
            const char value = char(random.bounded(256));
            if (fat) {
                for (int copy = 0; copy < image.fats; ++copy)
                    image.bytes[image.fatOffset(copy) + at] = value;
            } else {
                image.bytes[image.rootOffset() + at] = value;
            }
        }
    };
}

QByteArray hashOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

platform::fat::ReadAt readerOf(const QString &path)
{
    return [path](qint64 offset, qint64 size) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(offset))
            throw platform::Failure::fromErrno(EIO);
        return file.read(size);
    };
}

// How mtools lists a short entry otherwise than vfat does: it ends each part
// of the name at its first blank ("SMALL  B.TXT" is "SMALL.TXT" to it), and
// the lower-case bits lower Latin letters alone to it ("отчет.txt" is
// "ОТЧЕТ.txt"). Whether the name mtools lists is the reader's in its form.
bool sameEntry(const QString &listed, const QString &read)
{
    if (listed == read)
        return true;
    const qsizetype dot = read.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? read : read.left(dot);
    const QString extension = dot < 0 ? QString() : read.mid(dot + 1);
    if (base.size() > 8 || extension.size() > 3)
        return false;
    const QString cut = base.section(QLatin1Char(' '), 0, 0);
    const QString shown = extension.section(QLatin1Char(' '), 0, 0).isEmpty()
        ? cut
        : cut + QLatin1Char('.') + extension.section(QLatin1Char(' '), 0, 0);
    if (listed.size() != shown.size())
        return false;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (listed[i] != shown[i] && !(shown[i].unicode() >= 0x80 && listed[i].toLower() == shown[i]))
            return false;
    return true;
}

// The reader's item at a path as mtools names it, found a name at a time
// (noting in *otherwise each that mtools gives in its own form); when the
// reader does not list it, -1 - the deepest folder on its way that it lists.
int listedAt(const Reader &reader, const QString &path, QStringList *otherwise)
{
    int at = 0;
    for (const QString &name : path.split(QLatin1Char('/'))) {
        int found = -1;
        for (const bool exactly : {true, false}) {
            for (int i = 1; found < 0 && i < int(reader.entries().size()); ++i) {
                const QString read = QString::fromUtf8(reader.entries()[size_t(i)].name);
                if (reader.entries()[size_t(i)].parent == at && (exactly ? read == name : sameEntry(name, read)))
                    found = i;
            }
            if (found >= 0 && !exactly)
                *otherwise
                    << QStringLiteral("%1 for %2").arg(name, QString::fromUtf8(reader.entries()[size_t(found)].name));
            if (found >= 0)
                break;
        }
        if (found < 0)
            return -1 - at;
        at = found;
    }
    return at;
}

} // namespace

Q_DECLARE_METATYPE(Damage)

class TestFatZoo : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QProcessEnvironment m_environment;
    QString m_error;
    QString m_base;
    Chains m_chains;                                  // of zooTree()'s files
    std::map<quint32, QByteArray> m_start;            // each file's bytes by its first cluster
    std::vector<std::pair<qint64, qint64>> m_folders; // the healthy folders' bytes: offset, size

    // Whether the damage wrote over the attributes, first cluster or size
    // of a short entry that now says what the file says.
    bool entryRewritten(const Image &image, const Image &healthy, const platform::fat::Entry &file) const
    {
        for (const auto &[offset, size] : m_folders)
            for (qint64 at = offset; at < offset + size; at += 32)
                if (image.bytes.at(at + 11) != 0x0F && uchar(image.bytes.at(at + 11)) == file.attributes
                    && le16(image.bytes, at + 26) == file.start
                    && (le16(image.bytes, at + 28) | le16(image.bytes, at + 30) << 16) == file.size
                    && (image.bytes.at(at + 11) != healthy.bytes.at(at + 11)
                        || image.bytes.mid(at + 26, 6) != healthy.bytes.mid(at + 26, 6)))
                    return true;
        return false;
    }

    bool run(const QString &program, const QStringList &arguments, QByteArray *output = nullptr)
    {
        QString tool = QStandardPaths::findExecutable(program);
        if (tool.isEmpty())
            tool = QStandardPaths::findExecutable(program, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.start(tool, arguments);
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            m_error = program + QStringLiteral(": ") + process.errorString();
            return false;
        }
        if (output)
            *output = process.readAllStandardOutput();
        m_error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromUtf8(process.readAllStandardError());
        return process.exitCode() == 0;
    }

    // The clusters mshowfat gives for a path, "<4-9 12>" read as 4...9, 12.
    QList<quint32> chainOf(const QString &image, const QString &path)
    {
        QByteArray said;
        QList<quint32> clusters;
        if (!run(QStringLiteral("mshowfat"), {"-i", image, "::/" + path}, &said))
            return clusters;
        const QString ranges = QString::fromUtf8(said).section(QLatin1Char('<'), -1).section(QLatin1Char('>'), 0, 0);
        static const QRegularExpression range(QStringLiteral(R"((\d+)(?:-(\d+))?)"));
        for (const QRegularExpressionMatch &match : range.globalMatch(ranges)) {
            const quint32 first = match.captured(1).toUInt();
            const quint32 last = match.hasCaptured(2) ? match.captured(2).toUInt() : first;
            for (quint32 cluster = first; cluster <= last; ++cluster)
                clusters << cluster;
        }
        return clusters;
    }

    // What mtools reads whole of the image: each file that mdir lists (at
    // any depth, hidden ones too) and that mcopy gives to its size without
    // an error, by its path as mtools names it.
    std::map<QString, QByteArray> mtoolsWhole(const QString &image)
    {
        std::map<QString, QByteArray> whole;
        QByteArray listing;
        if (!run(QStringLiteral("mdir"), {"-/", "-b", "-a", "-i", image, "::/"}, &listing))
            qInfo("%s", qPrintable(m_error.section(QLatin1Char('\n'), 0, 0)));
        static const QRegularExpression line(QStringLiteral(R"(^.{8} .{3} +(\d+) +\d+-\d+-\d+ +\d+:\d+)"));
        for (const QString &listed : QString::fromUtf8(listing).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (!listed.startsWith(QStringLiteral("::/")) || listed.endsWith(QLatin1Char('/')))
                continue;
            QByteArray entry;
            QByteArray bytes;
            if (!run(QStringLiteral("mdir"), {"-a", "-i", image, listed}, &entry))
                continue;
            qint64 size = -1;
            for (const QString &row : QString::fromUtf8(entry).split(QLatin1Char('\n'))) {
                const QRegularExpressionMatch match = line.match(row);
                if (match.hasMatch())
                    size = size < 0 ? match.captured(1).toLongLong() : -2; // more than one: a wildcard
            }
            if (size >= 0 && run(QStringLiteral("mcopy"), {"-n", "-i", image, listed, "-"}, &bytes)
                && bytes.size() == size)
                whole[listed.mid(3)] = bytes;
        }
        return whole;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        const QString config = m_dir.filePath(QStringLiteral("mtoolsrc"));
        QFile rc(config);
        QVERIFY(rc.open(QIODevice::WriteOnly));
        rc.write("mtools_skip_check=1\ndefault_codepage=866\n");
        rc.close();
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.insert(QStringLiteral("MTOOLSRC"), config);
        m_environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        m_environment.insert(QStringLiteral("TZ"), QStringLiteral("UTC"));
        for (const char *tool : {"mcopy", "mmd", "mdir", "mshowfat"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP("mtools is not installed (scripts/setup.sh installs it)");

        m_base = m_dir.filePath(QStringLiteral("healthy.img"));
        QVERIFY2(run(QStringLiteral("mkfs.fat"), {"-C", "-F", "12", "-n", "ZOO", m_base, "1440"}), qPrintable(m_error));
        int n = 0;
        for (const Item &item : zooTree()) {
            if (item.path.endsWith(QLatin1Char('/'))) {
                QVERIFY2(run(QStringLiteral("mmd"), {"-i", m_base, "::/" + item.path.chopped(1)}), qPrintable(m_error));
                continue;
            }
            const QString folder = m_dir.filePath(QStringLiteral("staging/%1").arg(n++));
            QVERIFY(QDir().mkpath(folder));
            QFile file(folder + QLatin1Char('/') + item.path.section(QLatin1Char('/'), -1));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(item.bytes) == item.bytes.size());
            file.close();
            QVERIFY2(run(QStringLiteral("mcopy"), {"-i", m_base, file.fileName(), "::/" + item.path}),
                     qPrintable(m_error));
        }
        const Image healthy(fileBytes(m_base));
        QCOMPARE(healthy.bytes.size(), 1474560);
        QCOMPARE(healthy.clusterSectors * healthy.sectorBytes, 512);
        for (const Item &item : zooTree()) {
            if (item.path.endsWith(QLatin1Char('/')) || item.bytes.isEmpty())
                continue;
            const QList<quint32> chain = chainOf(m_base, item.path);
            QCOMPARE(chain.size(), (item.bytes.size() + 511) / 512);
            m_chains[item.path] = chain;
            m_start[chain.first()] = item.bytes;
        }
        // The folders' entries, where the damage may have written over one.
        m_folders = {{healthy.rootOffset(), qint64(healthy.rootEntries) * 32}};
        for (const QString &folder :
             {QStringLiteral("ДОКУМЕНТЫ"), QStringLiteral("ДОКУМЕНТЫ/АРХИВ"), QStringLiteral("PROGRAMS")}) {
            m_chains[folder] = chainOf(m_base, folder);
            QVERIFY(!m_chains[folder].isEmpty());
            for (const quint32 cluster : m_chains[folder])
                m_folders.emplace_back(healthy.clusterOffset(cluster), 512);
        }
        // mtools reads the healthy diskette whole, as it was written.
        const std::map<QString, QByteArray> whole = mtoolsWhole(m_base);
        for (const Item &item : zooTree())
            if (!item.path.endsWith(QLatin1Char('/')))
                QVERIFY2(whole.count(item.path) && whole.at(item.path) == item.bytes, qPrintable(item.path));
    }

    void zoo_data()
    {
        QTest::addColumn<Damage>("damage");
        const auto chain = [](const Chains &chains, const QString &path) { return chains.at(path); };
        QTest::newRow("healthy") << Damage([](Image &, const Chains &, const Image &) {});
        QTest::newRow("folder without . and ..") << Damage([=](Image &image, const Chains &chains, const Image &) {
            const qint64 folder = image.clusterOffset(chain(chains, QStringLiteral("ДОКУМЕНТЫ")).first());
            image.bytes[folder] = char(0xE5);
            image.bytes[folder + 32] = char(0xE5);
        });
        // The archive's file goes on into the middle of the report, which
        // has clusters enough for its size: mtools reads it whole, with the
        // report's bytes after its own third cluster.
        QTest::newRow("cross-link") << Damage([=](Image &image, const Chains &chains, const Image &) {
            const QList<quint32> data = chain(chains, QStringLiteral("ДОКУМЕНТЫ/АРХИВ/ДАННЫЕ.BIN"));
            const QList<quint32> report = chain(chains, QStringLiteral("Годовой отчёт за 2026 год.doc"));
            image.setFat(data[2], report[1]);
        });
        QTest::newRow("looping chain") << Damage([=](Image &image, const Chains &chains, const Image &) {
            const QList<quint32> calc = chain(chains, QStringLiteral("PROGRAMS/CALC.EXE"));
            image.setFat(calc[9], calc[3]);
        });
        QTest::newRow("bad cluster") << Damage([=](Image &image, const Chains &chains, const Image &) {
            image.setFat(chain(chains, QStringLiteral("ДОКУМЕНТЫ/Письмо директору.txt"))[1], 0xFF7);
        });
        // The second copy ends the list's chain a cluster early; mtools
        // reads the first.
        QTest::newRow("FAT copies differ") << Damage([=](Image &image, const Chains &chains, const Image &) {
            image.setFat(chain(chains, QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT"))[2], 0xFFF, 1);
        });
        for (quint32 seed = 1; seed <= 5; ++seed)
            QTest::addRow("random bytes in the FATs, seed %u", seed) << randomBytes(true, seed, 16);
        for (quint32 seed = 1; seed <= 5; ++seed)
            QTest::addRow("random bytes in the root folder, seed %u", seed) << randomBytes(false, seed, 16);
    }

    // Every file that mtools reads whole the reader either reads with the
    // same name and bytes and calls sound, or marks damaged (itself, or a
    // folder it lies in that the reader could not read); no file the reader
    // calls sound holds bytes other than those written into it; neither
    // writes a byte of the image.
    void zoo()
    {
        QFETCH(Damage, damage);
        const Image healthy(fileBytes(m_base));
        Image image = healthy;
        damage(image, m_chains, healthy);
        const QString path = m_dir.filePath(
            QString::fromLatin1(QTest::currentDataTag()).replace(QRegularExpression("[^A-Za-z0-9]+"), "-")
            + QStringLiteral(".img"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(image.bytes) == image.bytes.size());
        out.close();
        const QByteArray before = hashOf(image.bytes);

        const std::map<QString, QByteArray> whole = mtoolsWhole(path);
        const Reader reader(readerOf(path), image.bytes.size(), 0);
        QCOMPARE(hashOf(fileBytes(path)), before);

        QStringList otherwise; // names mtools gives otherwise than vfat
        const auto told = [&](int item) {
            QStringList texts;
            for (const platform::fat::Damage &damage : reader.entries()[size_t(item)].damage)
                texts << reader.describe(item, damage, QStringLiteral("A:"));
            return texts;
        };

        int sound = 0;
        int marked = 0;
        int wrong = 0; // read whole by mtools, with bytes other than those written
        QStringList kinds;
        for (const auto &[name, bytes] : whole) {
            if (m_start.end()
                    == std::find_if(m_start.begin(), m_start.end(),
                                    [&](const auto &kept) { return kept.second == bytes; })
                && !bytes.isEmpty())
                ++wrong;
            const int at = listedAt(reader, name, &otherwise);
            if (at > 0) {
                const platform::fat::Entry &entry = reader.entries()[size_t(at)];
                if (entry.sound()) {
                    ++sound;
                    QVERIFY2(reader.read(at) == bytes, qPrintable(name + ": the reader reads otherwise"));
                    continue;
                }
                ++marked;
                QVERIFY(!told(at).join(QString()).isEmpty());
                kinds << told(at);
                continue;
            }
            // Not listed: a folder it lies in must be damaged, and not read
            // as far as it.
            const int holder = -1 - at;
            QVERIFY2(!reader.entries()[size_t(holder)].sound(),
                     qPrintable(name + ": mtools reads it, the reader does not list it"));
            ++marked;
            kinds << told(holder);
        }

        int readerSound = 0;
        int rewritten = 0; // called sound, with an entry the damage wrote over
        for (int i = 1; i < int(reader.entries().size()); ++i) {
            const platform::fat::Entry &entry = reader.entries()[size_t(i)];
            if (entry.folder || !entry.sound())
                continue;
            ++readerSound;
            const QByteArray bytes = reader.read(i);
            if (entry.size == 0 && entry.start == 0)
                continue; // an empty file holds no byte to be wrong
            const auto written = m_start.find(entry.start);
            if (written != m_start.end() && written->second == bytes)
                continue;
            // An entry the damage wrote over, that says a size within the
            // clusters of the chain it now names and that no other chain
            // holds, is beyond what any reader can see: the file reads as
            // that chain and size say, and is of the count to tell.
            QVERIFY2(entryRewritten(image, healthy, entry),
                     qPrintable(QStringLiteral("%1: called sound, %2 bytes from cluster %3, never written so")
                                    .arg(QString::fromUtf8(reader.path(i)))
                                    .arg(entry.size)
                                    .arg(entry.start)));
            QCOMPARE(bytes, image.chainBytes(entry.start).left(entry.size));
            ++rewritten;
        }
        QCOMPARE(hashOf(fileBytes(path)), before);

        kinds.removeDuplicates();
        otherwise.removeDuplicates();
        qInfo("%s: sound %d of %d that mtools reads whole, %d marked damaged; mtools reads %d whole with bytes "
              "not written; the reader calls %d files sound in all, %d of them of an entry the damage rewrote",
              QTest::currentDataTag(), sound, int(whole.size()), marked, wrong, readerSound, rewritten);
        for (const QString &kind : kinds)
            qInfo("  %s", qPrintable(kind));
        for (const QString &names : otherwise)
            qInfo("  named otherwise by mtools: %s", qPrintable(names));
    }
};

QTEST_GUILESS_MAIN(TestFatZoo)
#include "tst_fat_zoo.moc"
