// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderTree.h"
#include "tests/support/LoopDiskette.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mount.h>

namespace fs = std::filesystem;

namespace {

const QString kWaiting = QStringLiteral("Ожидание запуска.");

// A Russian user's diskette: long and short Cyrillic names, a tree with an
// empty folder deep in it, a file larger than many clusters, an empty file.
QStringList disketteItems()
{
    return {
        QStringLiteral("ДОКУМЕНТЫ/"),
        QStringLiteral("ДОКУМЕНТЫ/Письмо маме.txt=Здравствуй, мама!\n"),
        QStringLiteral("ДОКУМЕНТЫ/АРХИВ/"),
        QStringLiteral("ДОКУМЕНТЫ/АРХИВ/ПУСТАЯ/"),
        QStringLiteral("ДОКУМЕНТЫ/АРХИВ/big.bin=") + QStringLiteral("0123456789abcdef").repeated(2000),
        QStringLiteral("ФАЙЛ.TXT=short name, code page 866\n"),
        QStringLiteral("Длинное имя файла.txt=a long name\n"),
        QStringLiteral("empty.txt="),
    };
}

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

const char *mountOptions(const QString &fileSystem)
{
    return fileSystem == QLatin1String("vfat") ? "utf8,codepage=866" : nullptr;
}

} // namespace

// The whole diskette pass over a real file system on a loop device that the
// machine's drive finder takes for fd0, "A:": the window's start, the mount
// the drive map makes for the pass, the copy, the erase, the release before
// the beep, and the next poll's mount and release of the emptied diskette.
// Needs root for the loop devices and the mounts.
class TestMountedPass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void pass_data();
    void pass();

private:
    QString kernelCannotMount(const QString &fileSystem, const LoopDiskette::Loop &loop);
    QStringList onDiskette(const QString &fileSystem, const LoopDiskette::Loop &loop);

    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
    std::unique_ptr<LoopDiskette> m_loops;
};

void TestMountedPass::init()
{
    QString why;
    if (!LoopDiskette::available(&why))
        QSKIP(qPrintable(why));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    m_loops = std::make_unique<LoopDiskette>(m_root);
}

void TestMountedPass::cleanup()
{
    m_loops.reset();
    m_dir.reset();
}

// Why the kernel here cannot mount the file system at all, if it cannot
// (FAT is a module some kernels are built or run without).
QString TestMountedPass::kernelCannotMount(const QString &fileSystem, const LoopDiskette::Loop &loop)
{
    const fs::path probe = m_root / "probe";
    fs::create_directories(probe);
    const QByteArray device = QFile::encodeName(loop.device);
    if (::mount(device.constData(), probe.c_str(), fileSystem.toLatin1().constData(), MS_RDONLY,
                mountOptions(fileSystem))
        != 0) {
        if (errno == ENODEV)
            return QStringLiteral("the kernel here cannot mount %1 (no such file system); "
                                  "real_kernel_hostTestsInGuest runs this row under a kernel that can")
                .arg(fileSystem);
        return {}; // any other trouble is the pass's to meet
    }
    ::umount2(probe.c_str(), 0);
    return {};
}

// What the image holds, seen through a mount of its own, read-only, after
// the pass let it go.
QStringList TestMountedPass::onDiskette(const QString &fileSystem, const LoopDiskette::Loop &loop)
{
    const fs::path check = m_root / "check";
    fs::create_directories(check);
    const QByteArray device = QFile::encodeName(loop.device);
    if (::mount(device.constData(), check.c_str(), fileSystem.toLatin1().constData(), MS_RDONLY,
                mountOptions(fileSystem))
        != 0) {
        return {QStringLiteral("cannot mount the image to look: ") + platform::systemErrorText(errno)};
    }
    const QStringList listing = foldertree::listing(qs(check));
    ::umount2(check.c_str(), 0);
    return listing;
}

void TestMountedPass::pass_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<bool>("writeProtected");
    QTest::newRow("FAT diskette") << QStringLiteral("vfat") << false;
    QTest::newRow("FAT diskette, write-protected") << QStringLiteral("vfat") << true;
    // The same pass over a file system every Linux kernel has, for kernels
    // without FAT.
    QTest::newRow("ext2 diskette") << QStringLiteral("ext2") << false;
    QTest::newRow("ext2 diskette, write-protected") << QStringLiteral("ext2") << true;
}

void TestMountedPass::pass()
{
    QFETCH(QString, fileSystem);
    QFETCH(bool, writeProtected);
    if (const QString missing = LoopDiskette::missingTools(fileSystem); !missing.isEmpty())
        QSKIP(qPrintable(missing));

    const fs::path content = m_root / "content";
    foldertree::build(qs(content), disketteItems());
    QStringList diskette = foldertree::listing(qs(content));
    if (fileSystem != QLatin1String("vfat")) {
        diskette.append(QStringLiteral("lost+found/")); // made by mke2fs, copied like any folder
        diskette.sort();
    }
    const fs::path image = m_root / "diskette.img";
    QVERIFY2(m_loops->makeImage(fileSystem, content, image), qPrintable(m_loops->error()));
    const LoopDiskette::Loop loop = m_loops->attach(image, writeProtected);
    QVERIFY2(loop.valid(), qPrintable(m_loops->error()));
    m_loops->pointDriveAt(loop);
    if (const QString why = kernelCannotMount(fileSystem, loop); !why.isEmpty())
        QSKIP(qPrintable(why));
    QVERIFY(m_loops->mountsOf(loop).empty());

    const fs::path program = m_root / "program";
    fs::create_directories(program);
    const QString save = qs(program) + QLatin1Char('/') + texts::kSaveFolderName;
    WindowBench bench({.program = qs(program), .drives = m_loops->makeMap(fileSystem)});
    Form_Main &window = *bench;
    RecordingServices &services = bench.services;
    QVERIFY(services.messages.isEmpty());

    // At every yield of the pass: how the diskette is mounted and what the
    // status line says. At the beep: whether it is still mounted.
    QStringList atYields;
    services.onYield = [&] {
        const std::vector<platform::MountEntry> mounts = m_loops->mountsOf(loop);
        QString seen = ui::Label_Status(window)->text();
        for (const platform::MountEntry &mount : mounts) {
            const bool ours = mount.mountPoint.parent_path() == m_loops->mountFolder();
            seen += mount.readOnly() ? QStringLiteral(" ro") : QStringLiteral(" rw");
            seen += ours ? QStringLiteral(" by the map") : QStringLiteral(" elsewhere");
        }
        atYields.append(seen);
        QCoreApplication::processEvents();
    };
    int mountsAtBeep = -1;
    services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0)
            mountsAtBeep = int(m_loops->mountsOf(loop).size());
    };

    window.show();
    ui::Text_Interval(window)->setText(QStringLiteral("1"));
    QTest::mouseClick(ui::Command_Run_Stop(window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(services.beeps.size(), 1, 60000);
    const bool running = ui::Timer_Run(window)->Enabled();
    const QString status = ui::Label_Status(window)->text();
    if (running) {
        // The next poll mounts the diskette again, finds it empty and lets
        // it go as well.
        QTRY_COMPARE_WITH_TIMEOUT(ui::Label_Status(window)->text(), QStringLiteral("Дискета A: пуста."), 10000);
        QTest::mouseClick(ui::Command_Run_Stop(window), Qt::LeftButton);
    }

    // The pass saw the diskette and went through it on the map's own mount:
    // read-only for the copy, writable for the erase unless the diskette is
    // write-protected.
    const QString copying = QStringLiteral("Дискета A: копируется... ro by the map");
    const QString erasing = QStringLiteral("Дискета A: стирается...")
        + (writeProtected ? QStringLiteral(" ro by the map") : QStringLiteral(" rw by the map"));
    qsizetype topLevel = 0;
    for (const QString &item : std::as_const(diskette))
        topLevel += item.section(QLatin1Char('='), 0, 0)
                        .chopped(item.endsWith(QLatin1Char('/')) ? 1 : 0)
                        .contains(QLatin1Char('/'))
            ? 0
            : 1;
    QStringList expectedYields;
    for (int i = 0; i < topLevel; ++i)
        expectedYields << copying;
    for (int i = 0; i < topLevel; ++i)
        expectedYields << erasing;
    QCOMPARE(atYields, expectedYields);

    QCOMPARE(services.beeps, (QList<QPair<int, int>>{{2000, 500}}));
    QCOMPARE(mountsAtBeep, 0); // let go before the beep
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(fs::is_empty(m_loops->mountFolder()));
    QCOMPARE(foldertree::listing(save), diskette);
    if (writeProtected) {
        QCOMPARE(services.texts(), QStringList{kNotCleared});
        QCOMPARE(services.messages.first().style, platform::MessageStyle::Critical);
        QCOMPARE(services.messages.first().title, QStringLiteral("Ошибка!"));
        QVERIFY(!running);
        QCOMPARE(status, kWaiting);
        QCOMPARE(onDiskette(fileSystem, loop), diskette);
    } else {
        QVERIFY(services.messages.isEmpty());
        QVERIFY(running);
        QCOMPARE(status, kCleared);
        QCOMPARE(onDiskette(fileSystem, loop), QStringList());
    }
    QCOMPARE(ui::Command_Run_Stop(window)->text(), QStringLiteral("ПУСК"));
}

QTEST_MAIN(TestMountedPass)
#include "tst_mounted_pass.moc"
