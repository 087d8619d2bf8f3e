#ifndef TAVIREL_UTIL_BOUNDED_INPUT_QUEUE_HPP
#define TAVIREL_UTIL_BOUNDED_INPUT_QUEUE_HPP

// A bounded processing queue that produces objects ahead of one consumer: the
// video inputs decode frames into pooled bitmaps on the worker while the
// replay uses earlier ones. With `maxPending` n > 0, n objects are in
// production ahead of the consumer from the first `pop` on; with 0 each `pop`
// produces on the calling thread.
//
// `pop` is called by one consumer thread at a time (no lock of its own).
// Objects come from a pool of the queue's name (util::Allocator): steady-state
// production allocates nothing while the consumer lets go of what it popped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/allocator.hpp"
#include "util/bounded_processing_queue.hpp"

namespace util {

template <class T>
class BoundedInputQueue : public BoundedProcessingQueue {
public:
    // Fills one object; false when there is nothing more to produce.
    using Producer = std::function<bool(T&)>;
    using Maker = std::function<std::unique_ptr<T>()>;
    // Empties an object that the producer did not fill.
    using Clearer = std::function<void(T&)>;

    BoundedInputQueue(std::uint64_t maxPending, Producer producer, Maker maker, Clearer clearer,
                      const std::string& name)
        : BoundedProcessingQueue(maxPending, name),
          producer(std::move(producer)),
          clearer(std::move(clearer)),
          pool(std::move(maker), name, maxPending > 0 ? maxPending : 1) {}

    // The jobs use the producer and the pooled objects: stop them first.
    ~BoundedInputQueue() override { stop(); }

    // The next produced object, in production order; a cleared object once
    // the producer has run dry. A producer error comes out of the `pop` that
    // would have returned its object; that object is cleared.
    std::shared_ptr<T> pop() {
        if (results.empty()) {
            const std::size_t n = ringSize() > 0 ? ringSize() : 1;
            for (std::size_t i = 0; i < n; ++i) {
                results.push_back(pool.next());
                start(results.back());
            }
        }
        std::shared_ptr<T> result = results[readIndex];
        std::shared_ptr<T> replacement = pool.next();
        // Reuses the ring slot of `result`'s job, so this returns once that
        // job has finished (or throws its error).
        start(replacement);
        results[readIndex] = std::move(replacement);
        readIndex = (readIndex + 1) % results.size();
        return result;
    }

private:
    // The job holds a plain pointer: `results` keeps the object until its
    // job has finished (a `pop` waits for it before letting go, destruction
    // stops the jobs first), and a job this small is stored without an
    // allocation.
    void start(const std::shared_ptr<T>& shared) {
        T* object = shared.get();
        enqueue([this, object] {
            bool produced = false;
            try {
                produced = producer(*object);
            } catch (...) {
                clearer(*object);
                throw;
            }
            if (!produced)
                clearer(*object);
        });
    }

    Producer producer;
    Clearer clearer;
    Allocator<T> pool;
    std::vector<std::shared_ptr<T>> results;
    std::size_t readIndex = 0;
};

}  // namespace util

#endif
