// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtWindowServices.h"

#include "platform/Texts.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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

void QtWindowServices::runOnWorker(const std::function<void()> &work)
{
    platform::runOnWorker(work);
}

// A frame of a screen at 60 Hz.
std::chrono::nanoseconds QtWindowServices::sliceTime() const
{
    return std::chrono::milliseconds(16);
}

namespace {

// One worker thread, kept from the first work to the end of the program,
// does the works handed to it one at a time, in the order they came: a
// queue of jobs guarded by a mutex, a condition variable that wakes the
// worker when a job is queued, and one that wakes whoever waits for a job
// when it is done. The caller first blocks on that condition for a moment
// (most works are over in microseconds), then turns its event loop without
// the user's input until the job is done; a job that ends while its caller
// waits in the event loop wakes the loop. Nothing spins: every wait is on a
// condition variable or in the event loop. What the work raises is kept
// with the job and raised again by the caller. Starting a thread for every
// call would cost more than most calls themselves (a listing, the copy of a
// small file).
class WorkerThread
{
public:
    struct Job
    {
        const std::function<void()> *work = nullptr;
        QAbstractEventDispatcher *dispatcher = nullptr;
        std::exception_ptr failure;
        bool inEventLoop = false; // guarded by the mutex, as is done
        bool done = false;
    };

    static WorkerThread *instance()
    {
        static WorkerThread thread;
        return thread.m_thread.joinable() ? &thread : nullptr;
    }

    void hand(Job &job)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(&job);
        }
        m_wake.notify_one();
    }

    // Waits at most the given time for the job, without delivering events:
    // a short work is over before the window could notice.
    bool waitFor(Job &job, std::chrono::microseconds time)
    {
        std::unique_lock lock(m_mutex);
        return m_finished.wait_for(lock, time, [&] { return job.done; });
    }

    // Tells whether the job is still running; if so, the caller is about to
    // wait in its event loop, and the job's end wakes the loop.
    bool enterUnlessDone(Job &job)
    {
        const std::lock_guard lock(m_mutex);
        job.inEventLoop = !job.done;
        return job.inEventLoop;
    }

private:
    WorkerThread()
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to be had: the window does the works itself.
        }
    }

    ~WorkerThread()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            Job *job = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*job->work)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // Once done, the job is its caller's again and may be gone as
            // soon as the mutex is let go: nothing of it is touched after.
            job->failure = failure;
            job->done = true;
            if (job->inEventLoop)
                job->dispatcher->wakeUp();
            m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;     // a job was queued, or the end came
    std::condition_variable m_finished; // a job is done
    std::deque<Job *> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// How long the window waits for a work before it goes back to delivering
// events: far below what a user or the window manager would notice.
constexpr std::chrono::microseconds kQuietWait{2000};

} // namespace

void runOnWorker(const std::function<void()> &work)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    WorkerThread *worker = dispatcher ? WorkerThread::instance() : nullptr;
    if (!worker) {
        work(); // no event loop here to keep turning, or no thread to be had
        return;
    }
    // Works are done one at a time, in the order they were handed over:
    // one that a handler starts during the wait comes after the first.
    WorkerThread::Job job;
    job.work = &work;
    job.dispatcher = dispatcher;
    worker->hand(job);
    if (!worker->waitFor(job, kQuietWait)) {
        // Not QEventLoop::exec, which returns at once once the application
        // was told to quit, while the work still runs.
        while (worker->enterUnlessDone(job))
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
        // The input held back meanwhile is looked at again only once the
        // loop is woken: woken now, it is delivered at the next yield.
        dispatcher->wakeUp();
    }
    // The job is done and the mutex was taken after: what the worker wrote
    // is seen here.
    if (job.failure)
        std::rethrow_exception(job.failure);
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
