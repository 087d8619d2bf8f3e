/*
 * Pairs each leader sample with the follower nearest in time, using two time-ordered heaps filled
 * by the add methods. Merging happens only in popSample, which takes the earliest leader once
 * enough leaders are queued and the followers reach its time. The time of the last merged leader
 * is kept, and addLeader uses it to refuse samples that come too late.
 */
#include "odometry/pipeline/imu_sample_sync.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <vector>

#include "odometry/pipeline/time_ordered_heap.hpp"
#include "parameters/parameters.hpp"
#include "util/error.hpp"
#include "util/repeated_warning.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace {

struct StreamSample {
    double time;
    Eigen::Vector3d value;
};

using SampleHeap = TimeOrderedHeap<StreamSample>;

// A queue this many times the long-queue length drops its oldest samples.
constexpr std::size_t kQueueCapFactor = 20;

class ImuSampleSyncImplementation : public ImuSampleSync {
public:
    explicit ImuSampleSyncImplementation(const Parameters& parameters)
        : minLeaderQueue(parameters.odometry.imuMergerMinLeaderQueue),
          longQueue(2 * static_cast<std::size_t>(minLeaderQueue) + 500) {}

    void addFollower(double time, const Eigen::Vector3d& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        add(follower, newestFollower, time, value);
        limit(follower, longFollower, "follower");
    }

    void addLeader(double time, const Eigen::Vector3d& value) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Only the merged time counts here: a late leader that is still newer than it goes into
        // the heap, which puts it in order.
        if (time <= lastMergedLeader) {
            if (unorderedLeaders.tick()) {
                util::warn("Duplicate or unordered IMU timestamps, discarded sample count %zu",
                           unorderedLeaders.count);
            }
            return;
        }
        add(leader, newestLeader, time, value);
        limit(leader, longLeader, "leader");
    }

    bool popSample(ImuSample& sample) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The minimum leader count leaves time for late leaders to be sorted in. A follower at or
        // after the leader must have arrived, since until then a nearer one could still come.
        if (leader.size() < minLeaderQueue || follower.size() < 2 ||
            leader.top().time > newestFollower) {
            return false;
        }
        const StreamSample lead = leader.top();
        leader.pop();
        const double l = lead.time;

        // Followers before the leader are walked in time order. For a leader at 1.00 and followers
        // 0.97, 0.99 and 1.02, 0.97 is removed for good, then 0.99 and 1.02 bracket the leader and
        // 0.99 wins by 0.01 against 0.02. If the earliest follower is not before the leader, it is
        // used and stays queued.
        StreamSample chosen = follower.top();
        while (chosen.time < l) {
            const StreamSample f = follower.top();
            // At least two followers are queued at this point in every round, so a next one
            // remains to be read after the pop.
            follower.pop();
            const StreamSample& n = follower.top();
            if (n.time >= l) {
                // f and n bracket the leader: both stay for later leaders.
                chosen = std::abs(f.time - l) <= std::abs(n.time - l) ? f : n;
                follower.push(f);
                break;
            }
            if (follower.size() > 1) {
                chosen = n;
                continue;
            }
            chosen = f;
            break;
        }

        lastMergedLeader = l;
        sample.time = l;
        sample.angularRate = lead.value;
        sample.accelerometerTime = chosen.time;
        sample.acceleration = chosen.value;
        return true;
    }

private:
    // A stream whose partner never comes (only gyroscope samples, say)
    // would grow without end: long queues are reported at a falling rate,
    // and beyond the cap the oldest samples go.
    void limit(SampleHeap& heap, util::RepeatedWarning& warning, const char* name) {
        if (heap.size() <= longQueue)
            return;
        util::warnRepeated(warning, "Long sample sync %s queue %zu", name, heap.size());
        // With a minimum leader queue of 10, a queue is long above 520 samples and capped at
        // 10400. Each call follows one insertion, so one pop is enough.
        if (heap.size() > kQueueCapFactor * longQueue)
            heap.pop();
    }

    static void add(SampleHeap& heap, double& newest, double time, const Eigen::Vector3d& value) {
        // An empty heap has no newest time, so the sample's own time starts it; the initial 0
        // would otherwise win over negative times.
        newest = heap.empty() ? time : std::max(newest, time);
        heap.push({time, value});
    }

    const std::size_t minLeaderQueue;
    const std::size_t longQueue;
    double newestLeader = 0;
    double newestFollower = 0;
    double lastMergedLeader = -std::numeric_limits<double>::infinity();
    SampleHeap leader;
    SampleHeap follower;
    util::RepeatedWarning unorderedLeaders;
    util::RepeatedWarning longLeader;
    util::RepeatedWarning longFollower;
    std::mutex mutex;
};

}  // namespace

ImuSampleSync::~ImuSampleSync() = default;

std::unique_ptr<ImuSampleSync> ImuSampleSync::create(const Parameters& parameters) {
    if (parameters.odometry.imuMergerMinLeaderQueue < 1)
        util::throwError("imuMergerMinLeaderQueue must be at least 1.");
    return std::make_unique<ImuSampleSyncImplementation>(parameters);
}

}  // namespace odometry
