// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/FaultyFileSystem.h"
#include "tests/support/FolderDriveMap.h"
#include "tests/support/RecordingServices.h"
#include "window/Form_Main.h"

#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>

// The window as the program builds it, on the tests' doubles: recording
// window services, a drive map, and the real file-system service over that
// map behind a FaultyFileSystem, which only logs until a test tells it to
// fail. Opening the window runs its startup (Form_Load).
class WindowBench
{
public:
    struct Options
    {
        QString program = {};   // the program's folder, beside which the save folder is made; empty: none
        QString documents = {}; // the desktop's documents folder; empty: none
        // The drives; none given: a map with no drive at all.
        std::shared_ptr<platform::DriveMap> drives = {};
        // Done to the file-system service before startup first calls it: a
        // fault that startup is to meet.
        std::function<void(FaultyFileSystem &)> beforeStartup = {};
    };

    // The services only: set them up, then open the window.
    WindowBench() = default;
    explicit WindowBench(Options options) { open(std::move(options)); }

    // Builds the window; the services' program and documents folders are the options'.
    void open(Options options);
    // Forgets the messages and calls of startup, so that what is recorded
    // from here on is what the test does.
    void forgetStartup();

    Form_Main &operator*() const { return *window; }
    Form_Main *operator->() const { return window.get(); }

    RecordingServices services;
    FaultyFileSystem *files = nullptr; // set once startup made the service
    std::unique_ptr<Form_Main> window;
};

// A map of drives to folders, for WindowBench::Options::drives.
std::shared_ptr<platform::FolderDriveMap> folderDrives(std::initializer_list<platform::FolderDriveMap::Entry> entries,
                                                       bool requireMount = true);
