#include "util/bounded_processing_queue.hpp"

#include "util/error.hpp"
#include "util/threads.hpp"

namespace util {

BoundedProcessingQueue::BoundedProcessingQueue(std::uint64_t maxPending, const std::string& name) {
    if (maxPending == 0)
        return;
    ring.resize(static_cast<std::size_t>(maxPending));
    processor = Processor::create(1);
    processor->enqueue([name] { setThreadName(name); });
}

BoundedProcessingQueue::~BoundedProcessingQueue() {
    stop();
}

void BoundedProcessingQueue::stop() {
    processor.reset();
}

void BoundedProcessingQueue::enqueue(std::function<void()> job, bool wait) {
    if (!processor) {
        job();
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    Slot& slot = util::at(ring, head);
    if (slot.future.valid()) {
        // The job that used this slot `ringSize()` posts ago must finish
        // first; other posters wait behind this one.
        const Future previous = slot.future;
        try {
            previous.wait();
        } catch (...) {
            slot.future = Future();
            throw;
        }
    }
    slot.future = processor->enqueue(std::move(job));
    slot.serial = ++posts;
    const std::size_t used = head;
    head = (head + 1) % ring.size();
    if (!wait)
        return;

    // Wait on this job's own state: the slot may be reused meanwhile.
    const Future mine = slot.future;
    const std::uint64_t serial = slot.serial;
    lock.unlock();
    try {
        mine.wait();
    } catch (...) {
        lock.lock();
        if (ring[used].serial == serial)
            ring[used].future = Future();
        throw;
    }
    lock.lock();
    rethrowEarlierError(used, serial);
}

void BoundedProcessingQueue::rethrowEarlierError(std::size_t used, std::uint64_t serial) {
    // One worker runs the jobs in posting order, so every job posted before
    // `serial` has finished. Their slots, oldest first, follow the one used.
    // An error that no post has reported yet is reported now: a waiting post
    // is how the caller learns that what it posted has run, and a failed job
    // whose slot nobody reuses would otherwise go unnoticed.
    for (std::size_t k = 1; k < ring.size(); ++k) {
        Slot& slot = ring[(used + k) % ring.size()];
        if (!slot.future.valid() || slot.serial >= serial)
            continue;
        const Future finished = slot.future;
        slot.future = Future();
        finished.wait();
    }
}

}  // namespace util
