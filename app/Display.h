// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QStringList>

namespace display {

// Whether the toolkit will find a display to open the window on, asked
// before the application is made: without one the toolkit aborts the
// program (and leaves a core) rather than return. The platforms are tried
// as the toolkit tries them: those QT_QPA_PLATFORM lists, else Wayland
// (where WAYLAND_DISPLAY is set or the session is a Wayland one) and X11.
// An X11 display is connected to and a Wayland compositor's socket is
// reached, each let go at once; any other platform (offscreen, vnc...)
// is the toolkit's to judge and counts as found. *missing tells, one text
// each, why each one tried could not be had.
bool found(QStringList *missing);

} // namespace display
