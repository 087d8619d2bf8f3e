#include "api/output_processor.hpp"

#include <cxxabi.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "api/bounded_output_queue.hpp"
#include "util/error.hpp"
#include "util/repeated_warning.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace api {

namespace {

struct Flags {
    bool dropOldest;
    bool separateThreads;
    bool threaded;
    bool poll;
};

// Everything the output threads share with the processor. Each thread holds a
// shared owner, so a thread left to end on its own never outlives it.
struct Core {
    Core(std::size_t vioCapacity, std::size_t mapperCapacity, const Flags& flags)
        : flags(flags),
          vioQueue(vioCapacity, flags.dropOldest, allOutputThread() ? &wakeup : nullptr),
          mapperQueue(mapperCapacity, flags.dropOldest, allOutputThread() ? &wakeup : nullptr) {}

    bool allOutputThread() const { return flags.threaded && !flags.poll && !flags.separateThreads; }

    const Flags flags;
    OutputWakeup wakeup;  // of the "allOutput" thread
    BoundedOutputQueue<const tavirel::VioOutput> vioQueue;
    BoundedOutputQueue<MapperOutputTask> mapperQueue;

    // The callbacks are written under `setupMutex` before processing starts
    // and only read afterwards.
    std::mutex setupMutex;
    std::atomic<bool> started{false};
    OutputProcessor::OutputCallback outputCallback;
    OutputProcessor::MapperCallback mapperCallback;

    // The first error a callback raised on an output thread, for the next
    // producer.
    std::mutex errorMutex;
    std::exception_ptr callbackError;

    // A host that does not keep up loses output after output.
    util::SharedRepeatedWarning discardedOutputs;
    util::SharedRepeatedWarning discardedMapperOutputs;
};

// The processor whose callback the calling thread is running, if any.
thread_local const Core* deliveringCore = nullptr;

class DeliveryMark {
public:
    explicit DeliveryMark(const Core& core) : previous(deliveringCore) { deliveringCore = &core; }
    ~DeliveryMark() { deliveringCore = previous; }
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

private:
    const Core* previous;
};

// Runs a callback on an output thread: its error goes to the next producer,
// never out of the thread. The forced unwind of a thread that is being ended
// (a host interpreter ends threads that want it while it shuts down) is no
// error and must go on.
template <class F>
void deliverOnThread(Core& core, F&& deliver) {
    DeliveryMark mark(core);
    try {
        deliver();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        std::lock_guard<std::mutex> lock(core.errorMutex);
        if (!core.callbackError)
            core.callbackError = std::current_exception();
    }
}

void deliverVio(Core& core, std::shared_ptr<const tavirel::VioOutput> output) {
    if (core.outputCallback)
        deliverOnThread(core, [&] { core.outputCallback(std::move(output)); });
}

void deliverMapper(Core& core, std::shared_ptr<MapperOutputTask> task) {
    // The task (and with it its completion function) goes on this thread.
    if (core.mapperCallback)
        deliverOnThread(core, [&] { core.mapperCallback(task->output); });
}

void vioOutputLoop(const std::shared_ptr<Core>& core) {
    util::setThreadName("vioOutput");
    while (std::shared_ptr<const tavirel::VioOutput> output = core->vioQueue.waitPop())
        deliverVio(*core, std::move(output));
}

void mapperOutputLoop(const std::shared_ptr<Core>& core) {
    util::setThreadName("mapperOutput");
    while (std::shared_ptr<MapperOutputTask> task = core->mapperQueue.waitPop())
        deliverMapper(*core, std::move(task));
}

// Serves the two queues one entry each in turn, so that busy queues
// interleave one to one.
void allOutputLoop(const std::shared_ptr<Core>& core) {
    util::setThreadName("allOutput");
    auto& vio = core->vioQueue;
    auto& mapper = core->mapperQueue;
    std::unique_lock<std::mutex> lock(core->wakeup.mutex);
    while (true) {
        core->wakeup.condition.wait(lock, [&] {
            return vio.hasEntry() || mapper.hasEntry() || (vio.ended() && mapper.ended());
        });
        lock.unlock();
        if (std::shared_ptr<const tavirel::VioOutput> output = vio.tryPop())
            deliverVio(*core, std::move(output));
        if (std::shared_ptr<MapperOutputTask> task = mapper.tryPop())
            deliverMapper(*core, std::move(task));
        if (vio.ended() && mapper.ended())
            return;
        lock.lock();
    }
}

class OutputProcessorImpl : public OutputProcessor {
public:
    OutputProcessorImpl(std::size_t vioCapacity, std::size_t mapperCapacity, const Flags& flags)
        : core(std::make_shared<Core>(vioCapacity, mapperCapacity, flags)) {
        if (!flags.threaded)
            return;
        try {
            if (flags.poll) {
                startThread(mapperOutputLoop);
            } else if (flags.separateThreads) {
                startThread(mapperOutputLoop);
                startThread(vioOutputLoop);
            } else {
                startThread(allOutputLoop);
            }
        } catch (...) {
            shutDown();
            throw;
        }
    }

    ~OutputProcessorImpl() override {
        if (onOwnThread()) {
            util::warn(
                "The engine was destroyed from inside its own output callback: the queued "
                "outputs are dropped, and the output thread ends when the callback returns.");
            core->vioQueue.stop();
            core->mapperQueue.stop();
        }
        shutDown();
    }

    // The producers work on a shared owner of the state: a producer that the
    // close released from a full queue, or a callback that closed the engine,
    // returns through state that is still there.
    void addMapperOutput(std::shared_ptr<MapperOutputTask> task) override {
        const std::shared_ptr<Core> c = core;
        markStarted(*c);
        if (!c->mapperCallback)
            return;
        if (c->flags.threaded) {
            if (c->mapperQueue.push(std::move(task)))
                util::warnRepeated(
                    c->discardedMapperOutputs,
                    "Discarding mapper output! You are not reading outputs fast enough.");
            handOverCallbackError(*c);
            return;
        }
        DeliveryMark mark(*c);
        c->mapperCallback(task->output);
    }

    void addVioOutput(std::shared_ptr<const tavirel::VioOutput> output) override {
        const std::shared_ptr<Core> c = core;
        markStarted(*c);
        const Flags& flags = c->flags;
        if (flags.poll) {
            if (c->vioQueue.push(std::move(output)) && c->vioQueue.capacity() >= 2) {
                util::warnRepeated(
                    c->discardedOutputs,
                    "Discarding output! You are not reading outputs fast enough. (polling)");
            }
        } else if (c->outputCallback && flags.threaded) {
            if (c->vioQueue.push(std::move(output)) && c->vioQueue.capacity() >= 2) {
                util::warnRepeated(
                    c->discardedOutputs,
                    "Discarding output! You are not reading outputs fast enough. (callback)");
            }
            handOverCallbackError(*c);
        } else if (c->outputCallback) {
            // Nothing of the processor itself is touched after the callback: a
            // host may close its engine from here.
            DeliveryMark mark(*c);
            c->outputCallback(std::move(output));
        }
    }

    void rethrowCallbackError() override { handOverCallbackError(*core); }

    void setOutputCallback(OutputCallback callback) override {
        std::lock_guard<std::mutex> lock(core->setupMutex);
        if (core->started.load())
            util::throwError("Output callback must be set before any processing.");
        if (core->flags.poll)
            util::throwError("Output callback not supported with '-pollVioOutputs'");
        core->outputCallback = std::move(callback);
    }

    void setMapperCallback(MapperCallback callback) override {
        std::lock_guard<std::mutex> lock(core->setupMutex);
        if (core->started.load())
            util::throwError("Mapper callback must be set before any processing.");
        core->mapperCallback = std::move(callback);
    }

    bool hasMapperCallback() const override { return static_cast<bool>(core->mapperCallback); }

    bool hasOutput() override { return core->vioQueue.hasEntry() || core->vioQueue.isStopped(); }

    std::shared_ptr<const tavirel::VioOutput> getOutput() override {
        return core->vioQueue.tryPop();
    }

    std::shared_ptr<const tavirel::VioOutput> waitForOutput() override {
        return core->vioQueue.waitPop();
    }

    void beginShutDown() override {
        if (deliveringCore == core.get()) {
            core->vioQueue.stop();
            core->mapperQueue.stop();
        } else if (core->flags.poll && !core->flags.dropOldest) {
            core->vioQueue.stop();
        }
    }

    void close() override {
        if (deliveringCore == core.get())
            util::throwError("The engine cannot be closed from inside its own output callback.");
        shutDown();
    }

private:
    template <class Loop>
    void startThread(Loop loop) {
        std::shared_ptr<Core> shared = core;
        threads.emplace_back([shared, loop] { loop(shared); });
    }

    bool onOwnThread() const {
        for (const std::thread& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id())
                return true;
        }
        return false;
    }

    static void markStarted(Core& c) {
        if (c.started.load(std::memory_order_acquire))
            return;
        std::lock_guard<std::mutex> lock(c.setupMutex);
        c.started.store(true, std::memory_order_release);
    }

    static void handOverCallbackError(Core& c) {
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(c.errorMutex);
            error.swap(c.callbackError);
        }
        if (error)
            std::rethrow_exception(error);
    }

    // Polling ends at once; the output threads deliver what is queued, end and
    // are joined (a thread that runs this itself is left to end on its own).
    void shutDown() {
        std::lock_guard<std::mutex> lock(closeMutex);
        if (core->flags.poll)
            core->vioQueue.stop();
        else
            core->vioQueue.close();
        core->mapperQueue.close();
        for (std::thread& thread : threads) {
            if (thread.get_id() == std::this_thread::get_id())
                thread.detach();
            else if (thread.joinable())
                thread.join();
        }
        threads.clear();
        core->vioQueue.stop();
        core->mapperQueue.stop();
        std::exception_ptr error;
        {
            std::lock_guard<std::mutex> lock(core->errorMutex);
            error.swap(core->callbackError);
        }
        if (!error)
            return;
        // Nobody is left to rethrow it to.
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            util::warn("An output callback failed: %s", e.what());
        } catch (...) {
            util::warn("An output callback failed.");
        }
    }

    std::shared_ptr<Core> core;
    std::vector<std::thread> threads;
    std::mutex closeMutex;
};

}  // namespace

bool OutputProcessor::deliveringOnThisThread() {
    return deliveringCore != nullptr;
}

std::unique_ptr<OutputProcessor> OutputProcessor::create(int vioOutputQueueSize,
                                                         int mapperOutputQueueSize,
                                                         bool dropOldestOutputs,
                                                         bool separateOutputThreads,
                                                         bool threadedOutput, bool pollVioOutputs) {
    if (vioOutputQueueSize < 1 || mapperOutputQueueSize < 1) {
        util::throwError(
            "Output queue sizes must be at least 1 (vioOutputQueueSize %d, "
            "mapperOutputQueueSize %d).",
            vioOutputQueueSize, mapperOutputQueueSize);
    }
    const Flags flags{dropOldestOutputs, separateOutputThreads, threadedOutput, pollVioOutputs};
    return std::make_unique<OutputProcessorImpl>(static_cast<std::size_t>(vioOutputQueueSize),
                                                 static_cast<std::size_t>(mapperOutputQueueSize),
                                                 flags);
}

}  // namespace api
