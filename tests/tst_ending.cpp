// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Texts.h"
#include "platform/linux/EndSignals.h"
#include "tests/support/FolderTree.h"
#include "tests/support/PassBench.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <functional>
#include <sys/types.h>

Q_DECLARE_METATYPE(QList<int>)

// Environment variables by name.
using Variables = QMap<QString, QString>;

namespace {

const QString kJournalClosed = QStringLiteral("прервана: программа закрыта, ничего не стерто");

// The journal's last line, its fields after the time and the drive.
QStringList lastJournalLine(const PassBench &bench)
{
    QFile file(bench.program + QStringLiteral("/Журнал.txt"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = file.readAll().trimmed().split('\n');
    return QString::fromUtf8(lines.last()).split(QLatin1Char('\t')).mid(2);
}

// Calls back when the window is closed, before its own handler runs.
class WindowClosing : public QObject
{
public:
    WindowClosing(QWidget &window, std::function<void()> onClose) : m_onClose(std::move(onClose))
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Close)
            m_onClose();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> m_onClose;
};

} // namespace

// The program ends on a shutdown, a logout or Ctrl+C the way it does when
// its window is closed: a pass stops at its next yield with nothing erased,
// the drive is let go, and the process exits with 0. With no display for
// its window it says so in one line and exits with 1.
class TestEnding : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void signalsBecomeOneCall_data();
    void signalsBecomeOneCall();
    void passEndsAtNextYield_data();
    void passEndsAtNextYield();
    void endWaitsForWorkInFlight();
    void programExitsWithZero_data();
    void programExitsWithZero();
    void noDisplay_data();
    void noDisplay();
};

void TestEnding::signalsBecomeOneCall_data()
{
    QTest::addColumn<QList<int>>("raised");
    QTest::newRow("SIGTERM") << QList<int>{SIGTERM};
    QTest::newRow("SIGHUP") << QList<int>{SIGHUP};
    QTest::newRow("SIGINT") << QList<int>{SIGINT};
    QTest::newRow("all three before the event loop turns") << QList<int>{SIGTERM, SIGHUP, SIGINT};
}

// Each signal becomes a call on the event loop's thread, never one inside
// the handler; those that come before the loop turns make one call. The
// handlers there before come back when it goes.
void TestEnding::signalsBecomeOneCall()
{
    QFETCH(QList<int>, raised);
    for (const int signal : raised)
        std::signal(signal, SIG_IGN);
    {
        int calls = 0;
        QThread *calledOn = nullptr;
        platform::EndSignals ends([&] {
            ++calls;
            calledOn = QThread::currentThread();
        });
        for (const int signal : raised)
            QCOMPARE(::raise(signal), 0);
        QCOMPARE(calls, 0);
        QTRY_COMPARE(calls, 1);
        QCOMPARE(calledOn, QThread::currentThread());
        QTest::qWait(50);
        QCOMPARE(calls, 1);
        // Another one later is another call.
        QCOMPARE(::raise(raised.first()), 0);
        QTRY_COMPARE(calls, 2);
    }
    for (const int signal : raised) {
        struct sigaction now = {};
        QCOMPARE(::sigaction(signal, nullptr, &now), 0);
        QVERIFY(now.sa_handler == SIG_IGN);
        std::signal(signal, SIG_DFL);
    }
}

void TestEnding::passEndsAtNextYield_data()
{
    QTest::addColumn<int>("signal");         // 0: the window closed by the desktop
    QTest::addColumn<QString>("during");     // the call during which the end is asked, the first of its kind
    QTest::addColumn<QStringList>("copied"); // the save folder afterwards

    const QStringList firstFolder{"DOCS/", "DOCS/x.txt=x"};
    const QStringList folders = firstFolder + QStringList{"SRC/", "SRC/y.txt=y"};
    const QStringList everything = folders + QStringList{"a.txt=alpha", "b.txt=beta"};
    QTest::newRow("SIGTERM during the first folder's copy") << SIGTERM << "CopyFolder" << firstFolder;
    QTest::newRow("SIGHUP during the first file's copy")
        << SIGHUP << "CopyFile" << folders + QStringList{"a.txt=alpha"};
    QTest::newRow("SIGINT during the read-back, before the erase") << SIGINT << "VerifyCopy" << everything;
    QTest::newRow("window closed during a folder's copy") << 0 << "CopyFolder" << firstFolder;
}

// The end asked while a copy runs is taken at the pass's next yield, or
// before its erase: what was copied stays copied, nothing on the diskette
// is erased, the drive is let go, and polling is stopped.
void TestEnding::passEndsAtNextYield()
{
    QFETCH(int, signal);
    QFETCH(QString, during);
    QFETCH(QStringList, copied);

    PassBench bench;
    QVERIFY(bench.valid());
    bench.services.onYield = {}; // yields deliver the window's events, as the program's do
    Form_Main &window = *bench.window;
    window.show();
    // Wired as the program wires it.
    platform::EndSignals ends([&window] { window.close(); });

    const QStringList diskette{"DOCS/", "DOCS/x.txt=x", "SRC/", "SRC/y.txt=y", "a.txt=alpha", "b.txt=beta"};
    foldertree::build(bench.disk, diskette);
    bool asked = false;
    QStringList afterAsked;
    bench.files->failWhen = [&](const QString &operation, const QString &) {
        if (asked) {
            afterAsked << operation;
        } else if (operation == during) {
            asked = true;
            if (signal)
                ::raise(signal);
            else
                QMetaObject::invokeMethod(&window, &QWidget::close, Qt::QueuedConnection);
            // The program's window turns its event loop while a call runs on
            // the worker thread, all but the user's input: the end arrives meanwhile.
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
        }
        return false;
    };

    window.vSet_Run(true);
    window.vGet_Data(QStringLiteral("A:"));

    QVERIFY(asked);
    QStringList whole = diskette;
    whole.sort();
    QCOMPARE(foldertree::listing(bench.disk), whole);
    QCOMPARE(foldertree::listing(bench.save), copied);
    // The call under way ends with its checks; no copy starts after it,
    // nothing is written to the diskette, and the drive is let go last.
    for (const char *never : {"CopyFolder", "CopyFile", "MakeWritable", "DeleteCopied"})
        QVERIFY2(!afterAsked.contains(QLatin1String(never)), qPrintable(afterAsked.join(u' ')));
    QVERIFY(!afterAsked.isEmpty());
    QCOMPARE(afterAsked.last(), QStringLiteral("Release"));
    QCOMPARE(lastJournalLine(bench), (QStringList{QStringLiteral("конец"), kJournalClosed}));
    QVERIFY(!window.isVisible());
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QVERIFY(bench.services.messages.isEmpty());
    QVERIFY(bench.services.beeps.isEmpty());
}

// An end signal that comes while a call runs on the worker thread, the
// window's thread waiting for it in its event loop as in the program, is
// taken once the call has returned: the copy under way is finished, then
// the window closes, the pass ends as for a close with nothing erased, and
// the program's event loop returns 0.
void TestEnding::endWaitsForWorkInFlight()
{
    PassBench bench;
    QVERIFY(bench.valid());
    bench.services.onYield = {};
    bench.services.offThread = true;
    Form_Main &window = *bench.window;
    // Wired as the program wires it.
    platform::EndSignals ends([] { QApplication::closeAllWindows(); });

    const QStringList diskette{"DOCS/", "DOCS/x.txt=x", "a.txt=alpha"};
    foldertree::build(bench.disk, diskette);
    std::atomic<bool> raised{false};
    QStringList afterRaised; // the calls are made one at a time, from either thread
    bench.files->failWhen = [&](const QString &operation, const QString &) {
        if (raised) {
            afterRaised << operation;
        } else if (operation == QLatin1String("CopyFolder")) {
            raised = true;
            // On the worker thread: the notifier is read on the window's,
            // which turns its event loop while this call takes its time.
            ::raise(SIGTERM);
            QThread::msleep(300);
        }
        return false;
    };
    int closes = 0;
    bool copiedAtClose = false;
    WindowClosing closing(window, [&] {
        ++closes;
        copiedAtClose = QFileInfo::exists(bench.save + QStringLiteral("/DOCS/x.txt"));
    });

    window.show();
    window.vSet_Run(true); // the first poll comes in the event loop
    QTimer tooLong;
    tooLong.setSingleShot(true);
    connect(&tooLong, &QTimer::timeout, this, [] { QCoreApplication::exit(1); });
    tooLong.start(60000);
    const int status = QApplication::exec();
    tooLong.stop();

    QCOMPARE(status, 0);
    QVERIFY(raised);
    QCOMPARE(closes, 1);
    QVERIFY2(copiedAtClose, "the window closed before the copy in flight had returned");
    QStringList whole = diskette;
    whole.sort();
    QCOMPARE(foldertree::listing(bench.disk), whole);
    QCOMPARE(foldertree::listing(bench.save), (QStringList{"DOCS/", "DOCS/x.txt=x"}));
    for (const char *never : {"CopyFolder", "CopyFile", "MakeWritable", "DeleteCopied"})
        QVERIFY2(!afterRaised.contains(QLatin1String(never)), qPrintable(afterRaised.join(u' ')));
    QVERIFY(!afterRaised.isEmpty());
    QCOMPARE(afterRaised.last(), QStringLiteral("Release"));
    QCOMPARE(lastJournalLine(bench), (QStringList{QStringLiteral("конец"), kJournalClosed}));
    QCOMPARE(bench.runState(), QStringLiteral("stopped"));
    QVERIFY(bench.services.messages.isEmpty());
    QVERIFY(bench.services.beeps.isEmpty());
}

void TestEnding::programExitsWithZero_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM, as at a shutdown") << SIGTERM;
    QTest::newRow("SIGHUP, as at a logout") << SIGHUP;
    QTest::newRow("SIGINT, as Ctrl+C in a terminal") << SIGINT;
}

// The real program, idle with its window open, ends on each signal with 0.
void TestEnding::programExitsWithZero()
{
    QFETCH(int, signal);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString binary = folder.filePath(QStringLiteral("ostrivel"));
    QVERIFY(QFile::copy(QStringLiteral(OSTRIVEL_PROGRAM_PATH), binary));
    QVERIFY(QDir().mkpath(folder.filePath(QStringLiteral("runtime"))));

    QProcess program;
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.filePath(QStringLiteral("runtime")));
    program.setProcessEnvironment(environment);
    program.start(binary, {});
    QVERIFY(program.waitForStarted());
    // The handlers are set before the window's startup makes the save folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder.filePath(QStringLiteral("Сохраненное"))).isDir(), 20000);
    QCOMPARE(::kill(pid_t(program.processId()), signal), 0);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

void TestEnding::noDisplay_data()
{
    QTest::addColumn<Variables>("environment"); // "$RUNTIME": a folder of its own, empty
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("missing");
    const QString noDisplayVariable = QStringLiteral("переменная DISPLAY не задана");
    QTest::newRow("no DISPLAY, no WAYLAND_DISPLAY") << Variables() << QStringList() << QStringList{noDisplayVariable};
    QTest::newRow("a DISPLAY with no X server")
        << Variables{{"DISPLAY", ":987"}} << QStringList() << QStringList{"к экрану X11 :987 не подключиться"};
    QTest::newRow("a Wayland session with no compositor")
        << Variables{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_RUNTIME_DIR", "$RUNTIME"}} << QStringList()
        << QStringList{"к экрану Wayland $RUNTIME/wayland-0 не подключиться", noDisplayVariable};
    QTest::newRow("QT_QPA_PLATFORM=xcb") << Variables{{"QT_QPA_PLATFORM", "xcb"}} << QStringList()
                                         << QStringList{noDisplayVariable};
    // Arguments are ignored here too: the toolkit never sees them.
    QTest::newRow("-platform offscreen among the arguments")
        << Variables() << QStringList{"-platform", "offscreen"} << QStringList{noDisplayVariable};
}

// The real program with nowhere to show its window: one line on its
// standard error saying so, nothing else, and the exit status 1, where the
// toolkit would abort it (status 134, and a core).
void TestEnding::noDisplay()
{
    QFETCH(Variables, environment);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, missing);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString runtime = folder.filePath(QStringLiteral("runtime"));
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X987")));

    QProcessEnvironment given = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
        given.remove(QString::fromLatin1(name));
    given.insert(QStringLiteral("HOME"), folder.path());
    given.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        given.insert(it.key(), QString(it.value()).replace(QStringLiteral("$RUNTIME"), runtime));
    for (QString &why : missing)
        why.replace(QStringLiteral("$RUNTIME"), runtime);
    QProcess program;
    program.setProcessEnvironment(given);
    program.setWorkingDirectory(folder.path());
    program.start(QStringLiteral(OSTRIVEL_PROGRAM_PATH), arguments);
    QVERIFY(program.waitForFinished(20000));
    const QString said = QString::fromUtf8(program.readAllStandardError());
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    QCOMPARE(said, texts::noDisplay(missing) + QLatin1Char('\n'));
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    // Nothing was made: no save folder, no core.
    QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("runtime")});
}

QTEST_MAIN(TestEnding)
#include "tst_ending.moc"
