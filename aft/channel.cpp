#include "aft/channel.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aft/map_maintenance_checks.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/threads.hpp"
#include "util/warning.hpp"

namespace aft {

namespace {

// Waiting for a free slot or for a response polls at this interval; only the
// worker sleeps on a condition variable.
constexpr std::chrono::milliseconds kPollInterval(2);

class ChannelSync : public Channel {
public:
    explicit ChannelSync(std::unique_ptr<SyncSlam> slam) : slam(std::move(slam)) {}

    bool send(const FillMessage& fill) override {
        fill(message);
        // A step that throws leaves a half-written response: not for delivery.
        pending = false;
        slam->process(message, response);
        pending = true;
        return true;
    }

    bool receive(const ReadResponse& read, bool wait) override {
        if (!pending) {
            if (wait)
                util::throwInternalError(kCheckChannelNothingPending);
            return false;
        }
        pending = false;
        read(response);
        return true;
    }

private:
    // Destroyed in reverse: the response, the message, then the SLAM side.
    std::unique_ptr<SyncSlam> slam;
    VioToSlamMessage message;
    SlamToVioResponse response;
    bool pending = false;
};

// Three mutexes, never two held at once: the pool mutex guards the free slots
// and `closed`, the queue mutex the queue and `stopping`, the response mutex
// `ready`, `finished`, `workerError` and the exchange of the two responses.
// A message slot is the sender's between taking and queuing it and the
// worker's between popping and freeing it, so it is written without a lock.
class ChannelAsync : public Channel {
public:
    ChannelAsync(std::unique_ptr<SyncSlam> slamSide, const odometry::Parameters& parameters)
        : slam(std::move(slamSide)), cpuCores(parameters.odometry.slamCpuCores) {
        const unsigned slotCount =
            parameters.slam.nonBlockingResponses ? parameters.slam.channelSlots : 1u;
        util::check(slotCount > 0, kCheckChannelNoSlots);
        // A bad core list is refused here, where the configuration is read,
        // rather than on the worker.
        util::parseCpuList(cpuCores);
        messages.resize(slotCount);
        for (unsigned i = 0; i < slotCount; ++i)
            freeSlots.insert(freeSlots.end(), static_cast<int>(i));
        working = std::make_unique<SlamToVioResponse>();
        published = std::make_unique<SlamToVioResponse>();
        worker = std::thread([this] { work(); });
    }

    // Queued messages are dropped unprocessed; a step under way finishes.
    ~ChannelAsync() override {
        close();
        if (worker.joinable())
            worker.join();
    }

    bool send(const FillMessage& fill) override {
        int slot = -1;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(poolMutex);
                if (closed)
                    return false;
                if (!freeSlots.empty()) {
                    slot = *freeSlots.begin();
                    freeSlots.erase(freeSlots.begin());
                    break;
                }
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        try {
            fill(messages[static_cast<std::size_t>(slot)]);
        } catch (...) {
            freeSlot(slot);
            throw;
        }
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            if (!stopping) {
                queue.push_back(slot);
                queued = true;
            }
        }
        if (!queued) {
            freeSlot(slot);
            return false;
        }
        queueChanged.notify_one();
        return true;
    }

    bool receive(const ReadResponse& read, bool wait) override {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(responseMutex);
                if (ready) {
                    // Read under the lock, so that a further step finished
                    // meanwhile waits with its exchange until this one is read.
                    ready = false;
                    read(*published);
                    return true;
                }
                if (workerError) {
                    std::exception_ptr error = std::move(workerError);
                    workerError = nullptr;
                    std::rethrow_exception(error);
                }
                // Nothing will be published any more: waiting would not end.
                if (finished || !wait)
                    return false;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

private:
    void freeSlot(int slot) {
        std::lock_guard<std::mutex> lock(poolMutex);
        freeSlots.insert(slot);
    }

    void close() {
        {
            std::lock_guard<std::mutex> lock(poolMutex);
            closed = true;
        }
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            queue.clear();
            stopping = true;
        }
        queueChanged.notify_all();
    }

    void pinThread() {
        if (cpuCores.empty())
            return;
        try {
            util::setCpuAffinity(cpuCores);
        } catch (const std::exception& e) {
            util::warn("%s The channel thread runs unpinned.", e.what());
        }
    }

    // One message at a time: step, free the slot, publish. A failed step is
    // published like any other, then the channel closes. An error raised by
    // a step goes to the receiver and closes the channel too.
    void work() {
        util::setThreadName("slamChannel");
        pinThread();
        try {
            for (;;) {
                int slot = -1;
                {
                    std::unique_lock<std::mutex> lock(queueMutex);
                    queueChanged.wait(lock, [this] { return stopping || !queue.empty(); });
                    if (stopping)
                        break;
                    slot = queue.front();
                    queue.pop_front();
                }
                slam->process(messages[static_cast<std::size_t>(slot)], *working);
                freeSlot(slot);
                const bool failed = working->failed;
                {
                    std::lock_guard<std::mutex> lock(responseMutex);
                    // An unread response is replaced: the receiver wants the newest.
                    std::swap(working, published);
                    ready = true;
                }
                if (failed)
                    break;
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(responseMutex);
            workerError = std::current_exception();
        }
        close();
        std::lock_guard<std::mutex> lock(responseMutex);
        finished = true;
    }

    // Destroyed in reverse: the responses, the pool, then the SLAM side (the
    // worker has been joined before).
    std::unique_ptr<SyncSlam> slam;
    const std::string cpuCores;

    std::vector<VioToSlamMessage> messages;
    std::set<int> freeSlots;
    bool closed = false;
    std::mutex poolMutex;

    std::deque<int> queue;
    bool stopping = false;
    std::mutex queueMutex;
    std::condition_variable queueChanged;

    std::unique_ptr<SlamToVioResponse> working;
    std::unique_ptr<SlamToVioResponse> published;
    bool ready = false;
    bool finished = false;
    std::exception_ptr workerError;
    std::mutex responseMutex;

    std::thread worker;
};

}  // namespace

Channel::~Channel() = default;

std::unique_ptr<Channel> createChannel(std::unique_ptr<SyncSlam> slam,
                                       const odometry::Parameters& parameters) {
    if (parameters.slam.asyncChannel)
        return std::make_unique<ChannelAsync>(std::move(slam), parameters);
    return std::make_unique<ChannelSync>(std::move(slam));
}

}  // namespace aft
