// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PassBench.h"

#include "platform/Texts.h"
#include "platform/Timer.h"
#include "platform/linux/DriveFileSystem.h"
#include "tests/support/Controls.h"

#include <QDir>
#include <QPushButton>

PassBench::PassBench(Options options)
{
    program = options.programAt.isEmpty() ? m_base.filePath(QStringLiteral("program")) : options.programAt;
    save = program + QLatin1Char('/') + texts::kSaveFolderName;
    disk = m_base.filePath(QStringLiteral("disk"));
    diskB = m_base.filePath(QStringLiteral("diskB"));
    outside = m_base.filePath(QStringLiteral("outside"));
    for (const QString &folder : {program, disk, diskB, outside})
        QDir().mkpath(folder);

    drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{},
                                                        options.requireMount);
    if (options.mapA)
        drives->setFolder(QStringLiteral("A:"), disk.toStdString());
    drives->setFolder(QStringLiteral("B:"), diskB.toStdString());

    services.folder = options.programFolder ? program : QString();
    services.onYield = [] {};
    window = std::make_unique<Form_Main>(services, [this] {
        auto faulty = std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(drives));
        files = faulty.get();
        return faulty;
    });
    // What startup did is not the pass's.
    services.messages.clear();
    if (files) {
        files->calls = 0;
        files->log.clear();
    }
}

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
