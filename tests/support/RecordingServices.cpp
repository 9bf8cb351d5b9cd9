// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/RecordingServices.h"

#include "platform/Texts.h"
#include "platform/Worker.h"

#include <QCoreApplication>
#include <QScopeGuard>

// Records what the window asks of its services and lets a test step in through hooks. In the calls
// that consult it, failure runs before anything is recorded, so a call it throws out of leaves no
// trace; the other hooks run after the recording and already see it.
RecordingServices::RecordingServices(QString programFolder) : folder(std::move(programFolder)) {}

QString RecordingServices::applicationTitle() const
{
    return texts::kApplicationTitle;
}

QString RecordingServices::programFolder() const
{
    return folder;
}

QString RecordingServices::documentsFolder() const
{
    return documents;
}

void RecordingServices::messageBox(QWidget *parent, const QString &text, platform::MessageStyle style,
                                   const QString &title)
{
    if (failure)
        failure("messageBox");
    // An empty title becomes the application's, so a recorded message shows the title in effect.
    const Message message{text, style, title.isEmpty() ? applicationTitle() : title, parent};
    messages.append(message);
    if (onMessage)
        onMessage(message);
}

void RecordingServices::refresh(QWidget *)
{
    if (failure)
        failure("refresh");
    ++refreshes;
    if (onRefresh)
        onRefresh();
}

void RecordingServices::yield()
{
    if (failure)
        failure("yield");
    ++yields;
    // Setting onYield replaces event delivery altogether, even when it does nothing.
    if (onYield)
        onYield();
    else
        QCoreApplication::processEvents();
}

void RecordingServices::runOnWorker(const std::function<void()> &work)
{
    // One work at a time, here too, as the program's worker holds them to.
    if (onWorker)
        qFatal("RecordingServices::runOnWorker: a work was handed over while another was in flight");
    // Counted before the work runs, so work that throws counts too.
    ++workerRuns;
    onWorker = true;
    // Clears the flag also when the work throws; left set, it would make the next call end the
    // test.
    const auto done = qScopeGuard([this] { onWorker = false; });
    if (offThread)
        platform::runOnWorker(work);
    else
        work();
}

void RecordingServices::Beep(int frequency, int milliseconds)
{
    if (failure)
        failure("Beep");
    beeps.append({frequency, milliseconds});
}

void RecordingServices::keepAwake(bool on)
{
    if (failure)
        failure("keepAwake");
    awake.append(on);
}

// The texts in the order shown, repeats included.
QStringList RecordingServices::texts() const
{
    QStringList result;
    for (const Message &message : messages)
        result.append(message.text);
    return result;
}
