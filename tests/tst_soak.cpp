// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <malloc.h>
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#define OSTRIVEL_ASAN 1
// The sanitizer's allocator, as its runtime exports it (GCC ships no header).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kDiskettes = 200; // OSTRIVEL_SOAK_DISKETTES=N soaks longer
constexpr int kWarmUp = 20;
// The interval field says "1", the shortest it takes, and every tick sets
// the poll timer to 1000 ms from it. At that pace two hundred diskettes
// would take minutes, so the test sets the running timer's interval itself:
// right after each tick to a long wait, so that nothing polls while the
// user changes diskettes or mends a fault, and to 1 ms when the user is done.
// Every pass still comes from a tick of Timer_Run in the window's event loop.
constexpr int kNextTickMs = 1;
constexpr int kParkedMs = 600000;
constexpr int kTickTimeoutMs = 30000;
constexpr int kTicksPerDiskette = 12;
constexpr qint64 kPage = 4096;

const QString kWaiting = QStringLiteral("Ожидание запуска.");
const QString kEmpty = QStringLiteral("Дискета A: пуста.");
const QString kAbsent = QStringLiteral("Дискета A: отсутствует.");

// A figure from /proc/self/status, in KiB.
qint64 statusKiB(const char *field)
{
    QFile file(QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Bytes the program holds on its heap now (under AddressSanitizer its
// allocator's count, which leaves out freed blocks it keeps in quarantine).
qint64 heapInUse()
{
#ifdef OSTRIVEL_ASAN
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 info = ::mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// One diskette of the soak: a small tree whose top-level names carry the
// diskette's number, so no two diskettes meet in the save folder.
struct Diskette
{
    QStringList tree;             // foldertree lines
    QMap<QString, QString> files; // path -> bytes
    QStringList folders;          // every folder, from the root: "/Папка007-1/ВНУТРИ"
    QStringList topFolders;
    QStringList topFiles;
};

QString textOf(QRandomGenerator &random, int size)
{
    QString text(size, Qt::Uninitialized);
    for (QChar &c : text)
        c = QLatin1Char(char('a' + random.bounded(26)));
    return text;
}

Diskette makeDiskette(QRandomGenerator &random, int number)
{
    Diskette d;
    const QString tag = QStringLiteral("%1").arg(number, 3, 10, QLatin1Char('0'));
    const auto addFile = [&](const QString &path) {
        // Mostly small files, some of several sectors, now and then an empty one.
        int size = 0;
        if (random.bounded(8) != 0)
            size = random.bounded(2) ? random.bounded(1, 2000) : random.bounded(2000, 24000);
        const QString bytes = textOf(random, size);
        d.tree.append(path + QLatin1Char('=') + bytes);
        d.files.insert(path, bytes);
    };
    const int topFolders = random.bounded(3);
    for (int f = 0; f < topFolders; ++f) {
        const QString folder = QStringLiteral("Папка%1-%2").arg(tag).arg(f);
        d.topFolders.append(folder);
        d.folders.append(QLatin1Char('/') + folder);
        d.tree.append(folder + QLatin1Char('/'));
        const int files = random.bounded(4);
        for (int i = 0; i < files; ++i)
            addFile(QStringLiteral("%1/документ %2.txt").arg(folder).arg(i));
        if (random.bounded(2)) {
            const QString inner = folder + QStringLiteral("/ВНУТРИ");
            d.folders.append(QLatin1Char('/') + inner);
            d.tree.append(inner + QLatin1Char('/'));
            const int deeper = random.bounded(4);
            for (int i = 0; i < deeper; ++i)
                addFile(QStringLiteral("%1/лист%2.dat").arg(inner).arg(i));
        }
    }
    const int topFiles = random.bounded(topFolders == 0 ? 1 : 0, 4);
    for (int i = 0; i < topFiles; ++i) {
        const QString file = QStringLiteral("файл%1-%2.txt").arg(tag).arg(i);
        d.topFiles.append(file);
        addFile(file);
    }
    return d;
}

// Removes everything in the folder, the folder itself stays.
void emptyFolder(const QString &folder)
{
    for (const QString &name : QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const QString path = folder + QLatin1Char('/') + name;
        if (!QFile::remove(path))
            QDir(path).removeRecursively();
    }
}

// What one tick of the poll timer left behind.
struct Tick
{
    QString status;
    bool running = false;
    QStringList messages; // shown during the tick
    int beeps = 0;        // sounded during the tick
    int interval = 0;     // the poll timer's, as the tick left it
};

} // namespace

// Two hundred diskettes in a row through the running window, "A:" a FUSE
// diskette with faults drawn at random from a seed: after every diskette,
// and after every fault, no file is lost, and the program's memory does not
// grow. OSTRIVEL_SOAK_SEED=N replays a run.
class TestSoak : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void soak();
};

void TestSoak::soak()
{
    QString why;
    if (!FaultFsMount::available(&why))
        QSKIP(qPrintable(why));

    bool seedGiven = false;
    quint32 seed = qEnvironmentVariable("OSTRIVEL_SOAK_SEED").toUInt(&seedGiven);
    if (!seedGiven)
        seed = QRandomGenerator::system()->generate();
    qInfo("seed %u (OSTRIVEL_SOAK_SEED=%u replays this run)", seed, seed);
    QRandomGenerator random(seed);
    bool countGiven = false;
    const int count = qEnvironmentVariable("OSTRIVEL_SOAK_DISKETTES").toInt(&countGiven);
    const int soaked = countGiven ? qMax(kWarmUp + 1, count) : kDiskettes;

    // The save folder on a small disk that a fault can fill up, when there
    // is one to mount here.
    std::unique_ptr<SmallDisk> disk;
    QTemporaryDir plainFolder;
    QString program = plainFolder.path();
    if (SmallDisk::available(&why)) {
        disk = std::make_unique<SmallDisk>();
        QVERIFY2(disk->mount(4 * 1024 * 1024), qPrintable(disk->error()));
        program = disk->path();
    } else {
        qInfo("no full save folder among the faults: %s", qPrintable(why));
    }

    FaultFsMount mount;
    QVERIFY2(mount.start(), qPrintable(mount.error()));
    const QString backing = mount.backing();
    WindowBench bench(
        {.program = program,
         .drives = folderDrives({{QStringLiteral("A:"), QFile::encodeName(mount.mountPoint()).toStdString()}})});
    Form_Main &window = *bench;
    RecordingServices &services = bench.services; // yields deliver the window's events
    QVERIFY2(services.messages.isEmpty(), qPrintable(services.texts().join('|')));
    const QString save = program + QLatin1Char('/') + texts::kSaveFolderName;
    ui::Text_Interval(window)->setText(QStringLiteral("1"));
    QVERIFY(services.messages.isEmpty());

    // Each tick is seen as it ends: the pass for "A:" is over by then.
    QList<Tick> ticks;
    qsizetype messagesBefore = 0;
    qsizetype beepsBefore = 0;
    QEventLoop waiting;
    connect(ui::Timer_Run(window), &platform::Timer::Tick, this, [&] {
        Tick tick;
        tick.interval = ui::Timer_Run(window)->Interval();
        tick.status = ui::Label_Status(window)->text();
        tick.running =
            ui::Timer_Run(window)->Enabled() && ui::Command_Run_Stop(window)->text() == QStringLiteral("СТОП");
        tick.messages = services.texts().mid(messagesBefore);
        tick.beeps = int(services.beeps.size() - beepsBefore);
        messagesBefore = services.messages.size();
        beepsBefore = services.beeps.size();
        ticks.append(tick);
        // The record of the calls the bench keeps is no heap of the program's.
        bench.files->forget();
        if (ui::Timer_Run(window)->Enabled())
            ui::Timer_Run(window)->setInterval(kParkedMs);
        waiting.quit();
    });
    // The next poll, through the window's own timer and event loop.
    QTimer timeout;
    timeout.setSingleShot(true);
    connect(&timeout, &QTimer::timeout, &waiting, &QEventLoop::quit);
    const auto nextTick = [&]() -> Tick {
        const qsizetype before = ticks.size();
        if (ui::Timer_Run(window)->Enabled())
            ui::Timer_Run(window)->setInterval(kNextTickMs);
        timeout.start(kTickTimeoutMs);
        while (ticks.size() == before && timeout.isActive())
            waiting.exec();
        timeout.stop();
        return ticks.size() > before ? ticks.last() : Tick{QStringLiteral("(no tick)"), false, {}, 0, 0};
    };

    const QRegularExpression report(QStringLiteral("^Ошибка vGet_Data №-?\\d+, '.*', строка (?:[789]|73)$"));
    // A failure of the save disk (it fills up): reported, naming the save folder, and polling stops.
    const QRegularExpression saveDisk(QStringLiteral("^Ошибка vGet_Data №-?\\d+, 'Папка сохранения .*', строка \\d+$"));
    QMap<QString, int> faultsTried;
    QMap<QString, int> endings;
    int filesSoaked = 0;
    int lost = 0;
    int restarts = 0;
    qint64 rssWarm = 0;
    qint64 heapWarm = 0;
    QElapsedTimer wall;
    wall.start();

    ui::Command_Run_Stop(window)->click();
    QCOMPARE(ui::Command_Run_Stop(window)->text(), QStringLiteral("СТОП"));

    for (int number = 0; number < soaked; ++number) {
        if (number == kWarmUp) {
            rssWarm = statusKiB("VmRSS");
            heapWarm = heapInUse();
        }
        // The user puts in a fresh diskette.
        const Diskette d = makeDiskette(random, number);
        foldertree::build(backing, d.tree);
        filesSoaked += int(d.files.size());
        // A root that does not list (unreadable, or taken out as it is
        // listed) refuses the diskette: never an empty one.
        QStringList allowed{kNotCleared, folderMessage(QStringLiteral("A:\\")), fileMessage(QStringLiteral("A:\\")),
                            rootUnreadableRefusal(QStringLiteral("Ошибка ввода-вывода"))};
        for (const QString &folder : d.topFolders)
            allowed.append(folderMessage(QStringLiteral("A:\\") + folder));
        for (const QString &file : d.topFiles)
            allowed.append(fileMessage(QStringLiteral("A:\\") + file));

        // One fault, or none.
        const QStringList paths = d.files.keys();
        const auto anyFile = [&] { return paths.at(random.bounded(int(paths.size()))); };
        QString fault;
        QStringList commands;
        bool fillUp = false;
        qint64 room = 0;
        const int kind = random.bounded(disk ? 9 : 8);
        if (kind == 1 && !paths.isEmpty()) {
            const QString file = anyFile();
            const int size = int(d.files.value(file).size());
            const int offset = size > 0 ? random.bounded(size) : 0;
            fault = QStringLiteral("bad sector");
            commands << QStringLiteral("bad-read %1 /%2").arg(offset).arg(file);
        } else if (kind == 2) {
            const bool root = d.folders.isEmpty() || random.bounded(4) == 0;
            fault = root ? QStringLiteral("root unreadable") : QStringLiteral("folder unreadable");
            const QString folder = root ? QStringLiteral("/") : d.folders.at(random.bounded(int(d.folders.size())));
            commands << QStringLiteral("bad-list %1").arg(folder);
        } else if (kind == 3 || kind == 4) {
            // Taken out at the k-th call of one kind on one item.
            static const QStringList fileOps{"read", "open", "getattr", "unlink"};
            static const QStringList folderOps{"opendir", "readdir", "getattr", "rmdir", "unlink", "read"};
            const bool onFile = !paths.isEmpty() && (d.folders.isEmpty() || random.bounded(2));
            const QString op = onFile ? fileOps.at(random.bounded(int(fileOps.size())))
                                      : folderOps.at(random.bounded(int(folderOps.size())));
            const QString item =
                onFile ? QLatin1Char('/') + anyFile() : d.folders.at(random.bounded(int(d.folders.size())));
            fault = QStringLiteral("taken out at %1").arg(op);
            if (random.bounded(3) == 0)
                commands << QStringLiteral("gone-errno ENOMEDIUM");
            commands << QStringLiteral("gone-after %1 %2 %3").arg(random.bounded(3)).arg(op, item);
        } else if (kind == 5) {
            fault = QStringLiteral("taken out after N calls");
            commands << QStringLiteral("gone-after %1").arg(random.bounded(250));
        } else if (kind == 6) {
            fault = random.bounded(2) ? QStringLiteral("deletes refused") : QStringLiteral("read-only");
            commands << (fault == QLatin1String("read-only") ? QStringLiteral("read-only on")
                                                             : QStringLiteral("refuse-deletes on"));
        } else if (kind == 7) {
            fault = QStringLiteral("taken out before the pass");
            commands << QStringLiteral("gone-now");
        } else if (kind == 8) {
            qint64 pages = 0;
            for (const QString &bytes : d.files)
                pages += (bytes.size() + kPage - 1) / kPage;
            room = pages > 0 ? random.bounded(int(pages)) : 0;
            fault = QStringLiteral("save folder full");
            fillUp = true;
        } else {
            fault = QStringLiteral("none");
        }
        ++faultsTried[fault];
        // Now and then a diskette that is only to be copied.
        const bool erase = random.bounded(8) != 0;
        ui::Check_Delete(window)->setChecked(erase);
        const QString where = QStringLiteral("diskette %1 (%2: %3%4)")
                                  .arg(number)
                                  .arg(fault, commands.join("; "), erase ? "" : ", erasing off");
        for (const QString &command : commands)
            QVERIFY2(mount.command(command), qPrintable(where + ": " + mount.error()));
        if (fillUp)
            QVERIFY2(disk->leaveRoom(room), qPrintable(where + ": " + disk->error()));

        // Nothing of this diskette is lost: each file is still on it or, with
        // the same bytes, in the save folder.
        const auto checkNoLoss = [&](const QString &when) {
            const QMap<QString, QString> onDiskette = foldertree::filesByPath(foldertree::listing(backing));
            const QMap<QString, QString> saved = foldertree::filesByPath(foldertree::listing(save));
            for (auto it = d.files.cbegin(); it != d.files.cend(); ++it) {
                if (onDiskette.value(it.key(), QStringLiteral("\x01")) != it.value()
                    && saved.value(it.key(), QStringLiteral("\x01")) != it.value()) {
                    ++lost;
                    qWarning("%s: lost %s", qPrintable(when), qPrintable(it.key()));
                }
            }
        };

        bool mended = false;
        bool done = false;
        for (int round = 0; round < kTicksPerDiskette && !done; ++round) {
            const Tick tick = nextTick();
            const QString at =
                QStringLiteral("%1, tick %2: \"%3\", %4, [%5], %6 beeps")
                    .arg(where)
                    .arg(round)
                    .arg(tick.status, tick.running ? "running" : "stopped", tick.messages.join(QLatin1Char('|')))
                    .arg(tick.beeps);
            QVERIFY2(tick.status != QLatin1String("(no tick)"), qPrintable(at));
            QVERIFY2(tick.messages.size() <= 1, qPrintable(at));
            const QString message = tick.messages.value(0);
            const bool reported = report.match(message).hasMatch();
            const bool saveDiskFailed = saveDisk.match(message).hasMatch();
            QVERIFY2(message.isEmpty() || reported || saveDiskFailed || allowed.contains(message), qPrintable(at));
            // How the pass ended, and whether polling goes on and the beep
            // sounds there: it marks a pass that reached its end, and nothing else.
            QString ending;
            bool polling = true;
            int beeps = 0;
            if (reported) {
                ending = QStringLiteral("reported");
            } else if (saveDiskFailed) {
                ending = QStringLiteral("save disk failed");
                polling = false;
                // The journal's last line may fail once the pass got to its
                // end (the copies flushed and read back, the diskette erased
                // with erasing on): the beep marks that end, and nothing else.
                const QMap<QString, QString> left = foldertree::filesByPath(foldertree::listing(backing));
                const QMap<QString, QString> saved = foldertree::filesByPath(foldertree::listing(save));
                const bool erased = erase
                    && std::none_of(d.files.keyBegin(), d.files.keyEnd(),
                                    [&](const QString &path) { return left.contains(path); });
                const bool allSaved = std::all_of(d.files.keyBegin(), d.files.keyEnd(), [&](const QString &path) {
                    return saved.value(path, QStringLiteral("\x01")) == d.files.value(path);
                });
                QVERIFY2(tick.beeps == 0 || (allSaved && (erased || !erase)), qPrintable(at));
                QVERIFY2(!erased || tick.beeps == 1, qPrintable(at));
                beeps = tick.beeps;
            } else if (message == kNotCleared) {
                ending = QStringLiteral("not cleared");
                polling = false;
                beeps = 1;
            } else if (!message.isEmpty()) {
                ending = QStringLiteral("copy stopped");
                polling = false;
            } else if (tick.status == kCleared && erase) {
                ending = QStringLiteral("cleared");
                beeps = 1;
            } else if (tick.status == kWaiting && !erase) {
                ending = QStringLiteral("copied, erasing off");
                polling = false;
                beeps = 1;
            } else if (tick.status == kEmpty || tick.status == kAbsent) {
                ending = tick.status == kEmpty ? QStringLiteral("empty") : QStringLiteral("absent");
            } else {
                QFAIL(qPrintable(at + ": an ending no pass has"));
            }
            QVERIFY2(tick.running == polling, qPrintable(at));
            QVERIFY2(tick.beeps == beeps, qPrintable(at));
            // The interval field's "1" set the poll timer at every tick; a stop sets it to 1 ms.
            QVERIFY2(tick.interval == (tick.running ? 1000 : 1), qPrintable(at));
            checkNoLoss(at);
            if (lost)
                QFAIL(qPrintable(at + ": files lost"));

            if (ending == QLatin1String("cleared") || ending == QLatin1String("empty")
                || ending == QLatin1String("copied, erasing off")) {
                // Through: all is in the save folder; a cleared diskette keeps
                // nothing with bytes, one that was not to be erased keeps all.
                const QMap<QString, QString> left = foldertree::filesByPath(foldertree::listing(backing));
                if (erase) {
                    for (const QString &bytes : left)
                        QVERIFY2(bytes.isEmpty(), qPrintable(at + ": left on a cleared diskette"));
                } else {
                    QVERIFY2(left == d.files, qPrintable(at + ": a diskette not to be erased was changed"));
                }
                QVERIFY2(foldertree::filesByPath(foldertree::listing(save)) == d.files,
                         qPrintable(at + ": not all saved"));
                ++endings[(mended ? QStringLiteral("through after the fault was mended: ")
                                  : QStringLiteral("through at once: "))
                          + ending];
                done = true;
            } else {
                // The fault showed. Once mended, the next pass must go through.
                QVERIFY2(!commands.isEmpty() || fillUp, qPrintable(at + ": a fault where none was set"));
                QVERIFY2(!mended, qPrintable(at + ": the mended diskette failed again"));
                ++endings[ending];
                QVERIFY2(mount.clearFaults(), qPrintable(at + ": " + mount.error()));
                if (fillUp)
                    QVERIFY2(disk->freeRoom(), qPrintable(at + ": " + disk->error()));
                if (message == kNotCleared) {
                    // The erase began only once every item was copied and
                    // checked; the user then clears the diskette by hand, as
                    // the message asks (a new start would merge what is left
                    // into the copies, and their check would stop it).
                    QVERIFY2(foldertree::filesByPath(foldertree::listing(save)) == d.files,
                             qPrintable(at + ": not all saved"));
                    emptyFolder(backing);
                }
                mended = true;
            }
            if (!ui::Timer_Run(window)->Enabled()) {
                // The user presses start again.
                ui::Command_Run_Stop(window)->click();
                QVERIFY2(ui::Command_Run_Stop(window)->text() == QStringLiteral("СТОП"), qPrintable(at));
                ++restarts;
            }
        }
        QVERIFY2(done, qPrintable(where + ": not through after " + QString::number(kTicksPerDiskette) + " ticks"));

        // The user takes the diskette out, and the copies away.
        QVERIFY(mount.clearFaults());
        if (fillUp)
            QVERIFY(disk->freeRoom());
        emptyFolder(backing);
        emptyFolder(save);
        // The test's own records go too, so that only the program's memory is measured.
        ticks.clear();
        services.messages.clear();
        services.beeps.clear();
        messagesBefore = 0;
        beepsBefore = 0;
    }

    const qint64 seconds10 = wall.elapsed() / 100;
    const qint64 rssEnd = statusKiB("VmRSS");
    const qint64 heapEnd = heapInUse();
    QStringList tried;
    for (auto it = faultsTried.cbegin(); it != faultsTried.cend(); ++it)
        tried.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
    QStringList ended;
    for (auto it = endings.cbegin(); it != endings.cend(); ++it)
        ended.append(QStringLiteral("%1 %2").arg(it.key()).arg(it.value()));
    qInfo("seed %u: %d diskettes, %d files, %d lost, %d restarts, %lld.%lld s", seed, soaked, filesSoaked, lost,
          restarts, seconds10 / 10, seconds10 % 10);
    qInfo("faults: %s", qPrintable(tried.join(", ")));
    qInfo("endings: %s", qPrintable(ended.join(", ")));
    qInfo("VmRSS after %d diskettes %lld KiB, at the end %lld KiB (%+lld KiB); heap in use %lld KiB, then %lld KiB "
          "(%+lld KiB)",
          kWarmUp, rssWarm, rssEnd, rssEnd - rssWarm, heapWarm / 1024, heapEnd / 1024, (heapEnd - heapWarm) / 1024);

    QCOMPARE(lost, 0);
    // Memory does not grow from one diskette to the next. The heap's own
    // count is exact; the resident size also holds what the allocator keeps
    // for reuse (and under AddressSanitizer its quarantine of freed blocks).
    QVERIFY2(heapEnd - heapWarm < 256 * 1024, "the heap grew");
#ifndef OSTRIVEL_ASAN
    QVERIFY2(rssEnd - rssWarm < 2 * 1024, "the resident size grew");
#endif
}

QTEST_MAIN(TestSoak)
#include "tst_soak.moc"
