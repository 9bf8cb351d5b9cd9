// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtWindowServices.h"

#include "platform/Texts.h"
#include "platform/Worker.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <chrono>

namespace platform {

void prepareToolkit()
{
    // On an X display the toolkit hands what it painted to the server in
    // shared memory, and before it paints again over a spot it handed over,
    // it waits for the server to be done reading it: a round trip to the
    // server, with a wake of the toolkit's event thread, at every such
    // paint. The status line is painted twice a poll on the same spot, and
    // these waits were a third of what the idle window cost. The window is
    // small (353 x 131 pixels): its pixels go to the server in the request
    // instead, which is never waited for, and what it shows is the same.
    // The server copies the pixels either way. A setting of the user's own
    // is left as it is.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM"))
        qputenv("QT_XCB_NO_MITSHM", "1");
}

QtWindowServices::QtWindowServices(Tone tone, KeepAwake keepAwake)
    : m_tone(std::move(tone))
    , m_keepAwake(std::move(keepAwake))
{
}

QString QtWindowServices::applicationTitle() const
{
    return texts::kApplicationTitle;
}

QString QtWindowServices::programFolder() const
{
    QString folder = QCoreApplication::applicationDirPath();
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

QString QtWindowServices::documentsFolder() const
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    return folder;
}

void QtWindowServices::messageBox(QWidget *parent, const QString &text, MessageStyle style, const QString &title)
{
    QMessageBox box(parent);
    box.setWindowTitle(title.isEmpty() ? applicationTitle() : title);
    box.setText(text);
    box.setTextFormat(Qt::PlainText);
    switch (style) {
    case MessageStyle::Plain:
        box.setIcon(QMessageBox::NoIcon);
        break;
    case MessageStyle::Information:
        box.setIcon(QMessageBox::Information);
        break;
    case MessageStyle::Critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

// Whatever was changed since the window was last painted (a caption, a
// colour) is painted now, before returning; what did not change is already
// on the screen as it is, and is not painted again. The toolkit collects the
// changes in one update request for the window, which is sent here at once
// instead of waiting for the event loop.
void QtWindowServices::refresh(QWidget *window)
{
    if (window)
        QCoreApplication::sendPostedEvents(window->window(), QEvent::UpdateRequest);
}

void QtWindowServices::yield()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// On the one thread kept for such works (platform/Worker.cpp).
void QtWindowServices::runOnWorker(const std::function<void()> &work)
{
    platform::runOnWorker(work);
}

// A frame of a screen at 60 Hz.
std::chrono::nanoseconds QtWindowServices::sliceTime() const
{
    return std::chrono::milliseconds(16);
}

void QtWindowServices::Beep(int frequency, int milliseconds)
{
    if (m_tone && m_tone(frequency, milliseconds))
        return;
    QApplication::beep();
}

void QtWindowServices::keepAwake(bool awake)
{
    if (m_keepAwake)
        m_keepAwake(awake);
}

} // namespace platform
