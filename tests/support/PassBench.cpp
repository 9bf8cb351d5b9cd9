// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PassBench.h"

#include "platform/Texts.h"
#include "platform/Timer.h"
#include "tests/support/Controls.h"

#include <QDir>
#include <QPushButton>

// Builds a window over temporary folders that stand in for the drives, and tells from the window's
// own controls whether a pass is running. The folders are made first, then mapped to drive
// letters, and only then is the window opened, since startup already works with them. What startup
// recorded is dropped at the end, so a test sees only what its pass does.
PassBench::PassBench(Options options)
{
    program = options.programAt.isEmpty() ? m_base.filePath(QStringLiteral("program")) : options.programAt;
    save = program + QLatin1Char('/') + texts::kSaveFolderName;
    disk = m_base.filePath(QStringLiteral("disk"));
    diskB = m_base.filePath(QStringLiteral("diskB"));
    outside = m_base.filePath(QStringLiteral("outside"));
    for (const QString &folder : {program, disk, diskB, outside})
        QDir().mkpath(folder);

    drives = folderDrives({}, options.requireMount);
    if (options.mapA)
        drives->setFolder(QStringLiteral("A:"), disk.toStdString());
    drives->setFolder(QStringLiteral("B:"), diskB.toStdString());

    // An empty function differs from none: with none set, a yield would deliver the pending
    // events.
    services.onYield = [] {};
    open({.program = options.programFolder ? program : QString(), .drives = drives});
    // What startup did is not the pass's.
    forgetStartup();
}

// When the two disagree, both are spelled out, such as "timer on, caption ПУСК", so that a failed
// comparison shows which one is off.
QString PassBench::runState() const
{
    const bool timer = ui::Timer_Run(*window)->Enabled();
    const QString caption = ui::Command_Run_Stop(*window)->text();
    if (timer && caption == QStringLiteral("СТОП"))
        return QStringLiteral("running");
    if (!timer && caption == QStringLiteral("ПУСК"))
        return QStringLiteral("stopped");
    return QStringLiteral("timer %1, caption %2").arg(timer ? "on" : "off", caption);
}
