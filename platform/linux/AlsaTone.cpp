// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/AlsaTone.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace platform {

namespace {

// ALSA reports every trouble on the terminal unless told otherwise; a
// missing sound card is no news to the user of a program that beeps.
void quiet(const char *, int, const char *, int, const char *, ...) {}

struct PcmCloser
{
    void operator()(snd_pcm_t *pcm) const { snd_pcm_close(pcm); }
};

// Sets the device up for 16-bit samples at a rate and channel count it
// takes; false when it takes none of them.
bool setUp(snd_pcm_t *pcm, unsigned *rate, unsigned *channels)
{
    for (const unsigned tryChannels : {1u, 2u}) {
        for (const unsigned tryRate : {48000u, 44100u}) {
            if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, tryChannels, tryRate, 1,
                                   100000)
                == 0) {
                *rate = tryRate;
                *channels = tryChannels;
                return true;
            }
        }
    }
    return false;
}

// The samples of a sine tone, the same on every channel, with short soft
// edges that keep the speaker from clicking at the start and end.
std::vector<int16_t> toneSamples(int frequency, size_t frames, unsigned rate, unsigned channels)
{
    const size_t edge = std::min<size_t>(rate / 200, frames / 2);
    std::vector<int16_t> samples(frames * channels);
    const double step = 2.0 * std::numbers::pi * frequency / rate;
    for (size_t i = 0; i < frames; ++i) {
        double level = 0.5;
        const size_t fromEnd = frames - 1 - i;
        if (i < edge || fromEnd < edge) {
            const double x = static_cast<double>(std::min(i, fromEnd)) / static_cast<double>(edge);
            level *= 0.5 - 0.5 * std::cos(std::numbers::pi * x);
        }
        const auto value = static_cast<int16_t>(std::lround(level * 32767.0 * std::sin(step * static_cast<double>(i))));
        for (unsigned c = 0; c < channels; ++c)
            samples[i * channels + c] = value;
    }
    return samples;
}

} // namespace

bool playTone(int frequency, int milliseconds)
{
    static const bool silenced = [] {
        snd_lib_error_set_handler(quiet);
        return true;
    }();
    (void)silenced;
    if (frequency <= 0 || milliseconds <= 0)
        return false;

    snd_pcm_t *opened = nullptr;
    // Opened without waiting, so that a device held by another program
    // does not hold up the pass; writing then waits as usual.
    if (snd_pcm_open(&opened, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
        return false;
    std::unique_ptr<snd_pcm_t, PcmCloser> pcm(opened);
    if (snd_pcm_nonblock(pcm.get(), 0) < 0)
        return false;

    unsigned rate = 0;
    unsigned channels = 0;
    if (!setUp(pcm.get(), &rate, &channels))
        return false;
    const size_t frames = (static_cast<size_t>(rate) * static_cast<size_t>(milliseconds) + 500) / 1000;
    const std::vector<int16_t> samples = toneSamples(frequency, frames, rate, channels);

    size_t done = 0;
    while (done < frames) {
        const snd_pcm_sframes_t written = snd_pcm_writei(pcm.get(), samples.data() + done * channels, frames - done);
        if (written < 0) {
            if (written == -EAGAIN)
                continue;
            if (snd_pcm_recover(pcm.get(), static_cast<int>(written), 1) < 0)
                return false;
            continue;
        }
        done += static_cast<size_t>(written);
    }
    return snd_pcm_drain(pcm.get()) == 0;
}

} // namespace platform
