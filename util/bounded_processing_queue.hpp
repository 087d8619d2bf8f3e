#ifndef TAVIREL_UTIL_BOUNDED_PROCESSING_QUEUE_HPP
#define TAVIREL_UTIL_BOUNDED_PROCESSING_QUEUE_HPP

// A single-worker job queue that bounds how far its producers run ahead: at
// most `maxPending` posted jobs are unfinished, and a post beyond that waits
// until the oldest of them has finished. Jobs run one at a time in posting
// order on the worker thread (named after the queue). A queue of size 0 has no
// worker and runs every job on the posting thread before `enqueue` returns.
//
// Any thread may post; the queue mutex serialises posters, including the wait
// for a slot, and is a leaf lock. A job must neither post to its own queue
// with `wait` set nor destroy its queue.
//
// Errors: a job's error reaches the poster that waits for it (`wait` set), or
// else the next poster that reuses its slot (that post then fails with the
// error before its own job is queued) or the next waiting poster, whichever
// comes first; a waiting post reports the oldest one after its own job has
// run. Every error is reported once.
// Destruction lets the running job finish and drops the jobs not started.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/thread_pool.hpp"

namespace util {

class BoundedProcessingQueue {
public:
    BoundedProcessingQueue(std::uint64_t maxPending, const std::string& name);
    virtual ~BoundedProcessingQueue();

    BoundedProcessingQueue(const BoundedProcessingQueue&) = delete;
    BoundedProcessingQueue& operator=(const BoundedProcessingQueue&) = delete;

    // Posts the job; with `wait` it returns only after this job has finished.
    void enqueue(std::function<void()> job, bool wait = false);

    // Number of jobs that may be unfinished at once (0: inline).
    std::size_t ringSize() const { return ring.size(); }

protected:
    // Stops the worker: the running job finishes, the others are dropped.
    // Derived queues call it first in their destructor, before the state
    // their jobs use goes away.
    void stop();

private:
    // Reports the oldest unreported error of the jobs posted before the
    // waiting post `serial` in slot `used`; the caller holds the mutex.
    void rethrowEarlierError(std::size_t used, std::uint64_t serial);

    struct Slot {
        Future future;
        std::uint64_t serial = 0;  // which post filled the slot
    };

    std::mutex mutex;
    std::vector<Slot> ring;
    std::size_t head = 0;
    std::uint64_t posts = 0;
    std::unique_ptr<Processor> processor;
};

}  // namespace util

#endif
