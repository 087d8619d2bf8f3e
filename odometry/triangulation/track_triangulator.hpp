#ifndef TAVIREL_ODOMETRY_TRIANGULATION_TRACK_TRIANGULATOR_HPP
#define TAVIREL_ODOMETRY_TRIANGULATION_TRACK_TRIANGULATOR_HPP

// The triangulator of the visual update: turns one feature track over the
// camera trail into a world point, with the derivatives of that point with
// respect to the trail poses and the camera time shift that the track Jacobian
// chains into the filter update.
//
// Three methods:
// - stereo points: the information-weighted mean of the track's two-view stereo
//   points, taken when the track has stereo data and useStereoTrackTriangulation
//   is set;
// - inverse depth (default): Gauss–Newton on inverse-depth coordinates in the
//   first entry's camera, from the two-frame start point, with derivatives
//   carried through every step;
// - linear (useLinearTrackTriangulation): the least-squares intersection of the
//   rays (linear_triangulation.hpp).
//
// Owned by the visual update, one per visual update, and called on the filter
// thread only: the scratch storage makes it non-reentrant. The parameter record
// must outlive it. A call allocates only when a scratch size changes or the
// result's derivative lists grow.

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/debug_api.hpp"
#include "odometry/triangulation/triangulation_track.hpp"

namespace odometry {

struct Parameters;
struct ParametersOdometry;

// Below this root-mean-square residual (normalised image coordinates) the
// Gauss–Newton cost counts as an exact fit and the iteration has converged,
// whatever the relative change of the cost.
constexpr double kExactFitResidual = 1e-10;

class TrackTriangulator {
public:
    // Keeps a reference to the odometry group and sizes the scratch storage for
    // tracks of up to 2 cameraTrailLength + 2 entries.
    explicit TrackTriangulator(const Parameters& parameters);

    // Runs the stereo-point method when the track's hasStereo and
    // useStereoTrackTriangulation are both set; otherwise the inverse-depth
    // method, or the linear one when useLinearTrackTriangulation is set (the
    // final point of the linear method is reported to `debug` whatever its
    // status, unless it produced none). Geometric failures are statuses; a track
    // that breaks the record's invariants throws std::out_of_range "invalid
    // vector subscript".
    TriangulationStatus triangulate(const TriangulationTrack& track, TriangulatedPoint& result,
                                    DebugAPI* debug);

    // Largest number of entries a track may have.
    std::size_t maxEntries() const { return maxEntryCount; }

private:
    TriangulationStatus triangulateStereoPoints(const TriangulationTrack& track,
                                                TriangulatedPoint& result, DebugAPI* debug);
    TriangulationStatus triangulateInverseDepth(const TriangulationTrack& track,
                                                TriangulatedPoint& result, DebugAPI* debug);

    const ParametersOdometry& parameters;
    std::size_t maxEntryCount;

    // Inverse-depth method. Column j of the derivative components (7 per entry:
    // position, quaternion; then the time shift): D = ∂θ/∂j, G = ∂g/∂j and the
    // 3 × 3 block j of K = ∂H/∂j.
    Eigen::Matrix<double, 3, Eigen::Dynamic> estimateDerivatives;
    Eigen::Matrix<double, 3, Eigen::Dynamic> gradientDerivatives;
    Eigen::Matrix<double, 3, Eigen::Dynamic> normalMatrixDerivatives;

    // Stereo-point method: pairs of entry indices, the frame indices already
    // paired, and the derivatives of the information vector (column ξ) and of
    // the information matrix (block ξ).
    std::vector<std::pair<std::size_t, std::size_t>> stereoPairs;
    std::set<std::int32_t> pairedFrameIndices;
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationVectorDerivatives;
    Eigen::Matrix<double, 3, Eigen::Dynamic> informationMatrixDerivatives;
};

}  // namespace odometry

#endif
