// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/FaultFsMount.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassTexts.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <algorithm>
#include <atomic>

namespace {

// A diskette's speed, and a file that takes some 4.3 s to read at it.
constexpr int kDisketteRate = 46000; // bytes a second
constexpr int kBigFile = 200000;

enum class Copy {
    NotYet,
    Running,
    Done
};

// The user's input as the desktop hands it over: queued for the window's
// event loop, not delivered on the spot as QTest's clicks are.
void queueInput(Form_Main &window, const QString &input)
{
    QWindow *handle = window.windowHandle();
    if (input == QLatin1String("click")) {
        QPushButton *button = ui::Command_Run_Stop(window);
        const QPointF local = button->mapTo(&window, button->rect().center());
        const QPointF global = window.mapToGlobal(local);
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, local, global, Qt::LeftButton, Qt::LeftButton, QEvent::MouseButtonPress);
        QWindowSystemInterface::handleMouseEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, local, global, Qt::NoButton, Qt::LeftButton, QEvent::MouseButtonRelease);
    } else {
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
            handle, QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
    }
}

} // namespace

// The window while a pass copies at a diskette's speed, with the program's
// own way of running the slow calls away from the window's thread: the
// event loop keeps turning, the timers tick, and what the user clicks or
// types waits for the pass's next yield.
class TestResponsive : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copyAtDiskettesSpeed_data();
    void copyAtDiskettesSpeed();
};

void TestResponsive::copyAtDiskettesSpeed_data()
{
    QTest::addColumn<QString>("input"); // during the copy: none, a "click" on the button, or "Space" on it

    QTest::newRow("left alone") << "";
    QTest::newRow("stop clicked during the copy") << "click";
    QTest::newRow("Space pressed during the copy") << "Space";
}

void TestResponsive::copyAtDiskettesSpeed()
{
    QFETCH(QString, input);
    QString why;
    if (!FaultFsMount::available(&why))
        QSKIP(qPrintable(why));

    // A folder with the big file, then a top-level file: the pass yields
    // before each, so the first yield after the slow copy is the second.
    FaultFsMount diskette;
    const QStringList tree{QStringLiteral("DOCS/"),
                           QStringLiteral("DOCS/big.bin=") + QString(kBigFile, QLatin1Char('x')),
                           QStringLiteral("a.txt=alpha")};
    foldertree::build(diskette.backing(), tree);
    QVERIFY2(diskette.start({QStringLiteral("read-rate %1").arg(kDisketteRate)}), qPrintable(diskette.error()));

    QTemporaryDir program;
    QVERIFY(program.isValid());
    WindowBench bench(
        {.program = program.path(),
         .drives = folderDrives({{QStringLiteral("A:"), QFile::encodeName(diskette.mountPoint()).toStdString()}})});
    Form_Main &window = *bench;
    RecordingServices &services = bench.services;
    services.offThread = true;
    FaultyFileSystem *files = bench.files;
    QVERIFY(files);
    QVERIFY2(services.messages.isEmpty(), qPrintable(services.texts().join('|')));
    ui::Check_Disk_B(window)->setChecked(false);
    // Polls fall due every second during the copy, and the indicator ticks.
    ui::Text_Interval(window)->setText(QStringLiteral("1"));
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // What the pass does, seen from the thread that does each call.
    QElapsedTimer clock;
    clock.start();
    std::atomic<Copy> copy{Copy::NotYet};
    std::atomic<qint64> copyStarted{-1};
    std::atomic<qint64> copyEnded{-1};
    std::atomic<qint64> passStarted{-1};
    std::atomic<int> passesUnderWay{0};
    std::atomic<bool> nested{false};
    files->failWhen = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("DriveExists")) { // a pass begins
            if (passStarted < 0)
                passStarted = clock.elapsed();
            if (passesUnderWay.fetch_add(1) > 0)
                nested = true;
        } else if (operation == QLatin1String("Release")) { // a pass ends
            passesUnderWay.fetch_sub(1);
        }
        if (operation == QLatin1String("CopyFolder")) {
            copyStarted = clock.elapsed();
            copy = Copy::Running;
        } else if (copy == Copy::Running) { // the next call: the copy has returned
            copyEnded = clock.elapsed();
            copy = Copy::Done;
        }
        return false;
    };
    qint64 passEnded = -1;
    services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0 && passEnded < 0)
            passEnded = clock.elapsed();
    };

    // Every turn of the event loop delivers the 10 ms timer; mid-copy, the
    // user's input is queued.
    QList<qint64> turns;
    qint64 queuedAt = -1;
    QTimer turn;
    turn.setTimerType(Qt::PreciseTimer);
    turn.setInterval(10);
    connect(&turn, &QTimer::timeout, this, [&] {
        turns.append(clock.elapsed());
        if (!input.isEmpty() && queuedAt < 0 && copy == Copy::Running && clock.elapsed() - copyStarted >= 300) {
            queuedAt = clock.elapsed();
            queueInput(window, input);
        }
    });
    int indicatorTicksInCopy = 0;
    connect(ui::Timer_LED(window), &platform::Timer::Tick, this, [&] {
        if (copy == Copy::Running)
            ++indicatorTicksInCopy;
    });
    bool inYield = false;
    services.onYield = [&] {
        inYield = true;
        QCoreApplication::processEvents();
        inYield = false;
    };

    // What the first poll left: the next one, a second later, finds the
    // diskette empty.
    int polls = 0;
    QString statusAfter;
    bool runningAfter = false;
    connect(ui::Timer_Run(window), &platform::Timer::Tick, this, [&] {
        if (++polls == 1) {
            statusAfter = ui::Label_Status(window)->text();
            runningAfter = ui::Timer_Run(window)->Enabled();
        }
    });

    QVERIFY(ui::Command_Run_Stop(window)->hasFocus()); // where Space goes
    ui::Command_Run_Stop(window)->click();
    QCOMPARE(ui::Command_Run_Stop(window)->text(), QStringLiteral("СТОП"));
    // Where the user's input took effect.
    int clicks = 0;
    int clickedAtYield = -1;
    bool clickedInYield = false;
    Copy copyAtClick = Copy::NotYet;
    connect(ui::Command_Run_Stop(window), &QPushButton::clicked, this, [&] {
        ++clicks;
        clickedAtYield = services.yields;
        clickedInYield = inYield;
        copyAtClick = copy;
    });
    turn.start();
    QTRY_COMPARE_WITH_TIMEOUT(polls, 1, 60000);
    turn.stop();
    files->failWhen = {};
    services.failure = {};

    // The largest time the event loop went without turning, from the start
    // of the pass to its beep.
    QVERIFY(passStarted >= 0 && passEnded > passStarted);
    QList<qint64> points{passStarted};
    for (const qint64 at : turns) {
        if (at > passStarted && at < passEnded)
            points.append(at);
    }
    points.append(passEnded);
    qint64 largestGap = 0;
    for (qsizetype i = 1; i < points.size(); ++i)
        largestGap = std::max(largestGap, points[i] - points[i - 1]);
    const qint64 copyTook = copyEnded - copyStarted;
    qInfo(
        "the copy took %lld ms, the pass %lld ms; the event loop turned %lld times in the pass, at most %lld ms apart; "
        "%d indicator ticks in the copy",
        copyTook, passEnded - passStarted, qint64(points.size() - 2), largestGap, indicatorTicksInCopy);

    QCOMPARE(copy.load(), Copy::Done);
    QVERIFY2(copyTook > 3000, qPrintable(QString::number(copyTook))); // it did go at a diskette's speed
    // The loop kept turning all through the copy: the 10 ms timer ticked in
    // both its halves. A copy on the window's own thread lets no tick in,
    // and a loop turned only at the start of the wait none in the second.
    const qint64 halfway = copyStarted + copyTook / 2;
    const auto ticksBetween = [&](qint64 from, qint64 to) {
        return std::count_if(turns.begin(), turns.end(), [&](qint64 at) { return at > from && at < to; });
    };
    QVERIFY2(ticksBetween(copyStarted, halfway) > 0, "the event loop did not turn in the first half of the copy");
    QVERIFY2(ticksBetween(halfway, copyEnded) > 0, "the event loop did not turn in the second half of the copy");
    QVERIFY2(indicatorTicksInCopy >= 1, "the indicator did not tick during the copy");
    // The polls that fell due during the pass did not start another.
    QVERIFY(!nested);

    if (input.isEmpty()) {
        QCOMPARE(clicks, 0);
        QVERIFY(runningAfter);
    } else {
        // Queued in the middle of the copy, taken at the first yield after
        // it: the stop comes where it would have, had the window waited.
        QVERIFY(queuedAt > copyStarted);
        QCOMPARE(clicks, 1);
        QCOMPARE(copyAtClick, Copy::Done);
        QVERIFY(clickedInYield);
        QCOMPARE(clickedAtYield, 2);
        // A stop does not end the pass: the diskette is finished.
        QVERIFY(!runningAfter);
        QCOMPARE(ui::Command_Run_Stop(window)->text(), QStringLiteral("ПУСК"));
    }
    QCOMPARE(statusAfter, kCleared);
    QCOMPARE(services.beeps.size(), 1);
    QVERIFY(services.messages.isEmpty());
    QCOMPARE(foldertree::listing(diskette.backing()), QStringList());
    QCOMPARE(foldertree::listing(program.path() + QLatin1Char('/') + texts::kSaveFolderName), tree);
}

QTEST_MAIN(TestResponsive)
#include "tst_responsive.moc"
