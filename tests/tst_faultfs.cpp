#include "platform/Failure.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/SmallDisk.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

// The faulty diskette and the full disk that the other tests build on: each
// fault fails with the errno it promises, where it promises, and nowhere else.
class TestFaultFs : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void faults_data();
    void faults();
    void takeOutCountsOperations();
    void readRate_data();
    void readRate();
    void copyAndEraseThrough();
    void smallDiskFillsUp();
};

namespace {

#define REQUIRE_FUSE()                                                                                                 \
    do {                                                                                                               \
        QString why;                                                                                                   \
        if (!FaultFsMount::available(&why))                                                                            \
            QSKIP(qPrintable(why));                                                                                    \
    } while (false)

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &b : bytes)
        b = static_cast<char>(random.generate() & 0xff);
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

const QByteArray &fileA()
{
    static const QByteArray bytes = randomBytes(10000, 1);
    return bytes;
}

// DOCS/A.BIN (10000 bytes), DOCS/SUB/B.TXT, DOCS/EMPTY/.
void makeDiskette(const QString &root)
{
    writeFile(root + "/DOCS/A.BIN", fileA());
    writeFile(root + "/DOCS/SUB/B.TXT", "b\n");
    QVERIFY(QDir().mkpath(root + "/DOCS/EMPTY"));
}

// One call on the mounted diskette; answers 0 or the errno it failed with.
// "read PATH OFFSET SIZE" also checks that the bytes it got are the file's.
int probe(const QString &mount, const QString &what)
{
    const QStringList words = what.split(' ');
    const QByteArray path = QFile::encodeName(mount + "/" + words.value(1));
    const QString &op = words[0];
    if (op == "read") {
        const int fd = ::open(path.constData(), O_RDONLY);
        if (fd < 0)
            return errno;
        const off_t offset = words.value(2).toLongLong();
        QByteArray buffer(words.value(3).toInt(), '\0');
        const ssize_t n = ::pread(fd, buffer.data(), static_cast<size_t>(buffer.size()), offset);
        const int error = n < 0 ? errno : 0;
        ::close(fd);
        if (error)
            return error;
        if (n != buffer.size() || buffer != fileA().mid(offset, buffer.size()))
            return -1; // wrong bytes
        return 0;
    }
    if (op == "readall") {
        // Reads to the end or the first failure; the bytes got must be the
        // file's first N.
        const int fd = ::open(path.constData(), O_RDONLY);
        if (fd < 0)
            return errno;
        QByteArray got;
        QByteArray buffer(64 * 1024, '\0');
        int error = 0;
        for (;;) {
            const ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()));
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got += buffer.left(n);
        }
        ::close(fd);
        const qsizetype expected = words.value(2).toLongLong();
        return got.size() == expected && got == fileA().left(expected) ? error : -1;
    }
    if (op == "list") {
        DIR *dir = ::opendir(path.constData());
        if (!dir)
            return errno;
        int error = 0;
        for (;;) {
            errno = 0;
            if (!::readdir(dir)) {
                error = errno;
                break;
            }
        }
        ::closedir(dir);
        return error;
    }
    if (op == "stat") {
        struct stat st = {};
        return ::lstat(path.constData(), &st) == 0 ? 0 : errno;
    }
    if (op == "unlink")
        return ::unlink(path.constData()) == 0 ? 0 : errno;
    if (op == "rmdir")
        return ::rmdir(path.constData()) == 0 ? 0 : errno;
    if (op == "create") {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            return errno;
        ::close(fd);
        return 0;
    }
    qFatal("unknown probe %s", qPrintable(what));
}

} // namespace

void TestFaultFs::faults_data()
{
    QTest::addColumn<bool>("atMount");       // set on the command line, else while mounted
    QTest::addColumn<QStringList>("faults"); // commands to the file system
    QTest::addColumn<QStringList>("fine");   // probes that must still succeed, in order
    QTest::addColumn<QString>("failing");    // the probe that must fail
    QTest::addColumn<int>("expected");       // with this errno
    QTest::addColumn<QString>("after");      // then this one too, with the same errno

    const QStringList none;
    QTest::newRow("bad sector, set at mount")
        << true << QStringList{"bad-read 4096 /DOCS/A.BIN"}
        << QStringList{"read DOCS/A.BIN 0 4096", "read DOCS/A.BIN 4608 512", "stat DOCS/A.BIN"}
        << "readall DOCS/A.BIN 4096" << EIO << "read DOCS/A.BIN 4500 8";
    QTest::newRow("bad sector, set while mounted") << false << QStringList{"bad-read 8000+1000 /DOCS/A.BIN"}
                                                   << QStringList{"read DOCS/A.BIN 0 8000", "read DOCS/A.BIN 9000 1000"}
                                                   << "read DOCS/A.BIN 8999 1" << EIO << "read DOCS/A.BIN 8000 2000";
    QTest::newRow("folder that cannot be listed")
        << false << QStringList{"bad-list /DOCS/SUB"}
        << QStringList{"list DOCS", "stat DOCS/SUB", "list DOCS/EMPTY", "stat DOCS/SUB/B.TXT"} << "list DOCS/SUB" << EIO
        << "list DOCS/SUB";
    QTest::newRow("taken out at the second read")
        << false << QStringList{"gone-after 1 read /DOCS/A.BIN"}
        << QStringList{"list DOCS", "read DOCS/A.BIN 0 512", "stat DOCS/SUB/B.TXT"} << "read DOCS/A.BIN 512 512" << EIO
        << "list /";
    QTest::newRow("taken out at the first delete, ENOMEDIUM")
        << true << QStringList{"gone-errno ENOMEDIUM", "gone-after 0 unlink"}
        << QStringList{"read DOCS/A.BIN 0 10000", "create DOCS/NEW"} << "unlink DOCS/SUB/B.TXT" << ENOMEDIUM
        << "stat DOCS";
    QTest::newRow("taken out at once") << false << QStringList{"gone-now"} << none << "stat DOCS" << EIO
                                       << "create NEW";
    QTest::newRow("write-protected: file")
        << false << QStringList{"refuse-deletes on"} << QStringList{"read DOCS/A.BIN 0 10000", "create DOCS/NEW"}
        << "unlink DOCS/A.BIN" << EROFS << "unlink DOCS/NEW";
    QTest::newRow("write-protected: folder") << true << QStringList{"refuse-deletes"} << QStringList{"list DOCS/EMPTY"}
                                             << "rmdir DOCS/EMPTY" << EROFS << "rmdir DOCS/EMPTY";
    QTest::newRow("read-only diskette") << false << QStringList{"read-only on"}
                                        << QStringList{"read DOCS/A.BIN 0 10000"} << "create DOCS/NEW" << EROFS
                                        << "unlink DOCS/A.BIN";
}

void TestFaultFs::faults()
{
    QFETCH(bool, atMount);
    QFETCH(QStringList, faults);
    QFETCH(QStringList, fine);
    QFETCH(QString, failing);
    QFETCH(int, expected);
    QFETCH(QString, after);
    REQUIRE_FUSE();

    FaultFsMount diskette;
    makeDiskette(diskette.backing());
    QVERIFY2(diskette.start(atMount ? faults : QStringList()), qPrintable(diskette.error()));
    if (!atMount) {
        for (const QString &fault : faults)
            QVERIFY2(diskette.command(fault), qPrintable(diskette.error()));
    }

    for (const QString &call : fine) {
        const int error = probe(diskette.mountPoint(), call);
        QVERIFY2(error == 0, qPrintable(QStringLiteral("%1: %2").arg(call).arg(error)));
    }

    const auto target = [&](const QString &call) { return diskette.backing() + "/" + call.section(' ', 1, 1); };
    const bool existed = QFileInfo::exists(target(failing));
    QCOMPARE(probe(diskette.mountPoint(), failing), expected);
    QCOMPARE(probe(diskette.mountPoint(), after), expected);
    // A refused call leaves the diskette as it was.
    QCOMPARE(QFileInfo::exists(target(failing)), existed);
    QCOMPARE(QFile(diskette.backing() + "/DOCS/A.BIN").size(), fileA().size());

    // Cleared, the same diskette reads again.
    QVERIFY2(diskette.clearFaults(), qPrintable(diskette.error()));
    QCOMPARE(probe(diskette.mountPoint(), "read DOCS/A.BIN 0 10000"), 0);
    QCOMPARE(probe(diskette.mountPoint(), "list DOCS/SUB"), 0);
}

// Counted over every call, the take-out comes exactly after the given number,
// and counts afresh after a reset.
void TestFaultFs::takeOutCountsOperations()
{
    REQUIRE_FUSE();
    FaultFsMount diskette;
    makeDiskette(diskette.backing());
    QVERIFY2(diskette.start(), qPrintable(diskette.error()));
    const QString mount = diskette.mountPoint();

    // What listing a folder and reading a file cost in calls on this kernel.
    QVERIFY(diskette.resetCount());
    QCOMPARE(probe(mount, "list DOCS"), 0);
    QCOMPARE(probe(mount, "read DOCS/A.BIN 0 512"), 0);
    const qint64 cost = diskette.operationCount();
    QVERIFY2(cost >= 4, qPrintable(QString::number(cost))); // look-up, open, read and listing at least
    qInfo("listing a folder and reading a file: %lld calls", cost);

    // One call fewer, and the last of them, the read itself, fails.
    QVERIFY(diskette.takeOutAfter(static_cast<quint64>(cost - 1)));
    QCOMPARE(probe(mount, "list DOCS"), 0);
    QCOMPARE(probe(mount, "read DOCS/A.BIN 0 512"), EIO);

    // Armed again (the diskette is back in), all of them succeed and the next fails.
    QVERIFY(diskette.takeOutAfter(static_cast<quint64>(cost)));
    for (int round = 0; round < 2; ++round) {
        QVERIFY(diskette.resetCount());
        QCOMPARE(probe(mount, "list DOCS"), 0);
        QCOMPARE(probe(mount, "read DOCS/A.BIN 0 512"), 0);
        QCOMPARE(diskette.operationCount(), cost);
        QCOMPARE(probe(mount, "stat DOCS"), EIO);
        QCOMPARE(probe(mount, "list DOCS"), EIO);
    }

    QVERIFY(diskette.takeOutNow());
    QCOMPARE(probe(mount, "stat DOCS"), EIO);
    QVERIFY(diskette.putBack());
    QCOMPARE(probe(mount, "stat DOCS"), 0);

    // A fault it does not understand is refused, while mounted and at the start.
    QVERIFY(!diskette.command("gone-after many"));
    QVERIFY(!diskette.command("bad-read 10 DOCS/A.BIN")); // not from the root
    FaultFsMount refused;
    QVERIFY(!refused.start({"gone-after many"}));
    QVERIFY2(refused.error().contains("gone-after"), qPrintable(refused.error()));
    QVERIFY(!refused.isMounted());
}

void TestFaultFs::readRate_data()
{
    QTest::addColumn<quint64>("rate");
    QTest::addColumn<int>("size");
    QTest::newRow("a floppy's 46 KB/s") << quint64(46 * 1000) << 69 * 1000;
    QTest::newRow("1 MB/s") << quint64(1000 * 1000) << 1500 * 1000;
}

void TestFaultFs::readRate()
{
    QFETCH(quint64, rate);
    QFETCH(int, size);
    REQUIRE_FUSE();
    FaultFsMount diskette;
    const QByteArray bytes = randomBytes(size, 2);
    writeFile(diskette.backing() + "/BIG.BIN", bytes);
    QVERIFY2(diskette.start({QStringLiteral("read-rate %1").arg(rate)}), qPrintable(diskette.error()));

    QFile file(diskette.mountPoint() + "/BIG.BIN");
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Unbuffered));
    QElapsedTimer timer;
    timer.start();
    QByteArray read;
    for (;;) {
        const QByteArray chunk = file.read(64 * 1024);
        if (chunk.isEmpty())
            break;
        read += chunk;
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    QCOMPARE(read, bytes);

    const double expected = double(size) / double(rate);
    const double measured = double(size) / seconds;
    qInfo("set %llu B/s, read %d bytes in %.3f s: %.0f B/s (%+.2f%%)", rate, size, seconds, measured,
          (measured / double(rate) - 1) * 100);
    QVERIFY2(seconds >= expected * 0.98, "faster than the set rate");
    QVERIFY2(seconds <= expected * 1.10 + 0.05, "slower than the set rate");
}

namespace {

// Every item under root: its kind and bytes, or the link's target.
QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> items;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = path.mid(root.size());
        if (info.isSymLink()) {
            const QByteArray raw = QFile::encodeName(path);
            char target[4096];
            const ssize_t n = ::readlink(raw.constData(), target, sizeof target);
            items[name] = "link " + QByteArray(target, n > 0 ? n : 0);
        } else if (info.isDir()) {
            items[name] = "folder";
        } else {
            QFile file(path);
            items[name] = file.open(QIODevice::ReadOnly) ? "file " + file.readAll() : "unreadable";
        }
    }
    return items;
}

} // namespace

// With no fault the diskette is a faithful folder: the program's own file
// service copies a tree off it byte for byte, writes one onto it, and erases.
void TestFaultFs::copyAndEraseThrough()
{
    REQUIRE_FUSE();
    FaultFsMount diskette;
    const QString back = diskette.backing();
    makeDiskette(back);
    writeFile(back + "/DOCS/SUB/Отчёт за май.txt", randomBytes(300 * 1000, 3));
    writeFile(back + "/ПУСТОЙ.TXT", {});
    QVERIFY(QFile::link("SUB/B.TXT", back + "/DOCS/B.LNK"));
    QVERIFY2(diskette.start(), qPrintable(diskette.error()));
    QVERIFY(diskette.isMounted());

    struct stat parent = {};
    struct stat mounted = {};
    QCOMPARE(::stat(QFile::encodeName(back).constData(), &parent), 0);
    QCOMPARE(::stat(QFile::encodeName(diskette.mountPoint()).constData(), &mounted), 0);
    QVERIFY(mounted.st_dev != parent.st_dev);

    QTemporaryDir save;
    auto drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{
        {"A:", QFile::encodeName(diskette.mountPoint()).toStdString()}});
    platform::DriveFileSystem fs(drives);
    const QMap<QString, QByteArray> original = tree(back);
    QCOMPARE(original.size(), 8);
    try {
        QVERIFY(fs.FolderExists("A:"));
        QCOMPARE(fs.FolderSize("A:\\DOCS"), qint64(10000 + 2 + 300 * 1000 + 9));
        fs.CopyFolder("A:\\DOCS", save.path() + "/DOCS", true);
        fs.CopyFile("A:\\ПУСТОЙ.TXT", save.path() + "/ПУСТОЙ.TXT", true);
        QCOMPARE(tree(save.path()), original);

        // Back onto the diskette, into a folder of its own, and erased again.
        fs.CreateFolder("A:\\COPY");
        fs.CopyFolder(save.path() + "/DOCS", "A:\\COPY\\DOCS", true);
        QMap<QString, QByteArray> saved = tree(save.path());
        saved.remove("/ПУСТОЙ.TXT");
        QCOMPARE(tree(back + "/COPY"), saved);
        fs.DeleteFolder("A:\\COPY", true);
        fs.DeleteFolder("A:\\DOCS", true);
        fs.DeleteFile("A:\\ПУСТОЙ.TXT", true);
        fs.Flush("A:");
    } catch (const platform::Failure &failure) {
        QFAIL(failure.what());
    }
    QCOMPARE(QDir(back).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());

    // What the service does not call, but a test may.
    writeFile(diskette.mountPoint() + "/T.BIN", randomBytes(5000, 4));
    QVERIFY(QFile::resize(diskette.mountPoint() + "/T.BIN", 1000));
    QCOMPARE(QFileInfo(back + "/T.BIN").size(), 1000);
    QVERIFY(QFile::setPermissions(diskette.mountPoint() + "/T.BIN", QFile::ReadOwner));
    struct stat file = {};
    QCOMPARE(::stat(QFile::encodeName(back + "/T.BIN").constData(), &file), 0);
    QCOMPARE(file.st_mode & 07777, mode_t(0400));
    QVERIFY(QFile::rename(diskette.mountPoint() + "/T.BIN", diskette.mountPoint() + "/U.BIN"));
    QVERIFY(QFileInfo::exists(back + "/U.BIN"));
    struct statvfs st = {};
    QCOMPARE(::statvfs(QFile::encodeName(diskette.mountPoint()).constData(), &st), 0);
    QVERIFY(st.f_blocks > 0);

    diskette.stop();
    QVERIFY(!diskette.isMounted());
    QVERIFY(QFileInfo::exists(back + "/U.BIN"));
}

void TestFaultFs::smallDiskFillsUp()
{
    QString why;
    if (!SmallDisk::available(&why))
        QSKIP(qPrintable(why));
    SmallDisk disk;
    QVERIFY2(disk.mount(64 * 1024), qPrintable(disk.error()));

    const QByteArray path = QFile::encodeName(disk.path() + "/FULL.BIN");
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    QVERIFY(fd >= 0);
    const QByteArray block(4096, 'x');
    qint64 written = 0;
    int error = 0;
    while (written < 1024 * 1024) {
        const ssize_t n = ::write(fd, block.constData(), static_cast<size_t>(block.size()));
        if (n < 0) {
            error = errno;
            break;
        }
        written += n;
    }
    ::close(fd);
    QCOMPARE(error, ENOSPC);
    QVERIFY2(written <= 64 * 1024, qPrintable(QString::number(written)));
    QVERIFY2(written >= 32 * 1024, qPrintable(QString::number(written)));

    const QString where = disk.path();
    disk.unmount();
    QVERIFY(!disk.isMounted());
    struct stat folder = {};
    struct stat parent = {};
    QCOMPARE(::stat(QFile::encodeName(where).constData(), &folder), 0);
    QCOMPARE(::stat(QFile::encodeName(where + "/..").constData(), &parent), 0);
    QCOMPARE(folder.st_dev, parent.st_dev);
    QVERIFY(!QFileInfo::exists(where + "/FULL.BIN"));
}

QTEST_MAIN(TestFaultFs)
#include "tst_faultfs.moc"
