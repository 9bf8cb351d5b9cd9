// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Timer.h"
#include "platform/linux/DriveFinder.h"
#include "platform/linux/DriveLetters.h"
#include "platform/linux/EmptyDiskettes.h"
#include "platform/linux/LinuxDriveMap.h"
#include "platform/linux/MediumMark.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderTree.h"
#include "tests/support/LoopDiskette.h"
#include "tests/support/RecordedUdev.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::DriveLetters;
using platform::FloppyDrive;

// Finding the floppy drives in recorded sysfs trees, udev databases and
// mountinfo files, and lettering them from poll to poll.
class TestDriveFinder : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void finds_data();
    void finds();
    void mountInfo_data();
    void mountInfo();
    void letters_data();
    void letters();
    void replugged();
    void systemUdev();
    void onceEachPoll_data();
    void onceEachPoll();
    void freshAtEachPoll();
    void onlyWhatChanged_data();
    void onlyWhatChanged();
    void kernelTellsOfChanges();
    void mediumMarks_data();
    void mediumMarks();
    void emptyDiskettes_data();
    void emptyDiskettes();

private:
    void addDevice(const QString &description);
    void writeFile(const fs::path &path, const QByteArray &text);
    platform::DriveSources sources() const;
    QString describe(const FloppyDrive &drive) const;

    // Owns the temporary folder that holds the recorded trees. It is replaced before each test, so
    // no path under it may be kept from one test to the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    // The same folder as a std::filesystem path. The recorded sysfs, the udev records, mountinfo,
    // the interim folders and the window's program folder are all laid out below it.
    fs::path m_root;
};

// Qt Test calls init() before each test function and again before each data row, so every row
// starts with no block device and with a mountinfo that lists just the root file system.
void TestDriveFinder::init()
{
    // The new folder is made before the assignment destroys the old QTemporaryDir, which then
    // removes its whole tree from the disk.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_root = fs::path(QFile::encodeName(m_dir->path()).toStdString());
    fs::create_directories(m_root / "sys/block");
    fs::create_directories(m_root / "udev");
    // The number 254:0 belongs to no device that the tests add, so this line by itself never makes
    // a drive look mounted.
    writeFile(m_root / "mountinfo", "25 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n");
}

// Creates the missing parent folders and replaces the whole text of an existing file. It truncates
// in place, so the inode stays the same, and an inotify watch set on the file goes on working
// after a rewrite.
void TestDriveFinder::writeFile(const fs::path &path, const QByteArray &text)
{
    fs::create_directories(path.parent_path());
    QFile file(QFile::decodeName(path.c_str()));
    // When the file can't be opened, QVERIFY records the failure and returns from this helper
    // only; the calling function goes on to its next statement.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The text may stay in QFile's buffer until the object is destroyed on return, so a look-up
    // may read the file only after this helper has finished.
    file.write(text);
}

// Describes the trees under m_root anew at each call. The member for a change watch keeps its
// default here; onlyWhatChanged() puts its own watch into the copy it gets.
platform::DriveSources TestDriveFinder::sources() const
{
    platform::DriveSources sources;
    sources.sysfs = m_root / "sys";
    sources.udev = recordedUdev(m_root / "udev");
    sources.mountInfo = m_root / "mountinfo";
    // This is the one path outside the temporary folder. The expected names, such as /dev/sdb, are
    // this folder plus the device's name in sysfs.
    sources.dev = "/dev";
    // The order matters: when no floppy device is found, the expected lists name floppy0 before
    // floppy1.
    sources.folders = {m_root / "media/floppy0", m_root / "media/floppy1"};
    return sources;
}

// Lays out one block device the way the kernel shows it in sysfs:
//   "fd fd0 2:0"                        a drive of the kernel's floppy driver
//   "usb sdb 8:16 1-1.2 08/04 KEY=1..." a USB mass-storage device at a port,
//                                       with its interface class/subclass
//   "ata sr0 11:0 KEY=1..."             a device on an internal controller
// KEY=VALUE words go to the device's record in the udev database.
void TestDriveFinder::addDevice(const QString &description)
{
    const QStringList words = description.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QString bus = words.value(0);
    const std::string name = words.value(1).toStdString();
    const QString device = words.value(2);
    // Index of the first KEY=VALUE word. It is 3 after bus, name and number, and 5 for "usb",
    // where the port and the interface class come in between.
    qsizetype properties = 3;
    fs::path devicePath;
    if (bus == QLatin1String("fd")) {
        devicePath = fs::path("devices/platform/floppy.0/block") / name;
    } else if (bus == QLatin1String("usb")) {
        const QString port = words.value(3);
        // "08/04" is split into "08" and "04", which go to two separate files below.
        const QStringList classes = words.value(4).split(QLatin1Char('/'));
        properties = 5;
        // usb1/1-1/1-1.2/1-1.2:1.0/host6/target6:0:0/6:0:0:0/block/sdb
        const QString busNumber = port.section(QLatin1Char('-'), 0, 0);
        // The part after the bus number, cut at the dots: port "1-1.10" gives bus "1" and the hops
        // "1" and "10".
        const QStringList hops = port.section(QLatin1Char('-'), 1).split(QLatin1Char('.'));
        fs::path usb = fs::path("devices/pci0000:00/0000:00:14.0") / ("usb" + busNumber.toStdString());
        QString hop = busNumber + QLatin1Char('-');
        // Each hub on the way adds a folder named by the whole port path so far. For "1-1.10" the
        // hop grows from "1-" to "1-1" and then "1-1.10", which gives usb1/1-1/1-1.10; the dot is
        // set only from the second hop on.
        for (qsizetype i = 0; i < hops.size(); ++i) {
            hop += (i ? QStringLiteral(".") : QString()) + hops[i];
            usb /= hop.toStdString();
        }
        // The class files belong to the interface folder, for instance 1-1.10:1.0, which is an
        // ancestor of the block device and not the device's own folder.
        const fs::path interface = usb / (port + QStringLiteral(":1.0")).toStdString();
        writeFile(m_root / "sys" / interface / "bInterfaceClass", classes.value(0).toLatin1() + "\n");
        writeFile(m_root / "sys" / interface / "bInterfaceSubClass", classes.value(1).toLatin1() + "\n");
        // Gives a host number from 6 to 25 taken from the port. Two ports may get the same number
        // without harm, because their interface folders already keep the paths apart.
        const std::string host = std::to_string(6 + static_cast<int>(qHash(port) % 20));
        devicePath = interface / ("host" + host) / ("target" + host + ":0:0") / (host + ":0:0:0") / "block" / name;
    } else {
        // There is no USB interface folder on this path and so no class to read. A floppy drive
        // here can be told only by its udev record, such as ID_DRIVE_FLOPPY=1.
        devicePath = fs::path("devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block") / name;
    }
    writeFile(m_root / "sys" / devicePath / "dev", device.toLatin1() + "\n");
    // For "usb sdb 8:16 ..." this writes MAJOR=8, MINOR=16 and DEVNAME=sdb; in sysfs the name
    // stands without the "/dev/" in front.
    writeFile(m_root / "sys" / devicePath / "uevent",
              "MAJOR=" + device.section(QLatin1Char(':'), 0, 0).toLatin1()
                  + "\nMINOR=" + device.section(QLatin1Char(':'), 1).toLatin1()
                  + "\nDEVNAME=" + QByteArray::fromStdString(name) + "\nDEVTYPE=disk\n");
    // The target is relative to sys/block, so "../devices/..." stays inside the recorded tree and
    // never reaches the machine's own /sys. The folder sys/block must exist already, and adding
    // the same name twice in one tree throws.
    fs::create_symlink(fs::path("..") / devicePath, m_root / "sys/block" / name);

    // The record begins with lines that every device gets; the "E:" lines are its properties. A
    // device described without KEY=VALUE words still gets a record, with DEVTYPE as its only
    // property.
    QByteArray udev = "I:123456\nE:DEVTYPE=disk\nG:systemd\n";
    for (qsizetype i = properties; i < words.size(); ++i)
        udev += "E:" + words[i].toLatin1() + "\n";
    // The file is named as udev names the records of block devices, by "b" and the number: b8:16
    // for sdb at 8:16.
    writeFile(m_root / "udev" / (QStringLiteral("b") + device).toStdString(), udev);
}

// "/dev/sdb", "/dev/sdb @ /media/x", "folder floppy0 (missing)"...
QString TestDriveFinder::describe(const FloppyDrive &drive) const
{
    QString text;
    if (drive.kind == FloppyDrive::Kind::Folder)
        text = QStringLiteral("folder ") + QString::fromStdString(drive.folder.filename().string())
            + (drive.present ? QString() : QStringLiteral(" (missing)"));
    else
        text = QString::fromStdString(drive.node.string());
    // A mount point is shown for folders and devices alike, and a drive that is not mounted gets
    // no "@" part at all.
    if (drive.mountedAt) {
        fs::path shown = *drive.mountedAt;
        // Mount points under the temporary folder are shortened, so that expected texts don't
        // depend on its random name: m_root/media/floppy1 becomes "media/floppy1", while
        // /media/floppy comes out starting with ".." and is shown in full.
        const fs::path inside = shown.lexically_relative(m_root);
        // The test for an empty result comes first because an empty path has no first element to
        // look at.
        if (!inside.empty() && *inside.begin() != "..")
            shown = inside;
        text += QStringLiteral(" @ ") + QString::fromStdString(shown.string());
    }
    return text;
}

void TestDriveFinder::finds_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QByteArray>("mountInfo"); // lines added to the system's own
    QTest::addColumn<QStringList>("folders");  // interim folders made
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("fd0 alone") << QStringList{"fd fd0 2:0"} << QByteArray() << QStringList() << QStringList{"/dev/fd0"};
    QTest::newRow("fd0 and fd1, by number") << QStringList{"fd fd1 2:1", "fd fd10 2:10", "fd fd0 2:0"} << QByteArray()
                                            << QStringList() << QStringList{"/dev/fd0", "/dev/fd1", "/dev/fd10"};
    QTest::newRow("fd0 before a USB UFI drive") << QStringList{"usb sda 8:0 1-1 08/04", "fd fd0 2:0"} << QByteArray()
                                                << QStringList() << QStringList{"/dev/fd0", "/dev/sda"};
    // The hops are compared as numbers: 1-1.9 comes before 1-1.10, although as text it would come
    // after. Then follow 1-2 and, on the second bus, 2-1, which gives sdd, sdc, sdb, sde.
    QTest::newRow("USB drives by port path, not by name")
        << QStringList{"usb sdb 8:16 1-2 08/04", "usb sdc 8:32 1-1.10 08/04", "usb sdd 8:48 1-1.9 08/04",
                       "usb sde 8:64 2-1 08/04"}
        << QByteArray() << QStringList() << QStringList{"/dev/sdd", "/dev/sdc", "/dev/sdb", "/dev/sde"};
    // Subclass 06 alone does not make a floppy drive, as the stick two rows below shows; here the
    // udev property decides.
    QTest::newRow("a USB floppy that udev marks") << QStringList{"usb sdb 8:16 1-3 08/06 ID_DRIVE_FLOPPY=1 ID_BUS=usb"}
                                                  << QByteArray() << QStringList() << QStringList{"/dev/sdb"};
    // By name sda would come first. The expected order puts the drive on the USB port before the
    // internal one.
    QTest::newRow("an internal floppy that udev marks, after USB")
        << QStringList{"ata sda 8:0 ID_DRIVE_FLOPPY=1", "usb sdb 8:16 1-3 08/04"} << QByteArray() << QStringList()
        << QStringList{"/dev/sdb", "/dev/sda"};
    // ID_DRIVE_FLOPPY=0 counts as no, and ID_DRIVE_FLOPPY_ZIP is a different property from
    // ID_DRIVE_FLOPPY. With all four devices turned down, the interim folders are listed, and
    // floppy1, which was not made, is still listed as missing.
    QTest::newRow("a USB stick, a Zip drive and CD drives are not floppies")
        << QStringList{"usb sdb 8:16 1-1 08/06 ID_DRIVE_THUMB=1", "usb sdc 8:32 1-4 08/06 ID_DRIVE_FLOPPY_ZIP=1",
                       "ata sr0 11:0 ID_CDROM=1 ID_DRIVE_FLOPPY=0", "usb sr1 11:1 1-2 08/02 ID_CDROM=1"}
        << QByteArray() << QStringList{"floppy0"} << QStringList{"folder floppy0", "folder floppy1 (missing)"};
    // No device 8:17 is laid out in sysfs, so the folder has to be recognised by the mount point
    // in the line and not by the device number. The "@" stands for the temporary folder until
    // finds() replaces it.
    QTest::newRow("no floppy device: the interim folders, mounted or not")
        << QStringList() << QByteArray("60 25 8:17 / @/media/floppy1 rw,nosuid - vfat /dev/sdb1 rw\n")
        << QStringList{"floppy0", "floppy1"} << QStringList{"folder floppy0", "folder floppy1 @ media/floppy1"};
    // Three lines carry the drive's number 8:16. The first shows only /DOCS and does not count;
    // the second and third both show the whole diskette, and the earlier of them is taken. The
    // octal escapes \040 and \011 come back as a blank and a tab.
    QTest::newRow("mounted with blanks in the name, and bound elsewhere")
        << QStringList{"usb sdb 8:16 1-1 08/04"}
        << QByteArray("40 25 8:16 /DOCS /home/user/docs\\040only rw,relatime shared:30 - vfat /dev/sdb rw\n"
                      "41 25 8:16 / /media/user/MY\\040DISK\\011(2) rw,nosuid,nodev shared:31 - vfat /dev/sdb "
                      "rw,codepage=866,utf8\n"
                      "42 25 8:16 / /mnt/copy\\134of rw - vfat /dev/sdb rw\n")
        << QStringList() << QStringList{"/dev/sdb @ /media/user/MY DISK\t(2)"};
    // The number 8:16 is in the table, but only with the root /DOCS, so /dev/sdb is expected
    // without a mount point, while /dev/fd0 with the root "/" has one.
    QTest::newRow("only a part of the diskette bound: not its root")
        << QStringList{"usb sdb 8:16 1-1 08/04", "fd fd0 2:0"}
        << QByteArray("40 25 8:16 /DOCS /home/user/docs rw - vfat /dev/sdb rw\n"
                      "41 25 2:0 / /media/floppy rw master:4 - vfat /dev/fd0 rw\n")
        << QStringList() << QStringList{"/dev/fd0 @ /media/floppy", "/dev/sdb"};
}

void TestDriveFinder::finds()
{
    QFETCH(QStringList, devices);
    QFETCH(QByteArray, mountInfo);
    QFETCH(QStringList, folders);
    QFETCH(QStringList, expected);

    for (const QString &device : devices)
        addDevice(device);
    for (const QString &folder : folders)
        fs::create_directories(m_root / "media" / folder.toStdString());
    // Appending keeps the line for the root file system that init() wrote, so the finder has to
    // pick its drives out of a longer table.
    QFile info(QFile::decodeName((m_root / "mountinfo").c_str()));
    QVERIFY(info.open(QIODevice::Append));
    // Puts the real temporary folder in place of each "@", since the path is not known when the
    // data rows are written.
    info.write(mountInfo.replace("@", QFile::encodeName(m_dir->path())));
    // Closing writes out the buffer; without it the look-up below could read a mountinfo that
    // lacks the added lines.
    info.close();

    QStringList found;
    for (const FloppyDrive &drive : platform::findFloppyDrives(sources()))
        found << describe(drive);
    // Compares whole lists, so a wrong order fails just as a wrong drive does.
    QCOMPARE(found, expected);
}

void TestDriveFinder::mountInfo_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("expected"); // id, device, root, mount point, ro/rw, type, source, options

    // The fields between the mount options and the lone "-" vary in number, here two, so the type,
    // source and options must be counted from the "-". The second number, 35, is not part of the
    // expected text.
    QTest::newRow("plain, with optional fields")
        << QByteArray("36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 shared:7 - ext3 /dev/root rw,errors=continue\n")
        << QStringList{"36 98:0 /mnt1 /mnt2 rw ext3 /dev/root rw,errors=continue"};
    // The text ends without a new line, so the last line has to be taken in even when nothing
    // closes it.
    QTest::newRow("no optional fields, read-only")
        << QByteArray("50 25 2:0 / /media/floppy ro,nosuid - vfat /dev/fd0 ro,codepage=866,utf8")
        << QStringList{"50 2:0 / /media/floppy ro vfat /dev/fd0 ro,codepage=866,utf8"};
    QTest::newRow("escaped blank, tab, new line and backslash")
        << QByteArray("51 25 8:16 / /media/a\\040b\\011c\\012d\\134e rw - vfat /dev/my\\040disk rw\n")
        << QStringList{"51 8:16 / /media/a b\tc\nd\\e rw vfat /dev/my disk rw"};
    // An escape is a backslash with three octal digits. In "\9y" the 9 is no octal digit and "\04"
    // has only two digits before the field ends, so both are kept letter for letter.
    QTest::newRow("a backslash that is no escape stays")
        << QByteArray("52 25 8:16 / /media/x\\9y\\04 rw - vfat /dev/sdb rw\n")
        << QStringList{"52 8:16 / /media/x\\9y\\04 rw vfat /dev/sdb rw"};
    QTest::newRow("bind mounts of a folder and of the whole")
        << QByteArray("60 25 8:16 / /media/d rw - vfat /dev/sdb rw\n"
                      "61 25 8:16 /DOCS/old\\040ones /home/u/old rw - vfat /dev/sdb rw\n"
                      "62 25 8:16 / /mnt/again rw - vfat /dev/sdb rw\n")
        << QStringList{"60 8:16 / /media/d rw vfat /dev/sdb rw",
                       "61 8:16 /DOCS/old ones /home/u/old rw vfat /dev/sdb rw",
                       "62 8:16 / /mnt/again rw vfat /dev/sdb rw"};
    // Passed over are a lone word, an empty line, entry 70, which lacks the "-", and entry 71,
    // whose second field is not a number. Entry 72 must still be read after them.
    QTest::newRow("broken lines are passed over")
        << QByteArray("garbage\n\n70 25 8:16 / /media/d rw vfat /dev/sdb rw\n71 x 8:16 / /m rw - vfat s rw\n"
                      "72 25 8:16 / /ok rw - vfat /dev/sdb rw\n")
        << QStringList{"72 8:16 / /ok rw vfat /dev/sdb rw"};
}

// Hands the text straight to the parser; the files under m_root play no part here.
void TestDriveFinder::mountInfo()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, expected);
    QStringList parsed;
    for (const platform::MountEntry &entry : platform::parseMountInfo(text.toStdString())) {
        // The numbers are filled in first and the six strings in one call, so that a "%" with a
        // digit inside a path or an option could not be taken for a place still to be filled.
        parsed << QStringLiteral("%1 %2:%3 %4 %5 %6 %7 %8 %9")
                      .arg(entry.id)
                      .arg(entry.major)
                      .arg(entry.minor)
                      .arg(QString::fromStdString(entry.root), QString::fromStdString(entry.mountPoint.string()),
                           entry.readOnly() ? QStringLiteral("ro") : QStringLiteral("rw"),
                           QString::fromStdString(entry.fsType), QString::fromStdString(entry.source),
                           QString::fromStdString(entry.superOptions));
    }
    QCOMPARE(parsed, expected);
}

void TestDriveFinder::letters_data()
{
    // Each poll lists the drives found, in the finder's order, as
    // identity=device name; after each poll the letters read "A B".
    QTest::addColumn<QList<QStringList>>("polls");
    // One text for each poll, the name at "A:" and then the name at "B:", with "-" for a letter
    // that has no drive.
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("first poll in the finder's order")
        << QList<QStringList>{{"fd0=fd0", "1-1=sdb", "1-2=sdc"}} << QStringList{"fd0 sdb"};
    // In the last poll 1-3 is found first and takes the free "A:", while 1-2 keeps "B:" through
    // all four polls.
    QTest::newRow("first drive unplugged: B stays, A waits for a new drive")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {"1-2=sdc"}, {"1-2=sdc"}, {"1-3=sdd", "1-2=sdc"}}
        << QStringList{"sdb sdc", "- sdc", "- sdc", "sdd sdc"};
    // The letter is remembered even through a poll that finds nothing. In the third poll 1-2 comes
    // back alone and takes "B:" again, although "A:" is free and comes first.
    QTest::newRow("a drive that comes back takes its own letter")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {}, {"1-2=sdd"}, {"1-1=sde", "1-2=sdd"}}
        << QStringList{"sdb sdc", "- -", "- sdd", "sde sdd"};
    QTest::newRow("replugged between polls in the same port: same letter, new name")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {"1-1=sdd", "1-2=sdc"}} << QStringList{"sdb sdc", "sdd sdc"};
    // 1-2 already holds "A:", so 1-1 gets "B:" even though the finder now lists it first.
    QTest::newRow("a new drive in a lower port pushes no one")
        << QList<QStringList>{{"1-2=sdb"}, {"1-1=sdc", "1-2=sdb"}} << QStringList{"sdb -", "sdb sdc"};
    // 1-3 has no letter in the first poll. When 1-1 goes, it moves up to "A:", and 1-2 stays where
    // it is.
    QTest::newRow("a third drive waits for a free letter")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc", "1-3=sdd"}, {"1-2=sdc", "1-3=sdd"}}
        << QStringList{"sdb sdc", "sdd sdc"};
    QTest::newRow("no drive at all") << QList<QStringList>{{}} << QStringList{"- -"};
    // Known drives must be served before new ones: 1-9 is first in the list, but "A:" goes back to
    // 1-1, and 1-9 is left without a letter.
    QTest::newRow("a drive back in its port takes its letter before a new one found first")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {"1-2=sdc"}, {"1-9=sdd", "1-1=sde", "1-2=sdc"}}
        << QStringList{"sdb sdc", "- sdc", "sde sdc"};
    // 1-3 took over "A:" in the second poll and keeps it. When 1-1 returns, its old letter is
    // taken, so it gets "B:", which 1-2 has left.
    QTest::newRow("a drive whose letter went to another takes the free one")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {"1-2=sdc", "1-3=sdd"}, {"1-3=sdd"}, {"1-3=sdd", "1-1=sde"}}
        << QStringList{"sdb sdc", "sdd sdc", "sdd -", "sdd sde"};
    QTest::newRow("device names swapped between polls: the letters follow the drives")
        << QList<QStringList>{{"1-1=sdb", "1-2=sdc"}, {"1-1=sdc", "1-2=sdb"}} << QStringList{"sdb sdc", "sdc sdb"};
}

void TestDriveFinder::letters()
{
    QFETCH(QList<QStringList>, polls);
    QFETCH(QStringList, expected);
    // One object serves all the polls of a row, because the memory of who had which letter is what
    // is being tested.
    DriveLetters letters;
    QStringList seen;
    for (const QStringList &poll : polls) {
        std::vector<FloppyDrive> found;
        for (const QString &drive : poll) {
            FloppyDrive d;
            // "1-1=sdb" is split at the "=": the identity 1-1 is what ties a drive to its letter,
            // and the name sdb may change from poll to poll.
            d.identity = drive.section(QLatin1Char('='), 0, 0).toStdString();
            d.name = drive.section(QLatin1Char('='), 1).toStdString();
            found.push_back(d);
        }
        letters.update(found);
        // A letter without a drive gives a null pointer, which is written as "-".
        const auto name = [&](const char *letter) {
            const FloppyDrive *d = letters.drive(QString::fromLatin1(letter));
            return d ? QString::fromStdString(d->name) : QStringLiteral("-");
        };
        // "b:" is asked in lower case on purpose, so each row also checks that the case of the
        // letter does not matter.
        seen << name("A:") + QLatin1Char(' ') + name("b:");
    }
    QCOMPARE(seen, expected);
    // Only "A:" and "B:" name a drive.
    for (const char *other : {"C:", "@:", "A", "A:\\", ""})
        QVERIFY2(!letters.drive(QString::fromLatin1(other)), other);
}

// Two USB drives; the one of "A:" is plugged out and in again between two
// polls, into the same port, and comes back under another device name.
void TestDriveFinder::replugged()
{
    addDevice(QStringLiteral("usb sdb 8:16 1-1 08/04"));
    addDevice(QStringLiteral("usb sdc 8:32 1-2 08/04"));
    DriveLetters letters;
    letters.update(platform::findFloppyDrives(sources()));
    QCOMPARE(QString::fromStdString(letters.drive(QStringLiteral("A:"))->node.string()), QStringLiteral("/dev/sdb"));
    QCOMPARE(QString::fromStdString(letters.drive(QStringLiteral("B:"))->node.string()), QStringLiteral("/dev/sdc"));

    // Unplugs both drives at once by dropping the whole sysfs tree; the udev records stay and are
    // overwritten where a number is used again.
    fs::remove_all(m_root / "sys");
    // addDevice() puts its links into this folder and does not create it, so it has to be there
    // before the drives are added again.
    fs::create_directories(m_root / "sys/block");
    addDevice(QStringLiteral("usb sdc 8:32 1-2 08/04"));
    // The port 1-1 is the same as before, but the name and the number are new, sdd at 8:48 in
    // place of sdb at 8:16.
    addDevice(QStringLiteral("usb sdd 8:48 1-1 08/04"));
    letters.update(platform::findFloppyDrives(sources()));
    const FloppyDrive *a = letters.drive(QStringLiteral("A:"));
    const FloppyDrive *b = letters.drive(QStringLiteral("B:"));
    // Checked before use, because a letter without a drive gives a null pointer.
    QVERIFY(a && b);
    QCOMPARE(QString::fromStdString(a->node.string()), QStringLiteral("/dev/sdd"));
    // The number has to follow the new device as the name does: a letter that still held 8:16
    // would be matched with the wrong lines of mountinfo.
    QCOMPARE(a->major, 8u);
    QCOMPARE(a->minor, 48u);
    QCOMPARE(QString::fromStdString(b->node.string()), QStringLiteral("/dev/sdc"));
}

// The running system's udev through libudev: the properties of a block
// device of this machine, found by its number, and none for a number that
// no device has.
void TestDriveFinder::systemUdev()
{
    const platform::UdevProperty udev = platform::systemUdev();
    QCOMPARE(QString::fromStdString(udev(4095, 1048575, "DEVNAME")), QString());
    std::error_code error;
    // With the error code given, a machine without /sys/block yields an empty loop instead of an
    // exception, and the test ends in the skip below.
    for (const fs::directory_entry &entry : fs::directory_iterator("/sys/block", error)) {
        QFile dev(QFile::decodeName((entry.path() / "dev").c_str()));
        // An entry whose number can't be read is passed over, and the next one is tried.
        if (!dev.open(QIODevice::ReadOnly))
            continue;
        // The file holds a text such as "8:0" and a new line; trimming takes the new line off
        // before the number is split.
        const QList<QByteArray> number = dev.readAll().trimmed().split(':');
        QCOMPARE(number.size(), 2);
        const std::string name = entry.path().filename().string();
        // libudev gives DEVNAME as a full path, unlike the uevent file in sysfs, which has the
        // bare name.
        QCOMPARE(udev(number[0].toUInt(), number[1].toUInt(), "DEVNAME"), "/dev/" + name);
        QCOMPARE(udev(number[0].toUInt(), number[1].toUInt(), "MAJOR"), number[0].toStdString());
        // One device is enough, so the test ends at the first entry whose number could be read.
        return;
    }
    QSKIP("this machine shows no block device in /sys/block");
}

namespace {

// Counts the times a folder or a file is opened, from the kernel's own
// notifications: what the program reads of sysfs and mountinfo.
class OpenCounter
{
public:
    // IN_NONBLOCK lets the reading loop end when no event is waiting; without it the test would
    // hang there.
    OpenCounter() : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenCounter() { ::close(m_fd); }
    // False means that the watch could not be set, for instance because the path does not exist.
    // The watch belongs to the inode, so a watched file must be rewritten in place, not replaced
    // by a new one.
    bool watch(const fs::path &path) { return ::inotify_add_watch(m_fd, path.c_str(), IN_OPEN) >= 0; }
    // Opens of the watched items themselves, not of the entries in a folder.
    int opensSinceLast()
    {
        int opens = 0;
        // Aligned for inotify_event, because the events are read in place through a pointer into
        // this buffer.
        alignas(inotify_event) char buffer[4096];
        // Reading takes the events off the queue, which is why each call tells only of what came
        // after the last one. With the queue empty, read() gives -1 and the loop ends.
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // An event for an entry inside a watched folder carries that entry's name, so its
                // length is not 0. The mask is tested by its bit, since opening a folder sets
                // IN_ISDIR as well.
                if ((event->mask & IN_OPEN) && event->len == 0)
                    ++opens;
                // Events differ in length: the name, padded, follows the fixed part, and len
                // counts its bytes.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int m_fd;
};

// Window services that answer a yield at once.
// The window as the program makes it, on the real drive finder and drive
// map over the test's sources, with its program folder root/program; yields
// deliver no events.
struct PollingWindow : WindowBench
{
    PollingWindow(const platform::DriveSources &sources, const fs::path &root)
    {
        platform::LinuxDriveMap::Settings settings;
        settings.sources = sources;
        settings.useUdisks = false;
        settings.privateFolder = root / "run";
        services.onYield = [] {};
        // Comes last, so that the yield handler and the drive map's settings are in place before
        // there is a window.
        open({.program = QFile::decodeName((root / "program").c_str()),
              .drives = std::make_shared<platform::LinuxDriveMap>(settings)});
    }
};

} // namespace

// However many drives a poll looks at and whatever their passes do, the
// machine's drives are looked up once for the poll: sysfs is listed once
// and mountinfo read once.
void TestDriveFinder::onceEachPoll_data()
{
    QTest::addColumn<bool>("diskette"); // a diskette with a file is mounted in "A:" at every poll
    QTest::newRow("both drives empty") << false;
    QTest::newRow("A: copied and erased") << true;
}

void TestDriveFinder::onceEachPoll()
{
    QFETCH(bool, diskette);
    const fs::path floppy0 = m_root / "media/floppy0";
    fs::create_directories(floppy0);
    fs::create_directories(m_root / "media/floppy1");
    fs::create_directories(m_root / "program");

    PollingWindow polling(sources(), m_root);
    Form_Main &window = *polling;
    // With "B:" checked as well, a poll has two drives to look at, which is what could lead to a
    // second look-up.
    ui::Check_Disk_B(window)->setChecked(true);
    window.vSet_Run(true);

    OpenCounter opens;
    // Both paths share one counter, so the 2 expected below is the sum of one open of each. The
    // watches are set only after the window has been made, which keeps whatever it read at its
    // start out of the count.
    QVERIFY(opens.watch(m_root / "sys/block") && opens.watch(m_root / "mountinfo"));
    for (int poll = 1; poll <= 3; ++poll) {
        if (diskette) {
            // Put in again before each poll, because the pass of the poll before has erased it.
            foldertree::build(QFile::decodeName(floppy0.c_str()), {QStringLiteral("a.txt=alpha")});
            // The mount point is what makes floppy0 count as holding a diskette; no device 0:40 is
            // laid out in the recorded sysfs.
            writeFile(m_root / "mountinfo",
                      QByteArray("25 1 254:0 / / rw - ext4 /dev/vda rw\n30 25 0:40 / ") + QByteArray(floppy0.c_str())
                          + " rw - tmpfs none rw\n");
            opens.opensSinceLast(); // the test's own write
        }
        // Calls the handler directly, so no timer or event loop decides when a poll comes.
        window.Timer_Run_Timer();
        QCOMPARE(opens.opensSinceLast(), 2); // one listing of sysfs, one read of mountinfo
        // The status line shows the drive looked at last. "B:" has nothing mounted in either row,
        // so the text is the same with and without a diskette in "A:".
        QCOMPARE(ui::Label_Status(window)->text(), QStringLiteral("Дискета B: отсутствует."));
    }
    QCOMPARE(polling.services.messages.size(), 0);
    // Three polls copy a file of the same name and content, and the listing still shows it once.
    QCOMPARE(foldertree::listing(QFile::decodeName((m_root / "program" / "Сохраненное").c_str())),
             diskette ? QStringList{QStringLiteral("a.txt=alpha")} : QStringList());
}

// A poll looks at the drives afresh: a diskette put in between two polls is
// found by the next one. An interim folder with nothing mounted on it is
// known empty from the poll's look-up, and its pass hands nothing to the
// thread for slow work.
void TestDriveFinder::freshAtEachPoll()
{
    const fs::path floppy0 = m_root / "media/floppy0";
    fs::create_directories(floppy0);
    fs::create_directories(m_root / "program");
    PollingWindow polling(sources(), m_root);
    Form_Main &window = *polling;
    window.vSet_Run(true);

    // The folder floppy0 exists but mountinfo does not name it, so the drive counts as having no
    // diskette.
    window.Timer_Run_Timer();
    QCOMPARE(ui::Label_Status(window)->text(), QStringLiteral("Дискета A: отсутствует."));
    QCOMPARE(polling.services.workerRuns, 0);
    foldertree::build(QFile::decodeName(floppy0.c_str()), {QStringLiteral("a.txt=alpha")});
    // Replaces the whole table with one line that mounts floppy0. The file was put into the folder
    // before, but only this line makes the next poll see a diskette.
    writeFile(m_root / "mountinfo", QByteArray("30 1 0:40 / ") + QByteArray(floppy0.c_str()) + " rw - tmpfs none rw\n");
    window.Timer_Run_Timer();
    QCOMPARE(ui::Label_Status(window)->text(), QStringLiteral("Дискета A: очищена."));
    // The pass that copies does use the thread for slow work, which shows that the 0 above is not
    // just a counter that never moves.
    QVERIFY(polling.services.workerRuns > 0);
    QCOMPARE(foldertree::listing(QFile::decodeName((m_root / "program" / "Сохраненное").c_str())),
             QStringList{QStringLiteral("a.txt=alpha")});
}

namespace {

// A watch that says what the test tells it to.
class ToldChanges : public platform::DriveChanges
{
public:
    // The first value stands for devices and the second for mounts. Both begin as false, so
    // nothing is reported until a test sets them.
    platform::DriveChangeSet told{false, false};
    // Ignores the names it is given and does not reset the answer after it was asked; it stays the
    // same until the test changes it.
    platform::DriveChangeSet sinceLastAsked(const std::vector<std::string> &) override { return told; }
};

} // namespace

// Between look-ups only what the watch reports changed is read again: when
// nothing did, neither sysfs nor mountinfo is opened. The interim folders,
// which no device event announces, are looked at every time, and a look-up
// afresh reads everything whatever the watch says.
void TestDriveFinder::onlyWhatChanged_data()
{
    QTest::addColumn<QString>("change"); // made in the recorded trees between the look-ups
    QTest::addColumn<bool>("devicesTold");
    QTest::addColumn<bool>("mountsTold");
    QTest::addColumn<bool>("afresh");
    QTest::addColumn<QStringList>("expected");
    // The two counts are how often each source may be opened in the second look-up; the first one
    // is made before the counting starts.
    QTest::addColumn<int>("sysfsReads");
    QTest::addColumn<int>("mountInfoReads");

    const QStringList folders{QStringLiteral("folder floppy0"), QStringLiteral("folder floppy1")};
    QTest::newRow("nothing changed") << "" << false << false << false << folders << 0 << 0;
    // Once a floppy device is there, the interim folders drop out of the list. Only sysfs is read
    // again, because the watch reports devices and not mounts.
    QTest::newRow("a drive plugged in") << "plug" << true << false << false << QStringList{"/dev/fd0"} << 1 << 0;
    QTest::newRow("the desktop mounted a diskette")
        << "mount" << false << true << false
        << QStringList{QStringLiteral("folder floppy0 @ media/floppy0"), QStringLiteral("folder floppy1")} << 0 << 1;
    // Neither source is opened, yet floppy1 is found missing, which shows that the folders
    // themselves were looked at.
    QTest::newRow("a folder taken away, nothing told")
        << "remove folder" << false << false << false
        << QStringList{QStringLiteral("folder floppy0"), QStringLiteral("folder floppy1 (missing)")} << 0 << 0;
    // The same change as in the second row with a silent watch: fd0 is found only because the
    // caller asks for a look-up afresh, and both sources are read.
    QTest::newRow("afresh, nothing told") << "plug" << false << false << true << QStringList{"/dev/fd0"} << 1 << 1;
}

void TestDriveFinder::onlyWhatChanged()
{
    QFETCH(QString, change);
    QFETCH(bool, devicesTold);
    QFETCH(bool, mountsTold);
    QFETCH(bool, afresh);
    QFETCH(QStringList, expected);
    QFETCH(int, sysfsReads);
    QFETCH(int, mountInfoReads);

    fs::create_directories(m_root / "media/floppy0");
    fs::create_directories(m_root / "media/floppy1");
    platform::DriveSources watched = sources();
    // Shared with the finder, so the test can still change the answer after the finder has been
    // made.
    auto told = std::make_shared<ToldChanges>();
    watched.changes = told;
    platform::DriveFinder finder(watched);
    // The two are the interim folders, as no device has been added yet. This look-up also gives
    // the finder the state that the second one may build on.
    QCOMPARE(finder.find().size(), size_t(2)); // the first look-up reads everything

    if (change == QLatin1String("plug"))
        addDevice(QStringLiteral("fd fd0 2:0"));
    else if (change == QLatin1String("mount"))
        writeFile(m_root / "mountinfo",
                  "25 1 254:0 / / rw - ext4 /dev/vda rw\n30 25 0:40 / " + QByteArray((m_root / "media/floppy0").c_str())
                      + " rw - tmpfs none rw\n");
    else if (change == QLatin1String("remove folder"))
        fs::remove(m_root / "media/floppy1");
    // Set apart from the change itself, so a row can make a change and leave the watch silent
    // about it.
    told->told = {devicesTold, mountsTold};

    // Two counters, so that a read of one source can't make up for a missing read of the other.
    // They start after the change has been made, because writing mountinfo opens it too.
    OpenCounter sysfs;
    OpenCounter mountInfo;
    QVERIFY(sysfs.watch(m_root / "sys/block") && mountInfo.watch(m_root / "mountinfo"));
    QStringList found;
    for (const FloppyDrive &drive : finder.find(afresh))
        found << describe(drive);
    QCOMPARE(found, expected);
    QCOMPARE(sysfs.opensSinceLast(), sysfsReads);
    QCOMPARE(mountInfo.opensSinceLast(), mountInfoReads);
}

// The running system's kernel tells the watch of a mount and an unmount, and
// of a change to a disk that is a floppy drive (here a loop device given an
// image, standing in for one). Only that the news arrives is checked: other
// programs on the machine may mount and attach at any time, so a quiet
// moment cannot be promised.
void TestDriveFinder::kernelTellsOfChanges()
{
    QString why;
    // Where loop devices can't be used, the test is skipped with the reason given and does not
    // fail.
    if (!LoopDiskette::available(&why))
        QSKIP(qPrintable(why));
    // Default sources, not those of sources(): this test watches the running system and not the
    // recorded trees.
    const std::unique_ptr<platform::DriveChanges> changes = platform::kernelDriveChanges(platform::DriveSources());
    // Asking once uses up what was already waiting, so the next answer tells of changes made from
    // here on.
    changes->sinceLastAsked({});

    const fs::path mountPoint = m_root / "mnt";
    fs::create_directories(mountPoint);
    QVERIFY(::mount("ostrivel-watch", mountPoint.c_str(), "tmpfs", 0, nullptr) == 0);
    // The list of names is empty because a mount is reported without regard to which disks are
    // floppy drives.
    QVERIFY(changes->sinceLastAsked({}).mounts);
    QVERIFY(::umount(mountPoint.c_str()) == 0);
    QVERIFY(changes->sinceLastAsked({}).mounts);

    LoopDiskette loops(m_root / "loops");
    const fs::path image = m_root / "image";
    // The unnamed stream is closed at the end of this statement, so all 64 KiB are in the image
    // before it is attached.
    std::ofstream(image) << std::string(64 * 1024, '\0');
    // Clears the news of the mounts above, and of anything else so far, before the loop device is
    // attached.
    changes->sinceLastAsked({});
    const LoopDiskette::Loop loop = loops.attach(image, false);
    QVERIFY2(loop.valid(), qPrintable(loops.error()));
    // Takes the bare name from the device's path, for instance loop3 from /dev/loop3.
    const std::string name = fs::path(loop.device.toStdString()).filename().string();
    // The name tells the watch which disk to treat as a floppy drive; a change to a disk that is
    // not in the list need not be reported.
    QVERIFY(changes->sinceLastAsked({name}).devices);
}

void TestDriveFinder::mediumMarks_data()
{
    QTest::addColumn<QStringList>("files"); // of /sys/block/sdb, NAME=TEXT; "module=N": the kernel's default interval
    QTest::addColumn<bool>("opens");        // the device can be opened (it is this user's)
    QTest::addColumn<QString>("mark");      // "sequence sectors writes written", or empty: none
    const QStringList usual{QStringLiteral("events=media_change"), QStringLiteral("diskseq=17"),
                            QStringLiteral("size=2880"),
                            QStringLiteral("stat=  51 0 2792 40 3 0 24 10 0 60 50 0 0 0 0 0 0")};
    QTest::newRow("the kernel asks the drive every 2 s")
        << (QStringList(usual) << QStringLiteral("events_poll_msecs=2000")) << false << QStringLiteral("17 2880 3 24");
    QTest::newRow("at the kernel's default interval")
        << (QStringList(usual) << QStringLiteral("events_poll_msecs=-1") << QStringLiteral("module=2000")) << false
        << QStringLiteral("17 2880 3 24");
    QTest::newRow("nobody asks the drive")
        << (QStringList(usual) << QStringLiteral("events_poll_msecs=-1") << QStringLiteral("module=0")) << false
        << QString();
    QTest::newRow("nobody asks, but the device opens, which asks")
        << (QStringList(usual) << QStringLiteral("events_poll_msecs=-1") << QStringLiteral("module=0")) << true
        << QStringLiteral("17 2880 3 24");
    QTest::newRow("a drive that tells no media changes")
        << QStringList{QStringLiteral("events="), QStringLiteral("events_poll_msecs=2000"),
                       QStringLiteral("diskseq=17"), QStringLiteral("size=2880"), usual.last()}
        << false << QString();
    QTest::newRow("no diskette in") << QStringList{usual[0], usual[1], QStringLiteral("size=0"), usual[3],
                                                   QStringLiteral("events_poll_msecs=2000")}
                                    << true << QString();
}

// A USB drive's diskette is told by the kernel's number of the medium, its
// size and what was written to the device, read from sysfs; only where the
// kernel has asked the drive (an opening of the device does, or its own
// polling) does that number tell the medium in it now.
void TestDriveFinder::mediumMarks()
{
    QFETCH(QStringList, files);
    QFETCH(bool, opens);
    QFETCH(QString, mark);
    const fs::path block = m_root / "sys/block/sdb";
    for (const QString &file : std::as_const(files)) {
        const QString name = file.section(QLatin1Char('='), 0, 0);
        const QByteArray text = file.section(QLatin1Char('='), 1).toLatin1() + '\n';
        writeFile(name == QLatin1String("module") ? m_root / "sys/module/block/parameters/events_dfl_poll_msecs"
                                                  : block / name.toStdString(),
                  text);
    }
    FloppyDrive drive;
    drive.kind = FloppyDrive::Kind::Usb;
    drive.name = "sdb";
    drive.node = m_root / "dev/sdb";
    if (opens)
        writeFile(drive.node, QByteArray());
    const std::optional<platform::MediumMark> found = platform::mediumMark(drive, m_root / "sys");
    const QString told = found
        ? QStringLiteral("%1 %2 %3 %4").arg(found->sequence).arg(found->sectors).arg(found->writes).arg(found->written)
        : QString();
    QCOMPARE(told, mark);
    if (!found)
        return;
    QCOMPARE(found->generation, -1);
    // Written to since: the same medium, another mark. Another medium: both differ.
    writeFile(block / "stat", "51 0 2792 40 4 0 26 10 0 60 50 0 0 0 0 0 0\n");
    const std::optional<platform::MediumMark> written = platform::mediumMark(drive, m_root / "sys");
    QVERIFY(written && written->sameMedium(*found) && !(*written == *found));
    writeFile(block / "diskseq", "18\n");
    const std::optional<platform::MediumMark> another = platform::mediumMark(drive, m_root / "sys");
    QVERIFY(another && !another->sameMedium(*found));
}

void TestDriveFinder::emptyDiskettes_data()
{
    // Each step: "look M", "empty", "let go M", "check M -> yes|no" or
    // "check on another device -> no"; M is a diskette's mark: "first" (as
    // looked at), "first written" (the same after the erase wrote to it),
    // "first written again", "second" (another diskette), "none" (no mark).
    QTest::addColumn<QStringList>("steps");
    const QString found = QStringLiteral("look first|empty|let go first written");
    const auto steps = [](const QString &text) { return text.split(QLatin1Char('|')); };
    QTest::newRow("found empty, let go unchanged")
        << steps(found + QStringLiteral("|check first written -> yes|check first written -> yes"));
    QTest::newRow("written to since it was let go")
        << steps(found + QStringLiteral("|check first written again -> no|check first written -> no"));
    QTest::newRow("another diskette since") << steps(found + QStringLiteral("|check second -> no"));
    QTest::newRow("no mark to be had now") << steps(found + QStringLiteral("|check none -> no"));
    QTest::newRow("another device under the letter") << steps(found + QStringLiteral("|check on another device -> no"));
    QTest::newRow("changed during the pass")
        << steps(QStringLiteral("look first|empty|let go second|check second -> no"));
    QTest::newRow("not found empty") << steps(
        QStringLiteral("look first|let go first written|check first written -> no"));
    QTest::newRow("no mark at the look") << steps(QStringLiteral("look none|empty|let go first|check first -> no"));
    QTest::newRow("no mark when let go") << steps(QStringLiteral("look first|empty|let go none|check first -> no"));
    QTest::newRow("looked at again") << steps(found + QStringLiteral("|look first written|check first written -> no"));
    QTest::newRow("let go again, as at a poll that needed no look")
        << steps(found + QStringLiteral("|let go none|check first written -> yes"));
}

// A diskette is known empty only once it was looked at, found empty and let
// go as the same medium, and only while its mark stays the one it was let go
// with.
void TestDriveFinder::emptyDiskettes()
{
    QFETCH(QStringList, steps);
    const auto mark = [](const QString &name) -> std::optional<platform::MediumMark> {
        if (name == QLatin1String("none"))
            return std::nullopt;
        platform::MediumMark mark;
        mark.sequence = name.startsWith(QLatin1String("second")) ? 8 : 7;
        mark.sectors = 2880;
        mark.writes = name.endsWith(QLatin1String("written again")) ? 6
            : name.endsWith(QLatin1String("written"))               ? 5
                                                                    : 0;
        mark.written = mark.writes * 8;
        return mark;
    };
    const QString letter = QStringLiteral("A:");
    platform::EmptyDiskettes known;
    for (const QString &step : std::as_const(steps)) {
        if (step.startsWith(QLatin1String("look ")))
            known.looked(letter, "fd0", mark(step.mid(5)));
        else if (step == QLatin1String("empty"))
            known.foundEmpty(letter);
        else if (step.startsWith(QLatin1String("let go ")))
            known.letGo(letter, mark(step.mid(7)));
        else if (step == QLatin1String("check on another device -> no"))
            QVERIFY2(!known.empty(letter, "sdb", mark(QStringLiteral("first written"))), qPrintable(step));
        else
            QVERIFY2(known.empty(letter, "fd0", mark(step.section(QStringLiteral(" -> "), 0, 0).mid(6)))
                         == step.endsWith(QLatin1String("yes")),
                     qPrintable(step));
    }
}

// With Qt Widgets in use this makes a QApplication before the tests run, which the rows that open
// the program's window need.
QTEST_MAIN(TestDriveFinder)
#include "tst_drive_finder.moc"
