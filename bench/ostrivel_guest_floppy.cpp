// SPDX-License-Identifier: GPL-3.0-or-later
// A full 1.44 MB diskette through the kernel's floppy driver at a floppy's
// speed, in a guest of the real-kernel suite, for bench/run.sh (through
// bench/guest-floppy.sh):
//
//   ostrivel_guest_floppy ROUNDS
//   ostrivel_guest_floppy drives ROUNDS
//
// Each round boots a guest with two identical images of the benchmark's
// floppy tree (ostrivel_bench gen floppy), both drives throttled to 46 KB/s;
// in it bench/guest-floppy-round.sh times the pass on one and cp -a + sync +
// rm + sync on the other, taking turns which goes first. Prints one line a
// round, "PASS_SECONDS PEER_SECONDS", once the host has found both images
// empty. Exits with 3, saying why, when no guest can be booted here.
//
// With "drives", the program as app/main.cpp builds it goes over the guest's
// own drives (bench/guest-drives-round.sh): first one guest with fd0 and a
// USB drive at full speed, both emptied in one poll and then polled 10
// times, as root, and one the same as a user through udisks2 and polkit;
// then, as root, each round, one guest with two kernel drives and
// one with two USB drives, all at 46 KB/s, where the pass empties the first
// drive and is polled 10 times, and the floor (bench/ostrivel_floor) moves
// the second, taking turns which goes first. Prints "in_use SECTORS" (the
// image's system sectors and the sectors of its clusters in use, as
// minfo and fsck.fat count them), then one line a measurement:
// "KIND device=NAME key=value...", KIND "full", "user" or "rate", the keys those of
// bench/guest-drives-round.sh.

#include "tests/realkernel/RealKernel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <filesystem>

namespace fs = std::filesystem;
using namespace realkernel;

namespace {

QString qs(const fs::path &path)
{
    return QFile::decodeName(path.c_str());
}

int fail(const QString &why, int code = 1)
{
    std::fprintf(stderr, "ostrivel_guest_floppy: %s\n", why.toUtf8().constData());
    return code;
}

// The tree below folder, folders before what they hold, in name order.
void collect(const QDir &root, const QString &relative, Tree &tree)
{
    const QDir here(root.filePath(relative));
    for (const QFileInfo &entry : here.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Name)) {
        const QString path = relative.isEmpty() ? entry.fileName() : relative + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            tree.folder(path);
            collect(root, path, tree);
            continue;
        }
        QFile file(entry.filePath());
        if (file.open(QIODevice::ReadOnly))
            tree.file(path, file.readAll());
    }
}

// What a host tool prints, or empty when it fails.
QByteArray toolSays(const QString &program, const QStringList &arguments, const fs::path &mtoolsrc)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("MTOOLSRC"), qs(mtoolsrc));
    process.setProcessEnvironment(environment);
    process.start(tool(program), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return process.readAllStandardOutput();
}

// The sectors of the image in use, told by mtools and dosfstools, not by the
// program: the boot sector and the reserved ones, every FAT copy, the root
// folder, and the clusters in use (fsck.fat's "N/M clusters"). 0 when they
// cannot tell.
qint64 sectorsInUse(const fs::path &image, const fs::path &mtoolsrc)
{
    const QString info = QString::fromLocal8Bit(
        toolSays(QStringLiteral("minfo"), {QStringLiteral("-i"), qs(image), QStringLiteral("::")}, mtoolsrc));
    const auto field = [&](const QString &name) {
        const QRegularExpression line(QRegularExpression::escape(name) + QStringLiteral(":\\s*(\\d+)"));
        return info.contains(line) ? line.match(info).captured(1).toLongLong() : 0;
    };
    const qint64 sector = field(QStringLiteral("sector size"));
    const qint64 rootBytes = field(QStringLiteral("max available root directory slots")) * 32;
    const QString check = QString::fromLocal8Bit(
        toolSays(QStringLiteral("fsck.vfat"), {QStringLiteral("-n"), QStringLiteral("-v"), qs(image)}, mtoolsrc));
    const QRegularExpressionMatch used = QRegularExpression(QStringLiteral("(\\d+)/\\d+ clusters")).match(check);
    if (sector <= 0 || !used.hasMatch())
        return 0;
    const qint64 system = field(QStringLiteral("reserved (boot) sectors"))
        + field(QStringLiteral("fats")) * field(QStringLiteral("sectors per fat")) + (rootBytes + sector - 1) / sector;
    return (system + used.captured(1).toLongLong() * field(QStringLiteral("cluster size"))) * sector / 512;
}

// Boots one guest of the drive rows and prints its round's lines, each
// after KIND; false with *why when the round failed.
bool driveRound(const fs::path &folder, const Kernel &kernel, const fs::path &initramfs, const fs::path &original,
                Mtools &mtools, const QString &kind, bool usb, bool throttled, const QString &order, QString *why)
{
    fs::create_directories(folder);
    Guest guest(folder, kernel, initramfs);
    QList<fs::path> images;
    for (int i = 0; i < 2; ++i) {
        images.append(folder / ("diskette" + std::to_string(i) + ".img"));
        fs::copy_file(original, images.back());
    }
    QString drives;
    if (throttled) {
        // The pass over the first drive, the floor over the second.
        for (const fs::path &image : images)
            (usb ? guest.usbFloppies : guest.floppies).append({image, false, true});
        drives = usb ? QStringLiteral("A:=usb1") : QStringLiteral("A:=fd0");
        guest.environment.insert(QStringLiteral("RK_FLOOR"), usb ? QStringLiteral("usb2") : QStringLiteral("fd1"));
    } else {
        // One kernel drive and one USB drive, emptied in one poll.
        guest.floppies.append({images[0], false, false});
        guest.usbFloppies.append({images[1], false, false});
        drives = QStringLiteral("A:=fd0 B:=usb1");
    }
    if (kind == QLatin1String("user")) {
        // A desktop's user, who may not open the drives' device files:
        // udisks2 mounts and opens them, as the rule the program installs
        // allows, and the kernel asks USB drives for media changes.
        guest.environment.insert(QStringLiteral("RK_USER"), QStringLiteral("kiosk"));
        guest.environment.insert(QStringLiteral("RK_POLKIT_RULE"), QStringLiteral("1"));
        guest.environment.insert(QStringLiteral("RK_OPEN_DEVICE"), QStringLiteral("1"));
        guest.environment.insert(QStringLiteral("RK_MEDIA_POLLING"), QStringLiteral("1"));
    }
    guest.environment.insert(QStringLiteral("RK_MODE"), QStringLiteral("script"));
    guest.environment.insert(QStringLiteral("RK_SCRIPT"),
                             QStringLiteral(OSTRIVEL_SOURCE_DIR "/bench/guest-drives-round.sh"));
    guest.environment.insert(QStringLiteral("RK_DRIVES"), drives);
    guest.environment.insert(QStringLiteral("RK_POLLS"), QStringLiteral("10"));
    guest.environment.insert(QStringLiteral("RK_ORDER"), order);
    guest.seconds = 900;
    if (!guest.start()) {
        *why = guest.why();
        return false;
    }
    if (!guest.finish() || guest.status() != 0) {
        *why = guest.why() + QLatin1Char('\n') + guest.report();
        return false;
    }
    for (const fs::path &image : images) {
        if (!mtools.sums(image).isEmpty()) {
            *why = qs(image) + QStringLiteral(" is not empty");
            return false;
        }
    }
    QFile result(guest.out() + QStringLiteral("/round.txt"));
    if (!result.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("no result");
        return false;
    }
    for (const QByteArray &line : result.readAll().trimmed().split('\n'))
        std::printf("%s %s\n", kind.toUtf8().constData(), line.constData());
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const bool drives = argc > 1 && qstrcmp(argv[1], "drives") == 0;
    const int rounds = argc > 1 + int(drives) ? QString::fromLocal8Bit(argv[1 + int(drives)]).toInt() : -1;
    // With "drives", 0 rounds: only the guests at full speed.
    if (rounds < (drives ? 0 : 1))
        return fail(QStringLiteral("usage: ostrivel_guest_floppy [drives] ROUNDS"), 2);
    QString why;
    Kernel kernel = Kernel::find(&why);
    if (kernel.version.isEmpty())
        return fail(why, 3);
    for (const char *needed : {"mformat", "mcopy", "timeout", "cpio"}) {
        if (tool(QString::fromLatin1(needed)).isEmpty())
            return fail(QStringLiteral("%1 is not installed (scripts/setup.sh installs it)").arg(needed), 3);
    }

    QTemporaryDir dir(QStringLiteral("/var/tmp/ostrivel-guest-floppy-XXXXXX"));
    dir.setAutoRemove(qEnvironmentVariableIsEmpty("RK_KEEP"));
    if (!dir.isValid())
        return fail(QStringLiteral("no temporary folder"));
    const fs::path root = QFile::encodeName(dir.path()).toStdString();
    fs::permissions(root,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                        | fs::perms::others_exec);
    const fs::path initramfs = root / "initramfs.cpio";
    QProcess make;
    make.start(QStringLiteral(OSTRIVEL_SOURCE_DIR "/tests/realkernel/make_initramfs.sh"),
               {kernel.version, qs(initramfs)});
    if (!make.waitForFinished(120000) || make.exitCode() != 0)
        return fail(QStringLiteral("the initramfs was not made: ")
                    + QString::fromLocal8Bit(make.readAllStandardError()));

    // The benchmark's own full diskette, as its host rows use it.
    const QString generated = qs(root / "floppy");
    QProcess gen;
    gen.start(QStringLiteral(OSTRIVEL_BUILD_DIR "/bench/ostrivel_bench"),
              {QStringLiteral("gen"), QStringLiteral("floppy"), generated});
    if (!gen.waitForFinished(60000) || gen.exitCode() != 0)
        return fail(QStringLiteral("ostrivel_bench gen floppy failed"));
    Tree tree;
    collect(QDir(generated), QString(), tree);
    Mtools mtools(root / "mtools");
    const fs::path original = root / "floppy.img";
    if (!mtools.make(original, tree))
        return fail(mtools.error());
    if (mtools.sums(original) != tree.sums())
        return fail(QStringLiteral("the diskette image does not hold the tree"));
    if (!kernel.unpack(&why))
        std::fprintf(stderr, "ostrivel_guest_floppy: the guests boot the packed kernel: %s\n",
                     why.toUtf8().constData());

    if (drives) {
        const qint64 inUse = sectorsInUse(original, root / "mtools" / "mtoolsrc");
        if (inUse <= 0)
            return fail(QStringLiteral("minfo and fsck.fat do not tell the sectors in use"));
        std::printf("in_use %lld\n", static_cast<long long>(inUse));
        if (!driveRound(root / "full", kernel, initramfs, original, mtools, QStringLiteral("full"), false, false,
                        QStringLiteral("pass"), &why))
            return fail(QStringLiteral("full speed: ") + why);
        if (!driveRound(root / "user", kernel, initramfs, original, mtools, QStringLiteral("user"), false, false,
                        QStringLiteral("pass"), &why))
            return fail(QStringLiteral("full speed, as a user: ") + why);
        for (int round = 0; round < rounds; ++round) {
            const QString order = round % 2 ? QStringLiteral("floor pass") : QStringLiteral("pass floor");
            for (const bool usb : {false, true}) {
                const fs::path folder = root / ((usb ? "usb" : "fd") + std::to_string(round));
                if (!driveRound(folder, kernel, initramfs, original, mtools, QStringLiteral("rate"), usb, true, order,
                                &why))
                    return fail(QStringLiteral("round %1: %2").arg(round + 1).arg(why));
            }
        }
        return 0;
    }

    for (int round = 0; round < rounds; ++round) {
        const fs::path folder = root / ("round" + std::to_string(round));
        fs::create_directories(folder);
        const fs::path passImage = folder / "pass.img";
        const fs::path peerImage = folder / "peer.img";
        fs::copy_file(original, passImage);
        fs::copy_file(original, peerImage);
        Guest guest(folder, kernel, initramfs);
        guest.floppies.append({passImage, false, true});
        guest.floppies.append({peerImage, false, true});
        guest.environment.insert(QStringLiteral("RK_MODE"), QStringLiteral("script"));
        guest.environment.insert(QStringLiteral("RK_SCRIPT"),
                                 QStringLiteral(OSTRIVEL_SOURCE_DIR "/bench/guest-floppy-round.sh"));
        guest.environment.insert(QStringLiteral("RK_ORDER"),
                                 round % 2 ? QStringLiteral("peer pass") : QStringLiteral("pass peer"));
        guest.seconds = 900;
        if (!guest.start())
            return fail(guest.why());
        if (!guest.finish() || guest.status() != 0)
            return fail(QStringLiteral("round %1: %2\n%3").arg(round + 1).arg(guest.why(), guest.report()));
        for (const fs::path &image : {passImage, peerImage}) {
            if (!mtools.sums(image).isEmpty())
                return fail(QStringLiteral("round %1: %2 is not empty").arg(round + 1).arg(qs(image)));
        }
        QFile result(guest.out() + QStringLiteral("/round.txt"));
        if (!result.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("round %1: no result").arg(round + 1));
        std::printf("%s\n", result.readAll().trimmed().constData());
        std::fflush(stdout);
    }
    return 0;
}
