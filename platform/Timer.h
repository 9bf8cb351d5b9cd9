// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QObject>
#include <QTimer>

namespace platform {

// A window timer: ticks on the window's thread every interval while enabled.
// A tick is never delivered while the handler of the previous one is still
// running (inside a yield, a modal message box or a wait for work done on
// the worker thread); such ticks are dropped.
// Precise, so that a poll of 15 s does not come early.
class Timer : public QObject
{
    Q_OBJECT
public:
    explicit Timer(QObject *parent = nullptr, bool enabled = false, int interval = 0);

    bool Enabled() const { return m_enabled; }
    void setEnabled(bool enabled);
    int Interval() const { return m_timer.interval(); }
    // A new interval applies from the next tick, which then comes one new
    // interval from now. A negative interval raises Failure 380.
    void setInterval(int milliseconds);
    bool inTick() const { return m_inTick; }
    // Milliseconds until the next tick is due; -1 while disabled.
    int remainingTime() const { return m_timer.remainingTime(); }

Q_SIGNALS:
    void Tick();

private:
    void deliver();

    QTimer m_timer;
    bool m_enabled = false;
    bool m_inTick = false;
};

} // namespace platform
