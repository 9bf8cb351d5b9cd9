// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/PassFolders.h"

#include "platform/Texts.h"

#include <QDir>

// Lays out the temporary folders of a test and maps drive letters onto them. The paths are set in
// the body because m_base, declared last, is built after them.
PassFolders::PassFolders(const Options &options)
{
    program = options.programAt.isEmpty() ? m_base.filePath(QStringLiteral("program")) : options.programAt;
    save = program + QLatin1Char('/') + texts::kSaveFolderName;
    disk = m_base.filePath(QStringLiteral("disk"));
    diskB = m_base.filePath(QStringLiteral("diskB"));
    outside = m_base.filePath(QStringLiteral("outside"));
    // The save folder is left out: only its path is known here.
    for (const QString &folder : {program, disk, diskB, outside})
        QDir().mkpath(folder);

    drives = std::make_shared<platform::FolderDriveMap>(std::initializer_list<platform::FolderDriveMap::Entry>{},
                                                        options.requireMount);
    // Without mapA the disk folder still exists, but no drive leads to it.
    if (options.mapA)
        drives->setFolder(QStringLiteral("A:"), disk.toStdString());
    drives->setFolder(QStringLiteral("B:"), diskB.toStdString());
}
