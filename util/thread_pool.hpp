#ifndef TAVIREL_UTIL_THREAD_POOL_HPP
#define TAVIREL_UTIL_THREAD_POOL_HPP

// Job processor: a first-in-first-out queue served by a fixed set of worker
// threads, with a future per job. The single-worker queues of replay and
// recording are built on it. `enqueue` may be called from any thread; the
// queue mutex is a leaf lock and jobs run without it.
//
// Errors of a job are caught on the worker and delivered to the job's future.
// Destroying the processor lets running jobs finish and drops the jobs not yet
// started; their futures then fail with std::future_error (broken promise)
// instead of blocking forever. Owners whose jobs carry data that must not be
// lost (writers of recordings, ...) call `drain` before they destroy it.

#include <functional>
#include <memory>
#include "util/check_ids.hpp"

namespace util {

class Future {
public:
    // The job state behind a future.
    class State {
    public:
        virtual ~State() = default;
        virtual void wait() = 0;
    };

    Future() = default;
    explicit Future(std::shared_ptr<State> state) : state(std::move(state)) {}

    // Blocks until the job has run, then rethrows its error if it raised one.
    // A job dropped at shutdown gives std::future_error (broken promise); a
    // future without a job std::future_error (no state).
    void wait() const;
    bool valid() const { return static_cast<bool>(state); }

private:
    std::shared_ptr<State> state;
};

class Processor {
public:
    // A pool of `threadCount` (at least 1) workers, all started before it returns.
    // A thread that cannot be started is std::system_error.
    static std::unique_ptr<Processor> create(int threadCount);

    // Joins the workers. When a job destroys its own processor, that worker is
    // detached instead and ends after the job.
    virtual ~Processor() = default;

    // Queues the job and returns at once; the future may be dropped, the job
    // still runs.
    virtual Future enqueue(std::function<void()> job) = 0;

    // Blocks until every job queued so far (and any queued meanwhile) has run.
    // Must not be called from one of the processor's jobs.
    virtual void drain() = 0;
};

}  // namespace util

#endif
