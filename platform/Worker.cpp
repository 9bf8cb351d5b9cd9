// SPDX-License-Identifier: GPL-3.0-or-later
//
// The worker: one thread that does the calls that can take long (a mount
// that waits for the drive, a copy at a diskette's speed, a flush) while
// the window's thread keeps its window alive.
//
// The thread is made at the first work and kept for the program's life:
// starting one for every call would cost more than most calls themselves
// (a listing, the copy of a small file). It is fed through a plain queue: a
// mutex, a queue of jobs, a condition variable that wakes the worker when a
// job is queued (or the program ends), and one that wakes the waiting
// window's thread when a job is done. A job lives on its caller's stack;
// the worker marks it done under the mutex, and from then on it is its
// caller's again: the worker touches nothing of it after. What the work
// raises is caught on the worker, kept with the job and raised again on the
// caller's thread.
//
// The window's thread hands the job over, then waits on the condition for
// the first 2 ms without delivering any event: most works are over by
// then, and the window has not noticed. After that it turns its event loop
// without the user's input until the job is done: it paints, answers the
// window manager and runs the timers' ticks, while clicks, keys and the
// desktop's close wait for the pass's next yield, where they would have
// come had the window waited. Before each turn it notes, under the mutex,
// that it is in the event loop, unless the job is done already; the worker,
// marking the job done under the same mutex, wakes the event loop only if
// it was so noted. A job that ends while the loop sleeps wakes it, and one
// that ended just before the loop was entered is seen by that check: no
// end is missed, and a job over within the first moments wakes nothing.
// Once the job is done the loop is woken once more, so that the input held
// back meanwhile is looked at at the next yield. (Not QEventLoop::exec,
// which returns at once once the application was told to quit, while the
// work would still run.) Nothing spins: the worker sleeps on its condition
// between jobs, and the window's thread sleeps on the other condition or in
// the event loop's poll until an event or the job's wake-up comes.
//
// One work at a time, in every build: the pass's works follow each other
// and use one file-system service, which is never shared between threads.
// A work handed over while another is in flight is a fault of the program,
// which it ends with a message rather than run two works at once or wait
// for itself. No user's action leads there: works are handed over only by
// the diskette pass, which runs in the poll timer's tick; during the wait
// no input is delivered, the poll timer drops a tick while its handler
// still runs (platform::Timer), the indicator's tick does no work, and the
// close that an end signal asks for is put off until the work has returned
// (outsideWork), so no handler of the window runs while a work is in flight
// but those that leave the pass and its service alone.
//
// Where no thread can be had, or no event loop runs on the caller's
// thread, the work is done in place, under the same rule.

#include "platform/Worker.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

namespace {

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

// The work in flight, for the rule of one at a time, and the calls put off
// until it has returned.
class InFlight
{
public:
    static InFlight &instance()
    {
        static InFlight inFlight;
        return inFlight;
    }

    // A work is handed over from this thread; a second one is fatal.
    void begin()
    {
        const std::lock_guard lock(m_mutex);
        if (m_busy) {
            qFatal("platform::runOnWorker: a work was handed over while another was in flight; works run one at a "
                   "time (a handler run during the wait, the work itself or another thread handed it over)");
        }
        m_busy = true;
        m_waiter = std::this_thread::get_id();
    }

    // The work has returned: what was put off meanwhile, to be done now.
    std::vector<std::function<void()>> end()
    {
        const std::lock_guard lock(m_mutex);
        m_busy = false;
        m_waiter = {};
        return std::exchange(m_putOff, {});
    }

    // Keeps call for the end of the work when this thread waits for one;
    // gives it back otherwise.
    bool putOff(std::function<void()> &call)
    {
        const std::lock_guard lock(m_mutex);
        if (!m_busy || m_waiter != std::this_thread::get_id())
            return false;
        m_putOff.push_back(std::move(call));
        return true;
    }

private:
    std::mutex m_mutex;
    bool m_busy = false;
    std::thread::id m_waiter;
    std::vector<std::function<void()>> m_putOff;
};

// How long the window waits for a work before it goes back to delivering
// events: far below what a user or the window manager would notice.
constexpr std::chrono::microseconds kQuietWait{2000};

// Does the work on the worker thread, or here where there is none, and
// answers what it raised.
std::exception_ptr handOver(const std::function<void()> &work)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    WorkerThread *worker = dispatcher ? WorkerThread::instance() : nullptr;
    if (!worker) {
        // No event loop here to keep turning, or no thread to be had.
        try {
            work();
        } catch (...) {
            return std::current_exception();
        }
        return {};
    }
    WorkerThread::Job job;
    job.work = &work;
    job.dispatcher = dispatcher;
    worker->hand(job);
    if (!worker->waitFor(job, kQuietWait)) {
        while (worker->enterUnlessDone(job))
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
        // The input held back meanwhile is looked at again only once the
        // loop is woken: woken now, it is delivered at the next yield.
        dispatcher->wakeUp();
    }
    // The job is done and the mutex was taken after: what the worker wrote
    // is seen here.
    return job.failure;
}

// The calls put off during a work; one that raises ends the program, as a
// handler that lets a failure out would.
void makePutOffCalls(const std::vector<std::function<void()>> &calls) noexcept
{
    for (const std::function<void()> &call : calls)
        call();
}

} // namespace

void runOnWorker(const std::function<void()> &work)
{
    InFlight &inFlight = InFlight::instance();
    inFlight.begin();
    const std::exception_ptr failure = handOver(work);
    makePutOffCalls(inFlight.end());
    if (failure)
        std::rethrow_exception(failure);
}

void outsideWork(std::function<void()> call)
{
    if (!InFlight::instance().putOff(call))
        call();
}

} // namespace platform
