// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/LoopDiskette.h"

#include "platform/Failure.h"
#include "tests/support/RecordedUdev.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

// Goes from the cheap checks to a real mount and a real loop device, since being root does not
// prove that either is allowed. An empty answer means the tests can run.
QString whyUnavailable()
{
    if (::geteuid() != 0)
        return QStringLiteral("needs root: the test attaches loop devices and mounts them (CI runs it as root)");
    if (::access("/dev/loop-control", F_OK) != 0)
        return QStringLiteral("no loop devices on this machine (/dev/loop-control is missing)");
    const QString losetup = LoopDiskette::tool(QStringLiteral("losetup"));
    if (losetup.isEmpty())
        return QStringLiteral("losetup (util-linux) is not installed");
    // Root in a container may still be refused mounts and loop devices.
    QTemporaryDir probe;
    const QByteArray folder = QFile::encodeName(probe.path());
    // A tmpfs needs no device or image, so a failure here tells about mounting alone.
    if (::mount("ostrivel-probe", folder.constData(), "tmpfs", 0, nullptr) != 0)
        return QStringLiteral("root may not mount file systems here (%1)").arg(platform::systemErrorText(errno));
    ::umount2(folder.constData(), 0);
    const fs::path image = fs::path(folder.toStdString()) / "probe.img";
    // resize_file needs a file that exists, so an empty one is made first. The tmpfs is unmounted
    // by now, and the image lies in the temporary folder itself.
    std::ofstream(image).close();
    fs::resize_file(image, 65536);
    QProcess attach;
    attach.start(losetup, {QStringLiteral("--find"), QStringLiteral("--show"), qs(image)});
    attach.waitForFinished(30000);
    const QString device = QString::fromLocal8Bit(attach.readAllStandardOutput()).trimmed();
    if (attach.exitCode() != 0 || device.isEmpty()) {
        return QStringLiteral("no loop device can be attached here: %1")
            .arg(QString::fromLocal8Bit(attach.readAllStandardError()).trimmed());
    }
    // The probe gives its device back at once, so it takes none from the tests.
    QProcess::execute(losetup, {QStringLiteral("-d"), device});
    return {};
}

} // namespace

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readWholeFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool LoopDiskette::available(QString *why)
{
    // Worked out at the first call and kept for the rest of the process, so the probe mounts and
    // attaches once however many tests ask.
    static const QString reason = whyUnavailable();
    if (why)
        *why = reason;
    return reason.isEmpty();
}

QString LoopDiskette::tool(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    // These tools often live in the sbin folders, which may not be in PATH. The answer stays empty
    // when the tool is in neither place.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

// FAT needs one tool to make the file system and another to fill it; mke2fs does both. Only the
// first tool found missing is named.
QString LoopDiskette::missingTools(const QString &fileSystem)
{
    const QStringList needed = fileSystem == QLatin1String("vfat")
        ? QStringList{QStringLiteral("mkfs.vfat"), QStringLiteral("mcopy")}
        : QStringList{QStringLiteral("mke2fs")};
    for (const QString &name : needed) {
        if (tool(name).isEmpty())
            return name + QStringLiteral(" is not installed (dosfstools, mtools, e2fsprogs)");
    }
    return {};
}

LoopDiskette::LoopDiskette(fs::path folder) : m_folder(std::move(folder)) {}

// Mounts go before the loop devices, because a device with a mounted file system on it stays in
// use. The lazy unmount works even while a file there is still open.
LoopDiskette::~LoopDiskette()
{
    // Whatever a failed check left behind: nothing may stay mounted.
    const std::string below = m_folder.string() + '/';
    for (const platform::MountEntry &entry : platform::readMountInfo()) {
        // Looks for the prefix at position 0 only. The slash at its end keeps neighbours out: for
        // "/tmp/a", a mount on "/tmp/a/mnt" goes and one on "/tmp/ab" stays.
        if (entry.mountPoint.string().rfind(below, 0) == 0)
            ::umount2(entry.mountPoint.c_str(), MNT_DETACH);
    }
    for (const QString &device : std::as_const(m_attached))
        QProcess::execute(tool(QStringLiteral("losetup")), {QStringLiteral("-d"), device});
}

// Answers true only when the program started, ended within a minute, did not crash and returned 0.
// Otherwise m_error gets the command line with what the program wrote to its error output.
bool LoopDiskette::run(const QString &program, const QStringList &arguments, const QStringList &environment)
{
    QProcess process;
    if (!environment.isEmpty()) {
        QProcessEnvironment variables = QProcessEnvironment::systemEnvironment();
        // Splits at the first "=" only, so "A=b=c" sets A to "b=c". The variables are added to the
        // inherited ones, which the program keeps.
        for (const QString &variable : environment)
            variables.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
        process.setProcessEnvironment(variables);
    }
    process.start(tool(program), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        m_error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ")
            + QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
        return false;
    }
    return true;
}

// Fills the image without mounting it. Both tools count the size in KiB, so 1440 makes 1440 × 1024
// = 1474560 bytes, a 3.5-inch high-density diskette.
bool LoopDiskette::makeImage(const QString &fileSystem, const fs::path &content, const fs::path &image)
{
    m_error.clear();
    if (fileSystem != QLatin1String("vfat")) {
        return run(QStringLiteral("mke2fs"),
                   {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-t"), fileSystem, QStringLiteral("-d"),
                    qs(content), qs(image), QStringLiteral("1440")});
    }
    if (!run(QStringLiteral("mkfs.vfat"), {QStringLiteral("-C"), qs(image), QStringLiteral("1440")}))
        return false;
    // mtools writes short names in the code page it is told.
    const fs::path config = m_folder / "mtoolsrc";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // mcopy reads it.
    std::ofstream(config) << "DEFAULT_CODEPAGE=866\n";
    const QStringList environment{QStringLiteral("MTOOLSRC=") + qs(config), QStringLiteral("LC_ALL=C.UTF-8")};
    // Each item at the top of content is copied by itself to "::", the image's root, with its
    // subfolders, so the content folder does not become a folder on the diskette.
    for (const fs::directory_entry &item : fs::directory_iterator(content)) {
        if (!run(QStringLiteral("mcopy"),
                 {QStringLiteral("-s"), QStringLiteral("-i"), qs(image), qs(item.path()), QStringLiteral("::")},
                 environment))
            return false;
    }
    return true;
}

LoopDiskette::Loop LoopDiskette::loopOf(const QString &device) const
{
    Loop loop;
    loop.device = device;
    struct stat st = {};
    if (!device.isEmpty() && ::stat(QFile::encodeName(device).constData(), &st) == 0) {
        // st_rdev is the number of the device itself; st_dev would be that of the file system
        // holding its node in /dev. When the device has no name or cannot be read, the numbers
        // stay as Loop starts with them.
        loop.major = major(st.st_rdev);
        loop.minor = minor(st.st_rdev);
    }
    return loop;
}

LoopDiskette::Loop LoopDiskette::attach(const fs::path &image, bool readOnly)
{
    m_error.clear();
    QStringList arguments{QStringLiteral("--find"), QStringLiteral("--show")};
    if (readOnly)
        arguments << QStringLiteral("--read-only");
    QProcess process;
    process.start(tool(QStringLiteral("losetup")), arguments << qs(image));
    process.waitForFinished(30000);
    const QString device = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    if (process.exitCode() != 0 || device.isEmpty()) {
        m_error = QStringLiteral("losetup: ") + QString::fromLocal8Bit(process.readAllStandardError());
        return {};
    }
    // Noted at once, so the destructor detaches it however the test ends.
    m_attached << device;
    return loopOf(device);
}

// With no image given, losetup only names the first unused device. Nothing is attached, so there
// is nothing to note for the destructor, and a later attach() may get the same device.
LoopDiskette::Loop LoopDiskette::freeLoop()
{
    QProcess process;
    process.start(tool(QStringLiteral("losetup")), {QStringLiteral("--find")});
    process.waitForFinished(30000);
    return loopOf(QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed());
}

// Builds a small sysfs and /dev in which fd0 carries the loop device's numbers, so the map from
// makeMap() takes it for a diskette drive.
void LoopDiskette::pointDriveAt(const Loop &loop)
{
    const fs::path block = m_folder / "sys/block/fd0";
    // The old trees go first, so the drive can be pointed at another loop device: create_symlink
    // fails when the link is already there. The udev folder is kept.
    fs::remove_all(m_folder / "sys");
    fs::remove_all(m_folder / "dev");
    fs::create_directories(block);
    fs::create_directories(m_folder / "dev");
    fs::create_directories(m_folder / "udev");
    // In the form the kernel uses, "major:minor": /dev/loop0 gives "7:0".
    std::ofstream(block / "dev") << loop.major << ':' << loop.minor << '\n';
    std::ofstream(block / "uevent") << "MAJOR=" << loop.major << "\nMINOR=" << loop.minor << "\nDEVNAME=fd0\n";
    fs::create_symlink(loop.device.toStdString(), m_folder / "dev/fd0");
}

// Every call makes a new map, with no memory of an earlier one, over the folders that
// pointDriveAt() fills.
std::shared_ptr<platform::LinuxDriveMap> LoopDiskette::makeMap(const QString &fileSystem,
                                                               const fs::path &mountRecord) const
{
    platform::LinuxDriveMap::Settings settings;
    settings.sources.sysfs = m_folder / "sys";
    settings.sources.udev = recordedUdev(m_folder / "udev");
    settings.sources.dev = m_folder / "dev";
    settings.sources.folders = {};
    settings.fileSystem = fileSystem.toStdString();
    // The same code page that makeImage() gives mtools; with another, short Cyrillic names would
    // read back wrong.
    settings.options = fileSystem == QLatin1String("vfat") ? "utf8,codepage=866" : "";
    // udisks2, where it runs, would mount elsewhere: the test takes the
    // system call, as on a machine without it.
    settings.useUdisks = false;
    settings.privateFolder = mountFolder();
    settings.rescueFolder = m_folder / "rescue";
    settings.busyWait = std::chrono::milliseconds(600);
    settings.mountRecord = mountRecord;
    return std::make_shared<platform::LinuxDriveMap>(settings);
}

// Compares device numbers, not folders, so it finds the device wherever it is mounted, and more
// than once if need be. Empty when it is not mounted.
std::vector<platform::MountEntry> LoopDiskette::mountsOf(const Loop &loop) const
{
    std::vector<platform::MountEntry> mounts;
    for (const platform::MountEntry &entry : platform::readMountInfo()) {
        if (entry.major == loop.major && entry.minor == loop.minor)
            mounts.push_back(entry);
    }
    return mounts;
}
