// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/PassFolders.h"
#include "tests/support/WindowBench.h"

#include <QString>

// A window whose drives are temporary folders (PassFolders): the program's
// folder is program, where startup makes the save folder. The file-system
// service is the real one behind a FaultyFileSystem; yields deliver no
// events unless a test sets services.onYield.
class PassBench : public PassFolders, public WindowBench
{
public:
    struct Options : PassFolders::Options
    {
        bool programFolder = true; // without one, startup cannot set the save folder
    };

    PassBench() : PassBench(Options{}) {}
    explicit PassBench(Options options);

    // "running" or "stopped" when the caption and the poll timer agree.
    QString runState() const;
};
