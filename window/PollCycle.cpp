// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/NumberText.h"
#include "platform/Timer.h"
#include "window/Form_Main.h"

#include <QCheckBox>
#include <QLineEdit>

namespace {

// The drives are looked up once for the whole poll, not once for each drive.
class PollScope
{
public:
    explicit PollScope(platform::DriveAccess *drives) : m_drives(drives)
    {
        if (m_drives)
            m_drives->BeginPoll();
    }
    ~PollScope()
    {
        if (m_drives)
            m_drives->EndPoll();
    }
    PollScope(const PollScope &) = delete;
    PollScope &operator=(const PollScope &) = delete;

private:
    platform::DriveAccess *m_drives;
};

} // namespace

// One poll: correct the interval field, set both timers' intervals from it,
// then run the diskette pass for "A:" and then "B:" as their boxes say.
void Form_Main::Timer_Run_Timer()
{
    int step = 1;
    try {
        step = 2;
        // A tick that arrives after a stop does nothing at all.
        if (!Timer_Run->Enabled())
            return;
        step = 3;
        m_services.refresh(this);
        step = 4;
        vNumeric(*Text_Interval, QStringLiteral("1"), QStringLiteral("99"));
        step = 5;
        if (platform::toNumber(Text_Interval->text()) == 0)
            Text_Interval->setText(QStringLiteral("4"));
        step = 6;
        Timer_Run->setInterval(platform::roundHalfEven(platform::toNumber(Text_Interval->text()) * 1000));
        step = 7;
        // The indicator's interval is worked out whole and set once: setting
        // the bare quarter first would restart its countdown at every poll,
        // and with a poll of 1 s the indicator would then never tick.
        int indicator = platform::roundHalfEven(Timer_Run->Interval() / 4.0);
        step = 8;
        if (indicator < 1000)
            indicator = 1000;
        else if (indicator > 2000)
            indicator = 2000;
        Timer_LED->setInterval(indicator);
        step = 9;
        const PollScope poll(File_System.drives.get());
        if (Check_Disk_A->isChecked())
            vGet_Data(QStringLiteral("A:"));
        step = 10;
        if (Check_Disk_B->isChecked())
            vGet_Data(QStringLiteral("B:"));
    } catch (...) {
        showErrorReport(QStringLiteral("Timer_Run_Timer"), platform::Failure::current(), step);
        // An interval that cannot be read (a lone "-" or "+") at the first
        // tick after a start leaves the poll timer at its 1 ms: the report
        // would come back the moment it is closed, and the window could be
        // neither stopped nor corrected. Polling stops in that case only; at
        // a later tick the timer keeps the interval it had, and the next tick
        // reads the field again.
        if (step == 5 && Timer_Run->Interval() == kFirstTickInterval)
            vSet_Run(false);
    }
}
