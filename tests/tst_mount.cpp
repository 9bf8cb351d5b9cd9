#include "platform/Failure.h"
#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/LinuxFileSystem.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
    void initTestCase();
    void init();
    void cleanup();
    void mountsAndReleases_data();
    void mountsAndReleases();
    void someoneElsesMountStays();
    void busyUnmountIsRetriedNeverForced();
    void noReadableDiskette_data();
    void noReadableDiskette();

private:
    struct Loop
    {
        QString device;
        unsigned major = 0;
        unsigned minor = 0;
    };

    QString tool(const QString &name);
    QString missingTools(const QString &fileSystem);
    void run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment = {});
    void makeImage(const QString &fileSystem, const fs::path &image);
    Loop attach(const fs::path &image, bool readOnly);
    Loop freeLoop();
    void pointDriveAt(const Loop &loop);
    std::shared_ptr<platform::LinuxDriveMap> makeMap(const QString &fileSystem);
    std::vector<platform::MountEntry> mountsOf(const Loop &loop) const;
    QStringList names(const QList<platform::Item> &items) const;

    QString m_cannot; // why loop devices cannot be mounted here, if they cannot
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
    QStringList m_attached;
};

namespace {

const QString kLongName = QStringLiteral("Длинное имя файла.txt");
const QString kShortName = QStringLiteral("ФАЙЛ.TXT"); // fits 8.3: kept as a short name only
const QString kFolder = QStringLiteral("ПАПКА");
const QString kInner = QStringLiteral("внутри.txt");
const QByteArray kShortText = "short name, code page 866\n";
const QByteArray kLongText = "a long name in UTF-16 on the diskette\n";
const QByteArray kInnerText = "inside the folder\n";

std::string readAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

} // namespace

void TestMount::initTestCase()
{
    if (::geteuid() != 0) {
        m_cannot = QStringLiteral("needs root: the test attaches loop devices and mounts them (CI runs it as root)");
        return;
    }
    if (::access("/dev/loop-control", F_OK) != 0) {
        m_cannot = QStringLiteral("no loop devices on this machine (/dev/loop-control is missing)");
        return;
    }
    if (tool(QStringLiteral("losetup")).isEmpty()) {
        m_cannot = QStringLiteral("losetup (util-linux) is not installed");
        return;
    }
    // Root in a container may still be refused mounts and loop devices.
    QTemporaryDir probe;
    const QByteArray folder = QFile::encodeName(probe.path());
    if (::mount("ostrivel-probe", folder.constData(), "tmpfs", 0, nullptr) != 0) {
        m_cannot = QStringLiteral("root may not mount file systems here (%1)").arg(platform::systemErrorText(errno));
        return;
    }
    ::umount2(folder.constData(), 0);
    const fs::path image = fs::path(folder.toStdString()) / "probe.img";
    std::ofstream(image).close();
    fs::resize_file(image, 65536);
    QProcess losetup;
    losetup.start(tool(QStringLiteral("losetup")), {QStringLiteral("--find"), QStringLiteral("--show"), qs(image)});
    losetup.waitForFinished(30000);
    const QString device = QString::fromLocal8Bit(losetup.readAllStandardOutput()).trimmed();
    if (losetup.exitCode() != 0 || device.isEmpty()) {
        m_cannot = QStringLiteral("no loop device can be attached here: %1")
                       .arg(QString::fromLocal8Bit(losetup.readAllStandardError()).trimmed());
        return;
    }
    QProcess::execute(tool(QStringLiteral("losetup")), {QStringLiteral("-d"), device});
}

void TestMount::init()
{
    if (!m_cannot.isEmpty())
        QSKIP(qPrintable(m_cannot));
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
}

void TestMount::cleanup()
{
    // Whatever a failed check left behind: nothing may stay mounted.
    if (m_dir) {
        for (const platform::MountEntry &entry : platform::parseMountInfo(readAll("/proc/self/mountinfo"))) {
            if (entry.mountPoint.string().rfind(m_root.string(), 0) == 0)
                ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
        }
    }
    for (const QString &device : std::as_const(m_attached))
        QProcess::execute(tool(QStringLiteral("losetup")), {QStringLiteral("-d"), device});
    m_attached.clear();
    m_dir.reset();
}

QString TestMount::tool(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

void TestMount::run(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(tool(program), arguments);
    QVERIFY2(process.waitForFinished(60000), qPrintable(program));
    QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
             qPrintable(program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
                        + QString::fromLocal8Bit(process.readAllStandardError())));
}

// Why the images of a file system cannot be made here, if they cannot.
QString TestMount::missingTools(const QString &fileSystem)
{
    const QStringList needed = fileSystem == QLatin1String("vfat")
        ? QStringList{QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy"), QStringLiteral("mmd")}
        : QStringList{QStringLiteral("mke2fs")};
    for (const QString &name : needed) {
        if (tool(name).isEmpty())
            return name + QStringLiteral(" is not installed (dosfstools, mtools, e2fsprogs)");
    }
    return {};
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

    if (fileSystem == QLatin1String("vfat")) {
        run(QStringLiteral("mkfs.vfat"), {QStringLiteral("-C"), qs(image), QStringLiteral("1440")});
        // mtools writes short names in the code page it is told.
        const fs::path config = m_root / "mtoolsrc";
        put(config, "DEFAULT_CODEPAGE=866\n");
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("MTOOLSRC"), qs(config));
        environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
        const QString img = qs(image);
        run(QStringLiteral("mcopy"), {QStringLiteral("-i"), img, qs(content / kShortName.toStdString()),
                                      QStringLiteral("::") + kShortName}, environment);
        run(QStringLiteral("mcopy"), {QStringLiteral("-i"), img, qs(content / kLongName.toStdString()),
                                      QStringLiteral("::") + kLongName}, environment);
        run(QStringLiteral("mmd"), {QStringLiteral("-i"), img, QStringLiteral("::") + kFolder}, environment);
        run(QStringLiteral("mcopy"), {QStringLiteral("-i"), img, qs(content / kFolder.toStdString() / kInner.toStdString()),
                                      QStringLiteral("::") + kFolder + QLatin1Char('/') + kInner}, environment);
        // The directory entry really holds the name in code page 866 ("ФАЙЛ    TXT").
        const std::string bytes = readAll(image);
        QVERIFY2(bytes.find("\x94\x80\x89\x8b    TXT") != std::string::npos, "no CP866 short name in the image");
    } else {
        run(QStringLiteral("mke2fs"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), fileSystem,
                                       QStringLiteral("-d"), qs(content), qs(image), QStringLiteral("1440")});
    }
}

TestMount::Loop TestMount::attach(const fs::path &image, bool readOnly)
{
    QProcess process;
    QStringList arguments{QStringLiteral("--find"), QStringLiteral("--show")};
    if (readOnly)
        arguments << QStringLiteral("--read-only");
    process.start(tool(QStringLiteral("losetup")), arguments << qs(image));
    process.waitForFinished(30000);
    Loop loop;
    loop.device = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (process.exitCode() != 0 || loop.device.isEmpty()) {
        qWarning("losetup: %s", process.readAllStandardError().constData());
        return {};
    }
    m_attached << loop.device;
    struct stat st {};
    if (::stat(QFile::encodeName(loop.device).constData(), &st) == 0) {
        loop.major = major(st.st_rdev);
        loop.minor = minor(st.st_rdev);
    }
    return loop;
}

TestMount::Loop TestMount::freeLoop()
{
    QProcess process;
    process.start(tool(QStringLiteral("losetup")), {QStringLiteral("--find")});
    process.waitForFinished(30000);
    Loop loop;
    loop.device = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    struct stat st {};
    if (!loop.device.isEmpty() && ::stat(QFile::encodeName(loop.device).constData(), &st) == 0) {
        loop.major = major(st.st_rdev);
        loop.minor = minor(st.st_rdev);
    }
    return loop;
}

// A recorded sysfs in which the machine has one kernel floppy drive, fd0,
// whose device file is the loop device.
void TestMount::pointDriveAt(const Loop &loop)
{
    const fs::path block = m_root / "sys/block/fd0";
    fs::remove_all(m_root / "sys");
    fs::remove_all(m_root / "dev");
    fs::create_directories(block);
    fs::create_directories(m_root / "dev");
    fs::create_directories(m_root / "udev");
    std::ofstream(block / "dev") << loop.major << ':' << loop.minor << '\n';
    std::ofstream(block / "uevent") << "MAJOR=" << loop.major << "\nMINOR=" << loop.minor << "\nDEVNAME=fd0\n";
    fs::create_symlink(loop.device.toStdString(), m_root / "dev/fd0");
}

std::shared_ptr<platform::LinuxDriveMap> TestMount::makeMap(const QString &fileSystem)
{
    platform::LinuxDriveMap::Settings settings;
    settings.sources.sysfs = m_root / "sys";
    settings.sources.udevData = m_root / "udev";
    settings.sources.dev = m_root / "dev";
    settings.sources.folders = {};
    settings.fileSystem = fileSystem.toStdString();
    settings.options = fileSystem == QLatin1String("vfat") ? "utf8,codepage=866" : "";
    // udisks2, where it runs, would mount elsewhere: the test takes the
    // system call, as on a machine without it.
    settings.useUdisks = false;
    settings.privateFolder = m_root / "run";
    settings.busyWait = std::chrono::milliseconds(600);
    return std::make_shared<platform::LinuxDriveMap>(settings);
}

std::vector<platform::MountEntry> TestMount::mountsOf(const Loop &loop) const
{
    std::vector<platform::MountEntry> mounts;
    for (const platform::MountEntry &entry : platform::parseMountInfo(readAll("/proc/self/mountinfo"))) {
        if (entry.major == loop.major && entry.minor == loop.minor)
            mounts.push_back(entry);
    }
    return mounts;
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
    if (const QString missing = missingTools(fileSystem); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(fileSystem, image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, writeProtected);
    QVERIFY(!loop.device.isEmpty());
    pointDriveAt(loop);

    auto map = makeMap(fileSystem);
    platform::LinuxFileSystem files(map);
    QVERIFY(files.DriveExists(QStringLiteral("A:")));
    QVERIFY(!files.DriveExists(QStringLiteral("B:")));
    QVERIFY(mountsOf(loop).empty()); // finding the drive mounts nothing

    try {
        QVERIFY(files.FolderExists(QStringLiteral("A:")));
    } catch (const Failure &failure) {
        if (failure.number() == ENODEV)
            QSKIP(qPrintable(QStringLiteral("the kernel here cannot mount %1: %2").arg(fileSystem, failure.description())));
        QFAIL(failure.what());
    }

    // Mounted once, in the private folder, read-only when write-protected.
    std::vector<platform::MountEntry> mounts = mountsOf(loop);
    QCOMPARE(mounts.size(), size_t(1));
    QVERIFY(mounts[0].mountPoint.parent_path() == m_root / "run");
    QCOMPARE(mounts[0].readOnly(), writeProtected);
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
    files.CopyFile(QStringLiteral("A:\\") + kShortName, qs(saved / kShortName.toStdString()), true);
    files.CopyFolder(QStringLiteral("A:\\") + kFolder, qs(saved / kFolder.toStdString()), true);
    QCOMPARE(QByteArray::fromStdString(readAll(saved / kShortName.toStdString())), kShortText);
    QCOMPARE(QByteArray::fromStdString(readAll(saved / kFolder.toStdString() / kInner.toStdString())), kInnerText);

    // Erasing: a write-protected diskette refuses, so it is never reported clear.
    if (writeProtected) {
        try {
            files.DeleteFile(QStringLiteral("A:\\") + kLongName, true);
            QFAIL("a file on a write-protected diskette was deleted");
        } catch (const Failure &failure) {
            QCOMPARE(failure.number(), EROFS);
        }
        QVERIFY(files.FileExists(QStringLiteral("A:\\") + kLongName));
    } else {
        files.DeleteFile(QStringLiteral("A:\\") + kLongName, true);
        QVERIFY(!files.FileExists(QStringLiteral("A:\\") + kLongName));
    }

    files.Release(QStringLiteral("A:"));
    QVERIFY(mountsOf(loop).empty());
    QVERIFY(fs::is_empty(m_root / "run")); // its mount folder is gone too

    // The next pass mounts it again and finds what the last one left.
    QVERIFY(files.FolderExists(QStringLiteral("A:")));
    QCOMPARE(files.FileExists(QStringLiteral("A:\\") + kLongName), writeProtected);
    QVERIFY(files.FileExists(QStringLiteral("A:\\") + kShortName));
    files.Release(QStringLiteral("A:"));
    QVERIFY(mountsOf(loop).empty());
}

// A diskette the user or the desktop mounted is read where it is, and left
// mounted at the end of the pass.
void TestMount::someoneElsesMountStays()
{
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = missingTools(QStringLiteral("ext2")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(QStringLiteral("ext2"), image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, false);
    QVERIFY(!loop.device.isEmpty());
    pointDriveAt(loop);
    const fs::path userMount = m_root / "Мои диски/floppy 1"; // blanks: escaped in mountinfo
    fs::create_directories(userMount);
    QVERIFY2(::mount(loop.device.toLocal8Bit().constData(), userMount.c_str(), "ext2", MS_NOSUID, nullptr) == 0,
             strerror(errno));

    auto map = makeMap(QStringLiteral("ext2"));
    QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(userMount));
    {
        platform::LinuxFileSystem files(map);
        QVERIFY(files.FolderExists(QStringLiteral("A:")));
        QCOMPARE(names(files.Files(QStringLiteral("A:"))), (QStringList{kLongName, kShortName}));
        files.Release(QStringLiteral("A:"));
    }
    map->release(QStringLiteral("A:"));
    map.reset();
    const std::vector<platform::MountEntry> mounts = mountsOf(loop);
    QCOMPARE(mounts.size(), size_t(1));
    QVERIFY(mounts[0].mountPoint == userMount);
    QCOMPARE(::umount2(userMount.c_str(), 0), 0);
}

void TestMount::busyUnmountIsRetriedNeverForced()
{
    const fs::path image = m_root / "diskette.img";
    if (const QString missing = missingTools(QStringLiteral("ext2")); !missing.isEmpty())
        QSKIP(qPrintable(missing));
    makeImage(QStringLiteral("ext2"), image);
    if (QTest::currentTestFailed())
        return;
    const Loop loop = attach(image, false);
    QVERIFY(!loop.device.isEmpty());
    pointDriveAt(loop);
    auto map = makeMap(QStringLiteral("ext2"));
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
    QCOMPARE(mountsOf(loop).size(), size_t(1));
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
    QVERIFY(mountsOf(loop).empty());
}

void TestMount::noReadableDiskette_data()
{
    QTest::addColumn<QString>("diskette");
    QTest::addColumn<QString>("fileSystem");
    QTest::addColumn<int>("failure"); // 0: the drive is empty, no failure
    QTest::newRow("drive without a medium") << QStringLiteral("none") << QStringLiteral("ext2") << 0;
    QTest::newRow("unformatted diskette") << QStringLiteral("zeros") << QStringLiteral("ext2") << 0;
    QTest::newRow("file system unknown to the kernel") << QStringLiteral("ext2") << QStringLiteral("nosuchfs")
                                                      << ENODEV;
}

void TestMount::noReadableDiskette()
{
    QFETCH(QString, diskette);
    QFETCH(QString, fileSystem);
    QFETCH(int, failure);
    const fs::path image = m_root / "diskette.img";
    Loop loop;
    if (diskette == QLatin1String("none")) {
        loop = freeLoop(); // a loop device with nothing attached reads as a drive without a medium
    } else {
        if (diskette == QLatin1String("zeros")) {
            std::ofstream(image).close();
            fs::resize_file(image, 1474560);
        } else {
            if (const QString missing = missingTools(diskette); !missing.isEmpty())
                QSKIP(qPrintable(missing));
            makeImage(diskette, image);
            if (QTest::currentTestFailed())
                return;
        }
        loop = attach(image, false);
    }
    QVERIFY(!loop.device.isEmpty());
    pointDriveAt(loop);

    auto map = makeMap(fileSystem);
    platform::LinuxFileSystem files(map);
    QVERIFY(files.DriveExists(QStringLiteral("A:")));
    try {
        QVERIFY(!files.FolderExists(QStringLiteral("A:")));
        QCOMPARE(0, failure);
    } catch (const Failure &raised) {
        QCOMPARE(raised.number(), failure);
        QVERIFY2(raised.description().contains(fileSystem), qPrintable(raised.description()));
    }
    QVERIFY(mountsOf(loop).empty());
    QVERIFY(!fs::exists(m_root / "run") || fs::is_empty(m_root / "run"));
}

QTEST_MAIN(TestMount)
#include "tst_mount.moc"
