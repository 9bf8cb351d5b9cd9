// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/FileSystem.h"
#include "platform/WindowServices.h"
#include "transfer/Journal.h"

#include <QColor>
#include <QString>

class QWidget;

namespace platform {
class Failure;
}

// What the diskette pass needs of the window it is a procedure of: the
// state it reads, the controls it sets, the window's services and its error
// report. The window gives it; the pass knows nothing else of the window.
class PassWindow
{
public:
    virtual ~PassWindow() = default;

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

    virtual void setStatus(const QString &caption) = 0;
    virtual void setStatusBackground(const QColor &colour) = 0;
    // The indicator's timer runs (it normally does already).
    virtual void indicatorOn() = 0;
    // Polling stops, as the start/stop button's procedure stops it.
    virtual void stopPolling() = 0;
    // Shows the error report of a procedure whose step failed.
    virtual void showErrorReport(const QString &procedure, const platform::Failure &failure, int step) = 0;

    // The file-system service, created first if it is still empty.
    virtual platform::FileSystem &fileSystem() = 0;
    virtual platform::WindowServices &services() = 0;
    // The window itself, for a refresh and as the parent of message boxes.
    virtual QWidget *widget() = 0;
};

// One pass over one drive (the window's vGet_Data): the probe, the copy and
// its checks, then the erase or the stop.
void runDiskettePass(PassWindow &window, const QString &drive);
