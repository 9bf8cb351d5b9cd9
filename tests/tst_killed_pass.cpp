// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "tests/support/Digest.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The child pass learns its diskette and program folder from these.
const char kDisketteVariable[] = "OSTRIVEL_KILLED_PASS_DISKETTE";
const char kProgramVariable[] = "OSTRIVEL_KILLED_PASS_PROGRAM";

constexpr int kPasses = 50;

// The diskette's files: a few large ones, so that a kill lands inside a
// file's copy or its read-back most of the time, and small ones around them,
// two of them named as the program names the copies it has not finished.
const QList<QPair<QString, int>> kFiles{
    {"BIG/one.bin", 6 << 20}, {"BIG/two.bin", 5 << 20}, {"BIG/SUB/small.txt", 3000},   {"BIG/.ostrivel-7.part", 2000},
    {"big.bin", 7 << 20},     {"note.txt", 700},        {".ostrivel-12345.part", 900},
};

// XXH3, which goes over the whole save folder after every pass at memory
// speed.
QByteArray digestOf(const QByteArray &bytes)
{
    return testsupport::xxh128Hex(bytes);
}

// Every file below root by its path from root, with the digest of its bytes.
QMap<QString, QByteArray> filesBelow(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(QDir(root).relativeFilePath(path), digestOf(file.readAll()));
    }
    return files;
}

// The name on the diskette of a copy kept beside an older one under a
// numbered name: "SUB/small (2).txt" -> "SUB/small.txt".
QString nameOnDiskette(const QString &path)
{
    static const QRegularExpression kKept(QStringLiteral(" \\(\\d+\\)(?=(\\.[^./]*)?$)"));
    return QString(path).remove(kKept);
}

// A hidden file of the program's own: one no diskette's file is saved as.
bool isUnfinishedCopy(const QString &path)
{
    return path.section(QLatin1Char('/'), -1).startsWith(QLatin1String(".ostrivel-"))
        && std::none_of(kFiles.cbegin(), kFiles.cend(),
                        [&](const QPair<QString, int> &file) { return file.first == nameOnDiskette(path); });
}

} // namespace

// A pass killed at any moment (SIGKILL: no clean-up runs) leaves under a
// real name in the save folder only whole copies of what some diskette
// held, and loses nothing of the diskette it was working on; the next start
// takes away what the copies it did not finish left, and nothing else.
class TestKilledPass : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedAtRandom_data();
    void killedAtRandom();
    // Not a test of its own: the pass the test above runs and kills, in a
    // process of its own. Without its variables it has nothing to do.
    void passAsChild();
};

void TestKilledPass::passAsChild()
{
    const QString diskette = qEnvironmentVariable(kDisketteVariable);
    const QString program = qEnvironmentVariable(kProgramVariable);
    if (diskette.isEmpty() || program.isEmpty())
        QSKIP("run by killedAtRandom");
    WindowBench bench(
        {.program = program,
         .drives = folderDrives({{QStringLiteral("A:"), QFile::encodeName(diskette).toStdString()}}, false)});
    bench.services.onYield = [] {};
    bench->vSet_Run(true);
    bench->vGet_Data(QStringLiteral("A:"));
    // What it showed, for the test that runs it to see.
    for (const QString &text : bench.services.texts())
        std::printf("%s\n", qPrintable(text));
}

void TestKilledPass::killedAtRandom_data()
{
    QTest::addColumn<bool>("namedParts"); // the save disk has no nameless files: copies are written under hidden names
    QTest::addColumn<int>("shrink");      // the files' sizes are divided by it

    QTest::newRow("save disk with nameless files") << false << 1;
    // Through the tests' FUSE file system every byte costs more: smaller
    // files, and a kill still lands inside a copy most of the time.
    QTest::newRow("save disk without them") << true << 8;
}

void TestKilledPass::killedAtRandom()
{
    QFETCH(bool, namedParts);
    QFETCH(int, shrink);
    QString why;
    if (namedParts && !FaultFsMount::available(&why))
        QSKIP(qPrintable(why));

    QTemporaryDir base;
    QVERIFY(base.isValid());
    const QString diskette = base.filePath(QStringLiteral("diskette"));
    const QString program = base.filePath(QStringLiteral("program"));
    const QString save = program + QLatin1Char('/') + texts::kSaveFolderName;
    QVERIFY(QDir().mkpath(diskette) && QDir().mkpath(program));
    // A file system of the tests' own, which has no files without a name.
    std::unique_ptr<FaultFsMount> saveDisk;
    if (namedParts) {
        saveDisk = std::make_unique<FaultFsMount>(save);
        QVERIFY2(saveDisk->start(), qPrintable(saveDisk->error()));
    }

    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    qInfo("seed %u", seed);
    // Every version of each file that was ever on the diskette, and those
    // that a pass erased from it.
    QMap<QString, QSet<QByteArray>> versions;
    QMap<QString, QSet<QByteArray>> erased;

    // Runs one pass in a child, killed after killAfterMs unless negative;
    // answers why it could not be run, or nothing.
    const auto runChild = [&](int killAfterMs, bool *finished) -> QString {
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QString::fromLatin1(kDisketteVariable), diskette);
        environment.insert(QString::fromLatin1(kProgramVariable), program);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("passAsChild")});
        if (!child.waitForStarted(10000))
            return QStringLiteral("the child did not start: ") + child.errorString();
        *finished = killAfterMs < 0 ? child.waitForFinished(60000) : child.waitForFinished(killAfterMs);
        if (!*finished) {
            child.kill(); // SIGKILL
            if (!child.waitForFinished(10000))
                return QStringLiteral("the child did not end after its kill: ") + child.errorString();
        } else if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            return QStringLiteral("the child ended with %1 (%2): %3")
                .arg(child.exitCode())
                .arg(child.exitStatus() == QProcess::NormalExit ? "exit" : "crash",
                     QString::fromLocal8Bit(child.readAllStandardOutput()));
        }
        return {};
    };

    int killedAt = 0;
    int finishedAnyway = 0;
    int leftUnfinished = 0; // passes that left hidden files for the next start
    qint64 passMs = 0;
    // Where copies are written under hidden names, the passes go on, a few
    // more at most, until some kill left such files: on a loaded machine a
    // child's start can take the whole of the time to its kill.
    for (int pass = 0; pass <= kPasses || (namedParts && leftUnfinished == 0 && pass <= 3 * kPasses); ++pass) {
        // A fresh diskette: the same names, new bytes.
        QVERIFY2(QDir(diskette).removeRecursively(),
                 qPrintable(QStringLiteral("pass %1: the diskette's files stay: ").arg(pass)
                            + filesBelow(diskette).keys().join(u", ")));
        QVERIFY(QDir().mkpath(diskette));
        QMap<QString, QByteArray> onDiskette;
        for (const auto &[path, fullSize] : kFiles) {
            const int size = fullSize / shrink;
            QByteArray bytes(size, 0);
            random.fillRange(reinterpret_cast<quint32 *>(bytes.data()), size / 4);
            QVERIFY(QDir().mkpath(QFileInfo(diskette + QLatin1Char('/') + path).path()));
            QFile file(diskette + QLatin1Char('/') + path);
            const bool opened = file.open(QIODevice::WriteOnly);
            errno = 0;
            const qint64 written = opened ? file.write(bytes) : -1;
            const int writeError = errno;
            const bool closed = opened && (file.close(), file.error() == QFileDevice::NoError);
            QVERIFY2(opened && written == size && closed,
                     qPrintable(QStringLiteral("pass %1: %2 %3 %4 of %5 bytes written: %6 (errno %7: %8)")
                                    .arg(pass)
                                    .arg(path, opened ? QStringLiteral("opened,") : QStringLiteral("not opened,"))
                                    .arg(written)
                                    .arg(size)
                                    .arg(file.errorString())
                                    .arg(writeError)
                                    .arg(QString::fromLocal8Bit(std::strerror(writeError)))));
            onDiskette.insert(path, digestOf(bytes));
            versions[path].insert(digestOf(bytes));
        }

        // The first pass runs whole: how long a pass takes sets when to
        // kill, and a pass that ends before its kill tells it again.
        bool finished = false;
        QElapsedTimer timer;
        timer.start();
        if (pass == 0) {
            const QString why = runChild(-1, &finished);
            QVERIFY2(why.isEmpty(), qPrintable(why));
            QVERIFY(finished);
        } else {
            const int at = int(random.bounded(quint32(passMs)));
            const QString why = runChild(at, &finished);
            QVERIFY2(why.isEmpty(), qPrintable(QStringLiteral("pass %1: ").arg(pass) + why));
            finished ? ++finishedAnyway : ++killedAt;
        }
        if (finished)
            passMs = pass == 0 ? timer.elapsed() : qMin(passMs, timer.elapsed());
        passMs = qMax<qint64>(passMs, 20);

        const QString where = QStringLiteral("pass %1 (seed %2)").arg(pass).arg(seed);
        const QMap<QString, QByteArray> left = filesBelow(diskette);
        const QMap<QString, QByteArray> saved = filesBelow(save);
        if (std::any_of(saved.keyBegin(), saved.keyEnd(), isUnfinishedCopy))
            ++leftUnfinished;
        // Under a real name, only a whole copy of some diskette's file.
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            if (isUnfinishedCopy(it.key()))
                continue;
            QVERIFY2(versions.value(nameOnDiskette(it.key())).contains(it.value()),
                     qPrintable(where + ": " + it.key() + " differs"));
        }
        // Nothing of this diskette lost: on it as it was, or in the save
        // folder the same, under its name or one kept beside it.
        for (auto it = onDiskette.cbegin(); it != onDiskette.cend(); ++it) {
            bool kept = false;
            for (auto copy = saved.cbegin(); copy != saved.cend() && !kept; ++copy)
                kept = nameOnDiskette(copy.key()) == it.key() && copy.value() == it.value();
            QVERIFY2(left.value(it.key()) == it.value() || kept, qPrintable(where + ": lost " + it.key()));
            if (left.value(it.key()) != it.value())
                erased[it.key()].insert(it.value());
        }
        // What the diskette still holds was not changed.
        for (auto it = left.cbegin(); it != left.cend(); ++it)
            QVERIFY2(onDiskette.value(it.key()) == it.value(), qPrintable(where + ": changed " + it.key()));
    }
    qInfo("a whole pass took %lld ms; %d passes killed, %d through before the kill; %d left hidden files", passMs,
          killedAt, finishedAnyway, leftUnfinished);
    QVERIFY(killedAt > kPasses / 2);
    // Where copies are written under hidden names, some kill left them.
    QVERIFY(!namedParts || leftUnfinished > 0);

    // The next start: of the last kill nothing is left, and every file a
    // pass erased is still in the save folder.
    {
        WindowBench restart({.program = program});
        QCOMPARE(restart.services.texts(), QStringList());
    }
    // Beside the save folder, only the journal and the manifest.
    QStringList beside = QDir(program).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    beside.sort();
    QCOMPARE(beside, (QStringList{"Журнал.txt", texts::kSaveFolderName, texts::kSaveFolderName + ".sha256"}));
    const QMap<QString, QByteArray> saved = filesBelow(save);
    for (auto it = saved.cbegin(); it != saved.cend(); ++it)
        QVERIFY2(
            versions.value(nameOnDiskette(it.key())).contains(it.value()),
            qPrintable(QStringLiteral("after the restart (seed %1): %2 is no whole copy").arg(seed).arg(it.key())));
    for (auto it = erased.cbegin(); it != erased.cend(); ++it) {
        for (const QByteArray &version : it.value()) {
            bool kept = false;
            for (auto copy = saved.cbegin(); copy != saved.cend() && !kept; ++copy)
                kept = nameOnDiskette(copy.key()) == it.key() && copy.value() == version;
            QVERIFY2(
                kept,
                qPrintable(QStringLiteral("after the restart (seed %1): lost a copy of %2").arg(seed).arg(it.key())));
        }
    }
}

QTEST_MAIN(TestKilledPass)
#include "tst_killed_pass.moc"
