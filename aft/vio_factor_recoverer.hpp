#ifndef TAVIREL_AFT_VIO_FACTOR_RECOVERER_HPP
#define TAVIREL_AFT_VIO_FACTOR_RECOVERER_HPP

// Replaces the key frames between two key frames P and N of a map by one VIO
// factor P→N when their links cannot be merged factor by factor (one of them
// is already a VIO factor). The slice around them is copied into a map of
// the recoverer's own, where every variable but the states of N and P is
// marginalised by the map optimiser on the system's own solver into a dense
// prior, which is then rewritten as a VIO factor (vio_factor_conversion.hpp).
// The existing VIO factors of the copy are divided by
// s = 4·slam.poseGraphPositionScale before the marginalisation and the
// result is multiplied by it, so that the visual residuals weigh relatively
// more when the pose-graph scale is raised.
//
// Owned by the factor merger of the VIO map culling or by the SLAM-side
// culling, one each, and used only by its owner's thread; it keeps its
// sub-map, prior and optimiser between calls.

#include <memory>

#include "slam/debug_publisher.hpp"
#include "slam/map.hpp"
#include "slam/map_slice.hpp"
#include "slam/optimization/vio_factor.hpp"
#include "util/se3.hpp"

namespace odometry {
struct Parameters;
}

namespace aft {
namespace mapCullingHelpers {

class VioFactorRecoverer {
public:
    // Writes the VIO factor between key frames `firstKeyFrameId` (P) and
    // `lastKeyFrameId` (N) of `slice`, linearised at their states in the
    // copy. With `optimizeFirst` the copy is optimised first (anchored at P,
    // its orientation free); `lastPoseOut`, when given, receives N's pose in
    // the copy after that. False, with `out` untouched, when the optimisation
    // or the marginalisation fails, when the prior's information about the
    // factor's functions is not positive definite, or when the slice does
    // not hold P and N as free, unanchored key frames with velocity/bias
    // states.
    virtual bool recover(const slam::Map& map, const slam::MapSlice& slice, int firstKeyFrameId,
                         int lastKeyFrameId, slam::optimization::VioFactor& out,
                         util::SE3* lastPoseOut, bool optimizeFirst) = 0;
    // Draws the sub-map of the last call: key frames with ids shifted by
    // −100000 and flags 256 (plus 64 for P and N), map points with flags 1024.
    virtual void publishDebug(slam::DebugPublisher& publisher) const = 0;
    virtual ~VioFactorRecoverer() = default;
};

std::unique_ptr<VioFactorRecoverer> createVioFactorRecoverer(
    const odometry::Parameters& parameters);

}  // namespace mapCullingHelpers
}  // namespace aft

#endif
