#ifndef TAVIREL_TESTS_API_DELIVERY_LOG_HPP
#define TAVIREL_TESTS_API_DELIVERY_LOG_HPP

// Condition-based helpers for the threaded output tests: a log of what
// callbacks received, and a gate that holds a callback until the test opens it.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>

#include "api/internal_api.hpp"

namespace test_api {

// Entries in arrival order; waitFor blocks until n have arrived.
template <class T>
class DeliveryLog {
public:
    // Notifies under the lock: a waiter may destroy the log as soon as it
    // sees the entry.
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(value));
        changed.notify_all();
    }

    std::vector<T> waitFor(std::size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entries.size() >= n; });
        return entries;
    }

    std::vector<T> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<T> entries;
};

// Callbacks call pass(); they wait there until the gate is open.
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrivals;
        changed.notify_all();
        changed.wait(lock, [&] { return isOpen; });
    }

    void waitForArrivals(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return arrivals >= n; });
    }

    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int arrivals = 0;
    bool isOpen = false;
};

inline std::shared_ptr<const tavirel::VioOutput> taggedOutput(int tag) {
    auto output = std::make_shared<api::InternalAPI::Output>();
    output->tag = tag;
    return output;
}

inline std::string currentThreadName() {
    char name[16] = {0};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

}  // namespace test_api

#endif
