// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Worker.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutex>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <qpa/qwindowsysteminterface.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <sys/resource.h>
#include <thread>

namespace {

// Set in the process that secondWorkIsFatal runs to hand the second work.
const char kChildVariable[] = "OSTRIVEL_WORKER_SECOND_WORK";

// Counts the key presses a widget receives.
class KeyCounter : public QObject
{
public:
    explicit KeyCounter(int &count) : m_count(count) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            ++m_count;
        return QObject::eventFilter(watched, event);
    }

private:
    int &m_count;
};

// Waits on the worker until told, or at most 10 s.
void waitUntil(const std::atomic<bool> &flag)
{
    const QDeadlineTimer deadline(10000);
    while (!flag && !deadline.hasExpired())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The log of what happened, from whichever thread.
class Log
{
public:
    void note(const QString &what)
    {
        const QMutexLocker lock(&m_mutex);
        m_lines.append(what);
    }
    QStringList lines()
    {
        const QMutexLocker lock(&m_mutex);
        return m_lines;
    }

private:
    QMutex m_mutex;
    QStringList m_lines;
};

} // namespace

// The worker thread of platform/Worker: works done away from the caller's
// thread one at a time while its event loop turns without the user's input,
// their failures raised again on the caller's thread, and the calls put off
// until the work in flight has returned.
class TestWorker : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failureComesBack_data();
    void failureComesBack();
    void slowWorkKeepsLoopTurning();
    void secondWorkIsFatal_data();
    void secondWorkIsFatal();
    void callPutOffUntilWorkReturns();
};

void TestWorker::failureComesBack_data()
{
    QTest::addColumn<int>("milliseconds"); // how long the work takes before it raises

    QTest::newRow("raised at once") << 0;
    QTest::newRow("raised while the loop turns") << 300;
}

// What the work raises on its thread is raised on the window's, unchanged,
// whether the work ended at once or while the window turned its event loop.
void TestWorker::failureComesBack()
{
    QFETCH(int, milliseconds);
    std::thread::id ranOn;
    bool raised = false;
    try {
        platform::runOnWorker([&] {
            ranOn = std::this_thread::get_id();
            std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            throw platform::Failure(EIO, QStringLiteral("Ошибка ввода-вывода"));
        });
    } catch (const platform::Failure &failure) {
        raised = true;
        QCOMPARE(failure.number(), EIO);
        QCOMPARE(failure.description(), QStringLiteral("Ошибка ввода-вывода"));
    }
    QVERIFY(raised);
    QVERIFY(ranOn != std::thread::id());
    QVERIFY(ranOn != std::this_thread::get_id());

    // The thread is still there for the next work.
    std::thread::id nextOn;
    platform::runOnWorker([&] { nextOn = std::this_thread::get_id(); });
    QCOMPARE(nextOn, ranOn);
}

// While a work of 300 ms runs, the window's timers tick, but a key the
// user pressed meanwhile waits for the next turn of the loop after it.
void TestWorker::slowWorkKeepsLoopTurning()
{
    QWidget window;
    window.resize(100, 100);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    int keys = 0;
    KeyCounter counter(keys);
    window.installEventFilter(&counter);

    std::atomic<bool> working{false};
    int ticksInWork = 0;
    bool queued = false;
    QTimer timer;
    timer.setInterval(10);
    connect(&timer, &QTimer::timeout, this, [&] {
        if (!working)
            return;
        ++ticksInWork;
        if (!queued) {
            queued = true;
            QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::AsynchronousDelivery>(
                window.windowHandle(), QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        }
    });
    timer.start();
    int keysInWork = -1;
    platform::runOnWorker([&] {
        working = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        working = false;
    });
    keysInWork = keys;
    timer.stop();

    QVERIFY2(ticksInWork > 0, "no timer ticked during the work");
    QVERIFY(queued);
    QCOMPARE(keysInWork, 0);
    QTRY_COMPARE(keys, 1); // delivered once the loop turns again
}

void TestWorker::secondWorkIsFatal_data()
{
    QTest::addColumn<QString>("from"); // who hands the second work over while the first is in flight

    QTest::newRow("a timer's tick during the wait") << "tick";
    QTest::newRow("the work itself") << "work";
    QTest::newRow("another thread") << "thread";
}

// A second work handed over while one is in flight ends the process with
// a message, in every build, before the second work runs: it is neither run
// beside the first nor queued behind it. Each row runs in a process of its
// own (this program, told by its environment to hand the second work).
void TestWorker::secondWorkIsFatal()
{
    QFETCH(QString, from);
    if (qEnvironmentVariableIsSet(kChildVariable)) {
        std::atomic<bool> handing{false};
        const auto second = [&] {
            handing = true;
            platform::runOnWorker([] { std::printf("the second work ran\n"); });
            std::printf("the second work returned\n");
            std::fflush(stdout);
        };
        QTimer tick;
        tick.setSingleShot(true);
        connect(&tick, &QTimer::timeout, this, second);
        std::thread other;
        if (from == QLatin1String("tick"))
            tick.start(0);
        platform::runOnWorker([&] {
            if (from == QLatin1String("work"))
                second();
            else if (from == QLatin1String("thread"))
                other = std::thread(second);
            waitUntil(handing);
            // Time for a second work that did not end the process to run.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
        if (other.joinable())
            other.join();
        std::printf("the first work returned\n");
        return;
    }

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    // The abort is the expected end: no core, no stack trace from Qt Test.
    environment.insert(QStringLiteral("QTEST_DISABLE_CORE_DUMP"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QTEST_DISABLE_STACK_DUMP"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setChildProcessModifier([] {
        const struct rlimit none = {0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    });
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("secondWorkIsFatal:") + QString::fromLatin1(QTest::currentDataTag())});
    QVERIFY(child.waitForFinished(60000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    QVERIFY2(child.exitStatus() == QProcess::CrashExit, qPrintable(output));
    QCOMPARE(child.exitCode(), SIGABRT);
    QVERIFY2(output.contains(QLatin1String("a work was handed over while another was in flight")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("the second work ran")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("the second work returned")), qPrintable(output));
    QVERIFY2(!output.contains(QLatin1String("the first work returned")), qPrintable(output));
}

// A call put off from an event delivered while a work is in flight is
// made once the work has returned and before runOnWorker returns; it may
// hand a work of its own. Outside a work, and on another thread during
// one, the call is made at once.
void TestWorker::callPutOffUntilWorkReturns()
{
    Log log;
    std::atomic<bool> ticked{false};
    QTimer tick;
    tick.setSingleShot(true);
    connect(&tick, &QTimer::timeout, this, [&] {
        platform::outsideWork([&] {
            log.note(QStringLiteral("put-off call"));
            platform::runOnWorker([&] { log.note(QStringLiteral("its own work")); });
        });
        log.note(QStringLiteral("tick"));
        ticked = true;
    });
    tick.start(0);
    platform::runOnWorker([&] {
        waitUntil(ticked);
        bool madeOnThisThread = false;
        std::thread([&] { platform::outsideWork([&] { madeOnThisThread = true; }); }).join();
        log.note(madeOnThisThread ? QStringLiteral("another thread's call made") : QStringLiteral("not made"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log.note(QStringLiteral("work ends"));
    });
    log.note(QStringLiteral("returned"));
    QCOMPARE(
        log.lines(),
        (QStringList{QStringLiteral("tick"), QStringLiteral("another thread's call made"), QStringLiteral("work ends"),
                     QStringLiteral("put-off call"), QStringLiteral("its own work"), QStringLiteral("returned")}));

    bool madeAtOnce = false;
    platform::outsideWork([&] { madeAtOnce = true; });
    QVERIFY(madeAtOnce);
}

QTEST_MAIN(TestWorker)
#include "tst_worker.moc"
