#include "platform/QtWindowServices.h"

#include "platform/Texts.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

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

void QtWindowServices::runAside(const std::function<void()> &work)
{
    runAwayFromWindow(work);
}

void runAwayFromWindow(const std::function<void()> &work)
{
    // One work at a time, also should a handler that runs during the wait
    // start another: the second waits for the first to be done.
    static std::mutex oneAtATime;
    const auto doWork = [&work] {
        const std::lock_guard lock(oneAtATime);
        work();
    };
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher) {
        doWork(); // no event loop here to keep turning
        return;
    }
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker;
    try {
        worker = std::thread([&] {
            try {
                doWork();
            } catch (...) {
                failure = std::current_exception();
            }
            done.store(true, std::memory_order_release);
            dispatcher->wakeUp();
        });
    } catch (const std::system_error &) {
        doWork(); // no thread to be had: the window waits for the work
        return;
    }
    // Not QEventLoop::exec, which returns at once once the application was
    // told to quit, while the work still runs.
    while (!done.load(std::memory_order_acquire))
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    worker.join();
    // The input held back meanwhile is looked at again only once the loop
    // is woken: woken now, it is delivered at the next yield.
    dispatcher->wakeUp();
    if (failure)
        std::rethrow_exception(failure);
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
