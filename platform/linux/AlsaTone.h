// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

namespace platform {

// Plays a sine tone of the given frequency and length through ALSA's
// "default" device (which desktop sound servers take over) and returns when
// it has been played. Returns false, printing nothing, when there is no
// sound device to play it on.
bool playTone(int frequency, int milliseconds);

} // namespace platform
