// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "tests/support/FaultyFileSystem.h"
#include "tests/support/RecordingServices.h"
#include "tests/support/WindowBench.h"
#include "window/Form_Main.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

// A window of its own for each test function of a test class: a program
// folder, beside which startup makes the save folder, and a WindowBench with
// no drives, both made afresh by the test's init() and dropped by its
// cleanup(), which call the fixture's.
class WindowFixture
{
public:
    // A fresh program folder and bench. The window is not open yet: a test
    // can set the services up first.
    void init();
    // Closes the window and gives the program the system's number format again.
    void cleanup();
    // Opens the window beside the program folder, and forgets the messages
    // and calls of its startup.
    Form_Main *makeWindow();
    // The user's number format is the program's default locale: a test puts
    // the one it needs there ("ru", else C), as the system would.
    static void useFormat(const QString &format);

    RecordingServices &services() const { return m_bench->services; }
    // The file-system service, once the window is open.
    FaultyFileSystem *files() const { return m_bench->files; }

private:
    std::unique_ptr<QTemporaryDir> m_program;
    std::unique_ptr<WindowBench> m_bench;
};
