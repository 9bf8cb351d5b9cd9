// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/linux/EndSignals.h"

#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/Worker.h"

#include <QPointer>
#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// The pipe's write end, for the handler; -1 while no EndSignals lives.
volatile sig_atomic_t g_writeEnd = -1;

// Async-signal-safe: one write, errno as it was.
void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a byte that tells the same.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}

} // namespace

EndSignals::EndSignals(std::function<void()> onEnd, QObject *parent) : QObject(parent), m_onEnd(std::move(onEnd))
{
    if (g_writeEnd >= 0)
        throw Failure(EBUSY, texts::kEndSignalsTaken);
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw Failure::fromErrno(errno);
    m_readEnd = ends[0];
    g_writeEnd = ends[1];
    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &EndSignals::arrived);

    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // A signal that lands on a thread in the middle of a file call does
    // not make the call fail.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i) {
        if (::sigaction(kSignals[i], &action, &m_previous[i]) != 0) {
            const int error = errno;
            while (i-- > 0)
                ::sigaction(kSignals[i], &m_previous[i], nullptr);
            ::close(g_writeEnd);
            g_writeEnd = -1;
            ::close(m_readEnd);
            throw Failure::fromErrno(error);
        }
    }
}

EndSignals::~EndSignals()
{
    for (size_t i = 0; i < std::size(kSignals); ++i)
        ::sigaction(kSignals[i], &m_previous[i], nullptr);
    delete m_notifier;
    ::close(g_writeEnd);
    g_writeEnd = -1;
    ::close(m_readEnd);
}

// On the event loop: the pipe is emptied, then the call is made once, now
// or once the work in flight has returned.
void EndSignals::arrived()
{
    char bytes[64];
    bool any = false;
    for (;;) {
        const ssize_t n = ::read(m_readEnd, bytes, sizeof bytes);
        if (n > 0) {
            any = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break; // empty (EAGAIN)
    }
    if (!any || !m_onEnd || m_callPutOff)
        return;
    m_callPutOff = true;
    outsideWork([self = QPointer<EndSignals>(this)] {
        if (!self)
            return;
        self->m_callPutOff = false;
        self->m_onEnd();
    });
}

} // namespace platform
