// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "platform/linux/FatReader.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderTree.h"
#include "tests/support/LoopDiskette.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <functional>
#include <map>

namespace fs = std::filesystem;

namespace {

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

QByteArray fileBytes(const fs::path &path)
{
    QFile file(qs(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Each file's bytes a pattern of its own, so that a file read with
// another's clusters cannot match.
QString pattern(const QString &seed, int size)
{
    QString text;
    for (int i = 0; text.size() < size; ++i)
        text += seed + QString::number(i) + QLatin1Char('\n');
    return text.left(size);
}

// Top-level files and folders of a diskette, and files deep in them.
QStringList disketteItems()
{
    return {
        QStringLiteral("ОТЧЕТ.TXT=") + pattern(QStringLiteral("report"), 3000),
        QStringLiteral("Годовой отчёт.doc=") + pattern(QStringLiteral("annual"), 5000),
        QStringLiteral("small.txt=") + pattern(QStringLiteral("s"), 10),
        QStringLiteral("ДОКУМЕНТЫ/"),
        QStringLiteral("ДОКУМЕНТЫ/Письмо.txt=") + pattern(QStringLiteral("letter"), 1500),
        QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT=") + pattern(QStringLiteral("list"), 2048),
        QStringLiteral("PROGRAMS/"),
        QStringLiteral("PROGRAMS/CALC.EXE=") + pattern(QStringLiteral("calc"), 9000),
        QStringLiteral("PROGRAMS/empty.txt="),
    };
}

// A FAT12 image of 1.44 MB as mkfs.fat makes it: its layout from the boot
// sector's fields, its entries written in every copy or in one.
struct Image
{
    explicit Image(QByteArray bytes) : bytes(std::move(bytes)) {}

    quint32 le16(qint64 at) const { return uchar(bytes.at(at)) | uchar(bytes.at(at + 1)) << 8; }
    int fatSectors() const { return int(le16(22)); }
    qint64 fatOffset(int copy) const { return qint64(le16(14) + copy * fatSectors()) * 512; }
    qint64 clusterOffset(quint32 cluster) const
    {
        return fatOffset(uchar(bytes.at(16))) + qint64(le16(17)) * 32 + qint64(cluster - 2) * 512 * uchar(bytes.at(13));
    }
    void setFat(quint32 cluster, quint32 value, int copy = -1)
    {
        for (int k = 0; k < uchar(bytes.at(16)); ++k) {
            if (copy >= 0 && k != copy)
                continue;
            const qint64 place = fatOffset(k) + cluster + cluster / 2;
            const quint32 pair = le16(place);
            const quint32 set = cluster & 1 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | value;
            bytes[place] = char(set & 0xFF);
            bytes[place + 1] = char(set >> 8);
        }
    }

    QByteArray bytes;
};

// The clusters of each file and folder of the healthy image, by path.
using Chains = std::map<QString, QList<quint32>>;
using Damage = std::function<void(Image &, const Chains &)>;

} // namespace

Q_DECLARE_METATYPE(Damage)

// A diskette whose FAT is damaged, in a drive the map finds as "A:" on a
// loop device: the whole pass, from the window's start to the beep. What
// reads soundly is saved byte for byte, a damaged file is left out and
// named with why, the diskette is never mounted nor written, and nothing is
// erased. Needs root for the loop devices.
class TestRescue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void rescued_data();
    void rescued();

private:
    // The files mtools reads whole from the image, by path; empty without mtools.
    std::map<QString, QByteArray> mtoolsWhole(const fs::path &image);

    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
    std::unique_ptr<LoopDiskette> m_loops;
};

void TestRescue::init()
{
    QString why;
    if (!LoopDiskette::available(&why))
        QSKIP(qPrintable(why));
    if (const QString missing = LoopDiskette::missingTools(QStringLiteral("vfat")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    m_loops = std::make_unique<LoopDiskette>(m_root);
}

void TestRescue::cleanup()
{
    m_loops.reset();
    m_dir.reset();
}

std::map<QString, QByteArray> TestRescue::mtoolsWhole(const fs::path &image)
{
    std::map<QString, QByteArray> whole;
    if (QStandardPaths::findExecutable(QStringLiteral("mcopy")).isEmpty())
        return whole;
    const fs::path config = m_root / "mtoolsrc";
    std::ofstream(config) << "mtools_skip_check=1\ndefault_codepage=866\n";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MTOOLSRC"), qs(config));
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    const auto run = [&](const QString &program, const QStringList &arguments, QByteArray &output) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(program, arguments);
        process.waitForFinished(60000);
        output = process.readAllStandardOutput();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    };
    for (const QString &item : foldertree::filesOf(disketteItems())) {
        const QString path = item.section(QLatin1Char('='), 0, 0);
        const QByteArray written = item.section(QLatin1Char('='), 1).toUtf8();
        QByteArray bytes;
        if (run(QStringLiteral("mcopy"), {"-n", "-i", qs(image), "::/" + path, "-"}, bytes)
            && bytes.size() == written.size())
            whole[path] = bytes;
    }
    return whole;
}

void TestRescue::rescued_data()
{
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QStringList>("leftOut"); // the files named left out
    QTest::addColumn<QString>("said");        // what else the message says of the damage
    const auto at = [](const Chains &chains, const char *path) { return chains.at(QString::fromUtf8(path)); };
    // A cluster no file uses, marked otherwise in the second copy: every
    // file is sound.
    QTest::newRow("FAT copies differ where no file is")
        << Damage([](Image &image, const Chains &) { image.setFat(2000, 0xFFF, 1); }) << QStringList()
        << QStringLiteral("Повреждено также");
    QTest::newRow("FAT copies differ in a file's chain") << Damage([=](Image &image, const Chains &chains) {
        image.setFat(at(chains, "ДОКУМЕНТЫ/СПИСОК.DAT")[2], 0xFFF, 1);
    }) << QStringList{QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT")}
                                                         << QString();
    QTest::newRow("cross-link") << Damage([=](Image &image, const Chains &chains) {
        image.setFat(at(chains, "ДОКУМЕНТЫ/СПИСОК.DAT")[1], at(chains, "Годовой отчёт.doc")[2]);
    }) << QStringList{QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT"), QStringLiteral("Годовой отчёт.doc")}
                                << QString();
    QTest::newRow("looping chain") << Damage([=](Image &image, const Chains &chains) {
        const QList<quint32> calc = at(chains, "PROGRAMS/CALC.EXE");
        image.setFat(calc[9], calc[3]);
    }) << QStringList{QStringLiteral("PROGRAMS/CALC.EXE")}
                                   << QString();
    QTest::newRow("bad cluster") << Damage(
        [=](Image &image, const Chains &chains) { image.setFat(at(chains, "ДОКУМЕНТЫ/Письмо.txt")[1], 0xFF7); })
                                 << QStringList{QStringLiteral("ДОКУМЕНТЫ/Письмо.txt")} << QString();
    QTest::newRow("folder without . and ..") << Damage([=](Image &image, const Chains &chains) {
        const qint64 folder = image.clusterOffset(at(chains, "ДОКУМЕНТЫ").first());
        image.bytes[folder] = char(0xE5);
        image.bytes[folder + 32] = char(0xE5);
    }) << QStringList{QStringLiteral("ДОКУМЕНТЫ/Письмо.txt"), QStringLiteral("ДОКУМЕНТЫ/СПИСОК.DAT")}
                                             << QStringLiteral("лежит в повреждённой папке A:\\ДОКУМЕНТЫ");
}

void TestRescue::rescued()
{
    QFETCH(Damage, damage);
    QFETCH(QStringList, leftOut);
    QFETCH(QString, said);

    const fs::path content = m_root / "content";
    foldertree::build(qs(content), disketteItems());
    const fs::path image = m_root / "diskette.img";
    QVERIFY2(m_loops->makeImage(QStringLiteral("vfat"), content, image), qPrintable(m_loops->error()));

    Image bytes(fileBytes(image));
    Chains chains;
    {
        const QByteArray healthy = bytes.bytes;
        const platform::fat::Reader reader([&](qint64 offset, qint64 size) { return healthy.mid(offset, size); },
                                           healthy.size(), 0);
        QVERIFY(reader.sound());
        for (int i = 1; i < int(reader.entries().size()); ++i)
            chains[QString::fromUtf8(reader.path(i))] = reader.chain(i);
    }
    damage(bytes, chains);
    {
        QFile out(qs(image));
        QVERIFY(out.open(QIODevice::WriteOnly) && out.write(bytes.bytes) == bytes.bytes.size());
    }
    const std::map<QString, QByteArray> whole = mtoolsWhole(image);

    const LoopDiskette::Loop loop = m_loops->attach(image, false);
    QVERIFY2(loop.valid(), qPrintable(m_loops->error()));
    m_loops->pointDriveAt(loop);
    const fs::path program = m_root / "program";
    fs::create_directories(program);
    const QString save = qs(program) + QLatin1Char('/') + texts::kSaveFolderName;
    WindowBench bench({.program = qs(program), .drives = m_loops->makeMap(QStringLiteral("vfat"))});
    Form_Main &window = *bench;
    RecordingServices &services = bench.services;
    int mountedAtYields = 0;
    services.onYield = [&] {
        mountedAtYields += int(m_loops->mountsOf(loop).size());
        QCoreApplication::processEvents();
    };

    window.show();
    ui::Text_Interval(window)->setText(QStringLiteral("1"));
    QTest::mouseClick(ui::Command_Run_Stop(window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(services.beeps.size(), 1, 60000);
    QTest::qWait(1500); // a poll that should not come
    QCOMPARE(services.beeps.size(), 1);
    QVERIFY(!ui::Timer_Run(window)->Enabled());

    // Never mounted, never written, and the folder it was read into is gone.
    QCOMPARE(mountedAtYields, 0);
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(fileBytes(image) == bytes.bytes);
    QVERIFY(!fs::exists(m_root / "rescue") || fs::is_empty(m_root / "rescue"));

    // Saved: every file not left out, byte for byte; nothing of the others.
    const QMap<QString, QString> written = foldertree::filesByPath(disketteItems());
    const QMap<QString, QString> saved = foldertree::filesByPath(foldertree::listing(save));
    for (auto file = written.begin(); file != written.end(); ++file) {
        if (leftOut.contains(file.key()))
            QVERIFY2(!saved.contains(file.key()), qPrintable(file.key() + QStringLiteral(": saved, though damaged")));
        else
            QVERIFY2(saved.value(file.key(), QStringLiteral("(none)")) == file.value(),
                     qPrintable(file.key() + QStringLiteral(": not saved as written")));
    }
    QCOMPARE(saved.size(), written.size() - leftOut.size());

    // One box, and the journal's end: how many were saved, that the
    // diskette was not erased, and each left-out file by its path.
    QCOMPARE(services.messages.size(), 1);
    const QString message = services.messages.first().text;
    const QString journal = QString::fromUtf8(fileBytes(program / texts::kJournalName.toStdString()));
    const QString count =
        QStringLiteral("Сохранено файлов: %1 из %2").arg(written.size() - leftOut.size()).arg(written.size());
    for (const QString &text : {message, journal}) {
        QVERIFY2(text.contains(count), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("не стёрта")), qPrintable(text));
        QVERIFY2(said.isEmpty() || text.contains(said), qPrintable(text));
        for (const QString &file : leftOut)
            QVERIFY2(text.contains(QStringLiteral("A:\\") + QString(file).replace(QLatin1Char('/'), QLatin1Char('\\'))),
                     qPrintable(file + QStringLiteral(" not named in: ") + text));
    }

    // Every file mtools reads whole is saved as it reads, or named.
    int savedOfWhole = 0;
    int wholeAsWritten = 0; // of those, the ones whose bytes are the ones written
    for (const auto &[path, read] : whole) {
        wholeAsWritten += written.value(path).toUtf8() == read ? 1 : 0;
        if (saved.contains(path) && saved.value(path).toUtf8() == read)
            ++savedOfWhole;
        else
            QVERIFY2(leftOut.contains(path), qPrintable(path + QStringLiteral(": mtools reads it, not saved")));
    }
    qInfo("%s: saved %lld of %lld files; of the %d that mtools reads whole (%d of them as written), %d saved",
          QTest::currentDataTag(), qlonglong(saved.size()), qlonglong(written.size()), int(whole.size()),
          wholeAsWritten, savedOfWhole);
}

QTEST_MAIN(TestRescue)
#include "tst_rescue.moc"
