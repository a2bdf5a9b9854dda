#include "platform/dispatch/Dispatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/base/Mutex.h"

namespace orvil::platform {

void DispatchQueue::sync(Task task) {
    if (isCurrent()) {
        std::fputs("fatal: synchronous dispatch onto the current queue would deadlock\n", stderr);
        std::abort();
    }
    Semaphore done;
    async([&] {
        std::move(task)();
        done.signal();
    });
    done.wait();
}

bool DispatchQueue::syncUntil(std::chrono::steady_clock::time_point deadline) {
    if (isCurrent()) {
        std::fputs("fatal: synchronous dispatch onto the current queue would deadlock\n", stderr);
        std::abort();
    }
    // Shared, as the marker may run after this wait has given up.
    auto done = std::make_shared<Semaphore>();
    async([done] { done->signal(); });
    return done->waitFor(std::max(deadline - std::chrono::steady_clock::now(),
                                  std::chrono::steady_clock::duration::zero()));
}

// --- SerialQueue

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([state = state_] { run(state); });
}

SerialQueue::~SerialQueue() {
    {
        MutexLock lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notifyAll();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the last task released the queue; the thread ends on its own
    } else {
        thread_.join();
    }
}

void SerialQueue::async(Task task) {
    // Notified under the lock: once it is released the task may run and release this queue.
    State& state = *state_;
    MutexLock lock(state.mutex);
    state.tasks.push_back(std::move(task));
    state.cv.notifyOne();
}

bool SerialQueue::isCurrent() const {
    return thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::run(const std::shared_ptr<State>& state) {
    MutexLock lock(state->mutex);
    for (;;) {
        state->cv.wait(lock, [&]() ORVIL_REQUIRES(state->mutex) {
            return state->stopping || !state->tasks.empty();
        });
        if (state->tasks.empty()) return;
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        std::move(task)();
        task = nullptr;
        lock.lock();
    }
}

// --- MainQueue

namespace {

enum class InputPoll { failed, wokenOnly, readable, notOpen };

// Waits until the input is readable (or at its end) or the wake-up eventfd is written, which it
// then empties.
InputPoll pollInput(int wakeFd, int inputFd) {
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    int n = 0;
    do {
        n = ::poll(fds, 2, -1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return InputPoll::failed;
    std::uint64_t count = 0;
    if (fds[0].revents != 0) (void)!::read(wakeFd, &count, sizeof count);
    if ((fds[1].revents & POLLNVAL) != 0) return InputPoll::notOpen;
    return fds[1].revents != 0 ? InputPoll::readable : InputPoll::wokenOnly;
}

// The wake-up eventfd, numbered above the standard descriptors and above `inputFd`: were the
// input's number free (a closed descriptor), the eventfd would otherwise be given it and then be
// watched, and read, as the input.
int makeWakeFd(int inputFd) {
    const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int lowest = std::max(3, inputFd + 1);
    if (made < 0 || made >= lowest) return made;
    const int moved = ::fcntl(made, F_DUPFD_CLOEXEC, lowest);
    ::close(made);
    return moved;
}

}  // namespace

MainQueue& MainQueue::shared() {
    static MainQueue* instance = new MainQueue();  // never destroyed: threads may post until exit
    return *instance;
}

void MainQueue::async(Task task) {
    bool inputWaiting = false;
    {
        MutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
        inputWaiting = inputWaiting_;
    }
    if (inputWaiting) {
        wakeInputWait();
    } else {
        cv_.notifyAll();
    }
}

bool MainQueue::watchInput(int fd, std::function<bool()> readable) {
    MutexLock lock(mutex_);
    if (wakeFd_ < 0) wakeFd_ = makeWakeFd(fd);
    // The caller's own descriptor cannot be ours: that number was closed and given to the eventfd.
    if (wakeFd_ < 0 || fd == wakeFd_) return false;
    inputFd_ = fd;
    inputReadable_ = std::make_shared<std::function<bool()>>(std::move(readable));
    return true;
}

void MainQueue::wakeInputWait() {
    int fd = -1;
    {
        MutexLock lock(mutex_);
        fd = wakeFd_;
    }
    const std::uint64_t one = 1;
    ssize_t n = 0;
    do {
        n = ::write(fd, &one, sizeof one);
    } while (n < 0 && errno == EINTR);
}

bool MainQueue::isCurrent() const {
    MutexLock lock(mutex_);
    return runner_ == std::this_thread::get_id();
}

bool MainQueue::hasRunner() const {
    MutexLock lock(mutex_);
    return runner_ != std::thread::id();
}

void MainQueue::run() {
    runLoop(nullptr, std::chrono::steady_clock::time_point::max());
}

bool MainQueue::runUntil(const std::function<bool()>& done,
                         std::chrono::steady_clock::time_point deadline) {
    return runLoop(&done, deadline);
}

bool MainQueue::runLoop(const std::function<bool()>* done,
                        std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    auto previous = runner_;
    runner_ = std::this_thread::get_id();
    // Only a runner with a condition wants notify(); run() is woken by tasks and stop() alone, so
    // the notifications of ending requests do not wake the program's main loop each time.
    if (done != nullptr) ++watchers_;
    bool result = false;
    for (;;) {
        // A notify() between checking done() and waiting must not be lost.
        const auto seen = notifications_;
        if (done != nullptr) {
            lock.unlock();
            result = (*done)();
            lock.lock();
            if (result) break;
        }
        if (tasks_.empty()) {
            if (stopRequested_) break;
            if (done == nullptr && inputReadable_ != nullptr) {
                // Tasks and stop() wake this wait through the eventfd while inputWaiting_ is set.
                const auto readable = inputReadable_;
                const int wakeFd = wakeFd_;
                const int inputFd = inputFd_;
                inputWaiting_ = true;
                lock.unlock();
                const InputPoll polled = pollInput(wakeFd, inputFd);
                lock.lock();
                inputWaiting_ = false;
                if (polled == InputPoll::failed) {
                    // Out of kernel memory, say: look again in a moment rather than spin.
                    (void)cv_.waitFor(lock, std::chrono::milliseconds(10),
                                      [this]() ORVIL_REQUIRES(mutex_) { return !tasks_.empty(); });
                } else if (polled != InputPoll::wokenOnly) {
                    lock.unlock();
                    // A descriptor that is not open is the input's end, whatever the reader makes
                    // of it: it is told once, then no longer watched.
                    const bool more = (*readable)() && polled != InputPoll::notOpen;
                    lock.lock();
                    if (!more && inputReadable_ == readable) {
                        inputFd_ = -1;
                        inputReadable_.reset();
                    }
                }
                continue;
            }
            auto woken = [&]() ORVIL_REQUIRES(mutex_) {
                return !tasks_.empty() || stopRequested_ || notifications_ != seen;
            };
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                cv_.wait(lock, woken);
            } else if (!cv_.waitUntil(lock, deadline, woken)) {
                if (done != nullptr) {
                    lock.unlock();
                    result = (*done)();
                    lock.lock();
                }
                break;
            }
            continue;
        }
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        std::move(task)();
        task = nullptr;
        lock.lock();
    }
    if (done != nullptr) --watchers_;
    stopRequested_ = false;
    runner_ = previous;
    return result;
}

void MainQueue::stop() {
    bool inputWaiting = false;
    {
        MutexLock lock(mutex_);
        stopRequested_ = true;
        inputWaiting = inputWaiting_;
    }
    if (inputWaiting) wakeInputWait();
    cv_.notifyAll();
}

void MainQueue::notify() {
    bool watched = false;
    {
        MutexLock lock(mutex_);
        ++notifications_;
        watched = watchers_ != 0;
    }
    if (watched) cv_.notifyAll();
}

MainQueueThread::MainQueueThread() {
    thread_ = std::thread([] { MainQueue::shared().run(); });
}

MainQueueThread::~MainQueueThread() {
    MainQueue::shared().stop();
    thread_.join();
}

// --- WorkerPool

WorkerPool& WorkerPool::global() {
    // Never destroyed.
    static WorkerPool* instance = new WorkerPool(Kind::global);
    return *instance;
}

WorkerPool& WorkerPool::background() {
    static WorkerPool* instance = new WorkerPool(Kind::background);
    return *instance;
}

void WorkerPool::async(Task task) {
    bool wake = true;
    {
        MutexLock lock(mutex_);
        const bool wasEmpty = tasks_.empty();
        tasks_.push_back(std::move(task));
        // In the background pool an idle worker takes the queued tasks in turn: one already
        // woken for an earlier task needs no company.
        const bool needWorker =
            kind_ == Kind::global ? idleWorkers_ < tasks_.size() : idleWorkers_ == 0;
        if (needWorker) {
            std::thread worker([this] { workerLoop(); });
            workerIds_.push_back(worker.get_id());
            worker.detach();  // workers live as long as the process
            return;
        }
        wake = kind_ == Kind::global || wasEmpty;
    }
    // After unlocking: a worker woken under the lock would at once block on it again. The pool
    // is never destroyed, so notifying it unlocked is safe.
    if (wake) cv_.notifyOne();
}

bool WorkerPool::isCurrent() const {
    MutexLock lock(mutex_);
    return std::find(workerIds_.begin(), workerIds_.end(), std::this_thread::get_id()) !=
           workerIds_.end();
}

std::size_t WorkerPool::pendingTasks() {
    MutexLock lock(mutex_);
    return tasks_.size() + running_;
}

bool WorkerPool::waitIdle(std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mutex_);
    ++idleWaiters_;
    if (!tasks_.empty()) {  // held tasks start now
        cv_.notifyAll();
        holdCv_.notifyAll();
    }
    const bool idle = idleCv_.waitUntil(lock, deadline, [this]() ORVIL_REQUIRES(mutex_) {
        return tasks_.empty() && running_ == 0;
    });
    --idleWaiters_;
    return idle;
}

void WorkerPool::holdStarts(std::chrono::nanoseconds most) {
    {
        MutexLock lock(mutex_);
        const auto now = Clock::now();
        heldUntil_ = most >= Clock::time_point::max() - now ? Clock::time_point::max() : now + most;
        if (tasks_.empty()) return;
    }
    holdCv_.notifyAll();  // a worker waiting for an earlier hold to end looks at this one
}

void WorkerPool::releaseStarts() {
    {
        MutexLock lock(mutex_);
        if (heldUntil_ == Clock::time_point{}) return;
        heldUntil_ = Clock::time_point{};
    }
    // Only workers that found tasks held wait here (one, as a rule: it takes them in turn).
    holdCv_.notifyAll();
}

void WorkerPool::workerLoop() {
    // The setting belongs to the calling thread alone (Linux threads are scheduled one by one).
    // Failing to set it only costs timing, never correctness.
    if (kind_ == Kind::global) {
        (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        (void)pthread_setname_np(pthread_self(), "orvil-worker");
    } else {
        (void)pthread_setname_np(pthread_self(), "orvil-bg-worker");
    }
    MutexLock lock(mutex_);
    for (;;) {
        ++idleWorkers_;
        for (;;) {
            cv_.wait(lock, [this]() ORVIL_REQUIRES(mutex_) { return !tasks_.empty(); });
            const auto until = heldUntil_;
            if (idleWaiters_ != 0 || until <= Clock::now()) break;
            // Until the hold ends or is released, or someone starts waiting for the pool to be
            // idle (both notify).
            holdCv_.waitUntil(lock, until, [&]() ORVIL_REQUIRES(mutex_) {
                return idleWaiters_ != 0 || tasks_.empty() || heldUntil_ != until;
            });
        }
        --idleWorkers_;
        Task task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        std::move(task)();
        task = nullptr;
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) idleCv_.notifyAll();
    }
}

// --- Semaphore

void Semaphore::signal() {
    // Notified under the lock: a waiter (sync()) may destroy the semaphore once it sees the count.
    MutexLock lock(mutex_);
    ++count_;
    cv_.notifyOne();
}

void Semaphore::wait() {
    MutexLock lock(mutex_);
    cv_.wait(lock, [this]() ORVIL_REQUIRES(mutex_) { return count_ > 0; });
    --count_;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) {
    MutexLock lock(mutex_);
    if (!cv_.waitFor(lock, timeout, [this]() ORVIL_REQUIRES(mutex_) { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

}  // namespace orvil::platform
