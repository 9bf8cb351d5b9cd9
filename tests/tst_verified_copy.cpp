// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/FakeView.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/ReadOnlyFolder.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "transfer/DiskettePass.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

namespace {

const QString kDiffers = QStringLiteral(
    "прочитанное с диска не совпадает с записанным (диск сохранения вернул не то, что на него записали)");

// Bytes no two files share, and with no zeros among them.
QString bytesOf(const QString &name, int size)
{
    QString text;
    text.reserve(size);
    const QByteArray seed = name.toUtf8();
    for (int i = 0; i < size; ++i)
        text.append(QLatin1Char(char('a' + (uchar(seed.at(i % seed.size())) + i / 5) % 26)));
    return text;
}

// The report of a failure of the save disk, as the view is told it.
QString saveDiskReport(int number, const QString &save, const QString &reason, int step)
{
    return QStringLiteral("Ошибка vGet_Data №%1, 'Папка сохранения %2: %3', строка %4")
        .arg(number)
        .arg(save, reason)
        .arg(step);
}

// The pass over "A:", a test diskette of the fault file system, with no
// window: the real file-system service behind a FaultyFileSystem, the
// recording window services and a FakeView, and a save folder in a program
// folder of its own, as startup makes it.
class Bench
{
public:
    Bench() : program(m_base.path() + QStringLiteral("/program"))
    {
        save = program + QLatin1Char('/') + texts::kSaveFolderName;
        QDir().mkpath(save);
        view.save = program + QLatin1Char('\\') + texts::kSaveFolderName;
        // Yields deliver no events: the pass under test is the only one.
        services.onYield = [] {};
    }
    // The service lets go of the diskette before it is unmounted.
    ~Bench()
    {
        restarted.reset();
        files.reset();
    }

    bool start(const QStringList &tree, const QStringList &faults = {})
    {
        foldertree::build(diskette.backing(), tree);
        if (!diskette.start(faults))
            return false;
        const std::filesystem::path mountPoint = QFile::encodeName(diskette.mountPoint()).toStdString();
        m_drives = folderDrives({{QStringLiteral("A:"), mountPoint}});
        files = std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(m_drives));
        return true;
    }

    // The program ended and started again: a window, whose startup runs.
    void restart()
    {
        files.reset();
        restarted = std::make_unique<WindowBench>(WindowBench::Options{.program = program, .drives = m_drives});
    }

    void pass(bool erase = true)
    {
        view.erase = erase;
        view.running = true;
        DiskettePass(*files, *files, services, view, QStringLiteral("A:")).run();
    }

    bool running() const { return view.running; }
    QString status() const { return view.status; }

private:
    QTemporaryDir m_base;
    std::shared_ptr<platform::FolderDriveMap> m_drives;

public:
    const QString program;
    QString save; // host path of the save folder
    FaultFsMount diskette;
    RecordingServices services;
    FakeView view;
    std::unique_ptr<FaultyFileSystem> files;
    std::unique_ptr<WindowBench> restarted;
};

bool fuseAvailable()
{
    QString why;
    if (FaultFsMount::available(&why))
        return true;
    QTest::qSkip(qPrintable(why), __FILE__, __LINE__);
    return false;
}

} // namespace

// A copy counts as good only once it was read back from the save disk and
// is what was read from the diskette; a failure of the save side is put on
// the save folder, never on the diskette; a failed copy leaves the save
// folder as it was; a file that does not end where it says is not copied.
class TestVerifiedCopy : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void saveDiskLies_data();
    void saveDiskLies();
    void saveDiskRefuses_data();
    void saveDiskRefuses();
    void filesThatNeverEnd_data();
    void filesThatNeverEnd();
    void failedCopyKeepsTheSaveFolder_data();
    void failedCopyKeepsTheSaveFolder();
    void disketteReadOnce_data();
    void disketteReadOnce();
    void namesTooLongForTheSaveDisk();
    void namesLikeUnfinishedCopies_data();
    void namesLikeUnfinishedCopies();
};

void TestVerifiedCopy::saveDiskLies_data()
{
    QTest::addColumn<QString>("lie"); // a command of the fault file system, for the save folder
    QTest::addColumn<bool>("erase");
    QTest::addColumn<QString>("copy"); // the copy the report names; empty: none is caught

    QTest::newRow("no lie: through") << "" << true << "";
    // Every file lies: the first one read back (folders first, names in
    // byte order) is named.
    const QString first = QStringLiteral("DOCS/SUB/DEEP/c.bin");
    QTest::newRow("flipped byte") << "flip-byte 5000" << true << first;
    QTest::newRow("zeros past an offset") << "zeros-past 4096" << true << first;
    QTest::newRow("truncated on flush") << "truncate-on-flush 4096" << true << first;
    QTest::newRow("flipped byte, erasing off") << "flip-byte 5000" << false << first;
    // One file lies.
    QTest::newRow("flipped byte after a deep folder") << "flip-byte 5000 /DOCS/a.bin" << true << "DOCS/a.bin";
    QTest::newRow("flipped byte in the folder's last file") << "flip-byte 5000 /DOCS/z.bin" << true << "DOCS/z.bin";
    QTest::newRow("flipped byte in a top-level file") << "flip-byte 5000 /b.bin" << true << "b.bin";
}

// The save disk stores something else than what was written, and says
// nothing: the copy read back is not what was read, nothing is erased, and
// the report names the copy in the save folder.
void TestVerifiedCopy::saveDiskLies()
{
    QFETCH(QString, lie);
    QFETCH(bool, erase);
    QFETCH(QString, copy);
    if (!fuseAvailable())
        return;

    Bench bench;
    const QStringList tree{"DOCS/a.bin=" + bytesOf("a", 12000), "DOCS/SUB/DEEP/c.bin=" + bytesOf("c", 6000),
                           "DOCS/z.bin=" + bytesOf("z", 7000), "b.bin=" + bytesOf("b", 9000)};
    QVERIFY2(bench.start(tree), qPrintable(bench.diskette.error()));
    const QStringList before = foldertree::listing(bench.diskette.backing());
    FaultFsMount saveDisk(bench.save);
    QVERIFY2(saveDisk.start(lie.isEmpty() ? QStringList{} : QStringList{lie}), qPrintable(saveDisk.error()));
    bench.pass(erase);

    // The report writes host paths with "/".
    const QString save = bench.save;
    if (copy.isEmpty()) {
        QCOMPARE(bench.view.texts(), QStringList());
        QCOMPARE(bench.status(), kCleared);
        QCOMPARE(foldertree::listing(bench.diskette.backing()), QStringList());
        QCOMPARE(foldertree::listing(saveDisk.backing()), before);
        return;
    }
    const QString named = save + QLatin1Char('/') + copy;
    QCOMPARE(bench.view.texts(), QStringList{saveDiskReport(EIO, save, "копия " + named + ": " + kDiffers, 66)});
    QCOMPARE(bench.view.stops, 1);
    QVERIFY(!bench.running());
    QVERIFY(bench.services.beeps.isEmpty());
    QCOMPARE(foldertree::listing(bench.diskette.backing()), before);
}

void TestVerifiedCopy::saveDiskRefuses_data()
{
    QTest::addColumn<QStringList>("tree");
    QTest::addColumn<int>("step");

    QTest::newRow("read-only, a folder") << QStringList{"DOCS/a=alpha", "b=bravo"} << 15;
    QTest::newRow("read-only, a file") << QStringList{"b=bravo"} << 33;
}

// A save folder that cannot be written is the save disk's fault: the report
// names the save folder with the system's reason; the diskette is kept.
void TestVerifiedCopy::saveDiskRefuses()
{
    QFETCH(QStringList, tree);
    QFETCH(int, step);
    if (!fuseAvailable())
        return;

    Bench bench;
    QVERIFY2(bench.start(tree), qPrintable(bench.diskette.error()));
    const QStringList before = foldertree::listing(bench.diskette.backing());
    int error = 0;
    {
        ReadOnlyFolder closed(bench.save);
        error = closed.error();
        if (error == 0)
            QSKIP("the save folder cannot be made read-only here");
        bench.pass();
    }
    QCOMPARE(bench.view.texts(),
             QStringList{saveDiskReport(error, bench.save, platform::systemErrorText(error), step)});
    QVERIFY(!bench.running());
    QVERIFY(bench.services.beeps.isEmpty());
    QCOMPARE(foldertree::listing(bench.diskette.backing()), before);
    QCOMPARE(foldertree::listing(bench.save), QStringList());
}

void TestVerifiedCopy::filesThatNeverEnd_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    QTest::newRow("endless file") << "endless /a.txt" << fileMessage("A:\\a.txt");
    QTest::newRow("growing file") << "growing /a.txt" << fileMessage("A:\\a.txt");
    QTest::newRow("endless file in a folder") << "endless /DOCS/x" << folderMessage("A:\\DOCS");
    QTest::newRow("growing file in a folder") << "growing /DOCS/x 1" << folderMessage("A:\\DOCS");
}

// A file that reads past its size, or grows while it is read, is not copied:
// the item's message, nothing erased, nothing of it in the save folder.
void TestVerifiedCopy::filesThatNeverEnd()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    if (!fuseAvailable())
        return;

    Bench bench;
    QVERIFY2(bench.start({"DOCS/x=" + bytesOf("x", 1000), "a.txt=" + bytesOf("a", 1000)}, {fault}),
             qPrintable(bench.diskette.error()));
    const QStringList before = foldertree::listing(bench.diskette.backing());
    bench.pass();

    QCOMPARE(bench.view.texts(), QStringList{message});
    QVERIFY(!bench.running());
    QCOMPARE(foldertree::listing(bench.diskette.backing()), before);
    // Only the folder copied whole before the file stays.
    const QStringList saved = foldertree::listing(bench.save);
    QVERIFY2(saved.isEmpty() || saved == (QStringList{"DOCS/", "DOCS/x=" + bytesOf("x", 1000)}),
             qPrintable(saved.join('|')));
    QCOMPARE(saved.isEmpty(), message.contains(QLatin1String("DOCS")));
}

void TestVerifiedCopy::failedCopyKeepsTheSaveFolder_data()
{
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<QString>("badRead"); // a bad sector, "OFFSET PATH"
    QTest::addColumn<QString>("message");

    const QString five = "FIVE.BIN=" + bytesOf("five new", 5000);
    QTest::newRow("a file over an earlier copy")
        << QStringList{five} << "1024 /FIVE.BIN" << fileMessage("A:\\FIVE.BIN");
    // The new x is whole, but the folder's copy failed at z: the earlier x
    // stays, and new is not added.
    QTest::newRow("a folder over an earlier copy")
        << QStringList{"DOCS/new=" + bytesOf("new", 3000), "DOCS/x=" + bytesOf("x new", 3000),
                       "DOCS/z=" + bytesOf("z", 3000)}
        << "2048 /DOCS/z" << folderMessage("A:\\DOCS");
    QTest::newRow("a folder into a new folder")
        << QStringList{"NEW/SUB/a=" + bytesOf("a", 3000), "NEW/b=" + bytesOf("b", 3000)} << "0 /NEW/b"
        << folderMessage("A:\\NEW");
}

// A copy that fails changes nothing in the save folder: no earlier copy is
// replaced, no partial or hidden file is left, no folder it made stays.
void TestVerifiedCopy::failedCopyKeepsTheSaveFolder()
{
    QFETCH(QStringList, diskette);
    QFETCH(QString, badRead);
    QFETCH(QString, message);
    if (!fuseAvailable())
        return;

    Bench bench;
    QVERIFY2(bench.start(diskette, {"bad-read " + badRead}), qPrintable(bench.diskette.error()));
    foldertree::build(bench.save, {"FIVE.BIN=" + bytesOf("five old", 5000), "DOCS/x=" + bytesOf("x old", 3000)});
    const QStringList saveBefore = foldertree::listing(bench.save);
    const QStringList before = foldertree::listing(bench.diskette.backing());
    bench.pass();

    QCOMPARE(bench.view.texts(), QStringList{message});
    QCOMPARE(foldertree::listing(bench.save), saveBefore);
    QCOMPARE(foldertree::listing(bench.diskette.backing()), before);
}

void TestVerifiedCopy::disketteReadOnce_data()
{
    QTest::addColumn<bool>("erase");

    QTest::newRow("erasing on") << true;
    QTest::newRow("erasing off") << false;
}

// Every byte on the diskette is read once in a pass: the copy's digest is
// taken as it is read, and the checks read the copies, not the diskette.
void TestVerifiedCopy::disketteReadOnce()
{
    QFETCH(bool, erase);
    if (!fuseAvailable())
        return;

    Bench bench;
    const QStringList tree{"DOCS/a=" + bytesOf("a", 70000), "DOCS/SUB/b=" + bytesOf("b", 1),
                           "DOCS/SUB/empty=", "c.txt=" + bytesOf("c", 4097), "d=" + bytesOf("d", 300000)};
    QVERIFY2(bench.start(tree), qPrintable(bench.diskette.error()));
    qint64 onDiskette = 0;
    for (const QString &bytes : foldertree::filesByPath(foldertree::listing(bench.diskette.backing())))
        onDiskette += bytes.size();
    QCOMPARE(onDiskette, 70000 + 1 + 4097 + 300000);
    QVERIFY(bench.diskette.resetCount());
    bench.pass(erase);

    QCOMPARE(bench.view.texts(), QStringList());
    QCOMPARE(bench.services.beeps.size(), 1);
    QCOMPARE(foldertree::filesByPath(foldertree::listing(bench.save)).size(), 5);
    QCOMPARE(bench.diskette.bytesRead(), onDiskette);
}

// Names of a FAT diskette longer than the save disk takes (400 bytes of
// Cyrillic, against 255 a name) are saved cut short: the whole diskette is
// copied, checked and erased, and the journal gives each file's full name on
// the diskette beside the name it was saved under.
void TestVerifiedCopy::namesTooLongForTheSaveDisk()
{
    if (!fuseAvailable())
        return;

    const QByteArray letter("\xd0\x96"); // "Ж"
    const QByteArray top = letter.repeated(200) + ".txt";
    const QByteArray folder = letter.repeated(120); // 240 bytes: fits
    const QByteArray deep = letter.repeated(200);
    Bench bench;
    QVERIFY2(bench.start({"L1=" + bytesOf("t", 3000), "L2/L3=" + bytesOf("d", 5000), "L2/short=s"}),
             qPrintable(bench.diskette.error()));
    QVERIFY(bench.diskette.setLongName("L1", top));
    QVERIFY(bench.diskette.setLongName("L2", folder));
    QVERIFY(bench.diskette.setLongName("L3", deep));
    bench.pass();

    QCOMPARE(bench.view.texts(), QStringList());
    QCOMPARE(bench.status(), kCleared);
    QVERIFY(bench.running());
    QCOMPARE(foldertree::listing(bench.diskette.backing()), QStringList());
    const QString topSaved = QString::fromUtf8(letter.repeated(125) + ".txt");
    const QString deepSaved = QString::fromUtf8(folder + '/' + letter.repeated(127));
    QStringList saved{topSaved + "=" + bytesOf("t", 3000), QString::fromUtf8(folder) + "/",
                      deepSaved + "=" + bytesOf("d", 5000), QString::fromUtf8(folder) + "/short=s"};
    saved.sort();
    QCOMPARE(foldertree::listing(bench.save), saved);

    // Each file's line: the time, the drive, its kind, where it was, where
    // its copy is, its size, its digest and how it got there.
    QFile journal(bench.program + QStringLiteral("/Журнал.txt"));
    QVERIFY(journal.open(QIODevice::ReadOnly));
    QList<QStringList> files;
    for (const QByteArray &line : journal.readAll().split('\n')) {
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (fields.value(2) == QStringLiteral("файл"))
            files.append(fields.mid(3, 2) + fields.mid(7));
    }
    const QString save = texts::kSaveFolderName;
    QCOMPARE(files,
             (QList<QStringList>{
                 {"A:/" + QString::fromUtf8(folder) + "/short", save + "/" + QString::fromUtf8(folder) + "/short",
                  "записан"},
                 {"A:/" + QString::fromUtf8(folder + '/' + deep), save + "/" + deepSaved, "записан"},
                 {"A:/" + QString::fromUtf8(top), save + "/" + topSaved, "записан"},
             }));
}

void TestVerifiedCopy::namesLikeUnfinishedCopies_data()
{
    QTest::addColumn<QStringList>("tree");

    QTest::newRow("files, at the top and in a folder")
        << QStringList{".ostrivel-12345.part=" + bytesOf("top", 3000), "DOCS/.ostrivel-7.part=" + bytesOf("doc", 5000),
                       "DOCS/a.txt=" + bytesOf("a", 100)};
    QTest::newRow("a link") << QStringList{"DOCS/.ostrivel-8.part->../a.txt", "a.txt=" + bytesOf("a", 100)};
}

// A diskette's files named as the program names its unfinished copies are
// copied, checked and erased as any others, onto a save disk where copies
// are written under such names (a file system without nameless files), and
// the next start keeps them.
void TestVerifiedCopy::namesLikeUnfinishedCopies()
{
    QFETCH(QStringList, tree);
    if (!fuseAvailable())
        return;

    Bench bench;
    QVERIFY2(bench.start(tree), qPrintable(bench.diskette.error()));
    const QStringList before = foldertree::listing(bench.diskette.backing());
    FaultFsMount saveDisk(bench.save);
    QVERIFY2(saveDisk.start(), qPrintable(saveDisk.error()));
    bench.pass();
    QCOMPARE(bench.view.texts(), QStringList());
    QCOMPARE(bench.status(), kCleared);
    QCOMPARE(foldertree::listing(bench.diskette.backing()), QStringList());
    QCOMPARE(foldertree::listing(bench.save), before);
    // The copies, once named, leave nothing of their own beside the save folder.
    QStringList beside = QDir(bench.program).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    beside.sort();
    QCOMPARE(beside, (QStringList{"Журнал.txt", texts::kSaveFolderName, texts::kSaveFolderName + ".sha256"}));

    bench.restart();
    QCOMPARE(bench.restarted->services.texts(), QStringList());
    QCOMPARE(foldertree::listing(bench.save), before);
}

QTEST_MAIN(TestVerifiedCopy)
#include "tst_verified_copy.moc"
