/*
 * Gathers messages from several DepthAI output queues into one pending group until each image and
 * feature queue has contributed. poll() tries the queues through take(), which lets accept()
 * decide whether a message is too old, fits, or starts a new group. isSynced() then tests
 * completeness, and getSynced() hands the group out and prepares the next. Queues should be added
 * before polling starts, because completeness is judged only against those registered so far.
 */
#include "wrappers/oak/src/queue_sync/queue_sync.hpp"

#include "tavirel/dai_pipeline.hpp"
#include "util/error.hpp"
#include "util/warning.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {
namespace internal {
namespace {

// The source path that the assertion texts name, with their fixed lines.
constexpr const char* kAssertionSource = "wrappers/oak/src/queue_sync";
constexpr int kImageAssertionLine = 78;
constexpr int kFeatureAssertionLine = 94;

struct QueueEntry {
    bool present = false;
    py::object queue;
};

enum class Kind { Image, Feature };

class QueueSyncImpl : public QueueSync {
public:
    QueueSyncImpl(py::object device, double tolerance)
        : device(std::move(device)), tolerance(tolerance) {}

    void addQueue(const std::string& name, std::uint32_t queueSize, bool scriptLinked) override {
        add(scriptLinked ? scriptQueues : imageQueues, name, queueSize);
    }

    void addQueue(const std::string& name, std::uint32_t queueSize) override {
        add(featureQueues, name, queueSize);
    }

    bool poll() override {
        bool joined = false;
        // take() stands left of the || so that it runs for each queue; the other way round, one
        // success would leave the later queues unread in this poll.
        for (auto& entry : imageQueues)
            joined = take(entry.first, entry.second, Kind::Image) || joined;
        for (auto& entry : scriptQueues)
            take(entry.first, entry.second, Kind::Image);
        for (auto& entry : featureQueues)
            joined = take(entry.first, entry.second, Kind::Feature) || joined;
        return joined;
    }

    bool isSynced() const override {
        for (const auto& entry : imageQueues) {
            if (!group.images.count(entry.first))
                return false;
        }
        for (const auto& entry : featureQueues) {
            if (!group.features.count(entry.first))
                return false;
        }
        return true;
    }

    SyncedGroup getSynced() override {
        // Copied before reset() clears the maps. The next group starts at the following number, so
        // in sequence mode a late message 7 is dropped after group 7 is handed out; -1 leaves the
        // time open.
        SyncedGroup synced = group;
        reset(synced.sequenceNumber + 1, -1);
        if (tolerance < 0 && !allOfSequence(synced))
            util::warn("Frames are not synchronized!");
        return synced;
    }

private:
    void add(std::map<std::string, QueueEntry>& queues, const std::string& name,
             std::uint32_t queueSize) {
        py::object queue =
            device.attr("getOutputQueue")(std::string(kStreamPrefix) + name, queueSize, false);
        if (!queues.count(name))
            queues[name] = QueueEntry{true, queue};
    }

    bool take(const std::string& name, QueueEntry& entry, Kind kind) {
        const bool held =
            kind == Kind::Image ? group.images.count(name) > 0 : group.features.count(name) > 0;
        // A queue that has already given its message keeps later ones waiting until the group is
        // handed out or replaced, so it cannot run ahead of slower queues.
        if (held || !entry.queue.attr("has")().cast<bool>())
            return false;
        py::object message = entry.queue.attr("get")();
        if (message.is_none()) {
            util::throwHostError("assert failed: %s:%d", kAssertionSource,
                                 kind == Kind::Image ? kImageAssertionLine : kFeatureAssertionLine);
        }
        py::object features =
            kind == Kind::Feature ? message.attr("trackedFeatures") : py::object();
        const double t =
            message.attr("getTimestampDevice")().attr("total_seconds")().cast<double>();
        const auto seq = message.attr("getSequenceNum")().cast<std::int64_t>();
        if (!accept(seq, t))
            return false;  // dropped
        if (kind == Kind::Image)
            group.images[name] = SyncedMessage{true, message};
        else
            group.features[name] = SyncedFeatures{true, message, features};
        return true;
    }

    // By time, the first message sets the reference: with tolerance 0.005 and group time 10.000,
    // 9.990 is dropped, 10.004 joins, and 10.020 discards the group and starts one at 10.020. By
    // number, with the group at 7, 6 is dropped, 7 joins and 8 starts anew.
    bool accept(std::int64_t seq, double t) {
        if (tolerance >= 0) {
            if (!group.timeSet) {
                group.time = t;
                group.timeSet = true;
                return true;
            }
            const double d = t - group.time;
            if (d < -tolerance)
                return false;
            if (d > tolerance)
                reset(seq, t);
            return true;
        }
        if (seq < group.sequenceNumber)
            return false;
        if (seq > group.sequenceNumber)
            reset(seq, t);
        return true;
    }

    void reset(std::int64_t seq, double t) {
        group.sequenceNumber = seq;
        group.time = t;
        // -1 marks a time not yet set; in tolerance mode the next message is then accepted
        // whatever its time.
        group.timeSet = t != -1;
        group.images.clear();
        group.features.clear();
    }

    static bool allOfSequence(const SyncedGroup& synced) {
        for (const auto& entry : synced.images) {
            if (entry.second.message.attr("getSequenceNum")().cast<std::int64_t>() !=
                synced.sequenceNumber)
                return false;
        }
        for (const auto& entry : synced.features) {
            if (entry.second.message.attr("getSequenceNum")().cast<std::int64_t>() !=
                synced.sequenceNumber)
                return false;
        }
        return true;
    }

    // A counted Python reference, like the queues and messages held below, so this object must be
    // destroyed with the interpreter lock held.
    py::object device;
    double tolerance;
    std::map<std::string, QueueEntry> imageQueues;
    std::map<std::string, QueueEntry> scriptQueues;
    std::map<std::string, QueueEntry> featureQueues;
    SyncedGroup group;
};

}  // namespace

std::unique_ptr<QueueSync> QueueSync::create(py::object device, double tolerance) {
    return std::make_unique<QueueSyncImpl>(std::move(device), tolerance);
}

}  // namespace internal
}  // namespace daiPlugin
}  // namespace tavirel
