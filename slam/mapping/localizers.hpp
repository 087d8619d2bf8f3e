#ifndef TAVIREL_SLAM_MAPPING_LOCALIZERS_HPP
#define TAVIREL_SLAM_MAPPING_LOCALIZERS_HPP

// Two ways of placing the candidate key frame in an existing map when
// ordinary tracking cannot:
// - the landmark localizer (landmark mode): the first time enough landmark
//   (AprilTag) observations exist it moves the map into the landmarks' frame
//   from one observation of the candidate, then re-optimises all key frames
//   with the landmark evidence on every call;
// - the single-shot localizer: re-recognition against every described map
//   point, and on success the candidate moves to the recognised pose.
//
// One of each per SLAM runner, used on its thread; neither owns the
// component it works through.

#include <cstddef>
#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/camera.hpp"
#include "slam/map.hpp"
#include "slam/mapping/loop_closure_optimizer.hpp"
#include "slam/mapping/re_recognition.hpp"

namespace slam {

class LandmarkLocalizer {
public:
    virtual bool isLocalized() const = 0;
    // `result.keyFrame` is cleared; its statistics receive the optimiser's.
    virtual bool localize(Map& map, ReRecognition::Result& result) = 0;
    // True once after slam.landmarkMapResetFailures consecutive failed
    // optimisations (never with 0 or an empty map).
    virtual bool shouldResetMap(const Map& map) = 0;
    virtual ~LandmarkLocalizer();
};

class Localizer {
public:
    virtual ~Localizer();
    virtual bool localize(Map& map, const Camera& camera, ReRecognition::Result& result) = 0;
    virtual cv::Mat debugImage(const cv::Mat& image) const = 0;
};

// The parameters and the optimiser must outlive the localizer.
std::unique_ptr<LandmarkLocalizer> createLandmarkLocalizer(
    const odometry::ParametersSlam& parameters, LoopClosureOptimizer& optimizer);
// Kept by reference: a temporary would be gone before the first call.
std::unique_ptr<LandmarkLocalizer> createLandmarkLocalizer(
    const odometry::ParametersSlam&& parameters, LoopClosureOptimizer& optimizer) = delete;
std::unique_ptr<Localizer> createLocalizer(ReRecognition& reRecognition);

}  // namespace slam

#endif
