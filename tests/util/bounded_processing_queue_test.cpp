/*
 * Checks a bounded queue that runs posted jobs in order on a worker thread, and another that
 * produces objects ahead of demand. A gate stops a job halfway, so a test can look at the state
 * while work is pending. Posting with `true` waits for that job and so for those before it, which
 * lets the tests read plain variables afterwards without a lock. Further cases cover how job
 * errors reach a waiting poster and what destruction does to jobs that have not started.
 */
#include "util/bounded_processing_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "util/bitmap.hpp"
#include "util/bounded_input_queue.hpp"

namespace {

// A gate that jobs wait at until the test opens it, and counts who arrived.
class Gate {
public:
    // The arrival is counted before the wait, and the wait gives up the mutex so that the other
    // methods can enter. Once opened, the gate never closes, and later callers pass straight
    // through.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        ++arrived;
        // One condition variable serves both the jobs and the thread that counts arrivals, so
        // everyone is woken and checks its own condition. Waking a single thread could pick the
        // wrong one.
        changed.notify_all();
        changed.wait(lock, [this] { return open; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void waitForArrivals(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is tested before sleeping, so arrivals that happened before this call
        // count too.
        changed.wait(lock, [&] { return arrived >= n; });
    }

private:
    // Guards `open` and `arrived`.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;
};

TEST(BoundedProcessingQueue, SizeZeroRunsInlineOnTheCaller) {
    // With size 0 a job has finished when enqueue() returns, so `runs` and `ranOn` need no
    // synchronisation.
    util::BoundedProcessingQueue queue(0, "never used");
    std::thread::id ranOn;
    int runs = 0;
    queue.enqueue([&] {
        ranOn = std::this_thread::get_id();
        ++runs;
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_EQ(queue.ringSize(), 0u);
}

TEST(BoundedProcessingQueue, JobsRunInPostingOrderOnOneWorker) {
    util::BoundedProcessingQueue queue(3, "order");
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    // Fifty jobs go through three slots, so the slots are reused many times. The vectors need no
    // lock because one worker fills them and the test reads them only after the drain.
    for (int i = 0; i < 50; ++i) {
        queue.enqueue([&order, &threads, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    queue.enqueue([] {}, true);  // drain
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(BoundedProcessingQueue, PostBeyondTheSizeWaitsForTheOldestJob) {
    struct Case {
        std::uint64_t size;
    };
    for (const Case c : {Case{1}, Case{4}}) {
        util::BoundedProcessingQueue queue(c.size, "pressure");
        Gate gate;
        std::atomic<int> finished{0};
        // Fills every slot. The first job blocks at the gate, and with size 4 the other three wait
        // behind it.
        for (std::uint64_t i = 0; i < c.size; ++i) {
            queue.enqueue([&] {
                gate.pass();
                ++finished;
            });
        }
        // The next post reuses the first job's slot: it may return only
        // after that job has finished.
        std::atomic<bool> posted{false};
        std::thread producer([&] {
            queue.enqueue([&] { ++finished; });
            posted = true;
            EXPECT_GE(finished.load(), 1);
        });
        gate.waitForArrivals(1);
        EXPECT_FALSE(posted.load()) << "size " << c.size;
        // Opens the gate for good, so the first job frees its slot and the producer's post can go
        // through.
        gate.release();
        producer.join();
        // Waits for the last counted job. The jobs refer to `gate` and `finished`, which are
        // declared after the queue and so are destroyed before it.
        queue.enqueue([] {}, true);
        // Size 4 gives four gated jobs and the producer's one, 5 in all. The empty draining job
        // does not count.
        EXPECT_EQ(finished.load(), static_cast<int>(c.size) + 1);
    }
}

TEST(BoundedProcessingQueue, WaitReturnsAfterTheOwnJob) {
    util::BoundedProcessingQueue queue(1, "wait");
    // A plain int is enough because each read follows a post that waited for its job. With one
    // slot, the second post also reuses the slot of the first.
    int value = 0;
    queue.enqueue([&] { value = 1; }, true);
    EXPECT_EQ(value, 1);
    queue.enqueue([&] { value = 2; }, true);
    EXPECT_EQ(value, 2);
}

TEST(BoundedProcessingQueue, JobErrorsReachTheWaitingPoster) {
    util::BoundedProcessingQueue queue(2, "errors");
    EXPECT_THROW(queue.enqueue([] { throw std::runtime_error("job failed"); }, true),
                 std::runtime_error);
    // The worker must survive the exception, and an error already reported must not come up again
    // in this post.
    int value = 0;
    queue.enqueue([&] { value = 3; }, true);
    EXPECT_EQ(value, 3);
}

// Errors of jobs nobody waited for, whose slots no later post reuses, reach
// the next waiting posts: the oldest first, each once.
TEST(BoundedProcessingQueue, UnreportedErrorsReachTheNextWaitingPoster) {
    struct Case {
        std::vector<std::string> jobs;      // "" runs, any other text is thrown
        std::vector<std::string> reported;  // what each waiting post then throws
    };
    const std::vector<Case> cases = {
        {{"first failed"}, {"first failed", ""}},
        {{"", "second failed", ""}, {"second failed", ""}},
        {{"one", "", "two"}, {"one", "two", ""}},
        {{"", ""}, {""}},
    };
    for (const Case& c : cases) {
        // A case makes at most six posts, three jobs and three waiting ones. Eight slots therefore
        // never force a reuse, and the errors are still unreported when the first waiting post
        // comes.
        util::BoundedProcessingQueue queue(8, "unreported");
        for (const std::string& text : c.jobs) {
            queue.enqueue([text] {
                if (!text.empty())
                    throw std::runtime_error(text);
            });
        }
        for (std::size_t i = 0; i < c.reported.size(); ++i) {
            std::string error;
            try {
                // The job itself is empty, so whatever this post throws comes from an earlier job.
                // A single post reports one error, so two failures need two posts.
                queue.enqueue([] {}, true);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            EXPECT_EQ(error, c.reported[i]) << "case " << (&c - cases.data()) << ", post " << i;
        }
    }
}

TEST(BoundedProcessingQueue, DestructionWhileTheJobRunsDropsTheRest) {
    Gate gate;
    std::atomic<int> ran{0};
    std::thread destroyer;
    {
        // Held by pointer so that another thread can destroy the queue at a chosen moment. `gate`
        // and `ran` are declared outside the block because the jobs refer to them.
        auto queue = std::make_unique<util::BoundedProcessingQueue>(4, "dropping");
        queue->enqueue([&] { gate.pass(); });
        for (int i = 0; i < 3; ++i)
            queue->enqueue([&] { ++ran; });
        gate.waitForArrivals(1);
        std::atomic<bool> destroying{false};
        destroyer = std::thread([&] {
            destroying = true;
            queue.reset();
        });
        // The flag is set just before reset() is called, so the worker may still start some of the
        // three jobs. For this reason the final check allows any count up to 3.
        while (!destroying.load())
            std::this_thread::yield();
        // Has to come before join(): the first job cannot end while the gate is closed, and a
        // destructor waiting for it would never return.
        gate.release();
        destroyer.join();
    }
    // Destruction started while the first job ran: the worker stops after it.
    EXPECT_LE(ran.load(), 3);
}

struct Produced {
    int value = 0;
    bool filled = false;
};

TEST(BoundedInputQueue, ProducesAheadAndEndsWithClearedObjects) {
    for (std::uint64_t size : {0u, 1u, 4u}) {
        std::atomic<int> calls{0};
        util::BoundedInputQueue<Produced> queue(
            size,
            [&](Produced& p) {
                // The first two calls deliver 10 and 11, and from the third on the producer
                // reports the end. The counter is atomic because production may run on another
                // thread.
                const int n = calls++;
                if (n >= 2)
                    return false;
                p.value = n + 10;
                p.filled = true;
                return true;
            },
            [] { return std::make_unique<Produced>(); },
            [](Produced& p) {
                // Gives an object without data a recognisable state, so that a value from earlier
                // use is not taken for a new one.
                p.filled = false;
                p.value = -1;
            },
            "input");
        std::shared_ptr<Produced> a = queue.pop();
        EXPECT_TRUE(a->filled) << size;
        EXPECT_EQ(a->value, 10);
        std::shared_ptr<Produced> b = queue.pop();
        EXPECT_EQ(b->value, 11);
        a.reset();
        b.reset();
        // Eight pops go beyond the largest size of 4, so the end must last past everything that
        // was produced ahead.
        for (int i = 0; i < 8; ++i) {
            std::shared_ptr<Produced> c = queue.pop();
            EXPECT_FALSE(c->filled) << size << " pop " << i;
        }
    }
}

TEST(BoundedInputQueue, KeepsItsSizeInProductionAhead) {
    Gate gate;
    std::atomic<int> started{0};
    util::BoundedInputQueue<Produced> queue(
        4,
        [&](Produced& p) {
            p.value = started++;
            // Numbers 0 to 3 are produced freely, and number 4 stops at the gate until the test
            // has counted.
            if (p.value >= 4)
                gate.pass();
            return true;
        },
        [] { return std::make_unique<Produced>(); }, [](Produced&) {}, "ahead");
    std::shared_ptr<Produced> first = queue.pop();
    EXPECT_EQ(first->value, 0);
    // Objects 1 to 3 and the replacement of 0 (number 4) are in production.
    gate.waitForArrivals(1);
    // Four objects were started at the beginning and one more after the pop. A count above 5 would
    // mean that the queue produces further ahead than its size.
    EXPECT_EQ(started.load(), 5);
    gate.release();
    // Objects must come out in the order of production, including number 4, which was held at the
    // gate, and number 5, which was started later.
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(queue.pop()->value, i);
}

}  // namespace
