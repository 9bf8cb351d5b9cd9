// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Timer.h"

#include "platform/Failure.h"
#include "platform/Texts.h"

namespace platform {

Timer::Timer(QObject *parent, bool enabled, int interval) : QObject(parent)
{
    m_timer.setTimerType(Qt::PreciseTimer);
    m_timer.setInterval(interval);
    connect(&m_timer, &QTimer::timeout, this, &Timer::deliver);
    setEnabled(enabled);
}

void Timer::setEnabled(bool enabled)
{
    if (enabled == m_enabled)
        return;
    m_enabled = enabled;
    if (enabled)
        m_timer.start();
    else
        m_timer.stop();
}

void Timer::setInterval(int milliseconds)
{
    // QTimer stops on a negative interval with no more than a console
    // warning, which would leave an enabled timer that never ticks.
    if (milliseconds < 0)
        throw Failure(380, texts::kInvalidPropertyValue);
    if (milliseconds == m_timer.interval())
        return;
    // QTimer restarts an active timer on a new interval, so the next tick
    // comes one new interval from now.
    m_timer.setInterval(milliseconds);
}

void Timer::deliver()
{
    if (m_inTick || !m_enabled)
        return;
    m_inTick = true;
    // A guard rather than try/catch: handlers never let a failure out.
    struct Reset
    {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{m_inTick};
    Q_EMIT Tick();
}

} // namespace platform
