// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace platform {

enum class MessageStyle {
    Plain,       // OK, no icon
    Information, // OK, information icon
    Critical,    // OK, stop icon
};

// What the window's procedures need of the desktop beyond their own
// controls. Tests put a recording double in its place, so that message boxes
// are answered without a modal loop.
class WindowServices
{
public:
    virtual ~WindowServices() = default;

    // The application title, "Ostrivel v.1.0".
    virtual QString applicationTitle() const = 0;
    // The folder holding the executable, without a trailing separator.
    virtual QString programFolder() const = 0;
    // The user's documents folder, where an installed copy, whose own folder
    // it may not write, keeps its save folder; empty when there is none.
    virtual QString documentsFolder() const = 0;

    // A modal message box with an OK button; returns when it is closed.
    // An empty title stands for the application title.
    virtual void messageBox(QWidget *parent, const QString &text, MessageStyle style, const QString &title) = 0;
    // Repaints the window and its controls before returning.
    virtual void refresh(QWidget *window) = 0;
    // Delivers the pending events (clicks, edits, timer ticks) and returns.
    virtual void yield() = 0;
    // Does work that may take long (a copy at a diskette's speed, a mount
    // that waits for the drive) away from the window's thread, and returns
    // when it is done, raising whatever it raised. Meanwhile the window keeps
    // painting and answering the desktop, and timer ticks are delivered, but
    // the user's clicks and keys wait for the next yield, so they take effect
    // where they would if the window had waited. The work must not touch the
    // window, and nothing else may use what it uses until it is done. Works
    // run one at a time: one handed over while another is in flight is a
    // fault of the program.
    virtual void runOnWorker(const std::function<void()> &work) = 0;
    // How long a run of short works (the copies of a diskette's small files)
    // goes on away from the window before the window takes its turn and the
    // user's clicks come in: short enough to go unnoticed.
    virtual std::chrono::nanoseconds sliceTime() const = 0;
    // Plays a tone and returns when it is over.
    virtual void Beep(int frequency, int milliseconds) = 0;
    // While awake, the computer does not go idle or to sleep for want of
    // keyboard or mouse input. Where the desktop cannot be asked, nothing
    // happens: this is never a failure.
    virtual void keepAwake(bool awake) = 0;
};

} // namespace platform
