#ifndef TAVIREL_API_OUTPUT_JSON_EXTRAS_HPP
#define TAVIREL_API_OUTPUT_JSON_EXTRAS_HPP

// The extension members of the VIO output JSON (switched on by the
// outputJsonExtras parameter) and the travelled distance they report. One
// extension document lives as long as its engine and always holds the values
// of the latest output; the engine's output function updates it under its
// output lock, so neither type takes a lock of its own.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/output.hpp"
#include "tavirel/types.hpp"

namespace api {

// Distance travelled by the outputs, counted from the position of the first
// output (a device that starts away from the world origin has travelled
// nothing yet).
struct TravelledDistance {
    double total = 0.0;
    double totalXY = 0.0;  // over x and y only
    double lastTime = 0.0;
    Eigen::Vector3d lastPosition = Eigen::Vector3d::Zero();
    bool started = false;

    // Positions that are not finite are ignored. The first output with a
    // time that is not NaN only starts the count.
    // Afterwards an output counts when it is more than 0.5 s after the last
    // counted one (a NaN time never counts): adds the distance from the last
    // counted position, then remembers this time and position.
    void update(double time, const Eigen::Vector3d& position);
};

// The extension document of one engine.
class OutputJsonExtras {
public:
    virtual ~OutputJsonExtras() = default;

    // Writes the values of the odometry output the VIO output is built from
    // (covariances, focal length, bias means and variances, stationarity
    // flags, tracking quality), the travelled-distance totals and, when the
    // document was made with the pose trail, `poseTrail` (in trail order,
    // each pose converted like the output's own pose) into the document, and
    // returns its compact text for the output's extrasJson. "stationary"
    // carries the engine's stationarity decision, the filter's stationary
    // flag (as "stationaryImu" does).
    virtual std::string update(const odometry::Output& output, const TravelledDistance& distance,
                               const std::vector<tavirel::Pose>& poseTrail) = 0;
};

// A document at its template values: covariances and bias members null,
// focal length and distances 0.0, the stationarity flags false and an empty
// pose trail. `withPoseTrail` follows the outputJsonPoseTrail parameter.
std::unique_ptr<OutputJsonExtras> createOutputJsonExtras(bool withPoseTrail);

}  // namespace api

#endif
