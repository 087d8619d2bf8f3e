#ifndef TAVIREL_ODOMETRY_PIPELINE_IMU_ANOMALY_FILTER_HPP
#define TAVIREL_ODOMETRY_PIPELINE_IMU_ANOMALY_FILTER_HPP

// Removes short spikes from one IMU stream. A sample farther than the
// threshold from the last normal sample is held back; when a normal sample
// follows within `window` samples the held ones are dropped, otherwise they
// were a real change and are released in order.
//
// Owned by Control, one per stream; used only by that stream's input call, so
// it has no lock.

#include <memory>

#include <Eigen/Core>

namespace odometry {

class ImuAnomalyFilter {
public:
    // Refuses a window below 1 (a filter that could hold nothing back).
    static std::unique_ptr<ImuAnomalyFilter> create(double threshold, int window);

    virtual ~ImuAnomalyFilter();
    virtual void add(double time, const Eigen::Vector3d& value) = 0;
    // The oldest released sample; false while a spike is pending or nothing
    // is released.
    virtual bool pop(double& time, Eigen::Vector3d& value) = 0;
};

}  // namespace odometry

#endif
