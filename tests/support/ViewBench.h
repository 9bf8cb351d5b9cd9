// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/FakeView.h"
#include "tests/support/FaultyFileSystem.h"
#include "tests/support/PassFolders.h"
#include "tests/support/RecordingServices.h"

#include <QString>

#include <memory>

// The diskette pass with no window: its drives are temporary folders
// (PassFolders), its save folder is made in program as startup makes it,
// and its view is a FakeView, polling. The file-system service is the real
// one behind a FaultyFileSystem; the window services are recording ones,
// whose yields deliver nothing unless a test sets services.onYield.
class ViewBench : public PassFolders
{
public:
    struct Options : PassFolders::Options
    {
        bool saveFolder = true; // without one, as when startup could not set it
    };

    ViewBench() : ViewBench(Options{}) {}
    explicit ViewBench(Options options);

    // One pass over the drive, as the window's vGet_Data runs it.
    void pass(const QString &drive);
    // "running" or "stopped", as the view was told.
    QString runState() const;

    RecordingServices services;
    std::unique_ptr<FaultyFileSystem> files;
    FakeView view;
};
