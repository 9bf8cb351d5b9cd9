// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/Display.h"

#include "platform/Texts.h"

#include <QByteArray>
#include <QString>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace display {

namespace {

// An X11 server takes a connection at DISPLAY, as the toolkit's xcb
// platform makes it.
bool x11(QStringList *missing)
{
    const QByteArray name = qgetenv("DISPLAY");
    xcb_connection_t *connection = xcb_connect(nullptr, nullptr);
    const bool connected = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    if (!connected) {
        *missing << (name.isEmpty() ? texts::kNoX11Display : texts::x11Unreachable(QString::fromLocal8Bit(name)));
    }
    return connected;
}

// A Wayland compositor listens on WAYLAND_DISPLAY ("wayland-0" when it is
// not set) in XDG_RUNTIME_DIR, or on the absolute path it names; a socket
// handed over in WAYLAND_SOCKET is taken as it is.
bool wayland(QStringList *missing)
{
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET"))
        return true;
    QByteArray path = qgetenv("WAYLAND_DISPLAY");
    if (path.isEmpty())
        path = "wayland-0";
    if (!path.startsWith('/')) {
        const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
        if (runtime.isEmpty()) {
            *missing << texts::kNoWaylandRuntime;
            return false;
        }
        path = runtime + '/' + path;
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    bool connected = false;
    if (size_t(path.size()) < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        if (fd >= 0)
            ::close(fd);
    }
    if (!connected)
        *missing << texts::waylandUnreachable(QString::fromLocal8Bit(path));
    return connected;
}

} // namespace

bool found(QStringList *missing)
{
    QStringList platforms;
    const QString asked = qEnvironmentVariable("QT_QPA_PLATFORM");
    if (!asked.isEmpty()) {
        // "wayland;xcb", each with its own arguments after a ":".
        for (const QString &platform : asked.split(QLatin1Char(';'), Qt::SkipEmptyParts))
            platforms << platform.section(QLatin1Char(':'), 0, 0);
    } else {
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland")
            platforms << QStringLiteral("wayland");
        platforms << QStringLiteral("xcb");
    }
    // No platform named at all: the toolkit's to tell.
    if (platforms.isEmpty())
        return true;
    for (const QString &platform : platforms) {
        if (platform == QLatin1String("xcb") ? x11(missing)
                                             : !platform.startsWith(QLatin1String("wayland")) || wayland(missing))
            return true;
    }
    return false;
}

} // namespace display
