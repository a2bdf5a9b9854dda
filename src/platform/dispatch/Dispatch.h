#pragma once
// The platform's dispatch facilities: the main queue, a shared worker pool, serial queues and a
// counting semaphore.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/Mutex.h"
#include "platform/base/OnceFunction.h"

namespace orvil::platform {

// A posted task runs once, so it may own what it captures (a completion, a promise).
using Task = OnceFunction<void()>;

class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;
    virtual void async(Task task) = 0;
    // True when the calling thread is the one this queue runs its tasks on.
    virtual bool isCurrent() const = 0;
    // Runs the task on the queue and waits for it. Calling it from the queue itself would wait
    // forever, so that is caught as a programming error.
    virtual void sync(Task task);
    // Waits until the tasks queued so far have run, or until the deadline; false when it passed
    // first (a task stuck on a peer that never answers, at exit).
    bool syncUntil(std::chrono::steady_clock::time_point deadline);
};

// A FIFO queue run by one thread of its own.
class SerialQueue : public DispatchQueue {
  public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;  // finishes the queued tasks, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(Task task) override;
    bool isCurrent() const override;
    const std::string& label() const { return label_; }

  private:
    // Shared with the queue's thread, so a task that destroys its own queue leaves the thread
    // a valid state to finish with.
    struct State {
        Mutex mutex;
        ConditionVariable cv;
        std::deque<Task> tasks ORVIL_GUARDED_BY(mutex);
        bool stopping ORVIL_GUARDED_BY(mutex) = false;
    };
    static void run(const std::shared_ptr<State>& state);
    std::string label_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

// The main queue: a serial executor run by whichever thread calls run() (a program's main thread;
// tests run it on a thread of their own). Tasks posted before run() wait for it.
class MainQueue : public DispatchQueue {
  public:
    static MainQueue& shared();

    void async(Task task) override;
    bool isCurrent() const override;
    // True while some thread is inside run() or runUntil().
    bool hasRunner() const;

    // Runs tasks until stop() is called (tasks queued before stop() still run first).
    void run();
    // Runs tasks until done() is true or the deadline passes; returns done(). The predicate is
    // checked after each task and whenever notify() is called.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
    void stop();
    // Wakes a runUntil() waiting on a predicate that another thread has just made true.
    void notify();

    // Has run() watch a descriptor while no task is queued: when it is readable (or at its end),
    // run() calls `readable` on its own thread, which reads what is there and returns whether to
    // go on watching. A program's input is then taken by the thread that handles it, rather than
    // by a thread of its own that hands each piece over. One descriptor at a time, set from the
    // main queue or before run(); runUntil() does not look at it. A descriptor that is not open
    // is at its end: `readable` is called once more (its read fails with EBADF) and the watch
    // ends. Returns false when the wake-up descriptor cannot be had (the caller then reads on a
    // thread of its own).
    bool watchInput(int fd, std::function<bool()> readable);

  private:
    MainQueue() = default;
    bool runLoop(const std::function<bool()>* done, std::chrono::steady_clock::time_point deadline);
    // Ends a runner's poll() for a task or stop(); called after the change is made.
    void wakeInputWait() ORVIL_EXCLUDES(mutex_);
    mutable Mutex mutex_;
    ConditionVariable cv_;
    int inputFd_ ORVIL_GUARDED_BY(mutex_) = -1;
    std::shared_ptr<std::function<bool()>> inputReadable_ ORVIL_GUARDED_BY(mutex_);
    int wakeFd_ ORVIL_GUARDED_BY(mutex_) = -1;            // an eventfd, made with the first watch
    bool inputWaiting_ ORVIL_GUARDED_BY(mutex_) = false;  // the runner is in poll()
    std::deque<Task> tasks_ ORVIL_GUARDED_BY(mutex_);
    bool stopRequested_ ORVIL_GUARDED_BY(mutex_) = false;
    std::uint64_t notifications_ ORVIL_GUARDED_BY(mutex_) = 0;  // counts notify() calls
    // Runners waiting for a condition, which notify() wakes.
    int watchers_ ORVIL_GUARDED_BY(mutex_) = 0;
    std::thread::id runner_ ORVIL_GUARDED_BY(mutex_);
};

inline MainQueue& mainQueue() {
    return MainQueue::shared();
}

// Runs the main queue on a thread of its own for the lifetime of the object (tests, tools).
class MainQueueThread {
  public:
    MainQueueThread();
    ~MainQueueThread();
    MainQueueThread(const MainQueueThread&) = delete;
    MainQueueThread& operator=(const MainQueueThread&) = delete;

  private:
    std::thread thread_;
};

// A shared concurrent worker pool. It grows when every worker is busy, so a task that blocks for
// a long time (a result poll) never starves the others. Both pools run at the process's own
// priority.
//
// global()'s workers' timed waits end on time (no timer slack), so a wait on the way to an answer
// adds nothing to it.
//
// background() is for work nobody waits on (analytics uploads). One idle worker takes its tasks
// in turn rather than a worker each, and their start can be held back while a question's own
// exchanges run (holdStarts()), so that the uploads its events set off run in the poll's wait
// instead of contending with the question for the processors and the servers. Someone waiting
// for the pool to be idle (a drain before exit) ends a hold at once.
class WorkerPool : public DispatchQueue {
  public:
    enum class Kind { global, background };

    static WorkerPool& global();
    static WorkerPool& background();

    void async(Task task) override;
    bool isCurrent() const override;
    // Number of tasks queued or running; 0 means idle.
    std::size_t pendingTasks();
    // Waits until no task is queued or running, or the deadline passes; returns whether idle.
    // Held tasks start at once while someone waits here.
    bool waitIdle(std::chrono::steady_clock::time_point deadline);

    // Queued tasks, and those queued from now on, start only once releaseStarts() is called or
    // `most` has passed, whichever is first; they start in the order they were posted. A later hold
    // replaces an earlier one.
    void holdStarts(std::chrono::nanoseconds most);
    void releaseStarts();

  private:
    using Clock = std::chrono::steady_clock;
    explicit WorkerPool(Kind kind) : kind_(kind) {}
    void workerLoop();
    const Kind kind_;
    mutable Mutex mutex_;
    ConditionVariable cv_;
    // Workers that found the queued tasks held wait on this one, so that ending a hold wakes
    // them, and only them.
    ConditionVariable holdCv_;
    ConditionVariable idleCv_;
    std::deque<Task> tasks_ ORVIL_GUARDED_BY(mutex_);
    // Until when queued tasks wait; the clock's start (always past) while nothing holds them.
    Clock::time_point heldUntil_ ORVIL_GUARDED_BY(mutex_);
    std::size_t idleWorkers_ ORVIL_GUARDED_BY(mutex_) = 0;
    std::size_t running_ ORVIL_GUARDED_BY(mutex_) = 0;
    int idleWaiters_ ORVIL_GUARDED_BY(mutex_) = 0;  // callers inside waitIdle()
    std::vector<std::thread::id> workerIds_ ORVIL_GUARDED_BY(mutex_);
};

inline WorkerPool& globalQueue() {
    return WorkerPool::global();
}

inline WorkerPool& backgroundQueue() {
    return WorkerPool::background();
}

class Semaphore {
  public:
    explicit Semaphore(long initial = 0) : count_(initial) {}
    void signal();
    void wait();
    // Returns false when the time-out passed before a signal.
    bool waitFor(std::chrono::nanoseconds timeout);

  private:
    Mutex mutex_;
    ConditionVariable cv_;
    long count_ ORVIL_GUARDED_BY(mutex_);
};

}  // namespace orvil::platform
