// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PassBench.h"

#include "platform/Timer.h"
#include "tests/support/Controls.h"

#include <QPushButton>

// Opens a window over the temporary folders and tells whether it is polling. PassFolders is the
// first base, so its folders and drives exist before open() uses them.
PassBench::PassBench(Options options) : PassFolders(options)
{
    // An empty function, not an unset one: unset would deliver events.
    services.onYield = [] {};
    open({.program = options.programFolder ? program : QString(), .drives = drives});
    // What startup did is not the pass's.
    forgetStartup();
}

QString PassBench::runState() const
{
    const bool timer = ui::Timer_Run(*window)->Enabled();
    const QString caption = ui::Command_Run_Stop(*window)->text();
    if (timer && caption == QStringLiteral("СТОП"))
        return QStringLiteral("running");
    if (!timer && caption == QStringLiteral("ПУСК"))
        return QStringLiteral("stopped");
    // A disagreement returns both values.
    return QStringLiteral("timer %1, caption %2").arg(timer ? "on" : "off", caption);
}
