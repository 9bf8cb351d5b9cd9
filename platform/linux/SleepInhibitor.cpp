// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/SleepInhibitor.h"

#include "platform/Texts.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>

namespace platform {

namespace {

// The portal's flags: 4 suspend, 8 idle.
constexpr uint kSuspendAndIdle = 4 | 8;
// Long enough for a portal that is started on demand.
constexpr int kCallTimeout = 25000;

} // namespace

// Asks the desktop portal to keep the computer awake and turns to logind when that fails, through
// D-Bus calls whose answers come later in callbacks. hold() starts an attempt under a new number,
// which askPortal() hands on to askLogind(); release() raises the number, so a callback can tell
// that its answer is stale. State keeps the number, the portal's handle and logind's descriptor
// between calls. A current attempt ends in answered(), a stale one ends silently.
struct SleepInhibitor::State
{
    QDBusConnection session;
    QDBusConnection system;
    bool wanted = false;
    quint64 attempt = 0; // answers to an older attempt are let go at once
    QDBusObjectPath portalRequest;
    QDBusUnixFileDescriptor logindLock;
};

QString SleepInhibitor::reason()
{
    return texts::kSleepInhibited;
}

SleepInhibitor::SleepInhibitor() : SleepInhibitor(QDBusConnection::sessionBus(), QDBusConnection::systemBus()) {}

SleepInhibitor::SleepInhibitor(const QDBusConnection &session, const QDBusConnection &system)
    : m_state(new State{session, system, false, 0, {}, {}})
{
}

SleepInhibitor::~SleepInhibitor()
{
    // No callback runs after this: the watchers are children of the object, and it is the context
    // of their connections.
    release();
}

void SleepInhibitor::hold()
{
    // wanted stays true even when no service gave the hold, so a new try needs release() first.
    if (m_state->wanted)
        return;
    m_state->wanted = true;
    askPortal(++m_state->attempt);
}

void SleepInhibitor::release()
{
    m_state->wanted = false;
    // With attempt 1 still unanswered, this makes the number 2: the answer carrying 1 no longer
    // matches and is let go on arrival.
    ++m_state->attempt;
    // The portal's hold outlives the call that asked for it and ends by its handle, so Close is
    // sent before the handle is forgotten.
    if (!m_state->portalRequest.path().isEmpty()) {
        closePortalRequest(m_state->portalRequest);
        m_state->portalRequest = QDBusObjectPath();
    }
    // The lock is held by the file descriptor alone: closing it lets go.
    m_state->logindLock = QDBusUnixFileDescriptor();
}

QString SleepInhibitor::heldBy() const
{
    if (!m_state->portalRequest.path().isEmpty())
        return QStringLiteral("portal");
    if (m_state->logindLock.isValid())
        return QStringLiteral("logind");
    return {};
}

void SleepInhibitor::askPortal(quint64 attempt)
{
    if (!m_state->session.isConnected())
        return askLogind(attempt);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Inhibit"), QStringLiteral("Inhibit"));
    const QVariantMap options{
        {QStringLiteral("reason"), reason()},
        {QStringLiteral("handle_token"), QStringLiteral("ostrivel%1").arg(attempt)},
    };
    // The flags come to 12 and must stay a uint, as D-Bus matches arguments by type.
    call << QString() << kSuspendAndIdle << options;
    auto *watcher = new QDBusPendingCallWatcher(m_state->session.asyncCall(call, kCallTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusObjectPath> reply = *done;
        if (reply.isError()) {
            // No portal, or one that would not: logind, unless let go meanwhile.
            if (attempt == m_state->attempt)
                askLogind(attempt);
            return;
        }
        // Granted after release(): the hold is real by now, and only this reply knows its handle,
        // so it is closed here.
        if (attempt != m_state->attempt) {
            closePortalRequest(reply.value());
            return;
        }
        m_state->portalRequest = reply.value();
        Q_EMIT answered();
    });
}

void SleepInhibitor::askLogind(quint64 attempt)
{
    if (!m_state->system.isConnected()) {
        // With neither bus connected, this is emitted inside hold() itself, so receivers must be
        // connected before hold() is called.
        Q_EMIT answered();
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep:idle") << QStringLiteral("Ostrivel") << reason() << QStringLiteral("block");
    auto *watcher = new QDBusPendingCallWatcher(m_state->system.asyncCall(call, kCallTimeout), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher *done) {
        done->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *done;
        // An answer to an older attempt is dropped, and with it the lock.
        if (attempt != m_state->attempt)
            return;
        // On an error the lock stays invalid and heldBy() returns empty, yet answered() still
        // follows.
        if (!reply.isError())
            m_state->logindLock = reply.value();
        Q_EMIT answered();
    });
}

void SleepInhibitor::closePortalRequest(const QDBusObjectPath &handle)
{
    const QDBusMessage call =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"), handle.path(),
                                       QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close"));
    // Sent without waiting for a reply, so release() and the destructor do not block on the
    // portal.
    m_state->session.send(call);
}

} // namespace platform
