// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/DriveMap.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/Controls.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/PrivateBus.h"
#include "tests/support/RecordingServices.h"
#include "window/Form_Main.h"

#include <QAccessible>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>

namespace {

// One event as the listener heard it.
struct Heard
{
    QString type;
    int detail1 = 0;
    QString role;
    QString name;
};

// A desktop's accessibility stack of the test's own: a session bus, the
// accessibility bus that at-spi's launcher starts beside it with the
// registry, and a listener that hears the events through libatspi, as Orca
// does, and reads their sources at once, as Orca does.
class AtSpi
{
public:
    enum class Outcome {
        Ready,
        NoBus,
        Failed
    };

    ~AtSpi()
    {
        for (QProcess *process : {&m_listener, &m_launcher}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(5000))
                    process->kill();
                process->waitForFinished();
            }
        }
    }

    Outcome start()
    {
        if (!m_bus.start()) {
            m_why = QStringLiteral("no private session bus: ") + m_bus.why();
            return Outcome::NoBus;
        }
        // The application's bridge finds the bus when it is first asked
        // whether assistive technology listens, which is after this.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_bus.address().toLocal8Bit());
        // The launcher keeps its bus's socket in the runtime folder: one of
        // the test's own, apart from a desktop's and another test's.
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));

        const QString launcher = QStringLiteral("/usr/libexec/at-spi-bus-launcher");
        if (!QFileInfo(launcher).isExecutable()) {
            m_why = launcher + QStringLiteral(" is missing (at-spi2-core)");
            return Outcome::Failed;
        }
        m_launcher.setProcessChannelMode(QProcess::ForwardedChannels);
        m_launcher.start(launcher, {QStringLiteral("--launch-immediately")});
        if (!m_launcher.waitForStarted()) {
            m_why = QStringLiteral("the at-spi launcher did not start: ") + m_launcher.errorString();
            return Outcome::Failed;
        }
        QDBusInterface bus(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                           QStringLiteral("org.a11y.Bus"), QDBusConnection::sessionBus());
        QString address;
        QString error;
        for (int attempt = 0; attempt < 100 && address.isEmpty(); ++attempt) {
            const QDBusReply<QString> reply = bus.call(QStringLiteral("GetAddress"));
            if (reply.isValid())
                address = reply.value();
            else
                error = reply.error().message();
            if (address.isEmpty())
                QTest::qWait(100);
        }
        if (address.isEmpty()) {
            m_why = QStringLiteral("the at-spi launcher gave no accessibility bus: ") + error;
            return Outcome::NoBus;
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("AT_SPI_BUS_ADDRESS"), address);
        m_listener.setProcessEnvironment(environment);
        m_listener.setProcessChannelMode(QProcess::SeparateChannels);
        m_listener.setReadChannel(QProcess::StandardOutput);
        // Debian's own Python, which has the bindings of libatspi.
        m_listener.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(OSTRIVEL_ATSPI_LISTENER)});
        bool ready = false;
        for (int attempt = 0; attempt < 200 && !ready && m_listener.state() != QProcess::NotRunning; ++attempt) {
            QTest::qWait(50);
            ready = m_listener.canReadLine() && m_listener.readLine().trimmed() == "ready";
        }
        if (!ready) {
            m_why = QStringLiteral("the listener did not start: ")
                + QString::fromLocal8Bit(m_listener.readAllStandardError()).trimmed();
            return Outcome::Failed;
        }
        QObject::connect(&m_listener, &QProcess::readyReadStandardOutput, [this] { readEvents(); });

        for (int attempt = 0; attempt < 200 && !QAccessible::isActive(); ++attempt)
            QTest::qWait(50);
        if (!QAccessible::isActive()) {
            m_why = QStringLiteral("the application's bridge to the accessibility bus did not come up "
                                   "(QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 and the xcb platform are needed)");
            return Outcome::Failed;
        }
        return Outcome::Ready;
    }

    QString why() const { return m_why; }
    // The events heard since the last clear(), in their order.
    const QList<Heard> &heard() const { return m_heard; }
    void clear() { m_heard.clear(); }
    QString stderrText() { return QString::fromLocal8Bit(m_listener.readAllStandardError()); }

private:
    void readEvents()
    {
        while (m_listener.canReadLine()) {
            const QJsonObject event = QJsonDocument::fromJson(m_listener.readLine()).object();
            m_heard.append(
                {event.value(QLatin1String("type")).toString(), event.value(QLatin1String("detail1")).toInt(),
                 event.value(QLatin1String("role")).toString(), event.value(QLatin1String("name")).toString()});
        }
    }

    PrivateBus m_bus;
    QTemporaryDir m_runtime;
    QProcess m_launcher;
    QProcess m_listener;
    QList<Heard> m_heard;
    QString m_why;
};

// What Orca says of the window unasked, wherever the focus is: each
// notification that shows. The texts heard, in their order, joined by blanks.
QString spoken(const QList<Heard> &heard)
{
    QStringList texts;
    for (const Heard &event : heard) {
        if (event.type == QLatin1String("object:state-changed:showing") && event.detail1 == 1
            && event.role == QLatin1String("notification"))
            texts.append(event.name);
    }
    return texts.join(QLatin1Char(' '));
}

} // namespace

// What a screen reader hears of the window on its own: the status line's new
// texts and the start/stop button's new caption, while the window is the
// active one.
class TestScreenReader : public QObject
{
    Q_OBJECT
public:
    explicit TestScreenReader(AtSpi &atspi) : m_atspi(atspi) {}

private Q_SLOTS:
    void init();
    void statusAndCaptionSpoken();
    void onlyNewTextsInFront();

private:
    // Opens the window, makes it the active one and waits until the listener
    // hears the button take the focus; what was heard before is forgotten.
    bool openWindow();

    AtSpi &m_atspi;
    std::unique_ptr<QTemporaryDir> m_program;
    std::unique_ptr<RecordingServices> m_services;
    std::unique_ptr<Form_Main> m_window;
};

void TestScreenReader::init()
{
    m_window.reset();
    m_program = std::make_unique<QTemporaryDir>();
    QVERIFY(m_program->isValid());
    m_services = std::make_unique<RecordingServices>(m_program->path());
}

bool TestScreenReader::openWindow()
{
    // No drive is there: a pass says the drive is not found.
    auto drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{});
    m_window = std::make_unique<Form_Main>(*m_services,
                                           [drives] { return std::make_unique<platform::DriveFileSystem>(drives); });
    m_atspi.clear();
    m_window->show();
    m_window->activateWindow();
    if (!QTest::qWaitForWindowActive(m_window.get()))
        return false;
    const auto focused = [this] {
        for (const Heard &event : m_atspi.heard()) {
            if (event.type == QLatin1String("focus:") && event.name == QStringLiteral("ПУСК"))
                return true;
        }
        return false;
    };
    for (int attempt = 0; attempt < 200 && !focused(); ++attempt)
        QTest::qWait(50);
    const bool heard = focused();
    m_atspi.clear();
    return heard;
}

// A start says the new caption and the first poll's status; a stop the
// caption and the waiting text, each new text once, in its order, with the
// focus on the button all along.
void TestScreenReader::statusAndCaptionSpoken()
{
    QVERIFY2(openWindow(), qPrintable(m_atspi.stderrText()));
    QPushButton *button = ui::Command_Run_Stop(*m_window);
    button->click();
    QTRY_COMPARE_WITH_TIMEOUT(spoken(m_atspi.heard()), QStringLiteral("СТОП Дисковод A: не найден."), 10000);
    button->click();
    QTRY_COMPARE_WITH_TIMEOUT(spoken(m_atspi.heard()),
                              QStringLiteral("СТОП Дисковод A: не найден. ПУСК Ожидание запуска."), 10000);
    QVERIFY(button->hasFocus());
}

// What changes while another window is in front is not said, not even when
// the window comes back to the front; nor is a status that stays the same.
void TestScreenReader::onlyNewTextsInFront()
{
    QVERIFY2(openWindow(), qPrintable(m_atspi.stderrText()));
    QWidget other;
    other.setWindowTitle(QStringLiteral("other"));
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    QTRY_VERIFY(!m_window->isActiveWindow());

    // A start behind another window: the new caption and the first poll's
    // status go unsaid.
    ui::Command_Run_Stop(*m_window)->click();
    QTRY_COMPARE(ui::Label_Status(*m_window)->text(), QStringLiteral("Дисковод A: не найден."));
    // Long enough for whatever was gathered to be said.
    QTest::qWait(500);
    m_window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_window->vGet_Data(QStringLiteral("A:"));
    m_window->vGet_Data(QStringLiteral("B:"));
    // Events come in their order: had anything before been said, it would
    // come before this.
    QTRY_COMPARE_WITH_TIMEOUT(spoken(m_atspi.heard()), QStringLiteral("Дисковод B: не найден."), 10000);
}

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    AtSpi atspi;
    switch (atspi.start()) {
    case AtSpi::Outcome::Ready:
        break;
    case AtSpi::Outcome::NoBus:
        // CTest counts the test as skipped.
        std::printf("SKIP: %s\n", qPrintable(atspi.why()));
        return 77;
    case AtSpi::Outcome::Failed:
        std::fprintf(stderr, "FAIL: %s\n", qPrintable(atspi.why()));
        return 1;
    }
    TestScreenReader test(atspi);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screen_reader.moc"
