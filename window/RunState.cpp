// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/Failure.h"
#include "platform/Texts.h"
#include "platform/Timer.h"
#include "window/Form_Main.h"
#include "window/WindowLook.h"

#include <QPushButton>

// Switches polling on and off, with the button's caption as the state a click reads: the start
// caption leads to vSet_Run(true), any other to vSet_Run(false), and vSet_Run sets the caption the
// next click will find.
void Form_Main::Command_Run_Stop_Click()
{
    int step = 1;
    try {
        step = 2;
        if (Command_Run_Stop->text() == texts::kStart) {
            step = 3;
            vSet_Run(true);
        } else {
            step = 5;
            vSet_Run(false);
        }
    } catch (...) {
        showErrorReport(QStringLiteral("Command_Run_Stop_Click"), platform::Failure::current(), step);
    }
}

// A failing step is reported here and not passed on, so callers return normally while the steps
// already done stay in effect.
void Form_Main::vSet_Run(bool Running)
{
    int step = 1;
    try {
        step = 2;
        if (Running) {
            step = 3;
            setRunCaption(texts::kStop);
            step = 4;
            Timer_Run->setEnabled(true);
            step = 5;
            // A night of diskettes touches neither keyboard nor mouse.
            services().keepAwake(true);
        } else {
            step = 6;
            setRunCaption(texts::kStart);
            step = 7;
            Timer_Run->setEnabled(false);
            step = 8;
            // The next start then ticks after 1 ms, not a whole poll interval; Timer_Run_Timer
            // also recognises a first tick by this value.
            Timer_Run->setInterval(kFirstTickInterval);
            step = 9;
            services().keepAwake(false);
            step = 10;
            Label_Status->setStatus(texts::kWaiting);
        }
        step = 12;
        services().refresh(this);
    } catch (...) {
        showErrorReport(QStringLiteral("vSet_Run"), platform::Failure::current(), step);
    }
}
