// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Worker.h"
#include "platform/linux/LinuxDriveMap.h"
#include "tests/support/PassTexts.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RecordedUdev.h"
#include "tests/support/UdisksReplies.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::Failure;

namespace {

const QString kFailed = QStringLiteral("org.freedesktop.UDisks2.Error.Failed");
// A child run of this test mounts through the stand-in and is killed: the
// folder of the machine it works on.
const char kChildRoot[] = "OSTRIVEL_UDISKS_CHILD_ROOT";
const QString kBusy = QStringLiteral("org.freedesktop.UDisks2.Error.DeviceBusy");

// Stands in for udisks2 on a private bus: answers Mount and Unmount for the
// block device fd0 as it is told, records what it was asked, and writes the
// mount it makes into the mountinfo file the drive map reads.
class FakeUdisks : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.UDisks2.Filesystem")

public:
    struct Answer
    {
        QString error; // empty: the call succeeds
        QString message;
        fs::path mountedMeanwhile;                 // someone else mounts the diskette there just before the answer
        int delayMs = 0;                           // the answer takes this long, as a drive spinning up does
        std::function<void()> meanwhile = nullptr; // runs just before the answer, while the map waits for it
    };

    fs::path mountInfo;
    fs::path mountPoint;

    void script(QList<Answer> mounts, QList<Answer> unmounts)
    {
        QMutexLocker lock(&m_mutex);
        m_mounts = std::move(mounts);
        m_unmounts = std::move(unmounts);
        m_mountOptions.clear();
        m_unmountOptions.clear();
    }
    QList<QVariantMap> mountOptions()
    {
        QMutexLocker lock(&m_mutex);
        return m_mountOptions;
    }
    QList<QVariantMap> unmountOptions()
    {
        QMutexLocker lock(&m_mutex);
        return m_unmountOptions;
    }
    static QByteArray line(const fs::path &at, const QByteArray &options = "codepage=866,utf8", bool readOnly = false)
    {
        const QByteArray mode = readOnly ? "ro" : "rw";
        return "90 25 2:0 / " + QByteArray::fromStdString(at.string()).replace(" ", "\\040") + " " + mode
            + ",nosuid,nodev shared:40 - vfat /dev/fd0 " + mode + ",uid=1000," + options + "\n";
    }
    static void addMount(const fs::path &mountInfo, const fs::path &at, const QByteArray &options = "codepage=866,utf8",
                         bool readOnly = false)
    {
        fs::create_directories(at);
        std::ofstream(mountInfo, std::ios::app) << line(at, options, readOnly).toStdString();
    }

public Q_SLOTS:
    QString Mount(const QVariantMap &options)
    {
        QMutexLocker lock(&m_mutex);
        m_mountOptions << options;
        const Answer answer = m_mounts.isEmpty() ? Answer() : m_mounts.takeFirst();
        QThread::msleep(answer.delayMs);
        if (answer.meanwhile)
            answer.meanwhile();
        if (!answer.mountedMeanwhile.empty())
            addMount(mountInfo, answer.mountedMeanwhile);
        if (!answer.error.isEmpty()) {
            sendErrorReply(answer.error, answer.message);
            return {};
        }
        addMount(mountInfo, mountPoint, "codepage=866,utf8",
                 options.value(QStringLiteral("options")).toString().split(QLatin1Char(',')).contains(u"ro"));
        return QString::fromStdString(mountPoint.string());
    }

    void Unmount(const QVariantMap &options)
    {
        QMutexLocker lock(&m_mutex);
        m_unmountOptions << options;
        const Answer answer = m_unmounts.isEmpty() ? Answer() : m_unmounts.takeFirst();
        QThread::msleep(answer.delayMs);
        if (answer.meanwhile)
            answer.meanwhile();
        // Busy, not allowed, or failed: the mount stays.
        if (answer.error == kBusy || answer.error == kFailed
            || answer.error.startsWith(QLatin1String("org.freedesktop.UDisks2.Error.NotAuthorized"))) {
            sendErrorReply(answer.error, answer.message);
            return;
        }
        // Unmounted now, by this call or (NotMounted) by someone else just before.
        if (!answer.error.isEmpty())
            sendErrorReply(answer.error, answer.message);
        // Whoever mounted it: the diskette is not mounted anywhere now.
        QFile file(QFile::decodeName(mountInfo.c_str()));
        file.open(QIODevice::ReadOnly);
        QByteArrayList lines = file.readAll().split('\n');
        file.close();
        lines.removeIf([](const QByteArray &line) { return line.contains(" 2:0 "); });
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(lines.join('\n'));
    }

private:
    QMutex m_mutex;
    QList<Answer> m_mounts;
    QList<Answer> m_unmounts;
    QList<QVariantMap> m_mountOptions;
    QList<QVariantMap> m_unmountOptions;
};

// udisks2's answer as it sends it (UdisksReplies).
FakeUdisks::Answer recorded(const udisksReplies::Reply &reply)
{
    return {reply.name, reply.message, {}};
}

// A formatted 1.44 MB FAT image, as mformat makes it.
bool makeFatImage(const fs::path &image)
{
    QProcess mformat;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MTOOLS_SKIP_CHECK"), QStringLiteral("1"));
    mformat.setProcessEnvironment(environment);
    mformat.start(QStringLiteral("mformat"),
                  {QStringLiteral("-C"), QStringLiteral("-f"), QStringLiteral("1440"), QStringLiteral("-i"),
                   QFile::decodeName(image.c_str()), QStringLiteral("::")});
    return mformat.waitForFinished(30000) && mformat.exitStatus() == QProcess::NormalExit && mformat.exitCode() == 0;
}

} // namespace

Q_DECLARE_METATYPE(QList<FakeUdisks::Answer>)

// Mounting and releasing through udisks2, as a desktop user without root does.
class TestUdisks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void mount_data();
    void mount();
    void makeWritable_data();
    void makeWritable();
    void release_data();
    void release();
    void driveGone_data();
    void driveGone();
    void foreignMount_data();
    void foreignMount();
    void whatIsGone_data();
    void whatIsGone();
    void damagedDisketteIsNotMounted();
    void awayFromWindow();
    void recordOutlivesMap();
    void leftoverMount_data();
    void leftoverMount();
    // Not a test of its own: the run that leftoverMount starts and kills.
    void mountAsChild();

private:
    std::unique_ptr<platform::LinuxDriveMap> makeMap();
    QByteArray mountInfoText() const;

    PrivateBus m_bus;
    QThread m_serviceThread;
    FakeUdisks *m_udisks = nullptr;
    std::unique_ptr<QTemporaryDir> m_dir;
    fs::path m_root;
};

void TestUdisks::initTestCase()
{
    if (qEnvironmentVariableIsSet(kChildRoot))
        return; // the parent's bus and stand-in serve the child
    if (!m_bus.start())
        QSKIP(qPrintable(QStringLiteral("no private bus for a stand-in udisks2: ") + m_bus.why()));
    const QString address = m_bus.address();

    // The drive map talks to "the system bus": this one.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toLocal8Bit());
    QDBusConnection service = QDBusConnection::connectToBus(address, QStringLiteral("udisks"));
    QVERIFY(service.isConnected());
    m_udisks = new FakeUdisks;
    m_serviceThread.start();
    m_udisks->moveToThread(&m_serviceThread); // answers while the map waits for it
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/UDisks2/block_devices/fd0"), m_udisks,
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService(QStringLiteral("org.freedesktop.UDisks2")));
}

void TestUdisks::cleanupTestCase()
{
    if (m_udisks) {
        QDBusConnection::disconnectFromBus(QStringLiteral("udisks"));
        connect(&m_serviceThread, &QThread::finished, m_udisks, &QObject::deleteLater);
        m_serviceThread.quit();
        m_serviceThread.wait();
    }
}

void TestUdisks::init()
{
    if (qEnvironmentVariableIsSet(kChildRoot)) {
        m_root = fs::path(qEnvironmentVariable(kChildRoot).toStdString());
        return;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    // One kernel floppy drive, fd0, not mounted.
    fs::create_directories(m_root / "sys/block/fd0");
    fs::create_directories(m_root / "udev");
    fs::create_directories(m_root / "runtime"); // the user's $XDG_RUNTIME_DIR
    std::ofstream(m_root / "sys/block/fd0/dev") << "2:0\n";
    std::ofstream(m_root / "sys/block/fd0/uevent") << "MAJOR=2\nMINOR=0\nDEVNAME=fd0\n";
    std::ofstream(m_root / "mountinfo") << "25 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n";
    // The drive's device file, where the map reads the diskette's boot
    // sector and FAT before it mounts anything: a sound, empty diskette.
    fs::create_directories(m_root / "dev");
    QVERIFY2(makeFatImage(m_root / "dev/fd0"), "mformat (mtools) could not make a diskette image");
    m_udisks->mountInfo = m_root / "mountinfo";
    m_udisks->mountPoint = m_root / "media/user/NO NAME";
}

std::unique_ptr<platform::LinuxDriveMap> TestUdisks::makeMap()
{
    platform::LinuxDriveMap::Settings settings;
    settings.sources.sysfs = m_root / "sys";
    settings.sources.udev = recordedUdev(m_root / "udev");
    settings.sources.mountInfo = m_root / "mountinfo";
    // The device file is an image: should anything reach for the mount
    // system call (it would when running as root), it mounts nothing.
    settings.sources.dev = m_root / "dev";
    settings.sources.folders = {};
    settings.privateFolder = m_root / "run";
    settings.busyWait = std::chrono::milliseconds(500);
    settings.mountRecord = m_root / "runtime/ostrivel/mounts";
    return std::make_unique<platform::LinuxDriveMap>(settings);
}

QByteArray TestUdisks::mountInfoText() const
{
    QFile file(QFile::decodeName((m_root / "mountinfo").c_str()));
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

void TestUdisks::mount_data()
{
    QTest::addColumn<QList<FakeUdisks::Answer>>("answers");
    QTest::addColumn<QString>("expected");    // "ours", "empty" or the failure's number
    QTest::addColumn<QStringList>("options"); // the mount options asked for, call by call
    QTest::addColumn<QString>("said");        // the failure's description, in the program's words

    // Read-only: the pass only reads the diskette until its erase.
    const QStringList once{QStringLiteral("ro,utf8,codepage=866")};
    QTest::newRow("mounted") << QList<FakeUdisks::Answer>{} << QStringLiteral("ours") << once << QString();
    // A mount that fails as for a missing or unreadable diskette is tried
    // once more: the first opening of a drive after a change of diskette
    // fails so.
    const QStringList twice = once + once;
    const auto failing = [](const udisksReplies::Reply &reply) {
        return QList<FakeUdisks::Answer>{recorded(reply), recorded(reply)};
    };
    QTest::newRow("no medium") << failing(udisksReplies::noMedium()) << QStringLiteral("empty") << twice << QString();
    QTest::newRow("no diskette in a kernel drive")
        << failing(udisksReplies::notValidBlockDevice()) << QStringLiteral("empty") << twice << QString();
    QTest::newRow("no diskette in a kernel drive, in the system call's words")
        << failing(udisksReplies::systemCallFailed("No such device or address")) << QStringLiteral("empty") << twice
        << QString();
    // A diskette that is in the drive and that the kernel will not mount
    // is refused, never told absent.
    QTest::newRow("unformatted diskette")
        << failing(udisksReplies::wrongFsType()) << QString::number(EINVAL) << twice
        << QStringLiteral("Система не смогла смонтировать дискету A: (на ней нет файловой системы, которую система "
                          "может прочитать): её файловая система не читается.");
    QTest::newRow("unreadable diskette")
        << failing(udisksReplies::cantReadSuperblock()) << QString::number(EIO) << twice
        << QStringLiteral("Система не смогла смонтировать дискету A: (её служебные области не читаются): её "
                          "файловая система не читается.");
    QTest::newRow("the first opening after a change of diskette")
        << QList<FakeUdisks::Answer>{recorded(udisksReplies::notValidBlockDevice())} << QStringLiteral("ours") << twice
        << QString();
    QTest::newRow("not allowed") << QList<FakeUdisks::Answer>{recorded(udisksReplies::notAuthorized())}
                                 << QString::number(EACCES) << once
                                 << QStringLiteral(
                                        "Дискету не удалось смонтировать: служба udisks2 не дала на это разрешения.");
    QTest::newRow("another trouble") << QList<FakeUdisks::Answer>{recorded(
        udisksReplies::mountFailed(QStringLiteral("the controller caught fire")))}
                                     << QString::number(EIO) << once
                                     << QStringLiteral("Дискету не удалось смонтировать: служба udisks2 отказала.");
    QTest::newRow("another trouble, with the system's reason")
        << QList<FakeUdisks::Answer>{recorded(udisksReplies::systemCallFailed("Cannot allocate memory"))}
        << QString::number(ENOMEM) << once
        << QStringLiteral("Дискету не удалось смонтировать: служба udisks2: Недостаточно памяти.");
}

void TestUdisks::mount()
{
    QFETCH(QList<FakeUdisks::Answer>, answers);
    QFETCH(QString, expected);
    QFETCH(QStringList, options);
    QFETCH(QString, said);
    m_udisks->script(answers, {});
    auto map = makeMap();
    QVERIFY(map->exists(QStringLiteral("A:")));

    std::optional<fs::path> root;
    try {
        root = map->mediaRoot(QStringLiteral("A:"));
        QVERIFY2(!expected.front().isDigit(), "no failure raised");
    } catch (const Failure &failure) {
        QCOMPARE(QString::number(failure.number()), expected);
        // udisks2's own words are English: never shown.
        QVERIFY(failure.description().startsWith(said));
        QCOMPARE(failure.refusesDiskette(), said.startsWith(QStringLiteral("Система не смогла")));
    }

    QStringList asked;
    for (const QVariantMap &call : m_udisks->mountOptions()) {
        QCOMPARE(call.value(QStringLiteral("fstype")).toString(), QStringLiteral("vfat"));
        QCOMPARE(call.value(QStringLiteral("auth.no_user_interaction")).metaType(), QMetaType::fromType<bool>());
        QVERIFY(call.value(QStringLiteral("auth.no_user_interaction")).toBool());
        asked << call.value(QStringLiteral("options")).toString();
    }
    QCOMPARE(asked, options);

    if (expected == QLatin1String("ours")) {
        QCOMPARE(root, std::optional<fs::path>(m_udisks->mountPoint));
        // Asked again within the pass: nothing new is mounted.
        QCOMPARE(map->mediaRoot(QStringLiteral("A:")), root);
        QCOMPARE(m_udisks->mountOptions().size(), options.size());
        map->release(QStringLiteral("A:"));
        QCOMPARE(m_udisks->unmountOptions().size(), 1);
        QVERIFY(m_udisks->unmountOptions()[0].value(QStringLiteral("auth.no_user_interaction")).toBool());
        QVERIFY(!m_udisks->unmountOptions()[0].contains(QStringLiteral("force")));
        QVERIFY(!mountInfoText().contains("NO\\040NAME"));
        return;
    }
    QVERIFY(!root);
    map->release(QStringLiteral("A:"));
    QVERIFY(m_udisks->unmountOptions().isEmpty()); // nothing of ours to unmount
}

void TestUdisks::makeWritable_data()
{
    QTest::addColumn<QList<FakeUdisks::Answer>>("answers"); // to the read-only mount, then the read-write one
    QTest::addColumn<int>("failure");                       // 0: writable now
    QTest::newRow("mounted again read-write") << QList<FakeUdisks::Answer>{{}, {}} << 0;
    QTest::newRow("write-protected") << QList<FakeUdisks::Answer>{{}, recorded(udisksReplies::writeProtected())}
                                     << EROFS;
}

// udisks2 cannot remount: for the erase the diskette is unmounted and
// mounted again without "ro".
void TestUdisks::makeWritable()
{
    QFETCH(QList<FakeUdisks::Answer>, answers);
    QFETCH(int, failure);
    m_udisks->script(answers, {});
    auto map = makeMap();
    QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
    try {
        map->makeWritable(QStringLiteral("A:"));
        QCOMPARE(0, failure);
    } catch (const Failure &raised) {
        QCOMPARE(raised.number(), failure);
    }
    QStringList asked;
    for (const QVariantMap &call : m_udisks->mountOptions())
        asked << call.value(QStringLiteral("options")).toString();
    QCOMPARE(asked, (QStringList{QStringLiteral("ro,utf8,codepage=866"), QStringLiteral("utf8,codepage=866")}));
    QCOMPARE(m_udisks->unmountOptions().size(), 1);
    QCOMPARE(mountInfoText().contains("NO\\040NAME"), failure == 0);
    if (failure == 0) {
        // Writable already: asked again, nothing more is done.
        map->makeWritable(QStringLiteral("A:"));
        QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
        QCOMPARE(m_udisks->mountOptions().size(), 2);
    }
    map->release(QStringLiteral("A:"));
    QCOMPARE(m_udisks->unmountOptions().size(), failure == 0 ? 2 : 1);
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
}

void TestUdisks::release_data()
{
    QTest::addColumn<QList<FakeUdisks::Answer>>("answers");
    QTest::addColumn<int>("failure"); // 0: released
    QTest::addColumn<int>("calls");   // Unmount calls made; -1: retried for a while
    const FakeUdisks::Answer busy = recorded(udisksReplies::targetBusy());
    QTest::newRow("unmounted") << QList<FakeUdisks::Answer>{} << 0 << 1;
    QTest::newRow("busy for a moment") << QList<FakeUdisks::Answer>{busy, busy} << 0 << 3;
    QTest::newRow("busy all along") << QList<FakeUdisks::Answer>(100, busy) << EBUSY << -1;
    QTest::newRow("unmounted by someone else in the meantime")
        << QList<FakeUdisks::Answer>{recorded(udisksReplies::notMounted())} << 0 << 1;
}

void TestUdisks::release()
{
    QFETCH(QList<FakeUdisks::Answer>, answers);
    QFETCH(int, failure);
    QFETCH(int, calls);
    m_udisks->script({}, answers);
    auto map = makeMap();
    QVERIFY(map->mediaRoot(QStringLiteral("A:")));
    try {
        map->release(QStringLiteral("A:"));
        QCOMPARE(0, failure);
    } catch (const Failure &raised) {
        QCOMPARE(raised.number(), failure);
    }
    const QList<QVariantMap> unmounts = m_udisks->unmountOptions();
    for (const QVariantMap &call : unmounts)
        QVERIFY(!call.value(QStringLiteral("force")).toBool());
    QCOMPARE(mountInfoText().contains("NO\\040NAME"), failure != 0);
    if (calls >= 0) {
        QCOMPARE(unmounts.size(), calls);
        return;
    }
    QVERIFY2(unmounts.size() > 2 && unmounts.size() < answers.size(), qPrintable(QString::number(unmounts.size())));
    // The next pass does not read through the mount held over: the diskette
    // may have been changed since. Still busy, the diskette is refused,
    // saying what to do; free again, the mount is let go and the diskette
    // mounted afresh.
    m_udisks->script({}, answers);
    try {
        map->mediaRoot(QStringLiteral("A:"));
        QFAIL("a diskette under a mount held open was taken");
    } catch (const Failure &refused) {
        QVERIFY(refused.refusesDiskette());
        QCOMPARE(refused.description(), mountHeldOpen(QFile::decodeName(m_udisks->mountPoint.c_str())));
    }
    QVERIFY(m_udisks->mountOptions().isEmpty());
    m_udisks->script({}, {});
    QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
    QCOMPARE(m_udisks->unmountOptions().size(), 1);
    QCOMPARE(m_udisks->mountOptions().size(), 1);
    QCOMPARE(m_udisks->mountOptions()[0].value(QStringLiteral("options")).toString(),
             QStringLiteral("ro,utf8,codepage=866"));
    map->release(QStringLiteral("A:"));
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
}

void TestUdisks::driveGone_data()
{
    QTest::addColumn<QString>("call"); // the call that gets the answer below
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("drive"); // while udisks2 answers: "unplugged", "replaced" or "there"
    QTest::addColumn<int>("failure");   // 0: none
    const QString mount = QStringLiteral("mount");
    const QString release = QStringLiteral("release");
    const QString remount = QStringLiteral("mount for the erase");
    const QString unmount = QStringLiteral("unmount for the erase");
    const QString unknownObject = QStringLiteral("org.freedesktop.DBus.Error.UnknownObject");
    const QString unknownMethod = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
    const QString noDevice = udisksReplies::noSpecialDevice().message;
    const QString noObject = udisksReplies::noObject().message;
    const QString noPath = QStringLiteral("No such object path '/org/freedesktop/UDisks2/block_devices/fd0'");
    const QString unplugged = QStringLiteral("unplugged");

    QTest::newRow("mount: special device does not exist") << mount << kFailed << noDevice << unplugged << 0;
    QTest::newRow("mount: object does not exist") << mount << unknownMethod << noObject << unplugged << 0;
    QTest::newRow("mount: no such object path") << mount << unknownObject << noPath << unplugged << 0;
    QTest::newRow("mount: no such device")
        << mount << kFailed << udisksReplies::systemCallFailed("No such device").message << unplugged << 0;
    QTest::newRow("mount: no such file") << mount << kFailed
                                         << QStringLiteral("Error opening /dev/fd0: No such file or directory")
                                         << unplugged << 0;
    QTest::newRow("mount: another drive in its place")
        << mount << kFailed << noDevice << QStringLiteral("replaced") << 0;
    // The same words for a drive that is still there mean what they say.
    QTest::newRow("mount: the drive still there") << mount << kFailed << noDevice << QStringLiteral("there") << ENOENT;
    QTest::newRow("release: object does not exist") << release << unknownMethod << noObject << unplugged << 0;
    QTest::newRow("release: no such object path") << release << unknownObject << noPath << unplugged << 0;
    QTest::newRow("release: the drive still there")
        << release << unknownMethod << noObject << QStringLiteral("there") << EIO;
    // Gone before the erase: the drive is empty, nothing is left mounted.
    QTest::newRow("erase: unmount, object does not exist")
        << unmount << unknownMethod << noObject << unplugged << ENOMEDIUM;
    QTest::newRow("erase: mount, special device does not exist")
        << remount << kFailed << noDevice << unplugged << ENOMEDIUM;
}

// A USB floppy drive unplugged between the look-up and udisks2's answer
// is an empty drive, not a failure: the drives looked up afresh show it
// gone (or another device under its letter), and nothing of it is held.
void TestUdisks::driveGone()
{
    QFETCH(QString, call);
    QFETCH(QString, error);
    QFETCH(QString, message);
    QFETCH(QString, drive);
    QFETCH(int, failure);
    FakeUdisks::Answer answer{error, message, {}};
    const fs::path block = m_root / "sys/block/fd0";
    answer.meanwhile = [block, drive] {
        if (drive == QLatin1String("unplugged")) {
            fs::remove_all(block);
        } else if (drive == QLatin1String("replaced")) {
            std::ofstream(block / "dev") << "2:1\n";
            std::ofstream(block / "uevent") << "MAJOR=2\nMINOR=1\nDEVNAME=fd0\n";
        }
    };
    QList<FakeUdisks::Answer> mounts;
    QList<FakeUdisks::Answer> unmounts;
    if (call == QLatin1String("mount"))
        mounts = {answer};
    else if (call == QLatin1String("mount for the erase"))
        mounts = {{}, answer};
    else
        unmounts = {answer};
    m_udisks->script(mounts, unmounts);
    auto map = makeMap();
    map->beginPoll();

    std::optional<fs::path> root;
    int raised = 0;
    try {
        root = map->mediaRoot(QStringLiteral("A:"));
        if (call == QLatin1String("release"))
            map->release(QStringLiteral("A:"));
        else if (call != QLatin1String("mount"))
            map->makeWritable(QStringLiteral("A:"));
    } catch (const Failure &raisedFailure) {
        raised = raisedFailure.number();
        // What udisks2 said, in the program's words only.
        QVERIFY2(!raisedFailure.description().contains(message), qPrintable(raisedFailure.description()));
        if (raised == ENOENT || raised == EIO)
            QVERIFY2(raisedFailure.description().startsWith(QStringLiteral("Дискету не удалось ")),
                     qPrintable(raisedFailure.description()));
    }
    map->endPoll();
    QCOMPARE(raised, failure);
    QCOMPARE(bool(root), call != QLatin1String("mount"));
    QCOMPARE(m_udisks->mountOptions().size(), call == QLatin1String("mount for the erase") ? 2 : 1);
    QCOMPARE(m_udisks->unmountOptions().size(), call == QLatin1String("mount") ? 0 : 1);
    if (drive == QLatin1String("there"))
        return;
    // Nothing of the drive is held, and the next poll finds it missing
    // without asking udisks2 anything.
    QVERIFY(!map->holds(QStringLiteral("A:")));
    if (drive == QLatin1String("unplugged")) {
        map->beginPoll();
        QVERIFY(!map->exists(QStringLiteral("A:")));
        QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::nullopt);
        map->endPoll();
        QCOMPARE(m_udisks->mountOptions().size(), call == QLatin1String("mount for the erase") ? 2 : 1);
    }
}

void TestUdisks::foreignMount_data()
{
    QTest::addColumn<QByteArray>("options"); // of the mount there before the pass; empty: none
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<QList<FakeUdisks::Answer>>("mounts");   // to the map's own
    QTest::addColumn<QList<FakeUdisks::Answer>>("unmounts"); // to letting the other one go
    QTest::addColumn<QString>("refusal");                    // empty: mounted by the map
    QTest::addColumn<int>("mountCalls");

    const QByteArray garbling = "fmask=0022,dmask=0022,codepage=437,iocharset=ascii,utf8";
    const QByteArray right = "fmask=0022,dmask=0022,codepage=866,iocharset=ascii,shortname=mixed,showexec,utf8,flush";
    const QList<FakeUdisks::Answer> none;
    // udisks2's answers by their names alone: whatever they say in words is
    // not what the map goes by.
    const FakeUdisks::Answer busy{kBusy, QString(), {}};
    const FakeUdisks::Answer notAllowed{
        QStringLiteral("org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"), QString(), {}};
    const FakeUdisks::Answer failed{kFailed, QString(), {}};
    const FakeUdisks::Answer mountedMeanwhile{QStringLiteral("org.freedesktop.UDisks2.Error.AlreadyMounted"), QString(),
                                              "desktop"};

    QTest::newRow("a file manager's, code page 437") << garbling << false << none << none << QString() << 1;
    // Its names arrive right, but its diskette may be changed under it,
    // and it is read-write.
    QTest::newRow("a file manager's with the right code page") << right << false << none << none << QString() << 1;
    QTest::newRow("the user's, read-only") << QByteArray("codepage=866,utf8") << true << none << none << QString() << 1;
    QTest::newRow("busy for a moment") << right << false << none << QList<FakeUdisks::Answer>{busy, busy} << QString()
                                       << 1;
    QTest::newRow("held open by a file manager's window")
        << right << false << none << QList<FakeUdisks::Answer>(100, busy) << QStringLiteral("held open") << 0;
    QTest::newRow("another user's") << right << false << none << QList<FakeUdisks::Answer>{notAllowed}
                                    << QStringLiteral("other user") << 0;
    QTest::newRow("udisks2 will not") << right << false << none << QList<FakeUdisks::Answer>{failed}
                                      << QStringLiteral("refused") << 0;
    QTest::newRow("mounted by a file manager a moment ago")
        << QByteArray() << false << QList<FakeUdisks::Answer>{mountedMeanwhile} << none << QString() << 2;
    QTest::newRow("mounted again at once")
        << QByteArray() << false << QList<FakeUdisks::Answer>{mountedMeanwhile, mountedMeanwhile} << none
        << QStringLiteral("mounted again") << 2;
}

// A mount of the drive that the map did not make (a file manager's, with
// whatever options) is never read through: it is let go through udisks2
// and the diskette mounted read-only by the map. One that cannot be let go
// refuses the diskette, saying what to do, with nothing mounted of the
// map's and the other mount left as it was.
void TestUdisks::foreignMount()
{
    QFETCH(QByteArray, options);
    QFETCH(bool, readOnly);
    QFETCH(QList<FakeUdisks::Answer>, mounts);
    QFETCH(QList<FakeUdisks::Answer>, unmounts);
    QFETCH(QString, refusal);
    QFETCH(int, mountCalls);
    const fs::path desktop = m_root / "media/user/desktop";
    for (FakeUdisks::Answer &answer : mounts) {
        if (!answer.mountedMeanwhile.empty())
            answer.mountedMeanwhile = desktop;
    }
    if (!options.isEmpty())
        FakeUdisks::addMount(m_root / "mountinfo", desktop, options, readOnly);
    m_udisks->script(mounts, unmounts);
    auto map = makeMap();
    std::optional<fs::path> root;
    QString refused;
    try {
        root = map->mediaRoot(QStringLiteral("A:"));
    } catch (const Failure &failure) {
        QVERIFY(failure.refusesDiskette());
        refused = failure.description();
    }
    QCOMPARE(m_udisks->mountOptions().size(), mountCalls);
    for (const QVariantMap &call : m_udisks->mountOptions())
        QCOMPARE(call.value(QStringLiteral("options")).toString(), QStringLiteral("ro,utf8,codepage=866"));
    for (const QVariantMap &call : m_udisks->unmountOptions())
        QVERIFY(!call.value(QStringLiteral("force")).toBool());
    if (refusal.isEmpty()) {
        QCOMPARE(refused, QString());
        QCOMPARE(root, std::optional<fs::path>(m_udisks->mountPoint));
        QVERIFY(!mountInfoText().contains("desktop"));
        map->release(QStringLiteral("A:"));
        QVERIFY(!mountInfoText().contains("NO\\040NAME"));
        return;
    }
    const QString where = QFile::decodeName(desktop.c_str());
    const QString expected = refusal == QLatin1String("held open") ? mountHeldOpen(where)
        : refusal == QLatin1String("other user")                   ? mountOfOtherUser(where)
        : refusal == QLatin1String("refused") ? mountNotLetGo(where, QStringLiteral("служба udisks2 отказала"))
                                              : mountNotLetGo(where, QStringLiteral("её сразу смонтировали снова"));
    QCOMPARE(refused, expected);
    QVERIFY(!map->holds(QStringLiteral("A:")));
    QVERIFY(mountInfoText().contains("desktop"));
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
}

void TestUdisks::whatIsGone_data()
{
    QTest::addColumn<QString>("after");     // what happened to the drive after its pass
    QTest::addColumn<bool>("stillMounted"); // the map's mount could not be let go
    QTest::addColumn<int>("gone");
    QTest::newRow("the diskette still in") << QStringLiteral("nothing") << false << int(platform::Gone::Nothing);
    QTest::newRow("the drive unplugged") << QStringLiteral("unplugged") << false << int(platform::Gone::Drive);
    QTest::newRow("the kernel drive empty") << QStringLiteral("empty") << false << int(platform::Gone::Diskette);
    // Opening the drive could have it take up a diskette put in meanwhile,
    // which the mount still there would then write to.
    QTest::newRow("the drive empty, the map's mount still there")
        << QStringLiteral("empty") << true << int(platform::Gone::Nothing);
}

// What went away from a drive is told by the system alone: the drives
// looked up afresh, and the device's answer to an opening (the kernel's
// floppy driver answers ENXIO for an empty drive, as the device file here,
// a socket, does).
void TestUdisks::whatIsGone()
{
    QFETCH(QString, after);
    QFETCH(bool, stillMounted);
    QFETCH(int, gone);
    const FakeUdisks::Answer busy{kBusy, QString(), {}};
    m_udisks->script({}, stillMounted ? QList<FakeUdisks::Answer>(100, busy) : QList<FakeUdisks::Answer>());
    auto map = makeMap();
    QVERIFY(map->mediaRoot(QStringLiteral("A:")));
    try {
        map->release(QStringLiteral("A:"));
        QVERIFY(!stillMounted);
    } catch (const Failure &failure) {
        QVERIFY2(stillMounted, failure.what());
    }
    if (after == QLatin1String("unplugged")) {
        fs::remove_all(m_root / "sys/block/fd0");
        fs::remove(m_root / "dev/fd0");
    } else if (after == QLatin1String("empty")) {
        fs::remove(m_root / "dev/fd0");
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        const std::string path = (m_root / "dev/fd0").string();
        QVERIFY(socket >= 0 && path.size() < sizeof(address.sun_path));
        path.copy(address.sun_path, path.size());
        QVERIFY(::bind(socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0);
        ::close(socket); // the file stays
    }
    QCOMPARE(int(map->whatIsGone(QStringLiteral("A:"))), gone);
}

// A diskette whose FAT is damaged is read through its device and refused
// before udisks2 is asked to mount it: a mount would change it.
void TestUdisks::damagedDisketteIsNotMounted()
{
    // The second FAT copy says other than the first.
    const fs::path image = m_root / "dev/fd0";
    {
        std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(512 + 9 * 512 + 100);
        file.put(char(0x5A));
    }
    m_udisks->script({}, {});
    auto map = makeMap();
    try {
        map->mediaRoot(QStringLiteral("A:"));
        QFAIL("no failure raised");
    } catch (const Failure &failure) {
        QVERIFY(failure.refusesDiskette());
        QVERIFY2(failure.description().startsWith(QStringLiteral("Файловая система дискеты A: повреждена: ")),
                 qPrintable(failure.description()));
    }
    QVERIFY(m_udisks->mountOptions().isEmpty());
}

// Mounting and releasing as the pass does them, away from the window's
// thread: the calls on the bus go through from there, and the window's
// event loop turns while the drive takes its time.
void TestUdisks::awayFromWindow()
{
    m_udisks->script({{{}, {}, {}, 500}}, {{{}, {}, {}, 300}});
    auto map = makeMap();
    int turns = 0;
    QTimer turn;
    turn.setInterval(10);
    connect(&turn, &QTimer::timeout, this, [&] { ++turns; });
    turn.start();

    std::optional<fs::path> root;
    int turnsWhileMounting = -1;
    std::thread::id mountedFrom;
    platform::runOnWorker([&] {
        mountedFrom = std::this_thread::get_id();
        root = map->mediaRoot(QStringLiteral("A:"));
    });
    turnsWhileMounting = turns;
    platform::runOnWorker([&] { map->release(QStringLiteral("A:")); });
    const int turnsWhileReleasing = turns - turnsWhileMounting;

    qInfo("the event loop turned %d times during a mount of 500 ms, %d during an unmount of 300 ms", turnsWhileMounting,
          turnsWhileReleasing);
    QVERIFY(mountedFrom != std::this_thread::get_id());
    QCOMPARE(root, std::optional<fs::path>(m_udisks->mountPoint));
    QCOMPARE(m_udisks->mountOptions().size(), 1);
    QCOMPARE(m_udisks->unmountOptions().size(), 1);
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
    // Every 10 ms for half a second, then for 0.3 s: a handful at the least
    // even on a busy machine; none at all if the window had waited.
    QVERIFY2(turnsWhileMounting >= 5, qPrintable(QString::number(turnsWhileMounting)));
    QVERIFY2(turnsWhileReleasing >= 3, qPrintable(QString::number(turnsWhileReleasing)));
}

// A map that goes without letting its mount go (here: the diskette busy
// until it is gone) leaves the mount in the record; the next map takes it
// as its own and lets it go, since its diskette may have been changed
// since, then mounts the diskette afresh, read-only.
void TestUdisks::recordOutlivesMap()
{
    const FakeUdisks::Answer busy = recorded(udisksReplies::targetBusy());
    m_udisks->script({}, QList<FakeUdisks::Answer>(100, busy));
    {
        auto map = makeMap();
        QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
    }
    QVERIFY(mountInfoText().contains("NO\\040NAME"));
    QVERIFY(QFile::exists(QFile::decodeName((m_root / "runtime/ostrivel/mounts").c_str())));

    m_udisks->script({}, {});
    auto map = makeMap();
    QVERIFY(!map->holds(QStringLiteral("A:")));
    QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
    QVERIFY(map->holds(QStringLiteral("A:")));
    QCOMPARE(m_udisks->unmountOptions().size(), 1);
    QCOMPARE(m_udisks->mountOptions().size(), 1);
    QCOMPARE(m_udisks->mountOptions()[0].value(QStringLiteral("options")).toString(),
             QStringLiteral("ro,utf8,codepage=866"));
    map->release(QStringLiteral("A:"));
    QCOMPARE(m_udisks->unmountOptions().size(), 2);
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
    QVERIFY(!QFile::exists(QFile::decodeName((m_root / "runtime/ostrivel/mounts").c_str())));
}

void TestUdisks::leftoverMount_data()
{
    QTest::addColumn<bool>("ownerRuns");    // the run that mounted it still runs at the look
    QTest::addColumn<bool>("mountedAgain"); // since the kill, unmounted and mounted again at the same place
    QTest::newRow("left by a killed run") << false << false;
    QTest::newRow("of another running copy") << true << false;
    QTest::newRow("mounted again since, by the desktop") << false << true;
}

// A run killed while it holds its mount (SIGKILL: no release runs) leaves
// the mount behind. Whoever's it is now, the next run's map does not read
// through it: it lets it go, mounts the diskette afresh and leaves nothing
// mounted at the pass's end.
void TestUdisks::leftoverMount()
{
    QFETCH(bool, ownerRuns);
    QFETCH(bool, mountedAgain);
    m_udisks->script({}, {});

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildRoot), QFile::decodeName(m_root.c_str()));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("mountAsChild")});
    QByteArray said;
    while (!said.startsWith("mounted") && child.waitForReadyRead(30000)) {
        while (child.canReadLine() && !said.startsWith("mounted"))
            said = child.readLine();
    }
    QCOMPARE(said.trimmed(), QByteArray("mounted"));
    QCOMPARE(m_udisks->mountOptions().size(), 1);
    const auto end = [&child] {
        child.kill(); // SIGKILL
        return child.waitForFinished(10000);
    };
    if (!ownerRuns)
        QVERIFY(end());
    if (mountedAgain) {
        QByteArray text = mountInfoText();
        QVERIFY(text.contains("90 25 2:0 "));
        QFile file(QFile::decodeName((m_root / "mountinfo").c_str()));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.replace("90 25 2:0 ", "91 25 2:0 "));
    }

    auto map = makeMap();
    QCOMPARE(map->mediaRoot(QStringLiteral("A:")), std::optional<fs::path>(m_udisks->mountPoint));
    QCOMPARE(m_udisks->unmountOptions().size(), 1); // the one there let go
    QCOMPARE(m_udisks->mountOptions().size(), 2);   // and the diskette mounted anew
    QVERIFY(map->holds(QStringLiteral("A:")));
    map->release(QStringLiteral("A:"));
    QCOMPARE(m_udisks->unmountOptions().size(), 2);
    QVERIFY(!mountInfoText().contains("NO\\040NAME"));
    if (ownerRuns)
        QVERIFY(end());
}

void TestUdisks::mountAsChild()
{
    if (!qEnvironmentVariableIsSet(kChildRoot))
        QSKIP("run by leftoverMount");
    auto map = makeMap();
    const std::optional<fs::path> root = map->mediaRoot(QStringLiteral("A:"));
    std::printf("%s\n", root ? "mounted" : "not mounted");
    std::fflush(stdout);
    // Holds the mount until it is killed.
    for (;;)
        QThread::sleep(1);
}

QTEST_MAIN(TestUdisks)
#include "tst_udisks.moc"
