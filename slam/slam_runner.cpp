#include "slam/slam_runner.hpp"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "parameters/parameters.hpp"
#include "slam/slam_runner_internal.hpp"
#include "slam/sync_slam.hpp"
#include "util/allocator.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace slam {

namespace {

// An error's text without the engine's own prefix, for the printers that add
// their own.
std::string withoutEnginePrefix(const char* what) {
    static const char kPrefix[] = "Tavirel error: ";
    if (std::strncmp(what, kPrefix, sizeof(kPrefix) - 1) == 0)
        what += sizeof(kPrefix) - 1;
    return what;
}

// The text of an error that stopped a step on the SLAM thread.
std::string stepErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return "SLAM step failed: " + withoutEnginePrefix(e.what());
    } catch (...) {
        return "SLAM step failed with an unknown error";
    }
}

// Owned by the odometry's SLAM hand-over, whose thread calls addInput and
// setDebugPublisher. In threaded mode the synchronous step and the result pool
// belong to the SLAM thread; the mutex guards the queue, the stop flag and
// the debug publisher, and the async-result pool, which only addInput touches.
class AsyncSlam : public Slam {
public:
    AsyncSlam(const odometry::Parameters& parameters, api::OutputProcessor* outputProcessor,
              SyncSlamFactory syncSlamFactory)
        : parameters(parameters),
          outputProcessor(outputProcessor),
          syncSlamFactory(std::move(syncSlamFactory)),
          asyncResults([] { return std::make_unique<AsyncResult>(); }, "SLAM async result store",
                       0),
          results([] { return std::make_unique<Result>(); }, "SLAM result store", 0) {
        if (!parameters.slam.asyncChannel)
            return;
        // A bad core list is refused here, where the configuration is read,
        // rather than on the thread.
        util::parseCpuList(parameters.odometry.slamCpuCores);
        thread = std::make_unique<std::thread>([this] { run(); });
    }

    // Queued inputs are dropped: their futures never become ready. The step
    // is destroyed last, which finishes and saves the map.
    ~AsyncSlam() override {
        if (!thread)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        queueChanged.notify_one();
        thread->join();
    }

    std::shared_ptr<AsyncResult> addInput(std::shared_ptr<const Input> input) override {
        if (!thread) {
            std::shared_ptr<AsyncResult> handle = takeAsyncResult();
            handle->promise.set_value(process(*input));
            return handle;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // Taken before the input is queued: an exhausted pool fails with the
        // queue unchanged, and no input reaches the thread without a handle.
        std::shared_ptr<AsyncResult> handle = takeAsyncResult();
        queue.emplace_back(std::move(input), handle);
        queueChanged.notify_one();
        return handle;
    }

    void setDebugPublisher(DebugPublisher* publisher) override {
        std::lock_guard<std::mutex> lock(mutex);
        debugPublisher = publisher;
    }

private:
    std::shared_ptr<AsyncResult> takeAsyncResult() {
        std::shared_ptr<AsyncResult> handle = asyncResults.next();
        handle->promise = std::promise<std::shared_ptr<const Result>>();
        handle->future = handle->promise.get_future();
        return handle;
    }

    // One step on the thread that owns the step; the first one builds it.
    std::shared_ptr<const Result> process(const Input& input) {
        // An idle async result keeps its last Result until it is reused, and
        // a refused input leaves the async-result pool past the result pool's
        // capacity: a full result pool then says nothing about what the host
        // holds, so the step gets a Result from outside the pool instead of
        // failing.
        std::shared_ptr<Result> result = results.nextOrUnpooled();
        if (!syncSlam) {
            DebugPublisher* publisher = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                publisher = debugPublisher;
            }
            syncSlam = syncSlamFactory(parameters, input, outputProcessor, publisher);
        }
        syncSlam->process(input, *result);
        return result;
    }

    void pinThread() {
        const std::string& cores = parameters.odometry.slamCpuCores;
        if (cores.empty())
            return;
        try {
            util::setCpuAffinity(cores);
        } catch (const std::exception& e) {
            util::warn("%s The SLAM thread runs unpinned.", withoutEnginePrefix(e.what()).c_str());
        }
    }

    // The stop flag is tested before the queue, so what is still queued at
    // shut-down is never processed. An error of a step goes to its input's
    // future; the thread goes on with the next input.
    void run() {
        pinThread();
        std::unique_lock<std::mutex> lock(mutex);
        while (true) {
            if (stop)
                return;
            if (queue.empty()) {
                queueChanged.wait(lock);
                continue;
            }
            std::pair<std::shared_ptr<const Input>, std::shared_ptr<AsyncResult>> job =
                std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            try {
                job.second->promise.set_value(process(*job.first));
            } catch (...) {
                const std::exception_ptr error = std::current_exception();
                util::printError(stepErrorText(error));
                job.second->promise.set_exception(error);
            }
            job = {};
            lock.lock();
        }
    }

    const odometry::Parameters& parameters;
    api::OutputProcessor* const outputProcessor;
    const SyncSlamFactory syncSlamFactory;
    // Declared before the pools, the queue and the thread, so that the step
    // is destroyed last: its shut-down (final passes, map saving, final
    // mapper output) runs after the thread has ended and the queue is gone.
    std::unique_ptr<SyncSlam> syncSlam;
    util::Allocator<AsyncResult> asyncResults;
    util::Allocator<Result> results;
    DebugPublisher* debugPublisher = nullptr;
    bool stop = false;
    std::mutex mutex;
    std::condition_variable queueChanged;
    std::deque<std::pair<std::shared_ptr<const Input>, std::shared_ptr<AsyncResult>>> queue;
    std::unique_ptr<std::thread> thread;
};

}  // namespace

std::unique_ptr<Slam> createSlam(const odometry::Parameters& parameters,
                                 api::OutputProcessor* outputProcessor,
                                 SyncSlamFactory syncSlamFactory) {
    return std::make_unique<AsyncSlam>(parameters, outputProcessor, std::move(syncSlamFactory));
}

std::unique_ptr<Slam> createSlam(const odometry::Parameters& parameters,
                                 api::OutputProcessor* outputProcessor) {
    return createSlam(parameters, outputProcessor,
                      [](const odometry::Parameters& p, const Slam::Input& firstInput,
                         api::OutputProcessor* processor, DebugPublisher* publisher) {
                          return createSyncSlam(p, firstInput, processor, publisher);
                      });
}

}  // namespace slam
