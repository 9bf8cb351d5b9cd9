// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PrivateBus.h"

#include <QFile>
#include <QStandardPaths>

// Runs a dbus-daemon as a child process with a configuration written into a temporary folder, and
// learns the bus's address from its output. start() has to succeed before the address is of use;
// each failure there leaves its reason in m_why. The destructor asks the daemon to end and waits
// for it, so that its socket's folder is removed only afterwards.
PrivateBus::~PrivateBus()
{
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }
}

bool PrivateBus::start()
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty()) {
        m_why = QStringLiteral("dbus-daemon is not installed");
        return false;
    }
    const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) {
        m_why = QStringLiteral("cannot write %1: %2").arg(config, file.errorString());
        return false;
    }
    // The socket lies in the temporary folder, apart from the desktop's own session bus. The
    // policy lets any client own any name and send to any other.
    file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
               + QFile::encodeName(m_folder.filePath(QStringLiteral("bus")))
               + "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
    file.close();
    // --nofork keeps the daemon as the very process m_daemon holds; if it went to the background,
    // the destructor could not end it. --print-address=1 sends the address to standard output.
    m_daemon.start(daemon,
                   {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                    QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
    // The printed address is also the sign that the daemon is listening, hence the wait of up to
    // 10 seconds for output.
    if (!m_daemon.waitForStarted() || !m_daemon.waitForReadyRead(10000)) {
        m_why = QStringLiteral("dbus-daemon did not start: %1").arg(m_daemon.errorString());
        return false;
    }
    m_address = QString::fromLocal8Bit(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty()) {
        m_why = QStringLiteral("dbus-daemon gave no address");
        return false;
    }
    return true;
}
