// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/support/FakeView.h"

#include "platform/Failure.h"

#include <algorithm>

// The overrides below call this before they change anything, so when failure raises, the caption,
// counter or message list keeps its old value.
void FakeView::told(const char *call)
{
    if (failure)
        failure(call);
}

// The message is in the list before onMessage runs, so the callback already finds it through
// texts(), and it stays recorded if the callback raises.
void FakeView::record(const Message &message)
{
    messages.append(message);
    if (onMessage)
        onMessage(message);
}

void FakeView::setStatus(const QString &caption)
{
    told("setStatus");
    status = caption;
}

void FakeView::setStatusBackground(const QColor &colour)
{
    told("setStatusBackground");
    background = colour;
}

void FakeView::refresh()
{
    told("refresh");
    ++refreshes;
}

void FakeView::indicatorOn()
{
    told("indicatorOn");
    ++indicatorOns;
}

void FakeView::stopPolling()
{
    told("stopPolling");
    ++stops;
    // polling() answers from this flag, so the pass sees the stop the next time it asks.
    running = false;
}

void FakeView::showErrorMessage(const QString &text)
{
    told("showErrorMessage");
    record({false, text});
}

void FakeView::showErrorReport(const QString &procedure, const platform::Failure &failure, int step)
{
    told("showErrorReport");
    // One arg() call fills the four places together, so a "%1" inside the failure's description is
    // not replaced in its turn.
    record({true,
            QStringLiteral("Ошибка %1 №%2, '%3', строка %4")
                .arg(procedure, QString::number(failure.number()), failure.description(), QString::number(step))});
}

QStringList FakeView::texts() const
{
    QStringList result;
    for (const Message &message : messages)
        result.append(message.text);
    return result;
}

bool FakeView::boxesOnly() const
{
    // True also when there were no messages.
    return std::none_of(messages.cbegin(), messages.cend(), [](const Message &message) { return message.report; });
}
