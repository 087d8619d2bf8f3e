#ifndef TAVIREL_ODOMETRY_PIPELINE_DIVERGENCE_DETECTOR_HPP
#define TAVIREL_ODOMETRY_PIPELINE_DIVERGENCE_DETECTOR_HPP

// Tells, from what the filter can see of itself, when its state no longer
// describes the device: sensor biases estimated beyond what any inertial
// sensor of the configured kind has. A filter that explains its residuals by
// an accelerometer bias the size of gravity has left the truth however well
// the camera seems to agree, and the tracking score cannot see it: a diverged
// mono filter triangulates its points from its own wrong poses and keeps
// accepting most tracks. (Sustained rejection of the tracks is the tracking
// score's to see.)
//
// Owned by the filter session, asked once per frame set on its processing
// thread.

#include <memory>

#include <Eigen/Core>

namespace odometry {

struct ParametersOdometry;

// What the session hands over after the visual update of a frame set.
struct DivergenceEvidence {
    Eigen::Vector3d gyroscopeBias = Eigen::Vector3d::Zero();
    Eigen::Vector3d accelerometerBias = Eigen::Vector3d::Zero();
};

class DivergenceDetector {
public:
    // The parameter group must outlive the detector.
    static std::unique_ptr<DivergenceDetector> create(const ParametersOdometry& parameters);

    virtual ~DivergenceDetector() = default;
    // Null while the state is believable, else why it is not (for the
    // restart warning).
    virtual const char* check(const DivergenceEvidence& evidence) = 0;
};

}  // namespace odometry

#endif
