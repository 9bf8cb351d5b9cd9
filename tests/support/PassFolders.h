// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/FolderDriveMap.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// The folders of a pass under test, in a temporary folder of their own:
// "A:" is disk, "B:" is diskB, the program's folder is program (the save
// folder goes in it), and outside is a folder beside them that no pass may
// touch.
class PassFolders
{
public:
    struct Options
    {
        bool mapA = true;          // "A:" exists on the machine
        bool requireMount = false; // a diskette is in only when a file system is mounted
        QString programAt;         // the program's folder, when not one of the bench's own
    };

    explicit PassFolders(const Options &options);

    bool valid() const { return m_base.isValid(); }

    QString program;
    QString save; // host path of the save folder
    QString disk;
    QString diskB;
    QString outside;
    std::shared_ptr<platform::FolderDriveMap> drives;

private:
    QTemporaryDir m_base;
};
