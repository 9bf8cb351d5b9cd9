// SPDX-License-Identifier: GPL-3.0-or-later
// A full 1.44 MB diskette through the kernel's floppy driver at a floppy's
// speed, in a guest of the real-kernel suite, for bench/run.sh (through
// bench/guest-floppy.sh):
//
//   ostrivel_guest_floppy ROUNDS
//
// Each round boots a guest with two identical images of the benchmark's
// floppy tree (ostrivel_bench gen floppy), both drives throttled to 46 KB/s;
// in it bench/guest-floppy-round.sh times the pass on one and cp -a + sync +
// rm + sync on the other, taking turns which goes first. Prints one line a
// round, "PASS_SECONDS PEER_SECONDS", once the host has found both images
// empty. Exits with 3, saying why, when no guest can be booted here.

#include "tests/realkernel/RealKernel.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const int rounds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 0;
    if (rounds < 1)
        return fail(QStringLiteral("usage: ostrivel_guest_floppy ROUNDS"), 2);
    QString why;
    const Kernel kernel = Kernel::find(&why);
    if (kernel.version.isEmpty())
        return fail(why, 3);
    for (const char *needed : {"mformat", "mcopy", "timeout", "cpio"}) {
        if (tool(QString::fromLatin1(needed)).isEmpty())
            return fail(QStringLiteral("%1 is not installed (scripts/setup.sh installs it)").arg(needed), 3);
    }

    QTemporaryDir dir(QStringLiteral("/var/tmp/ostrivel-guest-floppy-XXXXXX"));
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
