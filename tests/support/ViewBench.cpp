// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/ViewBench.h"

#include "platform/Texts.h"
#include "platform/linux/DriveFileSystem.h"
#include "transfer/DiskettePass.h"

#include <QDir>

// Runs diskette passes without a window; the PassFolders base is built first, since the
// file-system service takes its drives.
ViewBench::ViewBench(Options options)
    : PassFolders(options)
    , files(std::make_unique<FaultyFileSystem>(std::make_unique<platform::DriveFileSystem>(drives)))
{
    services.onYield = [] {};
    if (options.saveFolder) {
        QDir().mkpath(save);
        view.save = program + QStringLiteral("\\") + texts::kSaveFolderName;
    }
}

void ViewBench::pass(const QString &drive)
{
    // The one wrapper fills both file-system parameters, so its log keeps the calls made through
    // either in a single order.
    DiskettePass(*files, *files, services, view, drive).run();
}

QString ViewBench::runState() const
{
    return QString::fromLatin1(view.running ? "running" : "stopped");
}
