// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "transfer/Journal.h"

#include <QColor>
#include <QString>

namespace platform {
class Failure;
}

// What the diskette pass sees of the window it is a procedure of: the state
// it reads (polling, the close, the save folder, the erase box, what startup
// read of the journal), what it tells the user (the status line and its
// colour, the message box, the error report) and the stop. It holds no
// widget: the window implements it with its controls, and the pass's tests
// with a double that records what it was told.
class PassView
{
public:
    virtual ~PassView() = default;

    // The poll timer is enabled: polling has not been stopped.
    virtual bool polling() const = 0;
    // The window was closed: the program is ending.
    virtual bool closing() const = 0;
    // The save folder's full path in the window's form; empty when startup
    // could not set it.
    virtual const QString &saveFolder() const = 0;
    // Another running copy of the program holds the save folder.
    virtual bool saveFolderBusy() const = 0;
    // The erase check box is ticked.
    virtual bool eraseAfterCopy() const = 0;
    // The passes the journal began and never ended, as its tail told at
    // startup: the next pass over such a drive writes that one's last line
    // and takes it out.
    virtual journal::BrokenOff &brokenOffPasses() = 0;

    // The status line's caption and background.
    virtual void setStatus(const QString &caption) = 0;
    virtual void setStatusBackground(const QColor &colour) = 0;
    // Shows at once what was set: the window is repainted before it returns.
    virtual void refresh() = 0;
    // The indicator's timer runs (it normally does already).
    virtual void indicatorOn() = 0;
    // Polling stops, as the start/stop button's procedure stops it.
    virtual void stopPolling() = 0;
    // A message about the diskette in the stop box titled "Ошибка!"
    // (critical icon, OK button); returns when it is closed.
    virtual void showErrorMessage(const QString &text) = 0;
    // Shows the error report of a procedure whose step failed.
    virtual void showErrorReport(const QString &procedure, const platform::Failure &failure, int step) = 0;
};
