#ifndef TAVIREL_UTIL_ALLOCATOR_HPP
#define TAVIREL_UTIL_ALLOCATOR_HPP

// Named object pool. Owners keep one pool per record kind, take an object with
// `next`, fill it and hand it on as a shared owner; once every holder outside
// the pool has let go the object is free again and is handed out anew with its
// old contents and buffers (the taker overwrites what it needs). The pool only
// grows, by `growStep` objects at a time, and fails past `maxCapacity`.
//
// Not locked: one thread at a time (the owner's) calls `next`. Objects handed
// out may be released on any thread; that only lowers their atomic use count,
// and everything the last holder did with the object happens before the pool
// hands it out again.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace util {

template <class T>
class Allocator {
public:
    using Factory = std::function<std::unique_ptr<T>()>;

    // Makes `initialCount` objects with `factory` right away.
    Allocator(Factory factory, std::string name, std::size_t initialCount = 0)
        : factory(std::move(factory)), name(std::move(name)) {
        check(static_cast<bool>(this->factory), util::kCheckAllocatorFactory);
        while (entries.size() < initialCount)
            entries.emplace_back(this->factory());
    }

    // Pool of value-initialised objects, empty until the first `next`.
    explicit Allocator(std::string name)
        : Allocator([] { return std::make_unique<T>(); }, std::move(name), 0) {}

    Allocator(const Allocator&) = delete;
    Allocator& operator=(const Allocator&) = delete;

    // A shared owner of an object nobody else holds. The scan starts after the
    // entry inspected last, so successive calls rotate through the pool; the
    // first object handed out by a pool of several entries is entry 1.
    std::shared_ptr<T> next() {
        while (true) {
            if (std::shared_ptr<T> entry = findFree())
                return entry;
            grow();
        }
    }

    // Like `next`, but a pool at its capacity whose objects are all held
    // elsewhere hands out a fresh object from the factory that it does not
    // keep (warned about once per pool), so that holders that keep objects
    // never make it fail.
    std::shared_ptr<T> nextOrUnpooled() {
        while (true) {
            if (std::shared_ptr<T> entry = findFree())
                return entry;
            if (maxCapacity != 0 && entries.size() + growStep > maxCapacity) {
                if (!warnedUnpooled) {
                    warnedUnpooled = true;
                    warn(
                        "Allocator `%s` has all of its %zu objects in use; handing out objects "
                        "outside the pool.",
                        name.c_str(), entries.size());
                }
                return std::shared_ptr<T>(factory());
            }
            grow();
        }
    }

    std::size_t size() const { return entries.size(); }
    const std::string& getName() const { return name; }

private:
    // The next entry after the cursor that only the pool holds; empty when
    // none is free (or the pool has no entries yet).
    std::shared_ptr<T> findFree() {
        const std::size_t n = entries.size();
        for (std::size_t i = 0; i < n; ++i) {
            cursor = (cursor + 1) % n;
            const std::shared_ptr<T>& entry = entries[cursor];
            if (entry && entry.use_count() == 1) {
                // The count is read relaxed; order the last holder's writes
                // before ours.
                std::atomic_thread_fence(std::memory_order_acquire);
                return entry;
            }
        }
        return nullptr;
    }

    // Adds `growStep` objects; past `maxCapacity` (when non-zero) fails after
    // keeping the new objects.
    void grow() {
        const std::size_t target = entries.size() + growStep;
        while (entries.size() < target)
            entries.emplace_back(factory());
        if (maxCapacity != 0 && entries.size() > maxCapacity) {
            throwError("Allocator `%s` reached max capacity: %zu.", name.c_str(), maxCapacity);
        }
    }

    Factory factory;
    std::vector<std::shared_ptr<T>> entries;
    std::size_t cursor = 0;
    std::string name;
    std::size_t growStep = 5;
    std::size_t maxCapacity = 100;
    bool warnedUnpooled = false;
};

}  // namespace util

#endif
