#ifndef TAVIREL_ODOMETRY_PIPELINE_IMU_SAMPLE_SYNC_HPP
#define TAVIREL_ODOMETRY_PIPELINE_IMU_SAMPLE_SYNC_HPP

// Merges two independently timed sample streams into one: each leader sample
// (the gyroscope) is paired with the follower sample (the accelerometer)
// nearest to it in time, and the pairs come out in leader-time order.
//
// Owned by Control. Leader and follower samples may come from different
// threads; every operation takes the merger's own mutex.

#include <cstddef>
#include <memory>

#include <Eigen/Core>

#include "odometry/pipeline/synced_sample.hpp"

namespace odometry {

struct Parameters;

class ImuSampleSync {
public:
    // Refuses a minimum leader queue length of 0 (a pop from an empty queue).
    static std::unique_ptr<ImuSampleSync> create(const Parameters& parameters);

    virtual ~ImuSampleSync();
    virtual void addFollower(double time, const Eigen::Vector3d& value) = 0;
    // A leader sample not newer than the last merged one is discarded with a
    // rate-limited warning, so that merged samples never go back in time.
    virtual void addLeader(double time, const Eigen::Vector3d& value) = 0;
    // The next merged sample: leader into time and angularRate, follower into
    // accelerometerTime and acceleration. False when none can be made yet.
    virtual bool popSample(ImuSample& sample) = 0;
};

}  // namespace odometry

#endif
