/*
 * Exercises the job pool from creation to destruction: jobs go in through enqueue, and the future
 * it returns reports the end of the job, its exception or a broken promise. The tests share
 * results with the workers by reference, so they use atomics or a mutex and wait for the jobs
 * before they read. Where timing matters, gates or short sleeps hold jobs back while the pool is
 * drained or destroyed.
 */
#include "util/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A latch the test opens to let a blocked job go on.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = true;
        changed.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate makes the order of the calls irrelevant: if open() came first, isOpen is
        // already true and pass() returns without waiting for a notification.
        changed.wait(lock, [&] { return isOpen; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool isOpen = false;
};

TEST(ThreadPool, SingleWorkerRunsJobsInOrder) {
    auto pool = util::Processor::create(1);
    std::vector<std::string> order;
    std::mutex mutex;
    auto job = [&](const char* name) {
        // The name is copied into the job because the parameter is gone by the time a worker runs
        // it. The vector and mutex are captured by reference and outlive the wait below.
        return [&, name] {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(name);
        };
    };
    pool->enqueue(job("A"));  // futures may be dropped
    pool->enqueue(job("B"));
    util::Future c = pool->enqueue(job("C"));
    // With one worker, the end of C implies that A and B have ended too, so one wait is enough
    // before reading the order.
    c.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"A", "B", "C"}));
}

TEST(ThreadPool, ManyWorkersRunEveryJob) {
    auto pool = util::Processor::create(4);
    std::atomic<int> sum{0};
    std::vector<util::Future> futures;
    for (int i = 1; i <= 100; ++i)
        futures.push_back(pool->enqueue([&sum, i] { sum += i; }));
    for (const util::Future& f : futures)
        f.wait();
    // The sum of 1 to 100 is 100 * 101 / 2 = 5050, so a job lost or run twice would change it.
    EXPECT_EQ(sum.load(), 5050);
}

TEST(ThreadPool, JobErrorReachesItsFuture) {
    auto pool = util::Processor::create(1);
    util::Future failing = pool->enqueue([] { throw std::runtime_error("job failed"); });
    util::Future fine = pool->enqueue([] {});
    try {
        failing.wait();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "job failed");
    }
    EXPECT_NO_THROW(fine.wait());                      // the worker lives on
    EXPECT_THROW(failing.wait(), std::runtime_error);  // and the error stays
}

TEST(ThreadPool, FutureWithoutJob) {
    util::Future empty;
    EXPECT_FALSE(empty.valid());
    try {
        empty.wait();
        FAIL() << "no error";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::no_state);
    }
}

TEST(ThreadPool, DestructionRightAfterCreation) {
    // The pool may be torn down while its workers are still starting, which must neither hang nor
    // crash.
    for (int threads : {1, 3, 8}) {
        auto pool = util::Processor::create(threads);
        pool.reset();
    }
}

TEST(ThreadPool, DestructionFinishesTheRunningJobAndBreaksTheRest) {
    auto pool = util::Processor::create(1);
    // The first gate proves that the worker has taken the first job; the second keeps that job
    // running while the pool is being destroyed.
    Gate started, release;
    std::atomic<int> ran{0};
    util::Future running = pool->enqueue([&] {
        started.open();
        release.pass();
        ++ran;
    });
    std::vector<util::Future> queued;
    for (int i = 0; i < 3; ++i)
        queued.push_back(pool->enqueue([&] { ++ran; }));
    started.pass();
    // The destructor waits for the running job, so it needs a thread of its own; called here, it
    // would block before release.open() is reached.
    std::thread destroyer([&] { pool.reset(); });
    // Let the destructor reach its wait, then let the running job end.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.open();
    destroyer.join();
    // Just the running job counted; the three queued ones were dropped, and their futures must
    // report that instead of blocking forever.
    EXPECT_EQ(ran.load(), 1);
    EXPECT_NO_THROW(running.wait());
    for (const util::Future& f : queued) {
        try {
            f.wait();
            ADD_FAILURE() << "dropped job did not break its promise";
        } catch (const std::future_error& e) {
            EXPECT_EQ(e.code(), std::future_errc::broken_promise);
        }
    }
}

TEST(ThreadPool, DrainWaitsForEveryQueuedJob) {
    auto pool = util::Processor::create(2);
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        pool->enqueue([&done] {
            // The sleep keeps jobs queued or running when drain() is called, so a drain that
            // returned early would show a count below 20.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ++done;
        });
    }
    pool->drain();
    EXPECT_EQ(done.load(), 20);
    pool->drain();  // idle: returns at once
}

TEST(ThreadPool, JobMayDestroyItsOwnPool) {
    // Repeated: a worker may take the job, and destroy the pool, before
    // `enqueue` has returned; the thread-sanitizer build shows any access to
    // the pool after that.
    for (int round = 0; round < 50; ++round) {
        auto pool = util::Processor::create(2);
        std::unique_ptr<util::Processor>* owner = &pool;
        std::promise<void> destroyed;
        pool->enqueue([owner, &destroyed] {
            owner->reset();
            destroyed.set_value();
        });
        // The job signals through its own promise, set after reset() has returned, so the pool
        // pointer can be read here without a race.
        destroyed.get_future().wait();
        EXPECT_EQ(pool, nullptr);
    }
}

TEST(ThreadPool, NeedsAWorker) {
    EXPECT_THROW(util::Processor::create(0), std::runtime_error);
}

}  // namespace
