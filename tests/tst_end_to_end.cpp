// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Timer.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassBench.h"
#include "tests/support/PassTexts.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <functional>

namespace {

const QColor kGreen(0, 255, 0);
const QString kEmpty = QStringLiteral("Дискета A: пуста.");
const QString kWaiting = QStringLiteral("Ожидание запуска.");

// What the user types: the whole field selected and replaced.
void typeInterval(QLineEdit *field, const QString &text)
{
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(field, text);
}

QStringList sorted(QStringList items)
{
    items.removeDuplicates();
    items.sort();
    return items;
}

// Tells whether a poll came within a time by the order of the timers' ticks,
// not by the wall clock: a precise single-shot timer started at the
// beginning of that time writes down how many polls had begun when it
// ticked. Timers that are due tick in the order they fell due, however late
// a busy machine delivers them.
class Deadline
{
public:
    Deadline(const QList<qint64> &pollStarts, int milliseconds) : m_pollStarts(pollStarts)
    {
        m_timer.setSingleShot(true);
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(milliseconds);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { pollsBegun = int(m_pollStarts.size()); });
    }
    void start() { m_timer.start(); }
    bool ticked() const { return pollsBegun >= 0; }

    int pollsBegun = -1; // when it ticked

private:
    const QList<qint64> &m_pollStarts;
    QTimer m_timer;
};

// Stands between the timers and the window's handlers and writes down when
// each tick begins and ends. The window's own connection of the poll timer
// is replaced by one that runs the same handler through the probe; the
// indicator's is left as it is, and the probe sees each of its ticks just
// after the handler.
class TickProbe
{
public:
    explicit TickProbe(Form_Main &window) : m_window(window)
    {
        clock.start();
        wired =
            QObject::disconnect(ui::Timer_Run(window), &platform::Timer::Tick, &window, &Form_Main::Timer_Run_Timer);
        QObject::connect(ui::Timer_Run(window), &platform::Timer::Tick, &window, [this] {
            starts.append(clock.elapsed());
            deepest = std::max(deepest, ++depth);
            if (inYield)
                ++pollsInYield;
            m_window.Timer_Run_Timer();
            --depth;
            ends.append(clock.elapsed());
            if (afterPoll)
                afterPoll();
        });
        QObject::connect(ui::Timer_LED(window), &platform::Timer::Tick, &window, [this] {
            indicatorTicks.append(clock.elapsed());
            backgroundAfterIndicator = ui::Label_Status(m_window)->palette().color(QPalette::Window);
            if (inYield)
                ++indicatorTicksInYield;
        });
    }

    QElapsedTimer clock;  // restarted by a test just before its click
    bool wired = false;   // the window's own connection was found and replaced
    QList<qint64> starts; // of the poll ticks, in ms on the clock
    QList<qint64> ends;
    QList<qint64> indicatorTicks;
    QColor backgroundAfterIndicator;
    int depth = 0;
    int deepest = 0;
    // Set by a test while the pass is inside a yield.
    bool inYield = false;
    int pollsInYield = 0;
    int indicatorTicksInYield = 0;
    std::function<void()> afterPoll; // run at the end of every poll tick

private:
    Form_Main &m_window;
};

} // namespace

// The whole system with its real timers and event loop: a drive mapped to a
// temporary folder, clicks on the button, polls, passes, beeps.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void copiesEachDisketteAtItsPoll();
    void secondStartPollsAtOnce_data();
    void secondStartPollsAtOnce();
    void flashTurnedBackByIndicator();
    void timersNeverNest();
    void unreadableIntervalAtStart();
};

void TestEndToEnd::init()
{
    QLocale::setDefault(QLocale::c());
}

// A start polls at once and empties the diskette; the polls go on every
// interval, and a diskette put in later is copied at the next one.
void TestEndToEnd::copiesEachDisketteAtItsPoll()
{
    PassBench bench;
    bench.services.offThread = true; // the works on the worker thread, as in the program
    QVERIFY(bench.valid());
    TickProbe probe(*bench.window);
    QVERIFY(probe.wired);
    bench.services.onYield = {}; // yields deliver the window's events
    bench.window->show();
    typeInterval(ui::Text_Interval(*bench.window), QStringLiteral("1"));
    QCOMPARE(ui::Text_Interval(*bench.window)->text(), QStringLiteral("1"));
    const QStringList first{
        "DOCS/",        "DOCS/SUB/",   "DOCS/SUB/big.bin=" + QString(QStringLiteral("0123456789")).repeated(7000),
        "DOCS/x.txt=x", "a.txt=alpha", "empty="};
    foldertree::build(bench.disk, first);

    QSignalSpy polls(ui::Timer_Run(*bench.window), &platform::Timer::Tick);
    // The first poll comes at once, not an interval after the click; the
    // next one comes an interval after the first, well before one and a
    // half.
    Deadline halfAnInterval(probe.starts, 500);
    Deadline intervalAndHalf(probe.starts, 1500);
    probe.afterPoll = [&] {
        if (probe.ends.size() == 1)
            intervalAndHalf.start();
    };
    probe.clock.restart();
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    halfAnInterval.start();
    QCOMPARE(bench.runState(), QStringLiteral("running"));
    QVERIFY(polls.wait(5000)); // a real event loop, as the program's
    QCOMPARE(bench.services.beeps.size(), 1);

    QCOMPARE(probe.starts.size(), 1);
    const qint64 toFirstPoll = probe.starts.first();
    qInfo("click to first poll: %lld ms, the pass took %lld ms", toFirstPoll, probe.ends.first() - toFirstPoll);
    QTRY_VERIFY_WITH_TIMEOUT(halfAnInterval.ticked(), 5000);
    QCOMPARE(halfAnInterval.pollsBegun, 1);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kCleared);
    QCOMPARE(bench.services.beeps.first(), qMakePair(2000, 500));
    QVERIFY(bench.services.messages.isEmpty());
    QCOMPARE(foldertree::listing(bench.save), sorted(first));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(bench.runState(), QStringLiteral("running"));

    // The next poll finds the drive empty, and polling goes on.
    QTRY_COMPARE_WITH_TIMEOUT(probe.ends.size(), 2, 5000);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kEmpty);
    QCOMPARE(bench.services.beeps.size(), 1);
    const qint64 period = probe.starts[1] - probe.starts[0];
    qInfo("first to second poll: %lld ms", period);
    QVERIFY2(period >= 990, qPrintable(QString::number(period)));
    QTRY_VERIFY_WITH_TIMEOUT(intervalAndHalf.ticked(), 5000);
    QVERIFY2(intervalAndHalf.pollsBegun >= 2, qPrintable(QString::number(intervalAndHalf.pollsBegun)));

    // A second diskette put in now is copied at the poll after: its beep
    // comes inside the poll that began after it was put in.
    const QStringList second{"PICS/", "PICS/p.jpg=jpeg bytes", "b.txt=bravo"};
    const qsizetype pollsBefore = probe.starts.size();
    qsizetype beepInPoll = -1;
    bench.services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0)
            beepInPoll = probe.starts.size();
    };
    foldertree::build(bench.disk, second);
    QTRY_COMPARE_WITH_TIMEOUT(bench.services.beeps.size(), 2, 5000);
    QCOMPARE(beepInPoll, pollsBefore + 1);
    qInfo("second to third poll: %lld ms", probe.starts[2] - probe.starts[1]);
    QVERIFY(probe.starts[2] - probe.starts[0] >= 1990); // a precise timer: never early
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kCleared);
    QVERIFY(bench.services.messages.isEmpty());
    QCOMPARE(foldertree::listing(bench.save), sorted(first + second));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(bench.runState(), QStringLiteral("running"));
    QCOMPARE(probe.deepest, 1);
}

void TestEndToEnd::secondStartPollsAtOnce_data()
{
    QTest::addColumn<QString>("interval");
    QTest::addColumn<bool>("erase"); // with erasing off the pass itself stops polling

    QTest::newRow("stopped by a click, interval 15") << "15" << true;
    QTest::newRow("stopped by a click, interval 99") << "99" << true;
    QTest::newRow("stopped by the pass, erasing off") << "15" << false;
}

// However polling was stopped, the next start polls at once, not one
// interval later.
void TestEndToEnd::secondStartPollsAtOnce()
{
    QFETCH(QString, interval);
    QFETCH(bool, erase);

    PassBench bench;
    bench.services.offThread = true; // the works on the worker thread, as in the program
    QVERIFY(bench.valid());
    TickProbe probe(*bench.window);
    QVERIFY(probe.wired);
    bench.services.onYield = {};
    bench.window->show();
    typeInterval(ui::Text_Interval(*bench.window), interval);
    ui::Check_Delete(*bench.window)->setChecked(erase);
    const QStringList first{"a.txt=alpha"};
    foldertree::build(bench.disk, first);

    QSignalSpy polls(ui::Timer_Run(*bench.window), &platform::Timer::Tick);
    probe.clock.restart();
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    QVERIFY(polls.wait(5000)); // a real event loop, as the program's
    QCOMPARE(bench.services.beeps.size(), 1);
    const qint64 firstPoll = probe.starts.first();
    if (erase) {
        QCOMPARE(ui::Label_Status(*bench.window)->text(), kCleared);
        QCOMPARE(ui::Timer_Run(*bench.window)->Interval(), interval.toInt() * 1000);
        QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    }
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kWaiting);

    // The user changes the diskette (with erasing off the copied one stays
    // in) and starts again.
    const QStringList second = erase ? QStringList{"b.txt=bravo"} : first;
    foldertree::build(bench.disk, second);
    QTest::qWait(50);
    QCOMPARE(probe.starts.size(), 1);
    // A second far below the interval: the poll comes before it.
    Deadline aSecond(probe.starts, 1000);
    probe.clock.restart();
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    aSecond.start();
    QVERIFY(polls.wait(5000));
    QCOMPARE(bench.services.beeps.size(), 2);

    QCOMPARE(probe.starts.size(), 2);
    const qint64 secondPoll = probe.starts.last();
    qInfo("click to poll: %lld ms at the first start, %lld ms at the second", firstPoll, secondPoll);
    QTRY_VERIFY_WITH_TIMEOUT(aSecond.ticked(), 5000);
    QCOMPARE(aSecond.pollsBegun, 2);
    QVERIFY(bench.services.messages.isEmpty());
    QCOMPARE(foldertree::listing(bench.save), sorted(first + second));
    QCOMPARE(foldertree::listing(bench.disk), erase ? QStringList() : first);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), erase ? kCleared : kWaiting);
    QCOMPARE(bench.runState(), QString::fromLatin1(erase ? "running" : "stopped"));
}

// The pass paints the status line pure green; it stays green until the
// indicator's next tick paints it in the button's colour again.
void TestEndToEnd::flashTurnedBackByIndicator()
{
    PassBench bench;
    bench.services.offThread = true; // the works on the worker thread, as in the program
    QVERIFY(bench.valid());
    TickProbe probe(*bench.window);
    QVERIFY(probe.wired);
    bench.services.onYield = {};
    bench.window->show();
    // Polls every 4 s, so no poll comes between the flash and its end; the
    // indicator's interval stays 1000 ms and its countdown starts now.
    typeInterval(ui::Text_Interval(*bench.window), QStringLiteral("4"));
    const QColor face = ui::Command_Run_Stop(*bench.window)->palette().color(QPalette::Button);
    QVERIFY(face != kGreen);
    foldertree::build(bench.disk, {QStringLiteral("a.txt=alpha")});
    QColor atBeep;
    bench.services.failure = [&](const char *operation) {
        if (qstrcmp(operation, "Beep") == 0)
            atBeep = ui::Label_Status(*bench.window)->palette().color(QPalette::Window);
    };
    ui::Timer_LED(*bench.window)->setEnabled(false);
    ui::Timer_LED(*bench.window)->setEnabled(true);
    probe.clock.restart();
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(bench.services.beeps.size(), 1, 10000);
    QCOMPARE(atBeep, kGreen);
    QCOMPARE(ui::Timer_LED(*bench.window)->Interval(), 1000);
    QVERIFY(probe.indicatorTicks.isEmpty());

    // Watched at every turn of the event loop: green until the indicator ticks.
    const bool turned = QTest::qWaitFor(
        [&] { return ui::Label_Status(*bench.window)->palette().color(QPalette::Window) != kGreen; }, 3000);
    QVERIFY(turned);
    QCOMPARE(probe.indicatorTicks.size(), 1);
    QCOMPARE(ui::Label_Status(*bench.window)->palette().color(QPalette::Window), face);
    QCOMPARE(probe.backgroundAfterIndicator, face);
    const qint64 flash = probe.indicatorTicks.first() - probe.starts.first();
    qInfo("the flash lasted %lld ms (indicator interval 1000 ms)", flash);
    QVERIFY2(flash >= 900, qPrintable(QString::number(flash))); // not turned back before the tick
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kCleared);
    QCOMPARE(probe.starts.size(), 1);
}

// A slow diskette: each item takes 300 ms, and each yield then delivers what
// came due meanwhile. Polls fall due again and again inside the pass (every
// 1000 ms, then every 1 ms after the user stops and starts again in it), the
// indicator keeps ticking, and neither the poll tick nor the pass is ever
// entered while the pass is inside a yield.
void TestEndToEnd::timersNeverNest()
{
    PassBench bench;
    bench.services.offThread = true; // the works on the worker thread, as in the program
    QVERIFY(bench.valid());
    TickProbe probe(*bench.window);
    QVERIFY(probe.wired);
    bench.window->show();
    typeInterval(ui::Text_Interval(*bench.window), QStringLiteral("1"));
    const QStringList diskette{"DOCS/", "DOCS/x.txt=x", "PICS/", "PICS/p.jpg=jpeg", "a.txt=alpha", "b.txt=bravo"};
    foldertree::build(bench.disk, diskette);

    int passDepth = 0;
    int deepestPass = 0;
    int passesInYield = 0;
    QVERIFY(bench.files);
    bench.files->failWhen = [&](const QString &operation, const QString &) {
        if (operation == QLatin1String("DriveExists")) { // a pass begins
            deepestPass = std::max(deepestPass, ++passDepth);
            if (probe.inYield)
                ++passesInYield;
        } else if (operation == QLatin1String("Release")) { // a pass ends
            --passDepth;
        }
        return false;
    };
    bench.services.onYield = [&] {
        QThread::msleep(300);
        probe.inYield = true;
        if (bench.services.yields == 2) {
            QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
            QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
        }
        QCoreApplication::processEvents();
        probe.inYield = false;
    };

    // Half the interval from the end of the pass: the poll of the start
    // clicked inside it comes before that.
    Deadline halfAnInterval(probe.starts, 500);
    probe.afterPoll = [&] {
        if (probe.ends.size() == 1)
            halfAnInterval.start();
    };
    probe.clock.restart();
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(bench.services.beeps.size(), 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(probe.ends.size() >= 2, 5000);

    const qint64 pass = probe.ends[0] - probe.starts[0];
    const qint64 gap = probe.starts[1] - probe.ends[0];
    qInfo("the slow pass took %lld ms over %d yields; %d indicator ticks in them; the next poll came %lld ms after it",
          pass, bench.services.yields, probe.indicatorTicksInYield, gap);
    QCOMPARE(probe.deepest, 1);
    QCOMPARE(probe.pollsInYield, 0);
    QCOMPARE(deepestPass, 1);
    QCOMPARE(passesInYield, 0);
    QCOMPARE(bench.services.yields, 8);
    QVERIFY2(pass > 2000, qPrintable(QString::number(pass))); // polls were due inside it
    QVERIFY2(probe.indicatorTicksInYield >= 1, "the indicator did not tick during the pass");
    // The start clicked inside the pass polls as soon as the pass is over.
    QTRY_VERIFY_WITH_TIMEOUT(halfAnInterval.ticked(), 5000);
    QCOMPARE(halfAnInterval.pollsBegun, 2);
    QCOMPARE(bench.services.beeps.size(), 1);
    QVERIFY(bench.services.messages.isEmpty());
    QCOMPARE(foldertree::listing(bench.save), sorted(diskette));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kEmpty);
    QCOMPARE(bench.runState(), QStringLiteral("running"));
}

// A lone "-" typed in the field stands, but the first poll cannot read it:
// one report, polling stopped, the diskette untouched. Corrected, the next
// start copies it.
void TestEndToEnd::unreadableIntervalAtStart()
{
    PassBench bench;
    bench.services.offThread = true; // the works on the worker thread, as in the program
    QVERIFY(bench.valid());
    TickProbe probe(*bench.window);
    QVERIFY(probe.wired);
    bench.services.onYield = {};
    bench.window->show();
    const QStringList diskette{"DOCS/", "DOCS/x.txt=x", "a.txt=alpha"};
    foldertree::build(bench.disk, diskette);
    typeInterval(ui::Text_Interval(*bench.window), QStringLiteral("-"));
    QCOMPARE(ui::Text_Interval(*bench.window)->text(), QStringLiteral("-"));
    QVERIFY(bench.services.messages.isEmpty());

    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(bench.services.messages.size(), 1, 5000);
    QTest::qWait(300);
    QCOMPARE(bench.services.texts(),
             QStringList{"Ошибка функции Timer_Run_Timer №13, 'Несоответствие типа', строка 5"});
    QCOMPARE(probe.starts.size(), 1);
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kWaiting);
    QCOMPARE(foldertree::listing(bench.disk), sorted(diskette));
    QCOMPARE(foldertree::listing(bench.save), QStringList());
    QVERIFY(bench.services.beeps.isEmpty());

    typeInterval(ui::Text_Interval(*bench.window), QStringLiteral("1"));
    QTest::mouseClick(ui::Command_Run_Stop(*bench.window), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(bench.services.beeps.size(), 1, 5000);
    QCOMPARE(bench.services.messages.size(), 1);
    QCOMPARE(ui::Label_Status(*bench.window)->text(), kCleared);
    QCOMPARE(foldertree::listing(bench.save), sorted(diskette));
    QCOMPARE(foldertree::listing(bench.disk), QStringList());
    QCOMPARE(bench.runState(), QStringLiteral("running"));
}

QTEST_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
