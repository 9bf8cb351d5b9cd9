// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include "platform/WindowServices.h"

#include <QList>
#include <QString>

#include <functional>

// Window services for tests: message boxes are recorded and answered at
// once, yields and refreshes are counted, beeps are recorded.
class RecordingServices : public platform::WindowServices
{
public:
    struct Message
    {
        QString text;
        platform::MessageStyle style;
        QString title;
        QWidget *parent = nullptr;
    };

    explicit RecordingServices(QString programFolder = QString());

    QString applicationTitle() const override;
    QString programFolder() const override;
    QString documentsFolder() const override;
    void messageBox(QWidget *parent, const QString &text, platform::MessageStyle style, const QString &title) override;
    void refresh(QWidget *window) override;
    void yield() override;
    // Runs the work here and now, unless offThread is set: then as the
    // program's window services do, on the worker thread while the window's
    // events other than input are delivered. Either way a work handed over
    // while another is in flight ends the test with a message.
    void runOnWorker(const std::function<void()> &work) override;
    std::chrono::nanoseconds sliceTime() const override { return slice; }
    void Beep(int frequency, int milliseconds) override;
    void keepAwake(bool awake) override;

    QString folder;
    QString documents; // none unless a test gives one
    QList<Message> messages;
    QList<QPair<int, int>> beeps;
    QList<bool> awake; // each call of keepAwake
    int refreshes = 0;
    int yields = 0;
    int workerRuns = 0; // works given to runOnWorker
    bool offThread = false;
    // None: one item a slice, so that what a test does at a yield comes
    // between the same two items at every run.
    std::chrono::nanoseconds slice{0};
    // Set while work given to runOnWorker runs.
    bool onWorker = false;
    // Runs at each yield, in place of delivering the window's events; when
    // empty, a yield delivers the pending events as the real one does.
    std::function<void()> onYield;
    // Runs at each refresh of the window, after it is counted.
    std::function<void()> onRefresh;
    // Runs inside each message box before it returns.
    std::function<void(const Message &)> onMessage;
    // Set to make the next calls fail: the services' own failure injection.
    std::function<void(const char *operation)> failure;

    QStringList texts() const;
};
