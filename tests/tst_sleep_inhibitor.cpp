// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/SleepInhibitor.h"
#include "tests/support/PrivateBus.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <poll.h>
#include <unistd.h>

namespace {

const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kLogind = QStringLiteral("org.freedesktop.login1");

// The portal's request object, with its one method.
class RequestObject : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    RequestObject(QStringList &closed, QString path, QObject *parent)
        : QObject(parent)
        , m_closed(closed)
        , m_path(std::move(path))
    {
    }
public Q_SLOTS:
    // Only records: the object stays registered, so a second Close would add a second entry and
    // fail the checks for exactly one.
    void Close() { m_closed << m_path; }

private:
    // The portal's own list, shared by all its requests; the portal is also their parent, so they
    // do not outlive it.
    QStringList &m_closed;
    QString m_path;
};

// Stands in for the desktop portal's Inhibit: records each call, answers
// with a request handle (at once, later, or with an error), and records the
// handles that are closed.
class FakePortal : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Inhibit")

public:
    struct Call
    {
        uint flags;
        QVariantMap options;
    };
    // Refused calls are counted too, as the call is recorded before the refusal.
    QList<Call> calls;
    QStringList closed;
    QString refuse; // an error name to answer with
    bool answerLater = false;

    // The connection is kept for registering request objects and for sending a late reply, which
    // happens outside any incoming call.
    explicit FakePortal(QDBusConnection connection) : m_connection(std::move(connection)) {}

    // Needs an earlier Inhibit call made with answerLater set, as it replies to the message stored
    // then. Just one is stored: a further delayed call replaces it.
    void answerNow()
    {
        m_connection.send(m_pending.createReply(QVariant::fromValue(QDBusObjectPath(m_pendingHandle))));
    }

public Q_SLOTS:
    QDBusObjectPath Inhibit(const QString &, uint flags, const QVariantMap &options)
    {
        calls.append({flags, options});
        if (!refuse.isEmpty()) {
            // An error reply sent this way also suppresses the normal one, so the empty path
            // returned next never reaches the caller.
            sendErrorReply(refuse, QStringLiteral("not allowed"));
            return {};
        }
        // Built from the caller's unique bus name and its token: ":1.5" with the token "abc" gives
        // ".../request/1_5/abc".
        const QString handle = QStringLiteral("/org/freedesktop/portal/desktop/request/")
            + message().service().mid(1).replace(QLatin1Char('.'), QLatin1Char('_')) + QLatin1Char('/')
            + options.value(QStringLiteral("handle_token")).toString();
        auto *request = new RequestObject(closed, handle, this);
        // Registered before any answer goes out, so that the caller can close the request as soon
        // as it learns the handle.
        m_connection.registerObject(handle, request, QDBusConnection::ExportAllSlots);
        if (answerLater) {
            // From here Qt ignores the returned path; the caller waits until answerNow() sends it.
            setDelayedReply(true);
            m_pending = message();
            m_pendingHandle = handle;
        }
        return QDBusObjectPath(handle);
    }

private:
    QDBusConnection m_connection;
    QDBusMessage m_pending;
    QString m_pendingHandle;
};

// Stands in for logind's Manager.Inhibit: records each call and hands out
// the write end of a pipe as the lock; the read end tells when it is closed.
class FakeLogind : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    QList<QStringList> calls;
    // Owned here: closed when a newer lock replaces it and in the destructor. -1 means no lock was
    // handed out yet.
    int lockReadEnd = -1;

    ~FakeLogind() override
    {
        if (lockReadEnd >= 0)
            ::close(lockReadEnd);
    }
    // The lock handed out is closed everywhere.
    bool lockLetGo() const
    {
        // Nothing is ever written to the pipe, so the one event to expect is the hangup, which
        // comes when the last copy of the write end is closed. The zero timeout makes this a look,
        // not a wait.
        pollfd poll{lockReadEnd, POLLIN, 0};
        return lockReadEnd >= 0 && ::poll(&poll, 1, 0) == 1 && (poll.revents & POLLHUP);
    }

public Q_SLOTS:
    QDBusUnixFileDescriptor Inhibit(const QString &what, const QString &who, const QString &why, const QString &mode)
    {
        calls.append({what, who, why, mode});
        int ends[2];
        if (::pipe(ends) != 0)
            return {};
        if (lockReadEnd >= 0)
            ::close(lockReadEnd);
        lockReadEnd = ends[0];
        QDBusUnixFileDescriptor lock(ends[1]); // holds a copy
        ::close(ends[1]);
        return lock;
    }
};

} // namespace

// Holding off idling and sleep through the desktop portal or logind, with
// stand-ins for both on a private bus.
class TestSleepInhibitor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void holdAndRelease_data();
    void holdAndRelease();
    void releasedBeforeTheAnswer();

private:
    // Looks up the connection that initTestCase() opened under this name; it opens none itself.
    QDBusConnection client() const { return QDBusConnection(QStringLiteral("client")); }

    PrivateBus m_bus;
    QString m_address;
    std::unique_ptr<FakePortal> m_portal;
    std::unique_ptr<FakeLogind> m_logind;
};

void TestSleepInhibitor::initTestCase()
{
    // A skip here skips every test of the class.
    if (!m_bus.start())
        QSKIP(qPrintable(QStringLiteral("no private bus for the stand-ins: ") + m_bus.why()));
    m_address = m_bus.address();
    QVERIFY(QDBusConnection::connectToBus(m_address, QStringLiteral("client")).isConnected());
}

void TestSleepInhibitor::cleanupTestCase()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("client"));
}

// Fresh stand-ins on a connection of their own, with no name taken yet.
void TestSleepInhibitor::init()
{
    QDBusConnection service = QDBusConnection::connectToBus(m_address, QStringLiteral("services"));
    QVERIFY(service.isConnected());
    m_portal = std::make_unique<FakePortal>(service);
    m_logind = std::make_unique<FakeLogind>();
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_portal.get(),
                                   QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/login1"), m_logind.get(),
                                   QDBusConnection::ExportAllSlots));
}

void TestSleepInhibitor::cleanup()
{
    // Frees the name "services" for the next init(). The portal still holds a handle to the
    // connection, so it closes, and gives up its bus names, only when m_portal is reset.
    QDBusConnection::disconnectFromBus(QStringLiteral("services"));
    m_portal.reset();
    m_logind.reset();
}

void TestSleepInhibitor::holdAndRelease_data()
{
    QTest::addColumn<QStringList>("services"); // the names the stand-ins take
    QTest::addColumn<QString>("portalRefuses");
    QTest::addColumn<QString>("heldBy");

    QTest::newRow("the portal") << QStringList{kPortal, kLogind} << ""
                                << "portal";
    QTest::newRow("no portal: logind") << QStringList{kLogind} << ""
                                       << "logind";
    // Both names are taken, so this row shows logind being asked after a refusal, not merely when
    // the portal is absent.
    QTest::newRow("the portal refuses: logind")
        << QStringList{kPortal, kLogind} << "org.freedesktop.portal.Error.NotAllowed"
        << "logind";
    QTest::newRow("neither: nothing held, nothing said") << QStringList() << ""
                                                         << "";
}

void TestSleepInhibitor::holdAndRelease()
{
    QFETCH(QStringList, services);
    QFETCH(QString, portalRefuses);
    QFETCH(QString, heldBy);

    QDBusConnection service(QStringLiteral("services"));
    for (const QString &name : services)
        QVERIFY(service.registerService(name));
    m_portal->refuse = portalRefuses;

    platform::SleepInhibitor inhibitor(client(), client());
    // Set up before hold(), so that no answer is missed. The signal is expected in all four rows,
    // even when nothing is held.
    QSignalSpy answered(&inhibitor, &platform::SleepInhibitor::answered);
    inhibitor.hold();
    inhibitor.hold(); // held already: not asked again
    QVERIFY(answered.wait(10000));
    QCOMPARE(inhibitor.heldBy(), heldBy);

    const bool askedPortal = services.contains(kPortal);
    // A portal that refuses was asked as well: one call in the first and third rows, none in the
    // others.
    QCOMPARE(m_portal->calls.size(), askedPortal ? 1 : 0);
    if (askedPortal) {
        QCOMPARE(m_portal->calls[0].flags, 4u | 8u); // suspend and idle
        QCOMPARE(m_portal->calls[0].options.value(QStringLiteral("reason")).toString(),
                 platform::SleepInhibitor::reason());
    }
    // In the first row logind has its name too but must not be called, as the portal already
    // holds.
    QCOMPARE(m_logind->calls.size(), heldBy == QLatin1String("logind") ? 1 : 0);
    if (!m_logind->calls.isEmpty()) {
        QCOMPARE(m_logind->calls[0],
                 (QStringList{QStringLiteral("sleep:idle"), QStringLiteral("Ostrivel"),
                              platform::SleepInhibitor::reason(), QStringLiteral("block")}));
        QVERIFY(!m_logind->lockLetGo());
    }
    QVERIFY(m_portal->closed.isEmpty());

    inhibitor.release();
    QCOMPARE(inhibitor.heldBy(), QString());
    // The holder is cleared at once, but the Close call or the closing of the lock takes effect
    // later, hence the retrying checks.
    if (heldBy == QLatin1String("portal"))
        QTRY_COMPARE(m_portal->closed.size(), 1);
    if (heldBy == QLatin1String("logind"))
        QTRY_VERIFY(m_logind->lockLetGo());
    // Still one: neither the second hold() nor the release gave an answer of its own.
    QVERIFY(answered.size() == 1);
}

// A stop that comes before the portal's answer: the hold is let go as soon
// as the answer comes, and a new start asks again.
void TestSleepInhibitor::releasedBeforeTheAnswer()
{
    QDBusConnection service(QStringLiteral("services"));
    QVERIFY(service.registerService(kPortal));
    m_portal->answerLater = true;

    platform::SleepInhibitor inhibitor(client(), client());
    inhibitor.hold();
    // Waits until the call has reached the portal; answerNow() would otherwise have no message to
    // reply to.
    QTRY_COMPARE(m_portal->calls.size(), 1);
    inhibitor.release();
    m_portal->answerNow();
    QTRY_COMPARE(m_portal->closed.size(), 1);
    QCOMPARE(inhibitor.heldBy(), QString());

    m_portal->answerLater = false;
    // Created only now, so that it cannot count anything from the first hold.
    QSignalSpy answered(&inhibitor, &platform::SleepInhibitor::answered);
    inhibitor.hold();
    QVERIFY(answered.wait(10000));
    QCOMPARE(inhibitor.heldBy(), QStringLiteral("portal"));
    // One call for the hold let go early and one for the new hold.
    QCOMPARE(m_portal->calls.size(), 2);
}

QTEST_MAIN(TestSleepInhibitor)
#include "tst_sleep_inhibitor.moc"
