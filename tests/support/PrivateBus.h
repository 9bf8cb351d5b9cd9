// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus daemon of the test's own, on a socket in a temporary folder, where
// stand-ins for the desktop's services can take any name. It ends with the
// object.
class PrivateBus
{
public:
    PrivateBus() = default;
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon; false with the reason in why() when it cannot run.
    bool start();
    QString why() const { return m_why; }
    // The bus's address, for QDBusConnection::connectToBus.
    QString address() const { return m_address; }

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_address;
    QString m_why;
};
