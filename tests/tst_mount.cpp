// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/DriveFileSystem.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/LoopDiskette.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::Failure;

// Real diskette images on loop devices, found as "A:", mounted for the pass
// and released again. Needs root for the loop devices and the mounts.
class TestMount : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void mountsAndReleases_data();
    void mountsAndReleases();
    void someoneElsesMount_data();
    void someoneElsesMount();
    void busyUnmountIsRetriedNeverForced();
    void heldLeftoverIsNotedAsOwn();
    void noReadableDiskette_data();
    void noReadableDiskette();
    void refusedBeforeMounting_data();
    void refusedBeforeMounting();

private:
    using Loop = LoopDiskette::Loop;

    void makeImage(const QString &fileSystem, const fs::path &image);
    Loop attach(const fs::path &image, bool readOnly);
    QStringList names(const QList<platform::Item> &items) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
    std::unique_ptr<LoopDiskette> m_loops;
};

namespace {

const QString kLongName = QStringLiteral("Длинное имя файла.txt");
const QString kShortName = QStringLiteral("ФАЙЛ.TXT"); // fits 8.3: kept as a short name only
const QString kFolder = QStringLiteral("ПАПКА");
const QString kInner = QStringLiteral("внутри.txt");
const QByteArray kShortText = "short name, code page 866\n";
const QByteArray kLongText = "a long name in UTF-16 on the diskette\n";
const QByteArray kInnerText = "inside the folder\n";

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

} // namespace

void TestMount::init()
{
    QString why;
    if (!LoopDiskette::available(&why))
        QSKIP(qPrintable(why));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    m_loops = std::make_unique<LoopDiskette>(m_root);
}

void TestMount::cleanup()
{
    m_loops.reset();
    m_dir.reset();
}

// A 1.44 MB diskette holding a file with a Russian short name, one with a
// Russian long name and a folder with a file in it.
void TestMount::makeImage(const QString &fileSystem, const fs::path &image)
{
    const fs::path content = m_root / "content";
    fs::create_directories(content / kFolder.toStdString());
    const auto put = [](const fs::path &path, const QByteArray &text) {
        QFile file(qs(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    put(content / kShortName.toStdString(), kShortText);
    put(content / kLongName.toStdString(), kLongText);
    put(content / kFolder.toStdString() / kInner.toStdString(), kInnerText);
    QVERIFY2(m_loops->makeImage(fileSystem, content, image), qPrintable(m_loops->error()));
    if (fileSystem == QLatin1String("vfat")) {
        // The directory entry really holds the name in code page 866 ("ФАЙЛ    TXT").
        const std::string bytes = readWholeFile(image);
        QVERIFY2(bytes.find("\x94\x80\x89\x8b    TXT") != std::string::npos, "no CP866 short name in the image");
    }
}

TestMount::Loop TestMount::attach(const fs::path &image, bool readOnly)
{
    const Loop loop = m_loops->attach(image, readOnly);
    if (!loop.valid())
        qWarning("%s", qPrintable(m_loops->error()));
    return loop;
}

QStringList TestMount::names(const QList<platform::Item> &items) const
{
    QStringList list;
    for (const platform::Item &item : items)
        list << item.Name;
    list.sort();
    return list;
}

void TestMount::mountsAndReleases_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<bool>("writeProtected");
    QTest::newRow("FAT diskette") << QStringLiteral("vfat") << false;
    QTest::newRow("FAT diskette, write-protected") << QStringLiteral("vfat") << true;
    // The same steps with a file system every Linux kernel has, for kernels
    // built without FAT.
    QTest::newRow("ext2 diskette") << QStringLiteral("ext2") << false;
    QTest::newRow("ext2 diskette, write-protected") << QStringLiteral("ext2") << true;
}

void TestMount::mountsAndReleases()
{
    QFETCH(QString, fileSystem);
    QFETCH(bool, writeProtected);
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = LoopDiskette::missingTools(fileSystem); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(fileSystem, image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, writeProtected);
    QVERIFY(!loop.device.isEmpty());
    m_loops->pointDriveAt(loop);

    auto map = m_loops->makeMap(fileSystem);
    platform::DriveFileSystem files(map);
    QVERIFY(files.DriveExists(QStringLiteral("A:")));
    QVERIFY(!files.DriveExists(QStringLiteral("B:")));
    QVERIFY(m_loops->mountsOf(loop).empty());    // finding the drive mounts nothing
    QVERIFY(!files.Holds(QStringLiteral("A:"))); // and there is nothing to let go

    try {
        QVERIFY(files.FolderExists(QStringLiteral("A:")));
    } catch (const Failure &failure) {
        if (failure.number() == ENODEV)
            QSKIP(qPrintable(QStringLiteral("the kernel here cannot mount %1 (%2); real_kernel_hostTestsInGuest runs "
                                            "this row under a kernel that can")
                                 .arg(fileSystem, failure.description())));
        QFAIL(failure.what());
    }

    // Mounted once, in the private folder, read-only: reading the diskette
    // never writes to it.
    std::vector<platform::MountEntry> mounts = m_loops->mountsOf(loop);
    QCOMPARE(mounts.size(), size_t(1));
    QVERIFY(mounts[0].mountPoint.parent_path() == m_loops->mountFolder());
    QVERIFY(mounts[0].readOnly());
    QVERIFY(files.Holds(QStringLiteral("A:")));
    if (fileSystem == QLatin1String("vfat")) {
        const QString options = QString::fromStdString(mounts[0].superOptions);
        QVERIFY2(options.contains(QLatin1String("codepage=866")) && options.contains(QLatin1String("utf8")),
                 qPrintable(options));
    }

    // The names arrive as they were written, the short one from code page 866.
    QCOMPARE(names(files.Files(QStringLiteral("A:"))), (QStringList{kLongName, kShortName}));
    QStringList folders{kFolder};
    if (fileSystem != QLatin1String("vfat"))
        folders.prepend(QStringLiteral("lost+found")); // made by mke2fs
    QCOMPARE(names(files.SubFolders(QStringLiteral("A:"))), folders);
    QCOMPARE(files.FolderSize(QStringLiteral("A:\\") + kFolder), qint64(kInnerText.size()));
    const fs::path saved = m_root / "saved";
    fs::create_directories(saved);
    files.CopyFile(QStringLiteral("A:\\") + kShortName, qs(saved / kShortName.toStdString()));
    files.CopyFolder(QStringLiteral("A:\\") + kFolder, qs(saved / kFolder.toStdString()));
    QCOMPARE(QByteArray::fromStdString(readWholeFile(saved / kShortName.toStdString())), kShortText);
    QCOMPARE(QByteArray::fromStdString(readWholeFile(saved / kFolder.toStdString() / kInner.toStdString())),
             kInnerText);

    // Erasing: the diskette is made writable first; a write-protected one
    // refuses, stays read-only, and is never reported clear.
    try {
        files.MakeWritable(QStringLiteral("A:"));
        QVERIFY(!writeProtected);
    } catch (const Failure &failure) {
        QVERIFY2(writeProtected && (failure.number() == EROFS || failure.number() == EACCES), failure.what());
    }
    mounts = m_loops->mountsOf(loop);
    QCOMPARE(mounts.size(), size_t(1));
    QCOMPARE(mounts[0].readOnly(), writeProtected);
    const fs::path onDiskette = mounts[0].mountPoint / kLongName.toStdString();
    if (writeProtected) {
        QCOMPARE(::unlink(onDiskette.c_str()), -1);
        QCOMPARE(errno, EROFS);
        QVERIFY(files.FileExists(QStringLiteral("A:\\") + kLongName));
    } else {
        QCOMPARE(::unlink(onDiskette.c_str()), 0);
        QVERIFY(!files.FileExists(QStringLiteral("A:\\") + kLongName));
    }

    QVERIFY(files.Holds(QStringLiteral("A:"))); // mounted again, writable
    files.Release(QStringLiteral("A:"));
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(fs::is_empty(m_loops->mountFolder())); // its mount folder is gone too
    QVERIFY(!files.Holds(QStringLiteral("A:")));

    // The next pass mounts it again and finds what the last one left.
    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    QCOMPARE(files.FileExists(QStringLiteral("A:\\") + kLongName), writeProtected);
    QVERIFY(files.FileExists(QStringLiteral("A:\\") + kShortName));
    files.Release(QStringLiteral("A:"));
    QVERIFY(m_loops->mountsOf(loop).empty());
}

void TestMount::someoneElsesMount_data()
{
    QTest::addColumn<QString>("mountedBy"); // "the user", "an earlier run" (in the private folder)
    QTest::addColumn<bool>("heldOpen");     // a program has a file of that mount open
    QTest::newRow("the user's mount: let go, mounted again") << QStringLiteral("the user") << false;
    QTest::newRow("the user's mount, held open: refused, untouched") << QStringLiteral("the user") << true;
    // Taken as the program's own, and let go as such, its folder too.
    QTest::newRow("an earlier run's, in the private folder") << QStringLiteral("an earlier run") << false;
}

// A diskette mounted by someone else is not read through that mount: as
// root without udisks2 it is let go with the system call, and the diskette
// mounted read-only in the private folder. A mount held open refuses the
// diskette, saying what to do, and stays as it was.
void TestMount::someoneElsesMount()
{
    QFETCH(QString, mountedBy);
    QFETCH(bool, heldOpen);
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = LoopDiskette::missingTools(QStringLiteral("ext2")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(QStringLiteral("ext2"), image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, false);
    QVERIFY(!loop.device.isEmpty());
    m_loops->pointDriveAt(loop);
    const fs::path other = mountedBy == QLatin1String("the user")
        ? m_root / "Мои диски/floppy 1" // blanks: escaped in mountinfo
        : m_loops->mountFolder() / "A.left0";
    fs::create_directories(other);
    QVERIFY2(::mount(loop.device.toLocal8Bit().constData(), other.c_str(), "ext2", MS_NOSUID, nullptr) == 0,
             strerror(errno));
    const int held = heldOpen ? ::open((other / kShortName.toStdString()).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    QVERIFY(!heldOpen || held >= 0);

    auto map = m_loops->makeMap(QStringLiteral("ext2"));
    std::optional<fs::path> root;
    try {
        root = map->mediaRoot(QStringLiteral("A:"));
        QVERIFY2(!heldOpen, "a diskette under a mount held open was taken");
    } catch (const Failure &failure) {
        QVERIFY2(heldOpen, failure.what());
        QVERIFY(failure.refusesDiskette());
        QCOMPARE(failure.description(),
                 QStringLiteral("Дискету A: не удалось отключить от папки ") + qs(other)
                     + QStringLiteral(": эта папка открыта в другой программе, например в окне файлового "
                                      "менеджера. Закройте это окно и нажмите «ПУСК». Ничего не скопировано и не "
                                      "стёрто, опрос остановлен."));
    }
    std::vector<platform::MountEntry> mounts = m_loops->mountsOf(loop);
    QCOMPARE(mounts.size(), size_t(1));
    if (heldOpen) {
        QVERIFY(mounts[0].mountPoint == other);
        QVERIFY(!mounts[0].readOnly());
        QVERIFY(!map->holds(QStringLiteral("A:")));
        ::close(held);
        QCOMPARE(::umount2(other.c_str(), 0), 0);
        return;
    }
    QVERIFY(root);
    QVERIFY(mounts[0].mountPoint == *root);
    QVERIFY(*root != other);
    QVERIFY(mounts[0].mountPoint.parent_path() == m_loops->mountFolder());
    QVERIFY(mounts[0].readOnly());
    QVERIFY(!fs::exists(other) || mountedBy == QLatin1String("the user"));
    {
        platform::DriveFileSystem files(map);
        QVERIFY(files.FolderExists(QStringLiteral("A:")));
        QCOMPARE(names(files.Files(QStringLiteral("A:"))), (QStringList{kLongName, kShortName}));
        files.Release(QStringLiteral("A:"));
    }
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(fs::is_empty(m_loops->mountFolder()));
}

void TestMount::busyUnmountIsRetriedNeverForced()
{
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = LoopDiskette::missingTools(QStringLiteral("ext2")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(QStringLiteral("ext2"), image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, false);
    QVERIFY(!loop.device.isEmpty());
    m_loops->pointDriveAt(loop);
    auto map = m_loops->makeMap(QStringLiteral("ext2"));
    const std::optional<fs::path> root = map->mediaRoot(QStringLiteral("A:"));
    QVERIFY(root);
    const fs::path held = *root / kShortName.toStdString();

    // Held open all along: the release gives up after a while and leaves
    // the diskette mounted.
    int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QElapsedTimer clock;
    clock.start();
    try {
        map->release(QStringLiteral("A:"));
        QFAIL("a busy diskette was reported released");
    } catch (const Failure &failure) {
        QCOMPARE(failure.number(), EBUSY);
    }
    QVERIFY2(clock.elapsed() >= 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(m_loops->mountsOf(loop).size(), size_t(1));
    QVERIFY(fs::exists(held));

    // Closed a moment later: the retry gets it unmounted.
    std::thread closer([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ::close(fd);
    });
    try {
        map->release(QStringLiteral("A:"));
    } catch (const Failure &failure) {
        closer.join();
        QFAIL(failure.what());
    }
    closer.join();
    QVERIFY(m_loops->mountsOf(loop).empty());
}

// An earlier run's mount in the private folder, held open, is taken as the
// map's own all the same: noted in the record like any mount the map makes,
// so that a run killed now leaves it for the next one to take over, and let
// go with its note and its folder once it is closed.
void TestMount::heldLeftoverIsNotedAsOwn()
{
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = LoopDiskette::missingTools(QStringLiteral("ext2")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(QStringLiteral("ext2"), image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, false);
    QVERIFY(!loop.device.isEmpty());
    m_loops->pointDriveAt(loop);
    const fs::path left = m_loops->mountFolder() / "A.left0";
    fs::create_directories(left);
    QVERIFY2(::mount(loop.device.toLocal8Bit().constData(), left.c_str(), "ext2", MS_NOSUID, nullptr) == 0,
             strerror(errno));
    const int held = ::open((left / kShortName.toStdString()).c_str(), O_RDONLY | O_CLOEXEC);
    QVERIFY(held >= 0);
    const fs::path record = m_root / "run" / "mounts";
    const auto noted = [&] { return readWholeFile(record).find(left.string()) != std::string::npos; };

    auto map = m_loops->makeMap(QStringLiteral("ext2"), record);
    try {
        map->mediaRoot(QStringLiteral("A:"));
        ::close(held);
        QFAIL("a diskette under a mount held open was taken");
    } catch (const Failure &failure) {
        QVERIFY2(failure.refusesDiskette(), failure.what());
    }
    QVERIFY(map->holds(QStringLiteral("A:")));
    QVERIFY2(noted(), readWholeFile(record).c_str());

    ::close(held);
    map->release(QStringLiteral("A:"));
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(!noted());
    QVERIFY(!fs::exists(left));
}

void TestMount::noReadableDiskette_data()
{
    QTest::addColumn<QString>("diskette");
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<int>("failure"); // 0: the drive is empty, no failure
    QTest::addColumn<bool>("refuses");
    QTest::addColumn<QString>("said"); // what the failure's description holds
    QTest::newRow("drive without a medium")
        << QStringLiteral("none") << QStringLiteral("ext2") << 0 << false << QString();
    // A diskette that is in the drive is never told absent: refused, saying why.
    QTest::newRow("unformatted diskette, told by the mount")
        << QStringLiteral("zeros") << QStringLiteral("ext2") << EINVAL << true
        << QStringLiteral("Система не смогла смонтировать дискету A: (на ней нет файловой системы, которую "
                          "система может прочитать)");
    QTest::newRow("unformatted diskette, told by its first sector")
        << QStringLiteral("zeros") << QStringLiteral("vfat") << EMEDIUMTYPE << true
        << QStringLiteral("На дискете A: нет файловой системы FAT");
    QTest::newRow("file system unknown to the kernel")
        << QStringLiteral("ext2") << QStringLiteral("nosuchfs") << ENODEV << false << QStringLiteral("nosuchfs");
}

void TestMount::noReadableDiskette()
{
    QFETCH(QString, diskette);
    QFETCH(QString, fileSystem);
    QFETCH(int, failure);
    QFETCH(bool, refuses);
    QFETCH(QString, said);
    const fs::path image = m_root / "diskette.img";
    Loop loop;
    if (diskette == QLatin1String("none")) {
        loop = m_loops->freeLoop(); // a loop device with nothing attached reads as a drive without a medium
    } else {
        if (diskette == QLatin1String("zeros")) {
            std::ofstream(image).close();
            fs::resize_file(image, 1474560);
        } else {
            if (const QString missing = LoopDiskette::missingTools(diskette); !missing.isEmpty())
                QSKIP(qPrintable(missing));
            makeImage(diskette, image);
            if (QTest::currentTestFailed())
                return;
        }
        loop = attach(image, false);
    }
    QVERIFY(!loop.device.isEmpty());
    m_loops->pointDriveAt(loop);

    auto map = m_loops->makeMap(fileSystem);
    platform::DriveFileSystem files(map);
    QVERIFY(files.DriveExists(QStringLiteral("A:")));
    try {
        QVERIFY(!files.FolderExists(QStringLiteral("A:")));
        QCOMPARE(0, failure);
    } catch (const Failure &raised) {
        QCOMPARE(raised.number(), failure);
        QCOMPARE(raised.refusesDiskette(), refuses);
        QVERIFY2(raised.description().contains(said), qPrintable(raised.description()));
    }
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(!fs::exists(m_loops->mountFolder()) || fs::is_empty(m_loops->mountFolder()));
}

void TestMount::refusedBeforeMounting_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<int>("failure");
    QTest::addColumn<QString>("said");
    QTest::addColumn<qint64>("sectors"); // what the look reads of the device
    // A damaged FAT of which no file reads soundly: nothing to save. All
    // the check reads: the boot sector, both FAT copies of 9 sectors (which
    // disagree), the root folder's 14 and the folder's one cluster; then
    // the same once more, looking for a file that reads soundly.
    QTest::newRow("FAT copies that disagree at every file")
        << QStringLiteral("fat") << EUCLEAN << QStringLiteral("повреждена") << qint64(2 * (1 + 9 + 9 + 14 + 1));
    // The boot sector alone, which tells more than the drive reads.
    QTest::newRow("more sectors than the drive reads")
        << QStringLiteral("short") << EMEDIUMTYPE << QStringLiteral("читает её как") << qint64(1);
    // Boot sectors the kernel would refuse to mount, or would mount and then
    // read as empty or fail at every read: refused before either.
    QTest::newRow("no sectors a cluster")
        << QStringLiteral("spc") << EUCLEAN
        << QStringLiteral("Загрузочный сектор дискеты A: повреждён: недопустимое число секторов в кластере 0")
        << qint64(1);
    QTest::newRow("reserved sectors past the volume")
        << QStringLiteral("reserved") << EUCLEAN
        << QStringLiteral("повреждён: резервных секторов 65280, а в томе всего 2880") << qint64(1);
    QTest::newRow("a volume larger than the diskette")
        << QStringLiteral("total") << EUCLEAN
        << QStringLiteral("повреждён: в томе 4000 секторов, а дисковод читает с дискеты 2880") << qint64(1);
}

// A diskette that the drive would read wrong, or whose file system is
// damaged, is refused from its own sectors: nothing is mounted, and not a
// byte of it changes. The look reads only the sectors it needs, as the
// device's block layer counts them: none of the device's read-ahead.
void TestMount::refusedBeforeMounting()
{
    QFETCH(QString, damage);
    QFETCH(int, failure);
    QFETCH(QString, said);
    QFETCH(qint64, sectors);
    if (const QString missing = LoopDiskette::missingTools(QStringLiteral("vfat")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    const fs::path image = m_root / "diskette.img";
    makeImage(QStringLiteral("vfat"), image);
    if (QTest::currentTestFailed())
        return;
    if (damage == QLatin1String("fat")) {
        // The second FAT copy (after the boot sector and the first copy's
        // 9 sectors) differs from the first at every cluster in use.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(512 + 9 * 512 + 3);
        file.write(std::string(60, char(0x77)).data(), 60);
    } else if (damage == QLatin1String("short")) {
        fs::resize_file(image, 1228800); // a drive that reads 1.2 MB of a 1.44 MB diskette
    } else {
        // A field of the boot sector, at its place in the BPB: sectors a
        // cluster at 13, reserved sectors at 14, the 16-bit count of the
        // volume's sectors at 19.
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        if (damage == QLatin1String("spc")) {
            file.seekp(13);
            file.put(char(0));
        } else if (damage == QLatin1String("reserved")) {
            file.seekp(14);
            file.write("\x00\xFF", 2);
        } else {
            file.seekp(19);
            file.write("\xA0\x0F", 2); // 4000
        }
    }
    const std::string before = readWholeFile(image);
    const Loop loop = attach(image, false);
    QVERIFY(loop.valid());
    m_loops->pointDriveAt(loop);
    auto map = m_loops->makeMap(QStringLiteral("vfat"));
    platform::DriveFileSystem files(map);
    // Sectors read of the loop device so far (field 3 of its counters), once
    // nothing else reads it (udev may look at a device just attached).
    const fs::path stat = fs::path("/sys/block") / fs::path(loop.device.toStdString()).filename() / "stat";
    const auto sectorsRead = [&] {
        std::istringstream fields(readWholeFile(stat));
        qint64 value[3] = {};
        fields >> value[0] >> value[1] >> value[2];
        return value[2];
    };
    qint64 readBefore = sectorsRead();
    for (int unchanged = 0, tries = 0; unchanged < 5 && tries < 100; ++tries) {
        QTest::qWait(20);
        const qint64 now = sectorsRead();
        unchanged = now == readBefore ? unchanged + 1 : 0;
        readBefore = now;
    }
    try {
        files.FolderExists(QStringLiteral("A:"));
        QFAIL("the diskette was not refused");
    } catch (const Failure &raised) {
        QCOMPARE(raised.number(), failure);
        QVERIFY(raised.refusesDiskette());
        QVERIFY2(raised.description().contains(said), qPrintable(raised.description()));
    }
    QCOMPARE(sectorsRead() - readBefore, sectors);
    QVERIFY(m_loops->mountsOf(loop).empty());
    QVERIFY(readWholeFile(image) == before);
}

QTEST_MAIN(TestMount)
#include "tst_mount.moc"
