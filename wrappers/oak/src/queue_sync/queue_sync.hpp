#ifndef TAVIREL_WRAPPERS_OAK_SRC_QUEUE_SYNC_QUEUE_SYNC_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_QUEUE_SYNC_QUEUE_SYNC_HPP

// Groups the messages of a device's output queues into one group per instant,
// by device timestamp within a tolerance (tolerance >= 0) or by sequence number
// (tolerance < 0). Owned by a device session; not thread-safe: one thread
// calls it, with the interpreter lock held (every queue and message operation
// is a DepthAI Python call).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tavirel {
namespace daiPlugin {
namespace internal {

struct SyncedMessage {
    bool present = false;
    pybind11::object message;
};

struct SyncedFeatures {
    bool present = false;
    pybind11::object message;
    pybind11::object features;  // the message's trackedFeatures sequence
};

struct SyncedGroup {
    std::int64_t sequenceNumber = 0;
    double time = -1;
    bool timeSet = false;
    std::map<std::string, SyncedMessage> images;
    std::map<std::string, SyncedFeatures> features;
};

class QueueSync {
public:
    virtual ~QueueSync() = default;
    // Opens "tavirel_" + name (non-blocking, at most `queueSize` messages).
    // Script-linked messages join a group when they fit, but no group waits
    // for them. A name already registered keeps its first queue.
    virtual void addQueue(const std::string& name, std::uint32_t queueSize, bool scriptLinked) = 0;
    // A tracked-features queue, which every group must contain.
    virtual void addQueue(const std::string& name, std::uint32_t queueSize) = 0;
    // Takes at most one waiting message per queue; true when a message of an
    // image or feature queue joined the group. Never waits.
    virtual bool poll() = 0;
    virtual bool isSynced() const = 0;
    // Hands out the current group (complete or not) and starts the next.
    virtual SyncedGroup getSynced() = 0;

    // `device` (a depthai.Device) stays owned by the caller.
    static std::unique_ptr<QueueSync> create(pybind11::object device, double tolerance);
};

}  // namespace internal
}  // namespace daiPlugin
}  // namespace tavirel

#endif
