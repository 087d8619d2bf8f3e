#ifndef TAVIREL_API_BOUNDED_OUTPUT_QUEUE_HPP
#define TAVIREL_API_BOUNDED_OUTPUT_QUEUE_HPP

// A bounded first-in-first-out queue of shared objects between the engine's
// producers and the host (or an output thread), with the two behaviours of a
// full queue: discard the oldest entry, or make the producer wait for space.
//
// Any thread may push and pop. The queue mutex is a leaf lock: objects that
// leave the queue (popped, discarded, released at stop) are let go outside it,
// so their destructors may take locks of their own. Slots are allocated once.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

// A condition that one consumer of several queues waits on; a queue notifies
// it on every push and when it closes or stops.
struct OutputWakeup {
    std::mutex mutex;
    std::condition_variable condition;

    void notify() {
        std::lock_guard<std::mutex> lock(mutex);
        condition.notify_all();
    }
};

template <class T>
class BoundedOutputQueue {
public:
    // `capacity` at least 1. `wakeup` (may be null) is notified of changes.
    BoundedOutputQueue(std::size_t capacity, bool dropOldest, OutputWakeup* wakeup = nullptr)
        : slots(capacity), capacityLimit(capacity), dropOldest(dropOldest), wakeup(wakeup) {}

    BoundedOutputQueue(const BoundedOutputQueue&) = delete;
    BoundedOutputQueue& operator=(const BoundedOutputQueue&) = delete;

    // Appends `item`; returns whether an older entry was discarded to make
    // room (drop mode only). In blocking mode a full queue makes the caller
    // wait until an entry is popped. Once the queue is closed the item is
    // dropped, also for a producer that was waiting for space.
    bool push(std::shared_ptr<T> item) {
        std::shared_ptr<T> discarded;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!dropOldest)
                changed.wait(lock, [&] { return closed || count < capacityLimit; });
            if (closed)
                return false;
            if (count == capacityLimit) {
                discarded = std::move(slots[readIndex]);
                readIndex = (readIndex + 1) % capacityLimit;
            } else {
                ++count;
            }
            slots[writeIndex] = std::move(item);
            writeIndex = (writeIndex + 1) % capacityLimit;
        }
        changed.notify_all();
        if (wakeup)
            wakeup->notify();
        return static_cast<bool>(discarded);
    }

    // The oldest entry, removed; empty when there is none or the queue is
    // stopped. Never waits.
    std::shared_ptr<T> tryPop() {
        std::shared_ptr<T> item;
        {
            std::lock_guard<std::mutex> lock(mutex);
            item = popLocked();
        }
        if (item)
            changed.notify_all();
        return item;
    }

    // Waits for an entry and removes it; empty once the queue has ended
    // (stopped, or closed with nothing left).
    std::shared_ptr<T> waitPop() {
        std::shared_ptr<T> item;
        {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return hasEntryLocked() || endedLocked(); });
            item = popLocked();
        }
        if (item)
            changed.notify_all();
        return item;
    }

    // An entry is waiting to be popped.
    bool hasEntry() const {
        std::lock_guard<std::mutex> lock(mutex);
        return hasEntryLocked();
    }

    bool isStopped() const {
        std::lock_guard<std::mutex> lock(mutex);
        return stopped;
    }

    // Nothing more will come out: stopped, or closed and empty.
    bool ended() const {
        std::lock_guard<std::mutex> lock(mutex);
        return endedLocked();
    }

    // Accepts nothing more; producers waiting for space return. Entries
    // already queued can still be popped.
    void close() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
        }
        changed.notify_all();
        if (wakeup)
            wakeup->notify();
    }

    // Closes the queue and releases its entries: nothing is handed out any
    // more.
    void stop() {
        std::vector<std::shared_ptr<T>> released;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            stopped = true;
            released.swap(slots);
            count = 0;
        }
        changed.notify_all();
        if (wakeup)
            wakeup->notify();
    }

    std::size_t capacity() const { return capacityLimit; }

private:
    bool hasEntryLocked() const { return !stopped && count > 0; }
    bool endedLocked() const { return stopped || (closed && count == 0); }

    std::shared_ptr<T> popLocked() {
        if (!hasEntryLocked())
            return nullptr;
        std::shared_ptr<T> item = std::move(slots[readIndex]);
        readIndex = (readIndex + 1) % capacityLimit;
        --count;
        return item;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;        // entries pushed or popped, closed, stopped
    std::vector<std::shared_ptr<T>> slots;  // emptied when stopped
    const std::size_t capacityLimit;
    std::size_t readIndex = 0;
    std::size_t writeIndex = 0;
    std::size_t count = 0;
    bool closed = false;
    bool stopped = false;
    const bool dropOldest;
    OutputWakeup* const wakeup;
};

}  // namespace api

#endif
