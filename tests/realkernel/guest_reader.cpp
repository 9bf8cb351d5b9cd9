// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/linux/FatCheck.h"
#include "platform/linux/FatReader.h"
#include "platform/linux/FloppyDevice.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/msdos_fs.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

// The FAT reader checked against the kernel's own vfat, inside a guest that
// tst_real_kernel boots: each healthy diskette the host puts in drive A: in
// turn (RK_DISKETTES of them) is read by the reader over /dev/fd0, then
// mounted as the program mounts it (read-only, "utf8,codepage=866"), and
// every name, size, time, attribute and byte must be the same both ways;
// then again, names and times only, with the kernel's time zone set to
// Moscow's. The host finds the images byte for byte as they were.
class GuestReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void readsAsTheKernelMounts();
};

namespace {

const char *const kDevice = "/dev/fd0";
const char *const kMountPoint = "/tmp/rk-fat";

QString outPath(const QString &name)
{
    return qEnvironmentVariable("RK_OUT") + QLatin1Char('/') + name;
}

void tell(const QString &what)
{
    QFile file(outPath(QStringLiteral("signal-") + what));
    if (file.open(QIODevice::WriteOnly))
        file.write("1");
}

bool answered(const QString &what)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 120000) {
        if (QFile::exists(outPath(QStringLiteral("reply-") + what)))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// One folder or file, as either side shows it.
struct Seen
{
    bool folder = false;
    qint64 size = 0; // files only
    qint64 modified = 0;
    qint64 accessed = 0;
    quint32 attributes = 0; // as FAT_IOCTL_GET_ATTRIBUTES gives them
    QByteArray md5;         // files only, when the bytes are compared

    bool operator==(const Seen &) const = default;
};

using Listing = std::map<QByteArray, Seen>;

QString describe(const Seen &seen)
{
    return QStringLiteral("%1 size %2 modified %3 accessed %4 attributes 0x%5 md5 %6")
        .arg(seen.folder ? QStringLiteral("folder") : QStringLiteral("file"))
        .arg(seen.size)
        .arg(seen.modified)
        .arg(seen.accessed)
        .arg(seen.attributes, 0, 16)
        .arg(QString::fromLatin1(seen.md5));
}

QByteArray md5Of(int fd)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got <= 0)
            return got == 0 ? hash.result().toHex() : QByteArray("unreadable");
        hash.addData(QByteArrayView(buffer, got));
    }
}

// What the mount shows below its root: every name readdir gives, with
// what stat, the FAT attributes' ioctl and a read of the file give.
Listing mountListing(bool withBytes, QStringList *problems)
{
    Listing listing;
    std::vector<std::pair<int, QByteArray>> folders{{::open(kMountPoint, O_RDONLY | O_DIRECTORY), QByteArray()}};
    while (!folders.empty()) {
        const auto [fd, prefix] = folders.back();
        folders.pop_back();
        DIR *dir = ::fdopendir(fd);
        if (!dir) {
            *problems << QStringLiteral("cannot list ") + QString::fromUtf8(prefix);
            continue;
        }
        while (const dirent *item = ::readdir(dir)) {
            const QByteArray name(item->d_name);
            if (name == "." || name == "..")
                continue;
            const QByteArray path = prefix + name;
            struct stat st = {};
            const int child = ::openat(fd, item->d_name, O_RDONLY | O_NOFOLLOW);
            if (child < 0 || ::fstat(child, &st) != 0) {
                *problems << QStringLiteral("cannot open %1: %2").arg(QString::fromUtf8(path), strerror(errno));
                continue;
            }
            Seen seen;
            seen.folder = S_ISDIR(st.st_mode);
            seen.modified = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            seen.accessed = qint64(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
            if (::ioctl(child, FAT_IOCTL_GET_ATTRIBUTES, &seen.attributes) != 0)
                *problems << QStringLiteral("no attributes of ") + QString::fromUtf8(path);
            if (!seen.folder) {
                seen.size = st.st_size;
                if (withBytes)
                    seen.md5 = md5Of(child);
            }
            listing[path] = seen;
            if (seen.folder)
                folders.emplace_back(child, path + '/');
            else
                ::close(child);
        }
        ::closedir(dir);
    }
    return listing;
}

// The same as the reader gives it. vfat tells the entry's read-only,
// hidden, system, label and archive bits, and the folder bit for a folder;
// not the two bits above them.
Listing readerListing(const platform::fat::Reader &reader, bool withBytes)
{
    Listing listing;
    for (int i = 1; i < int(reader.entries().size()); ++i) {
        const platform::fat::Entry &entry = reader.entries()[size_t(i)];
        if (entry.name.isEmpty())
            continue;
        Seen seen;
        seen.folder = entry.folder;
        seen.modified = entry.modified;
        seen.accessed = entry.accessed;
        seen.attributes = (entry.attributes & (ATTR_RO | ATTR_HIDDEN | ATTR_SYS | ATTR_VOLUME | ATTR_ARCH))
            | (entry.folder ? ATTR_DIR : 0);
        if (!entry.folder) {
            seen.size = entry.size;
            if (withBytes)
                seen.md5 = QCryptographicHash::hash(reader.read(i), QCryptographicHash::Md5).toHex();
        }
        listing[reader.path(i)] = seen;
    }
    return listing;
}

QStringList differences(const Listing &mounted, const Listing &read)
{
    QStringList lines;
    for (const auto &[path, seen] : mounted) {
        const auto other = read.find(path);
        if (other == read.end())
            lines << QStringLiteral("only the kernel lists ") + QString::fromUtf8(path);
        else if (!(other->second == seen))
            lines << QStringLiteral("%1:\n  kernel %2\n  reader %3")
                         .arg(QString::fromUtf8(path), describe(seen), describe(other->second));
    }
    for (const auto &[path, seen] : read)
        if (!mounted.count(path))
            lines << QStringLiteral("only the reader lists ") + QString::fromUtf8(path);
    return lines;
}

// The kernel's time zone, which vfat reads FAT times in (the first setting
// after boot would move the clock too: it is sealed first with 0).
bool setKernelZone(int minutesWest)
{
    static bool sealed = false;
    struct timezone zone = {0, 0};
    if (!sealed && ::settimeofday(nullptr, &zone) != 0)
        return false;
    sealed = true;
    zone.tz_minuteswest = minutesWest;
    return ::settimeofday(nullptr, &zone) == 0;
}

// The drive set to the diskette's format when it reads it as another (a
// DMF diskette as 1.44 MB), as the program sets it before its look.
void matchFormat(platform::FloppyDevice &device, QStringList *problems)
{
    const std::optional<platform::fat::BootSector> boot = platform::fat::parseBootSector(device.read(0, 512));
    const std::optional<platform::FloppyDevice::Format> now = device.kernelFormat();
    if (!boot || !now) {
        *problems << QStringLiteral("no FAT boot sector, or no kernel floppy drive");
        return;
    }
    const platform::FloppyDevice::Format wanted{boot->totalSectors, boot->sectorsPerTrack, boot->heads,
                                                int(boot->tracks())};
    if (now->sectorsPerTrack == wanted.sectorsPerTrack && now->heads == wanted.heads && now->sectors >= wanted.sectors)
        return;
    QString why;
    if (!platform::setKernelFormat(kDevice, wanted, &why))
        *problems << QStringLiteral("the drive's format was not set: ") + why;
}

bool mount()
{
    ::mkdir(kMountPoint, 0755);
    return ::mount(kDevice, kMountPoint, "vfat", MS_RDONLY, "utf8,codepage=866") == 0;
}

// One diskette both ways, in the kernel's time zone as booted (0) and in
// Moscow's: what differs, and a line for the host on what was compared.
QStringList compareDiskette(int number, QString *summary)
{
    QStringList problems;
    platform::FloppyDevice device;
    QString why;
    if (device.open(kDevice, "fd0", &why) != platform::FloppyDevice::Opened::Yes)
        return {QStringLiteral("diskette %1: /dev/fd0 does not open: %2").arg(number).arg(why)};
    matchFormat(device, &problems);
    const platform::fat::ReadAt read = [&](qint64 offset, qint64 size) { return device.read(offset, size); };
    for (const int zone : {0, -180}) {
        const bool whole = zone == 0;
        if (!setKernelZone(zone))
            return problems << QStringLiteral("the kernel's time zone was not set: ") + strerror(errno);
        const platform::fat::Reader reader(read, device.size());
        if (platform::fat::kernelMinutesWest() != zone)
            problems
                << QStringLiteral("the reader sees the kernel's zone as %1").arg(platform::fat::kernelMinutesWest());
        if (!reader.sound() || !platform::fat::findDamage(reader.boot(), read, QStringLiteral("A:")).isEmpty())
            problems << QStringLiteral("diskette %1 is found damaged").arg(number);
        const Listing fromReader = readerListing(reader, whole);
        if (!mount())
            return problems << QStringLiteral("diskette %1 does not mount: %2").arg(number).arg(strerror(errno));
        const Listing fromKernel = mountListing(whole, &problems);
        ::umount(kMountPoint);
        for (const QString &line : differences(fromKernel, fromReader))
            problems << QStringLiteral("diskette %1, zone %2: ").arg(number).arg(zone) + line;
        if (whole) {
            qint64 files = 0, bytes = 0;
            for (const auto &[path, seen] : fromKernel) {
                files += seen.folder ? 0 : 1;
                bytes += seen.size;
            }
            *summary =
                QStringLiteral("diskette %1: %2 folders and files, %3 files, %4 bytes, FAT%5, %6 bytes a cluster")
                    .arg(number)
                    .arg(fromKernel.size())
                    .arg(files)
                    .arg(bytes)
                    .arg(reader.boot().fatBits)
                    .arg(reader.boot().sectorsPerCluster * reader.boot().bytesPerSector);
        }
    }
    setKernelZone(0);
    return problems;
}

} // namespace

void GuestReader::readsAsTheKernelMounts()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("RK_OUT"), "runs only inside the guest that tst_real_kernel boots");
    const int diskettes = qEnvironmentVariableIntValue("RK_DISKETTES");
    QVERIFY(diskettes > 0);
    QStringList problems;
    QStringList summaries;
    // Every diskette is asked for, whatever the ones before showed, so
    // that the host's changes go their whole way.
    for (int number = 0; number < diskettes; ++number) {
        if (number > 0) {
            tell(QStringLiteral("diskette-%1").arg(number));
            if (!answered(QStringLiteral("diskette-%1").arg(number))) {
                problems << QStringLiteral("diskette %1 never came").arg(number);
                break;
            }
        }
        QString summary;
        try {
            problems << compareDiskette(number, &summary);
        } catch (const platform::Failure &failure) {
            problems << QStringLiteral("diskette %1: %2").arg(number).arg(failure.description());
        }
        summaries << summary;
        qInfo("%s", qPrintable(summary));
    }
    QFile report(outPath(QStringLiteral("reader.txt")));
    if (report.open(QIODevice::WriteOnly))
        report.write((summaries + problems).join(u'\n').toUtf8() + '\n');
    if (problems.size() > 60)
        problems = problems.mid(0, 60) << QStringLiteral("... and more");
    QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));
}

QTEST_GUILESS_MAIN(GuestReader)
#include "guest_reader.moc"
