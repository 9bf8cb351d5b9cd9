// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "transfer/PassView.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// The diskette pass's view with no window behind it: the state the pass
// reads is what the test sets here, and what the pass tells the view is
// recorded as it was told, with nothing of what the window would add (a
// stop does not set the waiting caption, as the window's does).
class FakeView : public PassView
{
public:
    struct Message
    {
        bool report = false; // the error report, else the stop box titled "Ошибка!"
        // The box's text; a report's as the window words it, written out
        // here on its own: "Ошибка vGet_Data №5, 'Ошибка ввода-вывода', строка 8".
        QString text;
    };

    bool polling() const override { return running; }
    bool closing() const override { return closed; }
    const QString &saveFolder() const override { return save; }
    bool saveFolderBusy() const override { return busy; }
    bool eraseAfterCopy() const override { return erase; }
    journal::BrokenOff &brokenOffPasses() override { return brokenOff; }

    void setStatus(const QString &caption) override;
    void setStatusBackground(const QColor &colour) override;
    void refresh() override;
    void indicatorOn() override;
    void stopPolling() override;
    void showErrorMessage(const QString &text) override;
    void showErrorReport(const QString &procedure, const platform::Failure &failure, int step) override;

    // The texts of the messages, in the order they were shown.
    QStringList texts() const;
    // Whether every message was a stop box, none an error report.
    bool boxesOnly() const;

    // Read by the pass.
    bool running = true; // polling, as after a start
    bool closed = false;
    QString save;
    bool busy = false;
    bool erase = true;
    journal::BrokenOff brokenOff;

    // Told by the pass.
    QString status;    // the last caption
    QColor background; // the last background; invalid until one is set
    int refreshes = 0;
    int indicatorOns = 0;
    int stops = 0;
    QList<Message> messages;

    // Runs inside each message before it returns, after it is recorded.
    std::function<void(const Message &)> onMessage;
    // Runs at each call told to the view, first: a test makes a call fail
    // by raising there. Given the call's name ("setStatus", "refresh",
    // "showErrorMessage"...).
    std::function<void(const char *call)> failure;

private:
    void told(const char *call);
    void record(const Message &message);
};
