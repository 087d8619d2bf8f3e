#ifndef TAVIREL_TRACKER_CONSENSUS_TWO_VIEW_ESTIMATION_HPP
#define TAVIREL_TRACKER_CONSENSUS_TWO_VIEW_ESTIMATION_HPP

// The two-view model of the track RANSAC: a relative pose between the
// reference and the current frame of one camera, by the kit's five-point
// RANSAC or by OpenCV's essential-matrix RANSAC (a tracker switch, read per
// call). Owned by the RANSAC pipeline, used on its thread.

#include <memory>
#include <vector>

#include "tracker/cameras/camera.hpp"
#include "tracker/consensus/ransac_result.hpp"
#include "tracker/frames/feature.hpp"

namespace odometry {
struct Parameters;
}

namespace tracker {

class TwoViewEstimation {
public:
    virtual ~TwoViewEstimation();

    // Rebuilds `record`: status 1 for the accepted candidates, 4 for the
    // others (among them every track a camera cannot unproject), the count of
    // accepted ones and kind 3. False, with kind 0, when fewer than five
    // tracks can be unprojected or the estimation finds no model.
    virtual bool estimate(const std::vector<Feature::Point>& referencePoints,
                          const std::vector<Feature::Point>& currentPoints,
                          const Camera& referenceCamera, const Camera& currentCamera,
                          RansacResult& record) = 0;

    // `parameters` must outlive the estimation.
    static std::unique_ptr<TwoViewEstimation> create(const odometry::Parameters& parameters);
};

}  // namespace tracker

#endif
