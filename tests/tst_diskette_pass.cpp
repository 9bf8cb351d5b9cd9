#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassBench.h"
#include "tests/support/PassTexts.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QColor kGreen(0, 255, 0);

// Every message the pass shows past its probe is a stop box titled "Ошибка!".
void checkStopBoxes(const RecordingServices &services)
{
    for (const RecordingServices::Message &message : services.messages) {
        QCOMPARE(message.style, platform::MessageStyle::Critical);
        QCOMPARE(message.title, QStringLiteral("Ошибка!"));
    }
}

} // namespace

// One pass over a drive mapped to a temporary folder, from the probe to the
// beep: what the status line, the messages, the run state, the save folder
// and the diskette show afterwards.
class TestDiskettePass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void pass_data();
    void pass();
    void itemsThatCameLaterStay_data();
    void itemsThatCameLaterStay();
    void itemsChangedSinceTheirCheckStay_data();
    void itemsChangedSinceTheirCheckStay();
    void eraseBoxReadOnce_data();
    void eraseBoxReadOnce();
    void callOrder();
    void stopDuringYield();
    void stoppedBeforeThePass();
};

void TestDiskettePass::pass_data()
{
    QTest::addColumn<QString>("drive");      // "diskette", "missing" drive, "no diskette" in it
    QTest::addColumn<QString>("saveFolder"); // "" as made at startup, "none" (startup could not set it), "gone"
    QTest::addColumn<QStringList>("diskette");
    QTest::addColumn<QStringList>("saveBefore");
    QTest::addColumn<bool>("erase");
    QTest::addColumn<int>("runs");            // each after a new start, the save folder emptied in between
    QTest::addColumn<QString>("undeletable"); // a path whose deletion fails
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("saveAfter");
    QTest::addColumn<QStringList>("disketteAfter");
    QTest::addColumn<int>("beeps");

    const QStringList none;
    const QStringList mixed{"DOCS/",        "DOCS/SUB/",   "DOCS/SUB/y.bin=twenty-two",
                            "DOCS/x.txt=x", "a.txt=alpha", "b.txt=bravo!"};
    const QString cleared = QStringLiteral("Дискета A: очищена.");
    const QString waiting = QStringLiteral("Ожидание запуска.");

    QTest::newRow("missing drive") << "missing"
                                   << "" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                   << "Дисковод A: не найден." << none << true << none << QStringList{"a.txt=alpha"}
                                   << 0;
    QTest::newRow("no diskette") << "no diskette"
                                 << "" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                 << "Дискета A: отсутствует." << none << true << none << QStringList{"a.txt=alpha"}
                                 << 0;
    QTest::newRow("empty diskette, save folder left alone")
        << "diskette"
        << "" << none << QStringList{"old.txt=kept"} << true << 1 << ""
        << "Дискета A: пуста." << none << true << QStringList{"old.txt=kept"} << none << 0;
    QTest::newRow("only files") << "diskette"
                                << "" << QStringList{"a.txt=alpha", "b.bin=bravo!"} << none << true << 1 << ""
                                << cleared << none << true << QStringList{"a.txt=alpha", "b.bin=bravo!"} << none << 1;
    QTest::newRow("only folders") << "diskette"
                                  << "" << QStringList{"DOCS/x=1", "DOCS/SUB/y=22", "PICS/z=333"} << none << true << 1
                                  << "" << cleared << none << true
                                  << QStringList{"DOCS/",    "DOCS/SUB/", "DOCS/SUB/y=22",
                                                 "DOCS/x=1", "PICS/",     "PICS/z=333"}
                                  << none << 1;
    QTest::newRow("only empty folders") << "diskette"
                                        << "" << QStringList{"E1/", "E2/SUB/"} << none << true << 1 << "" << cleared
                                        << none << true << QStringList{"E1/", "E2/", "E2/SUB/"} << none << 1;
    QTest::newRow("a file of the same name is overwritten")
        << "diskette"
        << "" << QStringList{"a.txt=new"} << QStringList{"a.txt=older and longer", "z=kept"} << true << 1 << ""
        << cleared << none << true << QStringList{"a.txt=new", "z=kept"} << none << 1;
    QTest::newRow("merge into a folder of the same name")
        << "diskette"
        << "" << QStringList{"DOCS/x=new"} << QStringList{"DOCS/x=older and longer"} << true << 1 << "" << cleared
        << none << true << QStringList{"DOCS/", "DOCS/x=new"} << none << 1;
    QTest::newRow("merge into a folder holding extra files")
        << "diskette"
        << "" << QStringList{"DOCS/x=new", "a.txt=alpha"} << QStringList{"DOCS/extra=kept"} << true << 1 << ""
        << waiting << QStringList{folderMessage("A:\\DOCS")} << false
        << QStringList{"DOCS/", "DOCS/extra=kept", "DOCS/x=new"} << QStringList{"DOCS/", "DOCS/x=new", "a.txt=alpha"}
        << 0;
    QTest::newRow("erasing off, and a new start copies it again")
        << "diskette"
        << "" << mixed << none << false << 2 << "" << waiting << none << false << mixed << mixed << 2;
    QTest::newRow("a file that cannot be deleted")
        << "diskette"
        << "" << mixed << none << true << 1 << "A:\\b.txt" << waiting << QStringList{kNotCleared} << false << mixed
        << QStringList{"b.txt=bravo!"} << 1;
    QTest::newRow("a folder that cannot be deleted")
        << "diskette"
        << "" << mixed << none << true << 1 << "A:\\DOCS" << waiting << QStringList{kNotCleared} << false << mixed
        << QStringList{"DOCS/", "DOCS/SUB/", "DOCS/SUB/y.bin=twenty-two", "DOCS/x.txt=x"} << 1;
    QTest::newRow("an empty file that cannot be deleted")
        << "diskette"
        << "" << QStringList{"a.txt=alpha", "e="} << none << true << 1 << "A:\\e" << cleared << none << true
        << QStringList{"a.txt=alpha", "e="} << QStringList{"e="} << 1;
    QTest::newRow("a pipe is a failed copy") << "diskette"
                                             << "" << QStringList{"a.txt=alpha", "p|"} << none << true << 1 << ""
                                             << waiting << QStringList{fileMessage("A:\\p")} << false
                                             << QStringList{"a.txt=alpha"} << QStringList{"a.txt=alpha", "p|"} << 0;
    QTest::newRow("a pipe inside a folder")
        << "diskette"
        << "" << QStringList{"DOCS/p|", "DOCS/x=1"} << none << true << 1 << "" << waiting
        << QStringList{folderMessage("A:\\DOCS")} << false << none << QStringList{"DOCS/", "DOCS/p|", "DOCS/x=1"} << 0;
    // The save folder holds the links; the folder they point to is not touched.
    QTest::newRow("links to outside") << "diskette"
                                      << "" << QStringList{"L->$OUT", "DOCS/in->$OUT/secret.txt", "a.txt=alpha"} << none
                                      << true << 1 << "" << cleared << none << true
                                      << QStringList{"DOCS/", "DOCS/in->$OUT/secret.txt", "L->$OUT", "a.txt=alpha"}
                                      << none << 1;
    // With no save folder, the diskette is not touched and polling goes on.
    QTest::newRow("no save folder copies nothing anywhere")
        << "diskette"
        << "none" << QStringList{"Ostrivel-test-DOCS/x=1", "Ostrivel-test-a.txt=alpha"} << none << true << 1 << ""
        << "Нет папки сохранения." << none << true << none
        << QStringList{"Ostrivel-test-DOCS/", "Ostrivel-test-DOCS/x=1", "Ostrivel-test-a.txt=alpha"} << 0;
    QTest::newRow("save folder gone") << "diskette"
                                      << "gone" << QStringList{"a.txt=alpha"} << none << true << 1 << ""
                                      << "Нет папки сохранения." << none << true << none << QStringList{"a.txt=alpha"}
                                      << 0;
}

void TestDiskettePass::pass()
{
    QFETCH(QString, drive);
    QFETCH(QString, saveFolder);
    QFETCH(QStringList, diskette);
    QFETCH(QStringList, saveBefore);
    QFETCH(bool, erase);
    QFETCH(int, runs);
    QFETCH(QString, undeletable);
    QFETCH(QString, status);
    QFETCH(QStringList, messages);
    QFETCH(bool, running);
    QFETCH(QStringList, saveAfter);
    QFETCH(QStringList, disketteAfter);
    QFETCH(int, beeps);

    PassBench::Options options;
    options.mapA = drive != QLatin1String("missing");
    options.requireMount = drive == QLatin1String("no diskette"); // a plain folder is then an empty drive
    options.programFolder = saveFolder != QLatin1String("none");
    PassBench bench(options);
    QVERIFY(bench.valid());
    foldertree::build(bench.outside, {QStringLiteral("secret.txt=not to be touched"), QStringLiteral("deep/more=too")});
    foldertree::build(bench.disk, diskette, bench.outside);
    foldertree::build(bench.save, saveBefore, bench.outside);
    if (saveFolder == QLatin1String("gone"))
        QVERIFY(QDir(bench.save).removeRecursively());
    const QStringList outside = foldertree::listing(bench.outside);
    QVERIFY(saveFolder != QLatin1String("none") || bench.window->saveFolder().isEmpty());
    ui::Check_Delete(*bench.window)->setChecked(erase);

    QStringList callsAtBeep;
    for (int run = 1; run <= runs; ++run) {
        if (run > 1) {
            QVERIFY(QDir(bench.save).removeRecursively() && QDir().mkpath(bench.save));
            bench.window->Command_Run_Stop_Click();
        } else {
            bench.window->vSet_Run(true);
        }
        if (bench.files && !undeletable.isEmpty()) {
            bench.files->failWhen = [undeletable](const QString &operation, const QString &path) {
                return operation.startsWith(QLatin1String("Delete")) && path == undeletable;
            };
        }
        if (run == runs) {
            bench.services.failure = [&](const char *operation) {
                if (qstrcmp(operation, "Beep") == 0)
                    callsAtBeep = bench.files->log;
            };
            if (bench.files)
                bench.files->log.clear();
        }
        bench.window->vGet_Data(QStringLiteral("A:"));
    }

    // The pass ends by letting the drive go, before its beep when it has one.
    QVERIFY(bench.files);
    QCOMPARE(bench.files->log.count(QStringLiteral("Release A:")), 1);
    QCOMPARE(bench.files->log.last(), QStringLiteral("Release A:"));
    QCOMPARE(callsAtBeep.isEmpty(), beeps == 0);
    if (beeps > 0)
        QCOMPARE(callsAtBeep, bench.files->log);

    QCOMPARE(ui::Label_Status(*bench.window)->text(), status);
    QCOMPARE(bench.services.texts(), messages);
    checkStopBoxes(bench.services);
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    // The computer is kept awake exactly while polling.
    QVERIFY(!bench.services.awake.isEmpty());
    QCOMPARE(bench.services.awake.last(), running);
    QCOMPARE(foldertree::listing(bench.save, bench.outside), saveAfter);
    QCOMPARE(foldertree::listing(bench.disk, bench.outside), disketteAfter);
    const QList<QPair<int, int>> tones(beeps, {2000, 500});
    QCOMPARE(bench.services.beeps, tones);
    QCOMPARE(foldertree::listing(bench.outside), outside);
    // Every pass flashes the status line; none turns the indicator off.
    QCOMPARE(ui::Label_Status(*bench.window)->palette().color(QPalette::Window), kGreen);
    QVERIFY(ui::Timer_LED(*bench.window)->Enabled());
    if (saveFolder == QLatin1String("gone"))
        QVERIFY(!QFileInfo::exists(bench.save));
    for (const QString &item : diskette) {
        // Without a save folder the copies would land at the file system's root.
        const QString top = item.section(QLatin1Char('/'), 0, 0).section(QLatin1Char('='), 0, 0);
        QVERIFY2(saveFolder != QLatin1String("none") || !QFileInfo::exists(QLatin1Char('/') + top), qPrintable(top));
    }
}

void TestDiskettePass::itemsThatCameLaterStay_data()
{
    QTest::addColumn<QStringList>("later"); // written to the diskette while the last item is copied
    QTest::addColumn<QString>("status");
    QTest::addColumn<QStringList>("messages");

    QTest::newRow("a file") << QStringList{"later.txt=came later"} << "Ожидание запуска." << QStringList{kNotCleared};
    QTest::newRow("a folder") << QStringList{"LATER/n=came later"} << "Ожидание запуска." << QStringList{kNotCleared};
    QTest::newRow("an empty file") << QStringList{"later="} << "Дискета A: очищена." << QStringList{};
}

// The erase lists the diskette afresh but deletes only what this pass copied
// and checked: an item that came afterwards stays on the diskette.
void TestDiskettePass::itemsThatCameLaterStay()
{
    QFETCH(QStringList, later);
    QFETCH(QString, status);
    QFETCH(QStringList, messages);

    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    // The yields come one per top-level item: DOCS, then a.txt, then the erase.
    bench.services.onYield = [&] {
        if (bench.services.yields == 2)
            foldertree::build(bench.disk, later);
    };
    bench.window->vSet_Run(true);
    bench.window->vGet_Data(QStringLiteral("A:"));

    QCOMPARE(ui::Label_Status(*bench.window)->text(), status);
    QCOMPARE(bench.services.texts(), messages);
    QCOMPARE(bench.runState(), QString::fromLatin1(messages.isEmpty() ? "running" : "stopped"));
    QStringList left = later;
    if (later.first().contains(QLatin1Char('/')))
        left.prepend(later.first().section(QLatin1Char('/'), 0, 0) + QLatin1Char('/'));
    QCOMPARE(foldertree::listing(bench.disk), left);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);
}

void TestDiskettePass::itemsChangedSinceTheirCheckStay_data()
{
    QTest::addColumn<int>("atYield"); // 2: while a.txt is copied, 3: as the erase begins
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("content");
    // Written in place, or a new file with the old one's time put in its place.
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QStringList>("disketteAfter");

    // What was copied of the folder goes; what came since stays.
    QTest::newRow("a file written into a checked folder") << 2 << "DOCS/new.txt" << QByteArray("written later") << false
                                                          << QStringList{"DOCS/", "DOCS/new.txt=written later"};
    QTest::newRow("a checked file that grew")
        << 3 << "a.txt" << QByteArray("alpha and more") << false << QStringList{"a.txt=alpha and more"};
    QTest::newRow("a checked file rewritten, same size")
        << 3 << "a.txt" << QByteArray("ALPHA") << false << QStringList{"a.txt=ALPHA"};
    QTest::newRow("a file of a checked folder replaced, same size and time")
        << 3 << "DOCS/x" << QByteArray("2") << true << QStringList{"DOCS/", "DOCS/x=2"};
}

// What changed on the diskette after its copy was checked is not what the
// save folder holds: it stays on the diskette, and the user is told.
void TestDiskettePass::itemsChangedSinceTheirCheckStay()
{
    QFETCH(int, atYield);
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(bool, replace);
    QFETCH(QStringList, disketteAfter);

    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    bench.services.onYield = [&] {
        if (bench.services.yields != atYield)
            return;
        const QString target = bench.disk + QLatin1Char('/') + path;
        QFile file(replace ? target + QStringLiteral(".new") : target);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        if (replace) {
            // Only which file it is tells them apart: same name, size and time to the nanosecond.
            const QByteArray from = QFile::encodeName(file.fileName());
            const QByteArray to = QFile::encodeName(target);
            struct stat old = {};
            QVERIFY(::stat(to.constData(), &old) == 0);
            const struct timespec times[2] = {old.st_atim, old.st_mtim};
            QVERIFY(::utimensat(AT_FDCWD, from.constData(), times, 0) == 0);
            QVERIFY(::rename(from.constData(), to.constData()) == 0);
        }
    };
    bench.window->vSet_Run(true);
    bench.window->vGet_Data(QStringLiteral("A:"));

    QCOMPARE(bench.services.texts(), QStringList{kNotCleared});
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
}

void TestDiskettePass::eraseBoxReadOnce_data()
{
    QTest::addColumn<bool>("before"); // the erase box as the pass begins
    QTest::addColumn<int>("atYield"); // 1: while DOCS is copied, 3: as the erase of DOCS begins
    QTest::addColumn<bool>("after");  // the box from then on
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("running");
    QTest::addColumn<QStringList>("disketteAfter");

    const QStringList diskette{"DOCS/", "DOCS/x=1", "a.txt=alpha"};
    QTest::newRow("unticked while copying: kept, polling stops")
        << true << 1 << false << "Ожидание запуска." << false << diskette;
    QTest::newRow("ticked while copying: erased") << false << 1 << true << kCleared << true << QStringList{};
    QTest::newRow("unticked during the erase: the erase goes on")
        << true << 3 << false << kCleared << true << QStringList{};
}

// The erase box is read once, when the copies are done: a change while
// copying counts, a change in the middle of the erase does not stop it.
void TestDiskettePass::eraseBoxReadOnce()
{
    QFETCH(bool, before);
    QFETCH(int, atYield);
    QFETCH(bool, after);
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(QStringList, disketteAfter);

    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    auto *eraseBox = bench.window->findChild<QCheckBox *>(QStringLiteral("Check_Delete"));
    auto *label = bench.window->findChild<QLabel *>(QStringLiteral("Label_Status"));
    QVERIFY(eraseBox && label);
    eraseBox->setChecked(before);
    bench.services.onYield = [&] {
        if (bench.services.yields == atYield)
            QTest::mouseClick(eraseBox, Qt::LeftButton);
    };
    bench.window->vSet_Run(true);
    bench.window->vGet_Data(QStringLiteral("A:"));

    QCOMPARE(eraseBox->isChecked(), after);
    QCOMPARE(label->text(), status);
    QVERIFY(bench.services.messages.isEmpty());
    QCOMPARE(bench.runState(), QString::fromLatin1(running ? "running" : "stopped"));
    QCOMPARE(foldertree::listing(bench.disk), disketteAfter);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);
}

// The calls of a clean pass, in order: the copies are flushed to the disk
// and read back before the first deletion, the diskette after the last one and before its
// final check, and the drive is let go before the beep.
void TestDiskettePass::callOrder()
{
    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    QStringList callsAtBeep;
    bench.services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0)
            callsAtBeep = bench.files->log;
    };
    // The calls that can take long run aside, off the window's thread.
    QStringList callsAside;
    bench.files->failWhen = [&](const QString &operation, const QString &path) {
        if (bench.services.inAside)
            callsAside.append(operation + QLatin1Char(' ') + path);
        return false;
    };
    bench.window->vSet_Run(true);
    bench.window->vGet_Data(QStringLiteral("A:"));

    const QString save = bench.window->saveFolder();
    const QStringList expectedAside{
        "FolderExists A:",
        "Files A:",
        "SubFolders A:",
        "CopyFolder A:\\DOCS",
        "CopyFile A:\\a.txt",
        "Flush " + save,
        "VerifyCopy " + save + "\\DOCS",
        "VerifyCopy " + save + "\\a.txt",
        "MakeWritable A:",
        "DeleteCopied A:\\DOCS",
        "DeleteCopied A:\\a.txt",
        "Flush A:",
        "FolderSize A:",
        "Release A:",
    };
    QCOMPARE(callsAside, expectedAside);
    const QStringList expected{
        "FolderExists " + save,
        "DriveExists A:",
        "FolderExists A:",
        "Overlapping " + save,
        "Files A:",
        "SubFolders A:",
        "SubFolders A:",
        "CopyFolder A:\\DOCS",
        "FolderExists " + save + "\\DOCS",
        "FolderSize A:\\DOCS",
        "FolderSize " + save + "\\DOCS",
        "Files A:",
        "CopyFile A:\\a.txt",
        "FileExists " + save + "\\a.txt",
        "FileSize A:\\a.txt",
        "FileSize " + save + "\\a.txt",
        "Flush " + save,
        "VerifyCopy " + save + "\\DOCS",
        "VerifyCopy " + save + "\\a.txt",
        "MakeWritable A:",
        "SubFolders A:",
        "DeleteCopied A:\\DOCS",
        "Files A:",
        "DeleteCopied A:\\a.txt",
        "Flush A:",
        "FolderSize A:",
        "Release A:",
    };
    QCOMPARE(bench.files->log, expected);
    QCOMPARE(callsAtBeep, expected);
    QCOMPARE(bench.services.beeps.size(), 1);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(bench.services.yields, 4);
}

// A stop clicked while the pass yields does not end the pass: the drive is
// finished, and only the next drive's pass ends before it begins.
void TestDiskettePass::stopDuringYield()
{
    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("DOCS/x=1"), QStringLiteral("a.txt=alpha")});
    foldertree::build(bench.diskB, {QStringLiteral("b.txt=bravo")});
    bench.services.onYield = [&] {
        if (bench.services.yields == 1)
            bench.window->Command_Run_Stop_Click();
    };
    ui::Check_Disk_B(*bench.window)->setChecked(true);
    bench.window->vSet_Run(true);

    bench.window->vGet_Data(QStringLiteral("A:"));
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(ui::Label_Status(*bench.window)->text(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x=1", "a.txt=alpha"}));
    QCOMPARE(bench.services.beeps.size(), 1);

    // The indicator's tick would have turned the line back by now.
    const QColor face = ui::Command_Run_Stop(*bench.window)->palette().color(QPalette::Button);
    bench.window->setStatusBackground(face);
    const int refreshes = bench.services.refreshes;
    const int calls = bench.files->calls;
    bench.window->vGet_Data(QStringLiteral("B:"));
    QCOMPARE(bench.files->calls, calls);
    QCOMPARE(bench.services.refreshes, refreshes);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), QStringLiteral("Дискета A: очищена."));
    QCOMPARE(ui::Label_Status(*bench.window)->palette().color(QPalette::Window), face);
    QCOMPARE(foldertree::listing(bench.diskB), QStringList{"b.txt=bravo"});
    QCOMPARE(bench.services.beeps.size(), 1);
    QVERIFY(bench.services.messages.isEmpty());
}

// With polling off, a pass changes nothing at all.
void TestDiskettePass::stoppedBeforeThePass()
{
    PassBench bench;
    QVERIFY(bench.valid());
    foldertree::build(bench.disk, {QStringLiteral("a.txt=alpha")});
    ui::Label_Status(*bench.window)->setText(QStringLiteral("Дискета A: пуста."));
    const QColor before = ui::Label_Status(*bench.window)->palette().color(QPalette::Window);
    const int refreshes = bench.services.refreshes;
    bench.window->vGet_Data(QStringLiteral("A:"));
    QCOMPARE(ui::Label_Status(*bench.window)->text(), QStringLiteral("Дискета A: пуста."));
    QCOMPARE(ui::Label_Status(*bench.window)->palette().color(QPalette::Window), before);
    QCOMPARE(bench.files->calls, 0);
    QCOMPARE(bench.services.refreshes, refreshes);
    QCOMPARE(foldertree::listing(bench.disk), QStringList{"a.txt=alpha"});
}

QTEST_MAIN(TestDiskettePass)
#include "tst_diskette_pass.moc"
