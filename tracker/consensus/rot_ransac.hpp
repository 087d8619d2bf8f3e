#ifndef TAVIREL_TRACKER_CONSENSUS_ROT_RANSAC_HPP
#define TAVIREL_TRACKER_CONSENSUS_ROT_RANSAC_HPP

// Whether the tracks of one camera are explained by a pure rotation between
// the reference and the current frame: a track is an inlier when its current
// ray is, within the inlier angle, the rotated reference ray. Each hypothesis
// comes from two tracks and costs one 3×3 SVD; the best one is refitted on its
// inliers. Tracks whose pixels the camera cannot turn into rays are outliers
// and never enter a hypothesis. The RANSAC pipeline owns one and passes it its
// random engine, so successive calls continue the engine's sequence.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "tracker/cameras/camera.hpp"
#include "tracker/frames/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class RotRansac {
public:
    virtual ~RotRansac();

    // `status` (one entry per point, sized by the caller) receives 1 for the
    // inliers and 4 for the others, `inlierCount` their number. Fewer than two
    // usable tracks leave every status 4.
    virtual void run(const std::vector<Feature::Point>& referencePoints,
                     const std::vector<Feature::Point>& currentPoints,
                     const Camera& referenceCamera, const Camera& currentCamera,
                     std::vector<std::int32_t>& status, std::size_t& inlierCount,
                     std::mt19937& engine) = 0;

    // Reads the rotation RANSAC's inlier angle and iteration count.
    static std::unique_ptr<RotRansac> create(const odometry::Parameters& parameters);
    static std::unique_ptr<RotRansac> create(float inlierAngleDegrees, int iterations);
};

// The proper rotation R (single precision) that best maps the listed
// reference rays onto the listed current rays: the maximiser of
// Σ bₖᵀ·R·aₖ (Kabsch).
Eigen::Matrix3f rotationFromBearings(const std::vector<Eigen::Vector3f>& referenceRays,
                                     const std::vector<Eigen::Vector3f>& currentRays,
                                     const std::vector<std::size_t>& indices);

}  // namespace tracker

#endif
