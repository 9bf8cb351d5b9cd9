// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QDBusConnection;
class QDBusObjectPath;

namespace platform {

// Keeps the computer from going idle or to sleep while diskettes are being
// fed, which touches neither keyboard nor mouse. It asks the desktop portal
// (org.freedesktop.portal.Inhibit on the session bus) and, where there is
// none, logind (org.freedesktop.login1.Manager.Inhibit on the system bus,
// "sleep:idle", blocking). Where neither answers, nothing is held and
// nothing is said: the program works as before.
//
// The calls do not wait for their answers, so a slow service never holds up
// the window; a hold that is let go before its answer comes is let go as
// soon as it does.
class SleepInhibitor : public QObject
{
    Q_OBJECT
public:
    // The reason the desktop shows for the hold.
    static QString reason();

    // On the user's session bus and the system bus.
    SleepInhibitor();
    SleepInhibitor(const QDBusConnection &session, const QDBusConnection &system);
    ~SleepInhibitor() override;

    // Asks for the hold; holding while held changes nothing.
    void hold();
    // Lets the hold go (or the one still being asked for).
    void release();

    // Which service holds it now: "portal", "logind", or empty.
    QString heldBy() const;

Q_SIGNALS:
    // A hold asked for is held now, or no service gave it.
    void answered();

private:
    void askPortal(quint64 attempt);
    void askLogind(quint64 attempt);
    void closePortalRequest(const QDBusObjectPath &handle);

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace platform
