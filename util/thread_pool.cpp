#include "util/thread_pool.hpp"
#include "util/check_ids.hpp"

#include <cxxabi.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/error.hpp"

namespace util {

void Future::wait() const {
    if (!state)
        throw std::future_error(std::future_errc::no_state);
    state->wait();
}

namespace {

class StateImpl : public Future::State {
public:
    StateImpl() : future(promise.get_future().share()) {}

    void wait() override { future.get(); }

    std::promise<void> promise;

private:
    std::shared_future<void> future;
};

struct Job {
    std::shared_ptr<StateImpl> state;
    std::function<void()> function;
};

// Everything the workers share. Each worker holds a shared owner, so a worker
// left to end on its own never outlives it.
struct QueueState {
    std::deque<Job> jobs;
    std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable idle;
    bool stop = false;
    std::size_t unfinished = 0;  // queued plus running jobs
};

void workerLoop(const std::shared_ptr<QueueState>& shared) {
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (true) {
        shared->workAvailable.wait(lock, [&] { return shared->stop || !shared->jobs.empty(); });
        if (shared->stop)
            return;
        Job job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        lock.unlock();
        try {
            job.function();
            job.state->promise.set_value();
        } catch (abi::__forced_unwind&) {
            // The thread is being ended (a host interpreter shutting down
            // ends threads that wait for it): the waiter learns of it, and
            // the unwind goes on.
            job.state->promise.set_exception(std::make_exception_ptr(
                std::runtime_error("The worker thread was ended during a job.")));
            job = Job();
            lock.lock();
            if (--shared->unfinished == 0)
                shared->idle.notify_all();
            throw;
        } catch (...) {
            job.state->promise.set_exception(std::current_exception());
        }
        job = Job();  // the job's captures are released outside the lock
        lock.lock();
        if (--shared->unfinished == 0)
            shared->idle.notify_all();
    }
}

class ThreadPool : public Processor {
public:
    explicit ThreadPool(int threadCount) : shared(std::make_shared<QueueState>()) {
        try {
            for (int i = 0; i < threadCount; ++i) {
                std::shared_ptr<QueueState> state = shared;
                threads.emplace_back([state] { workerLoop(state); });
            }
        } catch (...) {
            shutDown();
            throw;
        }
    }

    ~ThreadPool() override { shutDown(); }

    Future enqueue(std::function<void()> function) override {
        auto state = std::make_shared<StateImpl>();
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->jobs.push_back(Job{state, std::move(function)});
        ++shared->unfinished;
        // Under the lock: once it is released a worker may run the job, and a
        // job may destroy this pool; nothing of the pool is touched after that.
        shared->workAvailable.notify_one();
        return Future(state);
    }

    void drain() override {
        std::unique_lock<std::mutex> lock(shared->mutex);
        shared->idle.wait(lock, [&] { return shared->unfinished == 0; });
    }

private:
    void shutDown() {
        std::deque<Job> dropped;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->stop = true;
            dropped.swap(shared->jobs);
        }
        shared->workAvailable.notify_all();
        for (std::thread& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else if (thread.joinable()) {
                thread.join();
            }
        }
        for (Job& job : dropped) {
            job.state->promise.set_exception(
                std::make_exception_ptr(std::future_error(std::future_errc::broken_promise)));
        }
    }

    std::vector<std::thread> threads;
    std::shared_ptr<QueueState> shared;
};

}  // namespace

std::unique_ptr<Processor> Processor::create(int threadCount) {
    check(threadCount >= 1, util::kCheckProcessorThreads);
    return std::make_unique<ThreadPool>(threadCount);
}

}  // namespace util
