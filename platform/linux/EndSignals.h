// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>

#include <csignal>
#include <functional>
#include <iterator>

class QSocketNotifier;

namespace platform {

// SIGTERM, SIGHUP and SIGINT (a shutdown, a logout, Ctrl+C in a terminal)
// turned into a call on the event loop of the thread that made this, so that
// the program ends the way it does when its window is closed. The handler
// only writes a byte to a pipe (a self-pipe); a socket notifier reads it
// there and makes the call, once for however many signals came meanwhile.
// The call is never made while that thread waits for a work on the worker
// thread (platform::runOnWorker delivers the notifier's events meanwhile):
// it comes once the work has returned, so an end never meets a work in
// flight. While one lives, these signals no longer end the process by
// themselves; only one may live at a time.
class EndSignals : public QObject
{
    Q_OBJECT
public:
    // Raises Failure when the pipe or a handler cannot be set up.
    explicit EndSignals(std::function<void()> onEnd, QObject *parent = nullptr);
    // Puts the handlers that were there before back.
    ~EndSignals() override;

    EndSignals(const EndSignals &) = delete;
    EndSignals &operator=(const EndSignals &) = delete;

    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

private:
    void arrived();

    std::function<void()> m_onEnd;
    int m_readEnd = -1;
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_previous[std::size(kSignals)] = {};
    bool m_callPutOff = false; // the call waits for a work to return
};

} // namespace platform
