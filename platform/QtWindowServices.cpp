// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/QtWindowServices.h"

#include "platform/Texts.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStandardPaths>
#include <QWidget>

#include <atomic>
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

void QtWindowServices::runAside(const std::function<void()> &work)
{
    runAwayFromWindow(work);
}

namespace {

// How long a thread looks for what it waits for before it sleeps.
constexpr std::chrono::microseconds kSpin{100};

// One thread, kept from the first work to the end of the program, does the
// works handed to it in turn. Starting a thread for every call costs more
// than most calls themselves (a listing, the copy of a small file).
class AsideThread
{
public:
    struct Job
    {
        const std::function<void()> *work = nullptr;
        QAbstractEventDispatcher *dispatcher = nullptr;
        std::exception_ptr failure;
        std::atomic<bool> done{false};
    };

    static AsideThread *instance()
    {
        static AsideThread thread;
        return thread.m_thread.joinable() ? &thread : nullptr;
    }

    void hand(Job &job)
    {
        const std::lock_guard lock(m_mutex);
        m_resting.store(false, std::memory_order_relaxed);
        m_queue.push_back(&job);
        m_queued.store(true, std::memory_order_release);
        m_wake.notify_all();
    }

    // Waits at most the given time for the job, without delivering events:
    // a short work is over before the window could notice. The first moments
    // are spent looking, not sleeping: most works are over in microseconds,
    // and putting a thread to sleep and waking it costs more than that.
    bool waitFor(Job &job, std::chrono::microseconds time)
    {
        if (spinUntil([&] { return job.done.load(std::memory_order_acquire); }))
            return true;
        std::unique_lock lock(m_mutex);
        return m_finished.wait_for(lock, time, [&] { return job.done.load(std::memory_order_acquire); });
    }

    // The window's thread waits in its event loop from enter() to leave():
    // a job that ends meanwhile must wake it. Either the thread sees the job
    // done before it waits, or the job's end sees it there (both sequentially
    // consistent).
    void enter() { m_inEventLoop.fetch_add(1); }
    void leave() { m_inEventLoop.fetch_sub(1); }

    // The window's thread went back to waiting for events: no work comes
    // from it at once, and the thread need not look for one (an idle poll
    // hands over its last work and then waits a whole interval).
    void rest() { m_resting.store(true, std::memory_order_relaxed); }

    // Rests whenever the event loop of the given dispatcher is about to wait.
    void restWith(QAbstractEventDispatcher *dispatcher)
    {
        if (m_restsWith == dispatcher)
            return;
        m_restsWith = dispatcher;
        QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, dispatcher, [this] { rest(); });
    }

private:
    AsideThread()
    {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            // No thread to be had: the window does the works itself.
        }
    }

    ~AsideThread()
    {
        if (!m_thread.joinable())
            return;
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
            m_wake.notify_all();
        }
        m_thread.join();
    }

    // Looks for a while whether the condition came true.
    template <typename Condition>
    static bool spinUntil(Condition condition)
    {
        const auto until = std::chrono::steady_clock::now() + kSpin;
        do {
            for (int i = 0; i < 64; ++i) {
                if (condition())
                    return true;
            }
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            if (m_queue.empty()) {
                // The next work of a pass comes at once: it is looked for a
                // moment before the thread goes to sleep.
                lock.unlock();
                spinUntil([this] {
                    return m_queued.load(std::memory_order_acquire) || m_resting.load(std::memory_order_relaxed);
                });
                lock.lock();
            }
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            Job *job = m_queue.front();
            m_queue.pop_front();
            m_queued.store(!m_queue.empty(), std::memory_order_release);
            lock.unlock();
            std::exception_ptr failure;
            try {
                (*job->work)();
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            // Once done, the job is the waiting thread's again and may be gone
            // at once: nothing of it is touched after that.
            QAbstractEventDispatcher *dispatcher = job->dispatcher;
            job->failure = failure;
            job->done.store(true);
            m_finished.notify_all();
            // The window's thread may be waiting for events: then it is
            // woken. One still looking or on the condition sees the job done
            // by itself.
            if (m_inEventLoop.load() > 0)
                dispatcher->wakeUp();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<Job *> m_queue;
    std::atomic<bool> m_queued{false};
    std::atomic<int> m_inEventLoop{0};
    std::atomic<bool> m_resting{false};
    QAbstractEventDispatcher *m_restsWith = nullptr; // used on the window's thread only
    bool m_stop = false;
    std::thread m_thread;
};

// How long the window waits for a work before it goes back to delivering
// events: far below what a user or the window manager would notice.
constexpr std::chrono::microseconds kQuietWait{2000};

} // namespace

void runAwayFromWindow(const std::function<void()> &work)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    AsideThread *aside = dispatcher ? AsideThread::instance() : nullptr;
    if (!aside) {
        work(); // no event loop here to keep turning, or no thread to be had
        return;
    }
    // Works are done one at a time, in the order they were handed over:
    // one that a handler starts during the wait comes after the first.
    aside->restWith(dispatcher);
    AsideThread::Job job;
    job.work = &work;
    job.dispatcher = dispatcher;
    aside->hand(job);
    if (!aside->waitFor(job, kQuietWait)) {
        // Not QEventLoop::exec, which returns at once once the application
        // was told to quit, while the work still runs.
        aside->enter();
        while (!job.done.load())
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
        aside->leave();
        // The input held back meanwhile is looked at again only once the
        // loop is woken: woken now, it is delivered at the next yield.
        dispatcher->wakeUp();
    }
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
