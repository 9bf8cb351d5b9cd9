// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/ViewBench.h"

#include <QMap>
#include <QTest>

namespace {

const QString kIoError = QStringLiteral("Ошибка ввода-вывода"); // FaultyFileSystem's failure, number 5
// The captions a pass leaves the status line with: a stop leaves the last.
const QString kCopying = QStringLiteral("Дискета A: копируется...");
const QString kCopied = QStringLiteral("Дискета A: скопирована.");
const QString kErasing = QStringLiteral("Дискета A: стирается...");

// What a diskette holds that must never be lost: its files with their bytes
// and its links with their targets.
QStringList content(const QStringList &listing)
{
    QStringList result;
    for (const QString &item : listing) {
        if (item.contains(QLatin1Char('=')) || item.contains(QLatin1String("->")))
            result.append(item);
    }
    return result;
}

// Whether the save folder holds the file line item ("DOCS/a.txt=alpha")
// under its name or a name it was kept under beside another ("DOCS/a
// (2).txt=alpha").
bool savedAs(const QStringList &saved, const QString &item)
{
    if (saved.contains(item))
        return true;
    const QString path = item.section(QLatin1Char('='), 0, 0);
    const QString bytes = item.section(QLatin1Char('='), 1);
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    const bool extension = dot > slash + 1 && dot + 1 < path.size();
    for (int n = 2; n < 10; ++n) {
        const QString number = QStringLiteral(" (%1)").arg(n);
        const QString kept = extension ? path.left(dot) + number + path.mid(dot) : path + number;
        if (saved.contains(kept + QLatin1Char('=') + bytes))
            return true;
    }
    return false;
}

} // namespace

// Whatever single call of the file system fails, no file of the diskette is
// lost, and the window ends in one of the endings a pass may have.
class TestNoLoss : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyFaultPoint();
    void singleFault_data();
    void singleFault();
    void serviceFault_data();
    void serviceFault();
};

void TestNoLoss::everyFaultPoint()
{
    const QStringList diskette{
        "DOCS/a.txt=alpha",
        "DOCS/EMPTY/",
        "DOCS/SUB/b.bin=bravo bravo",
        "DOCS/SUB/DEEP/c=charlie",
        "DOCS/link->SUB/b.bin",
        "PICS/p.png=picture",
        "top1.txt=one",
        "top2.dat=two two",
        "top3=three three three",
    };
    // Older copies of the same size in the save folder: a copy that failed
    // and was counted as checked would pass for these.
    const QStringList saveBefore{"DOCS/a.txt=ALPHA", "top2.dat=owt owt"};
    const QStringList topFolders{"DOCS", "PICS"};
    const QStringList topFiles{"top1.txt", "top2.dat", "top3"};

    // Every ending a failing call may lead to, and what must hold in it.
    QStringList allowed;
    for (const int step : {7, 8, 73, 9})
        allowed.append(QStringLiteral("Ошибка vGet_Data №5, '%1', строка %2").arg(kIoError).arg(step));
    allowed.append(folderMessage(QStringLiteral("A:\\")));
    allowed.append(fileMessage(QStringLiteral("A:\\")));
    for (const QString &folder : topFolders)
        allowed.append(folderMessage(QStringLiteral("A:\\") + folder));
    for (const QString &file : topFiles)
        allowed.append(fileMessage(QStringLiteral("A:\\") + file));

    // The save disk's own failures: looking at the copies, flushing them,
    // reading them back.
    const auto saveDiskReport = [](const QString &save, int step) {
        return QStringLiteral("Ошибка vGet_Data №5, 'Папка сохранения %1: %2', строка %3")
            .arg(save, kIoError)
            .arg(step);
    };

    int cleanCalls = 0;
    {
        ViewBench bench;
        QVERIFY(bench.valid());
        foldertree::build(bench.disk, diskette);
        foldertree::build(bench.save, saveBefore);
        bench.pass(QStringLiteral("A:"));
        QCOMPARE(bench.view.status, kCleared);
        QCOMPARE(foldertree::listing(bench.disk), QStringList());
        cleanCalls = bench.files->calls;
    }
    QVERIFY(cleanCalls > 30);

    QMap<QString, int> endings;
    for (int k = 1; k <= cleanCalls; ++k) {
        ViewBench bench;
        QVERIFY(bench.valid());
        foldertree::build(bench.disk, diskette);
        foldertree::build(bench.save, saveBefore);
        const QStringList before = foldertree::listing(bench.disk);
        const QStringList savedBefore = foldertree::listing(bench.save);
        bench.files->failAt = k;
        bench.pass(QStringLiteral("A:"));
        const QString where = QStringLiteral("call %1 (%2)").arg(k).arg(bench.files->log.value(k - 1));
        QVERIFY2(bench.files->calls >= k, qPrintable(where));

        // No loss: every file and link is still on the diskette or, the same, in the save folder.
        const QStringList onDisk = foldertree::listing(bench.disk);
        const QStringList saved = foldertree::listing(bench.save);
        for (const QString &item : content(before))
            QVERIFY2(onDisk.contains(item) || savedAs(saved, item), qPrintable(where + ": lost " + item));

        const QStringList texts = bench.view.texts();
        // The reports write host paths with "/".
        const QString save = bench.program + QStringLiteral("/Сохраненное");
        QStringList saveDisk;
        for (const int step : {16, 17, 34, 35, 65, 66})
            saveDisk.append(saveDiskReport(save, step));
        // The journal beside the save folder is the save disk's too.
        const QString journal = bench.program + QStringLiteral("/Журнал.txt");
        const QString journalReport =
            saveDiskReport(save, 68).replace(kIoError, QStringLiteral("журнал ") + journal + ": " + kIoError);
        saveDisk.append(journalReport);
        // So is the manifest beside it.
        const QString manifest = bench.program + QStringLiteral("/Сохраненное.sha256");
        const QString manifestReport = saveDiskReport(save, 68).replace(
            kIoError, QStringLiteral("список контрольных сумм ") + manifest + ": " + kIoError);
        saveDisk.append(manifestReport);
        const QString status = bench.view.status;
        const QString run = bench.runState();
        const int beeps = int(bench.services.beeps.size());
        QString ending;
        if (texts.isEmpty()) {
            // Cleared: nothing with bytes is left, polling goes on.
            ending = QStringLiteral("cleared");
            QVERIFY2(status == kCleared && run == QLatin1String("running") && beeps == 1, qPrintable(where));
            QVERIFY2(content(onDisk).isEmpty(), qPrintable(where));
        } else if (texts == QStringList{kNotCleared}) {
            ending = QStringLiteral("not cleared");
            QVERIFY2(status == kErasing && run == QLatin1String("stopped") && beeps == 1, qPrintable(where));
        } else if ((texts == QStringList{journalReport} || texts == QStringList{manifestReport}) && beeps == 1) {
            // The journal's last line failed after a clean erase: polling stops.
            ending = QStringLiteral("journal end");
            QVERIFY2(status == kCleared && run == QLatin1String("stopped"), qPrintable(where));
            QVERIFY2(content(onDisk).isEmpty(), qPrintable(where));
        } else {
            QVERIFY2(texts.size() == 1 && (allowed.contains(texts.first()) || saveDisk.contains(texts.first())),
                     qPrintable(where + ": " + texts.join('|')));
            QCOMPARE(beeps, 0);
            // A report or a stopped copy leaves the diskette as it was.
            QVERIFY2(onDisk == before, qPrintable(where));
            if (saveDisk.contains(texts.first())) {
                ending = QStringLiteral("save disk");
                // Before the erase: the copy's caption, or the copied one.
                QVERIFY2(run == QLatin1String("stopped") && (status == kCopying || status == kCopied),
                         qPrintable(where));
            } else if (texts.first().startsWith(QStringLiteral("Ошибка vGet_Data"))) {
                ending = QStringLiteral("report");
                // The probe's reports come before any caption.
                QVERIFY2(run == QLatin1String("running") && status.isEmpty(), qPrintable(where));
                QVERIFY2(saved == savedBefore, qPrintable(where));
            } else {
                ending = QStringLiteral("copy stopped");
                QVERIFY2(run == QLatin1String("stopped") && status == kCopying, qPrintable(where));
            }
        }
        // Every pass flashes the status line; one that beeped has the
        // indicator run after the beep.
        QVERIFY2(bench.view.background == QColor(0, 255, 0), qPrintable(where));
        QVERIFY2(bench.view.indicatorOns == beeps, qPrintable(where));
        ++endings[ending];
    }

    qInfo("Tried %d fault points: %d reported, %d copies stopped, %d save disk failures, %d cleared, %d not cleared, "
          "%d journal ends.",
          cleanCalls, endings.value("report"), endings.value("copy stopped"), endings.value("save disk"),
          endings.value("cleared"), endings.value("not cleared"), endings.value("journal end"));
    // The faults reached the probe, the copy, the flush and read-back of the copies, and the erase.
    QVERIFY(endings.value("report") > 0 && endings.value("copy stopped") > 0 && endings.value("save disk") > 0
            && endings.value("not cleared") > 0);
}

void TestNoLoss::singleFault_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("path");         // $SAVE for the save folder
    QTest::addColumn<int>("occurrence");       // the how-manyth call of the operation on the path fails
    QTest::addColumn<QStringList>("messages"); // $SAVE for the save folder
    QTest::addColumn<QString>("status");       // the last caption; none before the copy
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("disketteAfter"); // "*" for untouched
    QTest::addColumn<int>("beeps");

    const QStringList untouched{"*"};
    const auto saveDisk = [](int step) {
        return QStringList{
            QStringLiteral("Ошибка vGet_Data №5, 'Папка сохранения $SAVE: %1', строка %2").arg(kIoError).arg(step)};
    };
    const QStringList empty;
    const auto report = [](int step) {
        return QStringList{QStringLiteral("Ошибка vGet_Data №5, '%1', строка %2").arg(kIoError).arg(step)};
    };
    const QStringList journalFailed{
        QStringLiteral("Ошибка vGet_Data №5, 'Папка сохранения $SAVE: журнал $JOURNAL: %1', строка 68").arg(kIoError)};
    const QStringList folder{folderMessage("A:\\DOCS")};
    const QStringList file{fileMessage("A:\\a.txt")};

    // The probe reports its failures with the step's number.
    QTest::newRow("drive probe") << "DriveExists"
                                 << "A:" << 1 << report(7) << QString() << true << untouched << 0;
    QTest::newRow("diskette probe") << "FolderExists"
                                    << "A:" << 1 << report(8) << QString() << true << untouched << 0;
    QTest::newRow("comparing save folder and diskette")
        << "Overlapping"
        << "$SAVE" << 1 << report(73) << QString() << true << untouched << 0;
    QTest::newRow("counting files") << "Files"
                                    << "A:" << 1 << report(9) << QString() << true << untouched << 0;
    QTest::newRow("counting folders") << "SubFolders"
                                      << "A:" << 1 << report(9) << QString() << true << untouched << 0;
    // From the copy on, a failing step is never counted as a success: the
    // item's message (the drive's root for a loop), the stop, nothing erased.
    QTest::newRow("folder loop start") << "SubFolders"
                                       << "A:" << 2 << QStringList{folderMessage("A:\\")} << kCopying << false
                                       << untouched << 0;
    QTest::newRow("folder copy") << "CopyFolder"
                                 << "A:\\DOCS" << 1 << folder << kCopying << false << untouched << 0;
    // A look at the copy that fails is the save disk's failure.
    QTest::newRow("folder copy exists") << "FolderExists"
                                        << "$SAVE\\DOCS" << 1 << saveDisk(16) << kCopying << false << untouched << 0;
    QTest::newRow("folder copy size") << "CopySize"
                                      << "$SAVE\\DOCS" << 1 << saveDisk(17) << kCopying << false << untouched << 0;
    QTest::newRow("folder size") << "FolderSize"
                                 << "A:\\DOCS" << 1 << folder << kCopying << false << untouched << 0;
    QTest::newRow("file loop start") << "Files"
                                     << "A:" << 2 << QStringList{fileMessage("A:\\")} << kCopying << false << untouched
                                     << 0;
    QTest::newRow("file copy") << "CopyFile"
                               << "A:\\a.txt" << 1 << file << kCopying << false << untouched << 0;
    QTest::newRow("file copy exists") << "FileExists"
                                      << "$SAVE\\a.txt" << 1 << saveDisk(34) << kCopying << false << untouched << 0;
    QTest::newRow("file copy size") << "FileSize"
                                    << "$SAVE\\a.txt" << 1 << saveDisk(35) << kCopying << false << untouched << 0;
    QTest::newRow("file size") << "FileSize"
                               << "A:\\a.txt" << 1 << file << kCopying << false << untouched << 0;
    // Copies that cannot be made safe on the disk, or read back, are not a
    // reason to erase; the report puts the fault on the save disk.
    QTest::newRow("flushing the copies") << "Flush"
                                         << "$SAVE" << 1 << saveDisk(65) << kCopying << false << untouched << 0;
    // So is a journal that cannot be written or flushed: its start, the
    // lines of the copies read back, the line that the erase begins.
    QTest::newRow("the journal's start") << "AppendToFile"
                                         << "$JOURNAL" << 1 << journalFailed << kCopying << false << untouched << 0;
    QTest::newRow("the journal's lines of the copies")
        << "AppendToFile"
        << "$JOURNAL" << 2 << journalFailed << kCopying << false << untouched << 0;
    QTest::newRow("flushing the lines of the copies")
        << "Flush"
        << "$JOURNAL" << 1 << journalFailed << kCopying << false << untouched << 0;
    QTest::newRow("the line that the erase begins")
        << "AppendToFile"
        << "$JOURNAL" << 3 << journalFailed << kCopied << false << untouched << 0;
    QTest::newRow("flushing the line that the erase begins")
        << "Flush"
        << "$JOURNAL" << 2 << journalFailed << kCopied << false << untouched << 0;
    // The diskette is erased by then: nothing is lost, but polling stops.
    QTest::newRow("the journal's end") << "AppendToFile"
                                       << "$JOURNAL" << 4 << journalFailed << kCleared << false << empty << 1;
    QTest::newRow("reading back the folder's copy")
        << "VerifyCopy"
        << "$SAVE\\DOCS" << 1 << saveDisk(66) << kCopying << false << untouched << 0;
    QTest::newRow("reading back the file's copy")
        << "VerifyCopy"
        << "$SAVE\\a.txt" << 1 << saveDisk(66) << kCopying << false << untouched << 0;
    // The erase passes over its failures; the final check tells.
    QTest::newRow("erase folder loop start: the last folder still goes")
        << "SubFolders"
        << "A:" << 3 << empty << kCleared << true << empty << 1;
    QTest::newRow("folder deletion") << "DeleteCopied"
                                     << "A:\\DOCS" << 1 << QStringList{kNotCleared} << kErasing << false
                                     << QStringList{"DOCS/", "DOCS/x=1"} << 1;
    QTest::newRow("erase file loop start: the last file still goes")
        << "Files"
        << "A:" << 3 << empty << kCleared << true << empty << 1;
    QTest::newRow("file deletion") << "DeleteCopied"
                                   << "A:\\a.txt" << 1 << QStringList{kNotCleared} << kErasing << false
                                   << QStringList{"a.txt=alpha"} << 1;
    // A diskette whose erase cannot be written or checked is not cleared.
    QTest::newRow("flushing the diskette") << "Flush"
                                           << "A:" << 1 << QStringList{kNotCleared} << kErasing << false << empty << 1;
    QTest::newRow("final check") << "FolderSize"
                                 << "A:" << 1 << QStringList{kNotCleared} << kErasing << false << empty << 1;
    QTest::newRow("letting the drive go") << "Release"
                                          << "A:" << 1 << empty << kCleared << true << empty << 1;
}

void TestNoLoss::singleFault()
{
    QFETCH(QString, operation);
    QFETCH(QString, path);
    QFETCH(int, occurrence);
    QFETCH(QStringList, messages);
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(QStringList, disketteAfter);
    QFETCH(int, beeps);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    const QStringList before = foldertree::listing(bench.disk);
    // The calls name paths in the window's form; the reports write host paths with "/".
    path.replace(QLatin1String("$SAVE"), bench.view.saveFolder())
        .replace(QLatin1String("$JOURNAL"), bench.program + QStringLiteral("\\Журнал.txt"));
    for (QString &message : messages)
        message.replace(QLatin1String("$SAVE"), bench.program + QStringLiteral("/Сохраненное"))
            .replace(QLatin1String("$JOURNAL"), bench.program + QStringLiteral("/Журнал.txt"));
    int seen = 0;
    bench.files->failWhen = [&](const QString &op, const QString &at) {
        return op == operation && at == path && ++seen == occurrence;
    };
    bench.pass(QStringLiteral("A:"));

    // The call failed (a journal may still be asked for its last line).
    QVERIFY(seen >= occurrence);
    QCOMPARE(bench.view.texts(), messages);
    QCOMPARE(bench.view.status, status);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter == QStringList{"*"} ? before : disketteAfter);
    QCOMPARE(bench.services.beeps.size(), beeps);
    for (const QString &item : content(before))
        QVERIFY2(content(foldertree::listing(bench.disk)).contains(item)
                     || savedAs(content(foldertree::listing(bench.save)), item),
                 qPrintable(item));
}

void TestNoLoss::serviceFault_data()
{
    QTest::addColumn<QString>("operation"); // told the view or asked of the window services; fails every time
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<QString>("failing"); // "operation path" of a file-system call that fails
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("disketteAfter");
    QTest::addColumn<int>("beeps");

    const QStringList none;
    const QStringList whole{"DOCS/", "DOCS/x=1", "a.txt=alpha"};
    QTest::newRow("refresh is reported") << "refresh" << none << ""
                                         << QStringList{"Ошибка vGet_Data №7, 'Отказ окна', строка 6"} << QString()
                                         << true << whole << 0;
    QTest::newRow("yield is passed over") << "yield" << none << "" << none << kCleared << true << none << 1;
    QTest::newRow("beep is passed over") << "Beep" << none << "" << none << kCleared << true << none << 0;
    // A copy that failed its check stops polling even when its message cannot be shown.
    QTest::newRow("message box: the stop still comes")
        << "showErrorMessage" << none << "FolderSize A:\\DOCS" << none << kCopying << false << whole << 0;
    // So does a diskette left not cleared, and its beep still sounds.
    QTest::newRow("not-cleared box: the stop still comes")
        << "showErrorMessage" << none << "DeleteCopied A:\\a.txt" << none << kErasing << false
        << QStringList{"a.txt=alpha"} << 1;
}

void TestNoLoss::serviceFault()
{
    QFETCH(QString, operation);
    QFETCH(QStringList, saveBefore);
    QFETCH(QString, failing);
    QFETCH(QStringList, messages);
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(QStringList, disketteAfter);
    QFETCH(int, beeps);

    ViewBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    foldertree::build(bench.save, saveBefore);
    bench.files->failWhen = [failing](const QString &op, const QString &path) {
        return op + QLatin1Char(' ') + path == failing;
    };
    const auto fail = [operation](const char *op) {
        if (operation == QLatin1String(op))
            throw platform::Failure(7, QStringLiteral("Отказ окна"));
    };
    bench.services.failure = fail;
    bench.view.failure = fail;
    bench.pass(QStringLiteral("A:"));
    bench.services.failure = {};
    bench.view.failure = {};

    QCOMPARE(bench.view.texts(), messages);
    QCOMPARE(bench.view.status, status);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(bench.services.beeps.size(), beeps);
}

QTEST_MAIN(TestNoLoss)
#include "tst_no_loss.moc"
