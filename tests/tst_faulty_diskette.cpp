// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordedUdev.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QMap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <memory>

namespace {

const QString kWaiting = QStringLiteral("Ожидание запуска.");
const QString kAbsent = QStringLiteral("Дискета A: отсутствует.");
constexpr qint64 kPage = 4096;

// Bytes of a file on the test diskette: printable, different for every file.
QString bytesOf(const QString &name, int size)
{
    QString text;
    text.reserve(size);
    const QByteArray seed = name.toUtf8();
    for (int i = 0; i < size; ++i)
        text.append(QLatin1Char(char('a' + (seed.at(i % seed.size()) + i / 7) % 26)));
    return text;
}

// The diskette: two top-level folders, one with a nested folder, and three
// top-level files. The names sort in the order in which the pass reads
// them (folders first, each tree in name order), so "first file", "middle
// of a nested folder" and "last file" are the first, a middle and the last
// line of its listing.
QStringList diskette()
{
    const QList<QPair<QString, int>> files{
        {"ДОКУМЕНТЫ/Акт.txt", 3000},
        {"ДОКУМЕНТЫ/ПИСЬМА/1 январь.txt", 700},
        {"ДОКУМЕНТЫ/ПИСЬМА/2 февраль.bin", 40000},
        {"ДОКУМЕНТЫ/ПИСЬМА/3 март.txt", 1500},
        {"ФОТО/кот.bin", 6000},
        {"заметка.txt", 400},
        {"счёт.bin", 9000},
        {"яблоко.txt", 30000},
    };
    QStringList tree{"ДОКУМЕНТЫ/ПУСТАЯ/"};
    for (const auto &[path, size] : files)
        tree.append(path + QLatin1Char('=') + bytesOf(path, size));
    return tree;
}

// Whole pages a file takes on a tmpfs.
qint64 pagesOf(qint64 size)
{
    return (size + kPage - 1) / kPage;
}

} // namespace

// The real pass over the real file-system service, with "A:" a FUSE
// diskette that fails as a worn, pulled-out or write-protected one does, and
// the save folder on a disk that fills up: whatever the kernel answers, no
// file is lost, the right message shows, polling stops where it must, and
// the beep marks only a pass that reached its end.
class TestFaultyDiskette : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fault_data();
    void fault();
    void copyBrokenOff_data();
    void copyBrokenOff();
};

void TestFaultyDiskette::fault_data()
{
    QTest::addColumn<QString>("map");        // "folder": "A:" is the mount; "machine": the machine's interim drive
    QTest::addColumn<QStringList>("faults"); // commands to the diskette before the pass
    QTest::addColumn<QString>("takeOutAt");  // the service call at which the diskette is pulled out
    QTest::addColumn<QString>("fullAt");     // the file at which the save folder's disk is full
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("running");
    QTest::addColumn<int>("beeps");
    QTest::addColumn<QStringList>("left"); // files left on the diskette; "*" for all of them

    const QStringList none;
    const QStringList all{"*"};
    const QStringList docs{folderMessage("A:\\ДОКУМЕНТЫ")};
    const QStringList photos{folderMessage("A:\\ФОТО")};
    const QStringList apple{fileMessage("A:\\яблоко.txt")};
    const QStringList notCleared{kNotCleared};
    const QString first = QStringLiteral("/ДОКУМЕНТЫ/Акт.txt");
    const QString middle = QStringLiteral("/ДОКУМЕНТЫ/ПИСЬМА/2 февраль.bin");
    const QString last = QStringLiteral("/яблоко.txt");
    const QStringList fromTheMiddle{"ДОКУМЕНТЫ/ПИСЬМА/2 февраль.bin",
                                    "ДОКУМЕНТЫ/ПИСЬМА/3 март.txt",
                                    "ФОТО/кот.bin",
                                    "заметка.txt",
                                    "счёт.bin",
                                    "яблоко.txt"};
    const QStringList rootUnreadable{rootUnreadableRefusal(QStringLiteral("Ошибка ввода-вывода"))};

    QTest::newRow("no fault") << "folder" << none << ""
                              << "" << none << kCleared << true << 1 << none;
    // The machine's own drive map, on a machine without floppy devices: the
    // interim mount point stands for "A:", and the diskette is what is mounted there.
    QTest::newRow("machine's drive: no fault") << "machine" << none << ""
                                               << "" << none << kCleared << true << 1 << none;
    QTest::newRow("machine's drive: taken out before the pass") << "machine" << QStringList{"gone-now"} << ""
                                                                << "" << none << kAbsent << true << 0 << all;

    // A bad sector: the copy of its item fails, the pass stops, nothing is erased.
    QTest::newRow("bad sector: first file") << "folder" << QStringList{"bad-read 0 " + first} << ""
                                            << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("bad sector: middle of a nested folder") << "folder" << QStringList{"bad-read 20480 " + middle} << ""
                                                           << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("bad sector: last file") << "folder" << QStringList{"bad-read 16384+4096 " + last} << ""
                                           << "" << apple << kWaiting << false << 0 << all;

    // A folder whose listing cannot be read. The root is read by the probe:
    // such a diskette is refused, never told empty, and polling stops.
    QTest::newRow("unreadable listing: the root") << "folder" << QStringList{"bad-list /"} << ""
                                                  << "" << rootUnreadable << kWaiting << false << 0 << all;
    QTest::newRow("unreadable listing: first folder") << "folder" << QStringList{"bad-list /ДОКУМЕНТЫ"} << ""
                                                      << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("unreadable listing: nested folder") << "folder" << QStringList{"bad-list /ДОКУМЕНТЫ/ПИСЬМА"} << ""
                                                       << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("unreadable listing: last folder") << "folder" << QStringList{"bad-list /ФОТО"} << ""
                                                     << "" << photos << kWaiting << false << 0 << all;

    // Taken out during the copy: the item being copied fails, nothing is erased.
    QTest::newRow("taken out: before the pass") << "folder" << QStringList{"gone-now"} << ""
                                                << "" << none << kAbsent << true << 0 << all;
    QTest::newRow("taken out: at the first file") << "folder" << QStringList{"gone-after 0 read " + first} << ""
                                                  << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("taken out: middle of a nested folder")
        << "folder" << QStringList{"gone-after 0 read " + middle} << ""
        << "" << docs << kWaiting << false << 0 << all;
    QTest::newRow("taken out: at the last file, no medium")
        << "folder" << QStringList{"gone-errno ENOMEDIUM", "gone-after 0 read " + last} << ""
        << "" << apple << kWaiting << false << 0 << all;
    // Taken out once everything was copied: whatever the erase got to, the
    // diskette is not reported cleared, and what is left is still on it.
    QTest::newRow("taken out: between the copy and the erase") << "folder" << none << "Flush $SAVE"
                                                               << "" << notCleared << kWaiting << false << 1 << all;
    QTest::newRow("taken out: at the first deletion") << "folder" << QStringList{"gone-after 0 unlink"} << ""
                                                      << "" << notCleared << kWaiting << false << 1 << all;
    QTest::newRow("taken out: erasing the middle of a nested folder")
        << "folder" << QStringList{"gone-after 0 unlink " + middle} << ""
        << "" << notCleared << kWaiting << false << 1 << fromTheMiddle;
    QTest::newRow("taken out: erasing the last file")
        << "folder" << QStringList{"gone-after 0 unlink " + last} << ""
        << "" << notCleared << kWaiting << false << 1 << QStringList{"яблоко.txt"};
    QTest::newRow("taken out: erased, at the final check") << "folder" << none << "Flush A:"
                                                           << "" << notCleared << kWaiting << false << 1 << none;

    // Write-protected: everything is copied, nothing can be erased.
    QTest::newRow("write-protected: deletes refused") << "folder" << QStringList{"refuse-deletes on"} << ""
                                                      << "" << notCleared << kWaiting << false << 1 << all;
    QTest::newRow("write-protected: read-only diskette") << "folder" << QStringList{"read-only on"} << ""
                                                         << "" << notCleared << kWaiting << false << 1 << all;

    // The save folder's disk fills up (ENOSPC) at a chosen file: the report
    // names the save folder, not the diskette, at the copy's step.
    const auto full = [](int step) {
        return QStringList{QStringLiteral("Ошибка vGet_Data №%1, 'Папка сохранения $SAVE: %2', строка %3")
                               .arg(ENOSPC)
                               .arg(platform::systemErrorText(ENOSPC))
                               .arg(step)};
    };
    QTest::newRow("save folder full: first file")
        << "folder" << none << "" << first << full(15) << kWaiting << false << 0 << all;
    QTest::newRow("save folder full: middle of a nested folder")
        << "folder" << none << "" << middle << full(15) << kWaiting << false << 0 << all;
    QTest::newRow("save folder full: last file")
        << "folder" << none << "" << last << full(33) << kWaiting << false << 0 << all;
}

void TestFaultyDiskette::fault()
{
    QFETCH(QString, map);
    QFETCH(QStringList, faults);
    QFETCH(QString, takeOutAt);
    QFETCH(QString, fullAt);
    QFETCH(QStringList, messages);
    QFETCH(QString, status);
    QFETCH(bool, running);
    QFETCH(int, beeps);
    QFETCH(QStringList, left);

    QString why;
    if (!FaultFsMount::available(&why))
        QSKIP(qPrintable(why));
    std::unique_ptr<SmallDisk> disk;
    QTemporaryDir plainFolder;
    QString program = plainFolder.path();
    if (!fullAt.isEmpty()) {
        if (!SmallDisk::available(&why))
            QSKIP(qPrintable(why));
        disk = std::make_unique<SmallDisk>();
        QVERIFY2(disk->mount(64 * kPage), qPrintable(disk->error()));
        program = disk->path();
    }

    FaultFsMount mount;
    const QStringList tree = diskette();
    foldertree::build(mount.backing(), tree);
    const QMap<QString, QString> original = foldertree::filesByPath(foldertree::listing(mount.backing()));
    QCOMPARE(original.size(), 8);
    QVERIFY2(mount.start(), qPrintable(mount.error()));

    const std::filesystem::path mountPoint = QFile::encodeName(mount.mountPoint()).toStdString();
    std::shared_ptr<platform::DriveMap> drives;
    QTemporaryDir noDevices;
    if (map == QLatin1String("machine")) {
        platform::LinuxDriveMap::Settings settings;
        const std::filesystem::path none = QFile::encodeName(noDevices.path()).toStdString();
        settings.sources.sysfs = none / "sys";
        settings.sources.udev = recordedUdev(none / "udev");
        settings.sources.dev = none / "dev";
        settings.sources.folders = {mountPoint};
        settings.useUdisks = false;
        settings.privateFolder = none / "run";
        drives = std::make_shared<platform::LinuxDriveMap>(settings);
    } else {
        drives = folderDrives({{QStringLiteral("A:"), mountPoint}});
    }
    // The wrapper of the real service only watches for the call at which
    // the diskette is to be pulled out, and fails nothing itself.
    WindowBench bench({.program = program, .drives = drives});
    Form_Main &window = *bench;
    RecordingServices &services = bench.services;
    FaultyFileSystem *files = bench.files;
    QVERIFY(files);
    QVERIFY2(services.messages.isEmpty(), qPrintable(services.texts().join('|')));
    const QString save = program + QLatin1Char('/') + texts::kSaveFolderName;

    if (!fullAt.isEmpty()) {
        // Room for every file the pass reads before fullAt, and for less
        // than half of fullAt itself; and a page for the journal beside the
        // save folder, whose lines for this diskette take less.
        qint64 room = 1;
        auto it = original.cbegin();
        for (; it != original.cend() && QLatin1Char('/') + it.key() != fullAt; ++it)
            room += pagesOf(it.value().size());
        QVERIFY(it != original.cend());
        room += pagesOf(original.value(fullAt.mid(1)).size()) / 2;
        QVERIFY2(disk->leaveRoom(room), qPrintable(disk->error()));
    }
    for (const QString &fault : faults)
        QVERIFY2(mount.command(fault), qPrintable(mount.error()));
    QString pulledAt;
    if (!takeOutAt.isEmpty()) {
        takeOutAt.replace(QLatin1String("$SAVE"), window.saveFolder());
        files->failWhen = [&](const QString &operation, const QString &path) {
            if (pulledAt.isEmpty() && operation + QLatin1Char(' ') + path == takeOutAt) {
                pulledAt = takeOutAt;
                if (!mount.takeOutNow())
                    qWarning("%s", qPrintable(mount.error()));
            }
            return false;
        };
    }

    // One poll through the window's own timer: the first tick after the
    // start runs the pass; the next is the interval's 15 s away.
    int ticks = 0;
    QString statusAfter;
    bool runningAfter = false;
    connect(ui::Timer_Run(window), &platform::Timer::Tick, this, [&] {
        if (++ticks == 1) {
            statusAfter = ui::Label_Status(window)->text();
            runningAfter =
                ui::Timer_Run(window)->Enabled() && ui::Command_Run_Stop(window)->text() == QStringLiteral("СТОП");
        }
    });
    ui::Command_Run_Stop(window)->click();
    QTRY_COMPARE_WITH_TIMEOUT(ticks, 1, 20000);
    QCOMPARE(pulledAt, takeOutAt);
    QVERIFY(mount.clearFaults());

    // The report writes the save folder as a host path, with "/".
    for (QString &message : messages)
        message.replace(QLatin1String("$SAVE"), save);
    QCOMPARE(services.texts(), messages);
    for (const RecordingServices::Message &message : services.messages) {
        const bool report = message.text.startsWith(QStringLiteral("Ошибка vGet_Data"));
        QCOMPARE(message.style, report ? platform::MessageStyle::Plain : platform::MessageStyle::Critical);
        QCOMPARE(message.title, report ? QStringLiteral("Ostrivel v.1.0") : QStringLiteral("Ошибка!"));
    }
    QCOMPARE(statusAfter, status);
    QCOMPARE(runningAfter, running);
    QCOMPARE(ui::Timer_Run(window)->Enabled(), running);
    QCOMPARE(services.beeps, (QList<QPair<int, int>>(beeps, {2000, 500})));
    QVERIFY(ui::Timer_LED(window)->Enabled());

    // Nothing lost: each file is still on the diskette or, with the same
    // bytes, in the save folder; and what is in the save folder is whole.
    const QMap<QString, QString> onDiskette = foldertree::filesByPath(foldertree::listing(mount.backing()));
    const QMap<QString, QString> saved = foldertree::filesByPath(foldertree::listing(save));
    for (auto it = original.cbegin(); it != original.cend(); ++it) {
        QVERIFY2(onDiskette.value(it.key(), QStringLiteral("\x01")) == it.value()
                     || saved.value(it.key(), QStringLiteral("\x01")) == it.value(),
                 qPrintable("lost " + it.key()));
    }
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        QVERIFY2(original.value(it.key()) == it.value(), qPrintable("not whole in the save folder: " + it.key()));
    QCOMPARE(onDiskette.keys(), left == QStringList{"*"} ? original.keys() : left);
    // What the erase took is what was verified: everything, once it started.
    if (messages == QStringList{kNotCleared} || status == kCleared)
        QCOMPARE(saved, original);
}

QTEST_MAIN(TestFaultyDiskette)
#include "tst_faulty_diskette.moc"

void TestFaultyDiskette::copyBrokenOff_data()
{
    QTest::addColumn<bool>("folder");        // the file is copied inside its folder, or on its own
    QTest::addColumn<QByteArray>("earlier"); // what the save folder held under its name; null: nothing

    QTest::newRow("file, nothing under its name") << false << QByteArray();
    QTest::newRow("file, an earlier copy under its name") << false << QByteArray("from an earlier diskette");
    QTest::newRow("folder, nothing under its name") << true << QByteArray();
    QTest::newRow("folder, an earlier copy under its name") << true << QByteArray("from an earlier diskette");
}

// A copy broken off by a bad sector leaves the save folder as it was: no
// half-written file under the file's name, an earlier copy kept whole, and
// no temporary file behind.
void TestFaultyDiskette::copyBrokenOff()
{
    QFETCH(bool, folder);
    QFETCH(QByteArray, earlier);
    QString why;
    if (!FaultFsMount::available(&why))
        QSKIP(qPrintable(why));

    FaultFsMount diskette;
    const QString inside = folder ? QStringLiteral("DOCS/") : QString();
    foldertree::build(diskette.backing(), {inside + QStringLiteral("big.bin=") + QString(65536, QLatin1Char('x'))});
    QVERIFY2(diskette.start({QStringLiteral("bad-read 32768 /") + inside + QStringLiteral("big.bin")}),
             qPrintable(diskette.error()));

    QTemporaryDir save;
    QVERIFY(save.isValid());
    if (!earlier.isNull())
        foldertree::build(save.path(), {inside + QStringLiteral("big.bin=") + QString::fromUtf8(earlier)});
    const QStringList before = foldertree::listing(save.path());

    auto drives = std::make_shared<platform::FolderDriveMap>(
        std::initializer_list<platform::FolderDriveMap::Entry>{
            {QStringLiteral("A:"), QFile::encodeName(diskette.mountPoint()).toStdString()}},
        true);
    platform::DriveFileSystem files(drives);
    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    bool failed = false;
    try {
        if (folder)
            files.CopyFolder(QStringLiteral("A:\\DOCS"), save.path() + QStringLiteral("\\DOCS"));
        else
            files.CopyFile(QStringLiteral("A:\\big.bin"), save.path() + QStringLiteral("\\big.bin"));
    } catch (const platform::Failure &failure) {
        failed = true;
        QCOMPARE(failure.number(), EIO);
    }
    QVERIFY(failed);
    // An empty folder made for the copy may stay; nothing else changes.
    QStringList after = foldertree::listing(save.path());
    if (earlier.isNull() && folder)
        after.removeAll(QStringLiteral("DOCS/"));
    QCOMPARE(after, before);
}
