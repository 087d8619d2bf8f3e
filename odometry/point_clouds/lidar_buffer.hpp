#ifndef TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_BUFFER_HPP
#define TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_BUFFER_HPP

// The lidar sweeps a back end holds until they are turned into a cloud,
// oldest first: the kept lidar model only (or every model), never a sweep
// whose model has no calibration, and none older than the oldest trail pose.
//
// Owned by a back end; used on its processing thread only.

#include <deque>
#include <memory>
#include <vector>

#include "util/lidar_sample.hpp"
#include "util/warning.hpp"

namespace odometry {

struct Parameters;

class LidarBuffer {
public:
    using Samples = std::deque<std::shared_ptr<const util::LidarSample>>;

    // Sweeps kept after each prune.
    static constexpr std::size_t kCapacity = 15;

    explicit LidarBuffer(const Parameters& parameters);

    // Appends the sweeps of the kept model. A sweep whose model has no
    // `imuToLidar` calibration is refused with the warning "Missing
    // `imuToLidar` matrix (kind N). Include it in `calibration.json`." (printed
    // less often as it repeats); it would fail every cloud made from the buffer.
    void add(const std::vector<std::shared_ptr<const util::LidarSample>>& samples);
    // Drops sweeps that start before `oldestPoseTime`, then the oldest beyond
    // the capacity.
    void prune(double oldestPoseTime);

    Samples& samples() { return buffer; }
    const Samples& samples() const { return buffer; }

private:
    const int keptModel;  // negative: every model
    std::vector<int> calibratedModels;
    Samples buffer;
    util::RepeatedWarning uncalibrated;
};

}  // namespace odometry

#endif
