// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/FolderDriveMap.h"
#include "tests/support/WindowBench.h"

#include <QTemporaryDir>

#include <memory>

// A window whose drives are temporary folders: "A:" is disk, "B:" is diskB,
// the program's folder is program (the save folder is made in it at
// startup), and outside is a folder beside them that no pass may touch.
// The file-system service is the real one behind a FaultyFileSystem; yields
// deliver no events unless a test sets services.onYield.
class PassBench : public WindowBench
{
public:
    struct Options
    {
        bool mapA = true;          // "A:" exists on the machine
        bool requireMount = false; // a diskette is in only when a file system is mounted
        bool programFolder = true; // without one, startup cannot set the save folder
        QString programAt;         // the program's folder, when not one of the bench's own
    };

    PassBench() : PassBench(Options{}) {}
    explicit PassBench(Options options);

    bool valid() const { return m_base.isValid(); }
    // "running" or "stopped" when the caption and the poll timer agree.
    QString runState() const;

    QString program;
    QString save; // host path of the save folder
    QString disk;
    QString diskB;
    QString outside;
    std::shared_ptr<platform::FolderDriveMap> drives;

private:
    QTemporaryDir m_base;
};
