// SPDX-License-Identifier: GPL-3.0-or-later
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
    void saveLies_data();
    void saveLies();
    void truncateOnFlushWhen();
    void endlessFile_data();
    void endlessFile();
    void growingFile_data();
    void growingFile();
    void loopFolder_data();
    void loopFolder();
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
    const QStringList malformed{
        "flip-byte", "flip-byte x",           "flip-byte 1 DOCS",      "zeros-past -1", "truncate-on-flush x",
        "endless",   "growing /DOCS/A.BIN 0", "growing /DOCS/A.BIN x", "loop DOCS"};
    for (const QString &line : malformed)
        QVERIFY2(!diskette.command(line), qPrintable(line));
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
    // Never faster than the set rate; how much slower a busy machine makes
    // it is no check of the throttle.
    QVERIFY2(seconds >= expected * 0.98, "faster than the set rate");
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
        const platform::CopyRecord docs = fs.CopyFolder("A:\\DOCS", save.path() + "/DOCS");
        const platform::CopyRecord empty = fs.CopyFile("A:\\ПУСТОЙ.TXT", save.path() + "/ПУСТОЙ.TXT");
        QCOMPARE(tree(save.path()), original);

        // Back onto the diskette, into a folder of its own, and erased again
        // (by the test: the service erases only what it copied).
        fs.CreateFolder("A:\\COPY");
        fs.CopyFolder(save.path() + "/DOCS", "A:\\COPY\\DOCS");
        QMap<QString, QByteArray> saved = tree(save.path());
        saved.remove("/ПУСТОЙ.TXT");
        QCOMPARE(tree(back + "/COPY"), saved);
        QVERIFY(QDir(diskette.mountPoint() + "/COPY").removeRecursively());
        fs.DeleteCopied("A:\\DOCS", docs);
        fs.DeleteCopied("A:\\ПУСТОЙ.TXT", empty);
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

namespace {

// Writes a new file the way a copy does: written in pieces, closed, and then
// the folder's file system synced.
void copyInto(const QString &path, const QByteArray &bytes)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY2(fd >= 0, qPrintable(path));
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n =
            ::write(fd, bytes.constData() + done, static_cast<size_t>(qMin<qsizetype>(4096, bytes.size() - done)));
        QVERIFY(n > 0);
        done += n;
    }
    QCOMPARE(::close(fd), 0);
    const int folder = ::open(QFile::encodeName(QFileInfo(path).path()).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(folder >= 0);
    QCOMPARE(::syncfs(folder), 0);
    ::close(folder);
}

// Reads from the start until the end or until limit bytes.
QByteArray readUpTo(const QString &path, qint64 limit)
{
    QByteArray got;
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "cannot open";
    QByteArray buffer(64 * 1024, '\0');
    while (got.size() < limit) {
        const ssize_t n =
            ::read(fd, buffer.data(), static_cast<size_t>(qMin<qint64>(buffer.size(), limit - got.size())));
        if (n <= 0)
            break;
        got += buffer.left(n);
    }
    ::close(fd);
    return got;
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("cannot open");
}

// bytes, then bytes over again, size bytes in all.
QByteArray repeated(const QByteArray &bytes, qint64 size)
{
    QByteArray out;
    while (out.size() < size)
        out += bytes.left(size - out.size());
    return out;
}

// bytes as a lie changes them: "same", "flip N" (byte N XOR 0xFF, where
// there is one) or "zeros N" (zeros from byte N on).
QByteArray changed(QByteArray bytes, const QString &how)
{
    const QStringList words = how.split(' ');
    const qsizetype at = words.value(1).toLongLong();
    if (words[0] == "flip" && at < bytes.size())
        bytes[at] = static_cast<char>(bytes[at] ^ 0xff);
    else if (words[0] == "zeros" && at < bytes.size())
        bytes.replace(at, bytes.size() - at, QByteArray(bytes.size() - at, '\0'));
    else if (words[0] != "same" && words[0] != "flip" && words[0] != "zeros")
        qFatal("unknown change %s", qPrintable(how));
    return bytes;
}

qint64 sizeOf(const QString &path)
{
    struct stat st
    {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

// Turns off what the faults set: each by its own "off", or all at once.
bool stopFaults(FaultFsMount &mount, const QStringList &faults, const QString &how)
{
    if (how == "clear")
        return mount.clearFaults();
    for (const QString &fault : faults) {
        if (!mount.turnOff(fault.section(' ', 0, 0)))
            return false;
    }
    return true;
}

} // namespace

void TestFaultFs::saveLies_data()
{
    QTest::addColumn<bool>("atMount");
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QString>("stop");        // "off" (each fault's own) or "clear"
    QTest::addColumn<QString>("bigSeen");     // how DOCS/BIG.BIN (10000 bytes) reads back
    QTest::addColumn<QString>("smallSeen");   // how SMALL.BIN (3000 bytes) reads back
    QTest::addColumn<qint64>("storedLength"); // what is stored of each: its first bytes; -1 all

    QTest::newRow("flip-byte, every file, set at mount") << true << QStringList{"flip-byte 2999"} << "off"
                                                         << "flip 2999"
                                                         << "flip 2999" << qint64(-1);
    QTest::newRow("flip-byte past one file's end") << false << QStringList{"flip-byte 5000"} << "clear"
                                                   << "flip 5000"
                                                   << "same" << qint64(-1);
    QTest::newRow("flip-byte of one file") << false << QStringList{"flip-byte 0 /DOCS/BIG.BIN"} << "off"
                                           << "flip 0"
                                           << "same" << qint64(-1);
    QTest::newRow("flip-byte under a folder") << false << QStringList{"flip-byte 9999 /DOCS"} << "clear"
                                              << "flip 9999"
                                              << "same" << qint64(-1);
    QTest::newRow("zeros-past, set at mount") << true << QStringList{"zeros-past 4096"} << "off"
                                              << "zeros 4096"
                                              << "same" << qint64(-1);
    QTest::newRow("zeros-past 0") << false << QStringList{"zeros-past 0"} << "clear"
                                  << "zeros 0"
                                  << "zeros 0" << qint64(-1);
    QTest::newRow("truncate-on-flush to 0, set at mount") << true << QStringList{"truncate-on-flush"} << "off"
                                                          << "zeros 0"
                                                          << "zeros 0" << qint64(0);
    QTest::newRow("truncate-on-flush to 4096") << false << QStringList{"truncate-on-flush 4096"} << "clear"
                                               << "zeros 4096"
                                               << "same" << qint64(4096);
}

// A save folder that takes every write and gives back something else: the
// sizes are what was written, the bytes are not, and only the lie's own
// kind of damage is stored.
void TestFaultFs::saveLies()
{
    QFETCH(bool, atMount);
    QFETCH(QStringList, faults);
    QFETCH(QString, stop);
    QFETCH(QString, bigSeen);
    QFETCH(QString, smallSeen);
    QFETCH(qint64, storedLength);
    REQUIRE_FUSE();

    QTemporaryDir program;
    FaultFsMount save(program.filePath("Сохраненное"));
    QVERIFY2(save.start(atMount ? faults : QStringList()), qPrintable(save.error()));
    QCOMPARE(save.mountPoint(), QFileInfo(program.filePath("Сохраненное")).canonicalFilePath());
    for (const QString &fault : atMount ? QStringList() : faults)
        QVERIFY2(save.command(fault), qPrintable(save.error()));

    const QMap<QString, QByteArray> files{{"DOCS/BIG.BIN", randomBytes(10000, 5)}, {"SMALL.BIN", randomBytes(3000, 6)}};
    const QMap<QString, QString> seen{{"DOCS/BIG.BIN", bigSeen}, {"SMALL.BIN", smallSeen}};
    QVERIFY(QDir().mkpath(save.mountPoint() + "/DOCS"));
    for (auto it = files.cbegin(); it != files.cend(); ++it)
        copyInto(save.mountPoint() + "/" + it.key(), it.value());

    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString mounted = save.mountPoint() + "/" + it.key();
        QCOMPARE(sizeOf(mounted), qint64(it.value().size()));
        QCOMPARE(readAll(mounted), changed(it.value(), seen[it.key()]));
        const QByteArray stored = storedLength < 0 ? it.value() : it.value().left(storedLength);
        QCOMPARE(readAll(save.backing() + "/" + it.key()), stored);
    }

    // Stopped, the same files read back as they are stored, and new ones
    // as they were written.
    QVERIFY2(stopFaults(save, faults, stop), qPrintable(save.error()));
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QByteArray stored = readAll(save.backing() + "/" + it.key());
        QCOMPARE(sizeOf(save.mountPoint() + "/" + it.key()), qint64(stored.size()));
        QCOMPARE(readAll(save.mountPoint() + "/" + it.key()), stored);
    }
    copyInto(save.mountPoint() + "/DOCS/NEW.BIN", files["DOCS/BIG.BIN"]);
    QCOMPARE(readAll(save.mountPoint() + "/DOCS/NEW.BIN"), files["DOCS/BIG.BIN"]);
    QCOMPARE(readAll(save.backing() + "/DOCS/NEW.BIN"), files["DOCS/BIG.BIN"]);
}

// The cut comes when the handle that wrote is flushed: at its close or its
// fsync, not before (what was written reads back while it is open) and not
// from a syncfs of the mount, which reaches no FUSE file system. It sticks
// to the file through a rename, the way a copy takes its real name, and a
// file only read is never cut.
void TestFaultFs::truncateOnFlushWhen()
{
    REQUIRE_FUSE();
    FaultFsMount save;
    const QByteArray bytes = randomBytes(5000, 8);
    writeFile(save.backing() + "/READ.BIN", bytes);
    QVERIFY2(save.start({"truncate-on-flush 100"}), qPrintable(save.error()));
    const QString mount = save.mountPoint();

    const int fd = ::open(QFile::encodeName(mount + "/PART").constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, bytes.constData(), static_cast<size_t>(bytes.size())), ssize_t(bytes.size()));
    QByteArray back(bytes.size(), '\0');
    QCOMPARE(::pread(fd, back.data(), static_cast<size_t>(back.size()), 0), ssize_t(bytes.size()));
    QCOMPARE(back, bytes);
    QCOMPARE(::syncfs(fd), 0);
    QCOMPARE(QFileInfo(save.backing() + "/PART").size(), qint64(5000));
    QCOMPARE(::close(fd), 0);
    QCOMPARE(readAll(save.backing() + "/PART"), bytes.left(100));

    QVERIFY(QFile::rename(mount + "/PART", mount + "/COPY.BIN"));
    const QByteArray lie = bytes.left(100) + QByteArray(4900, '\0');
    QCOMPARE(sizeOf(mount + "/COPY.BIN"), qint64(5000));
    QCOMPARE(readAll(mount + "/COPY.BIN"), lie);

    // An fsync cuts at once, while the file is still open.
    const int synced =
        ::open(QFile::encodeName(mount + "/SYNCED.BIN").constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    QVERIFY(synced >= 0);
    QCOMPARE(::write(synced, bytes.constData(), static_cast<size_t>(bytes.size())), ssize_t(bytes.size()));
    QCOMPARE(::fsync(synced), 0);
    QCOMPARE(QFileInfo(save.backing() + "/SYNCED.BIN").size(), qint64(100));
    QCOMPARE(readAll(mount + "/SYNCED.BIN"), lie);
    QCOMPARE(::close(synced), 0);

    QCOMPARE(readAll(mount + "/READ.BIN"), bytes);
    QCOMPARE(readAll(save.backing() + "/READ.BIN"), bytes);

    // Truncated through the mount, a cut file shows what it now holds.
    QVERIFY(QFile::resize(mount + "/COPY.BIN", 50));
    QCOMPARE(sizeOf(mount + "/COPY.BIN"), qint64(50));
    QCOMPARE(readAll(mount + "/COPY.BIN"), bytes.left(50));
}

void TestFaultFs::endlessFile_data()
{
    QTest::addColumn<bool>("atMount");
    QTest::addColumn<QString>("stop");
    QTest::newRow("set at mount, turned off") << true << "off";
    QTest::newRow("set while mounted, cleared") << false << "clear";
}

// A 1000-byte file that reads on past its end, for ever: its own bytes over
// again, at any offset.
void TestFaultFs::endlessFile()
{
    QFETCH(bool, atMount);
    QFETCH(QString, stop);
    REQUIRE_FUSE();
    FaultFsMount diskette;
    const QByteArray bytes = randomBytes(1000, 9);
    writeFile(diskette.backing() + "/ENDLESS.BIN", bytes);
    writeFile(diskette.backing() + "/PLAIN.BIN", bytes);
    const QStringList faults{"endless /ENDLESS.BIN"};
    QVERIFY2(diskette.start(atMount ? faults : QStringList()), qPrintable(diskette.error()));
    if (!atMount)
        QVERIFY2(diskette.command(faults[0]), qPrintable(diskette.error()));
    const QString endless = diskette.mountPoint() + "/ENDLESS.BIN";

    QCOMPARE(sizeOf(endless), qint64(1000));
    const qint64 far = 4 * 1024 * 1024;
    QCOMPARE(readUpTo(endless, far), repeated(bytes, far));
    const int fd = ::open(QFile::encodeName(endless).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QByteArray chunk(1000, '\0');
    const ssize_t n = ::pread(fd, chunk.data(), 1000, off_t(1000) * 1000 * 1000 * 1000 + 10);
    ::close(fd);
    QCOMPARE(n, ssize_t(1000));
    QCOMPARE(chunk, bytes.mid(10) + bytes.left(10));
    QCOMPARE(readUpTo(diskette.mountPoint() + "/PLAIN.BIN", far), bytes);

    QVERIFY2(stopFaults(diskette, faults, stop), qPrintable(diskette.error()));
    QCOMPARE(readUpTo(endless, far), bytes);
}

void TestFaultFs::growingFile_data()
{
    QTest::addColumn<bool>("atMount");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QString>("stop");
    QTest::newRow("default step, set at mount, turned off") << true << "growing /GROWING.BIN" << qint64(1000) << "off";
    QTest::newRow("700 bytes a step, set while mounted, cleared")
        << false << "growing /GROWING.BIN 700" << qint64(700) << "clear";
}

// A file that is larger at every look: each stat shows more, by whole steps,
// and a read goes as far as the last size shown, then ends.
void TestFaultFs::growingFile()
{
    QFETCH(bool, atMount);
    QFETCH(QString, fault);
    QFETCH(qint64, step);
    QFETCH(QString, stop);
    REQUIRE_FUSE();
    FaultFsMount diskette;
    const QByteArray bytes = randomBytes(1000, 10);
    writeFile(diskette.backing() + "/GROWING.BIN", bytes);
    QVERIFY2(diskette.start(atMount ? QStringList{fault} : QStringList()), qPrintable(diskette.error()));
    if (!atMount)
        QVERIFY2(diskette.command(fault), qPrintable(diskette.error()));
    const QString growing = diskette.mountPoint() + "/GROWING.BIN";

    qint64 last = 1000;
    for (int look = 0; look < 3; ++look) {
        const qint64 size = sizeOf(growing);
        QVERIFY2(size > last && (size - 1000) % step == 0,
                 qPrintable(QStringLiteral("%1 after %2").arg(size).arg(last)));
        last = size;
    }

    const int fd = ::open(QFile::encodeName(growing).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    QByteArray got;
    QByteArray buffer(64 * 1024, '\0');
    const auto readToEnd = [&] {
        for (ssize_t n; (n = ::read(fd, buffer.data(), static_cast<size_t>(buffer.size()))) > 0;)
            got += buffer.left(n);
    };
    struct stat st
    {};
    QCOMPARE(::fstat(fd, &st), 0);
    QVERIFY(st.st_size > last);
    readToEnd();
    QCOMPARE(got, repeated(bytes, st.st_size));
    // Looked at again, it has grown, and the same descriptor reads on.
    const qint64 before = st.st_size;
    QCOMPARE(::fstat(fd, &st), 0);
    QVERIFY(st.st_size > before);
    readToEnd();
    ::close(fd);
    QCOMPARE(got, repeated(bytes, st.st_size));

    QVERIFY2(stopFaults(diskette, {fault}, stop), qPrintable(diskette.error()));
    QCOMPARE(sizeOf(growing), qint64(1000));
    QCOMPARE(sizeOf(growing), qint64(1000));
    QCOMPARE(readAll(growing), bytes);
}

void TestFaultFs::loopFolder_data()
{
    QTest::addColumn<bool>("atMount");
    QTest::addColumn<QString>("stop");
    QTest::newRow("set at mount, turned off") << true << "off";
    QTest::newRow("set while mounted, cleared") << false << "clear";
}

namespace {

// The names in a folder, each with the inode number its entry gives.
QMap<QString, ino_t> entries(const QString &folder)
{
    QMap<QString, ino_t> names;
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return names;
    while (const dirent *entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        if (name != "." && name != "..")
            names[name] = entry->d_ino;
    }
    ::closedir(dir);
    return names;
}

} // namespace

// A folder that is its own ancestor, as a corrupt diskette's folder chain
// makes one: DOCS/LOOP is DOCS, same inode, same contents, without end.
void TestFaultFs::loopFolder()
{
    QFETCH(bool, atMount);
    QFETCH(QString, stop);
    REQUIRE_FUSE();
    FaultFsMount diskette;
    makeDiskette(diskette.backing());
    const QStringList faults{"loop /DOCS"};
    QVERIFY2(diskette.start(atMount ? faults : QStringList()), qPrintable(diskette.error()));
    if (!atMount)
        QVERIFY2(diskette.command(faults[0]), qPrintable(diskette.error()));
    const QString docs = diskette.mountPoint() + "/DOCS";

    struct stat stored
    {};
    QCOMPARE(::stat(QFile::encodeName(diskette.backing() + "/DOCS").constData(), &stored), 0);
    struct stat folder
    {};
    QCOMPARE(::stat(QFile::encodeName(docs).constData(), &folder), 0);
    QCOMPARE(folder.st_ino, stored.st_ino);
    QString deep = docs;
    for (int depth = 1; depth <= 100; ++depth) {
        deep += "/LOOP";
        struct stat st
        {};
        QVERIFY2(::stat(QFile::encodeName(deep).constData(), &st) == 0, qPrintable(QString::number(depth)));
        QVERIFY(S_ISDIR(st.st_mode));
        QCOMPARE(st.st_ino, folder.st_ino);
        QCOMPARE(st.st_dev, folder.st_dev);
    }
    QCOMPARE(readAll(deep + "/A.BIN"), fileA());

    const QMap<QString, ino_t> listed = entries(docs);
    QCOMPARE(listed.keys(), QStringList({"A.BIN", "EMPTY", "LOOP", "SUB"}));
    QCOMPARE(listed["LOOP"], folder.st_ino);
    QCOMPARE(entries(docs + "/LOOP/LOOP"), listed);
    QCOMPARE(probe(diskette.mountPoint(), "stat DOCS/SUB/LOOP"), ENOENT);

    // Removing or moving the loop would reach the folder itself.
    QCOMPARE(probe(diskette.mountPoint(), "rmdir DOCS/LOOP"), ENOTEMPTY);
    const int moved = ::rename(QFile::encodeName(docs + "/LOOP").constData(),
                               QFile::encodeName(diskette.mountPoint() + "/MOVED").constData());
    QCOMPARE(moved == 0 ? 0 : errno, EBUSY);
    QCOMPARE(tree(diskette.backing()).keys(),
             QStringList({"/DOCS", "/DOCS/A.BIN", "/DOCS/EMPTY", "/DOCS/SUB", "/DOCS/SUB/B.TXT"}));

    QVERIFY2(stopFaults(diskette, faults, stop), qPrintable(diskette.error()));
    QCOMPARE(probe(diskette.mountPoint(), "stat DOCS/LOOP"), ENOENT);
    QCOMPARE(entries(docs).keys(), QStringList({"A.BIN", "EMPTY", "SUB"}));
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
