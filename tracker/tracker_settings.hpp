#ifndef TAVIREL_TRACKER_TRACKER_SETTINGS_HPP
#define TAVIREL_TRACKER_TRACKER_SETTINGS_HPP

// The settings of the front end's image primitives, read from the tracker group
// of the engine's parameter record.

#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/primitives/feature_detector.hpp"
#include "tracker/primitives/image_pyramid.hpp"
#include "tracker/primitives/optical_flow.hpp"
#include "tracker/primitives/sub_pixel_adjuster.hpp"

namespace tracker {

ImagePyramid::Settings pyramidSettings(const odometry::ParametersTracker& parameters);
OpticalFlow::Settings opticalFlowSettings(const odometry::ParametersTracker& parameters);
FeatureDetector::Settings featureDetectorSettings(const odometry::ParametersTracker& parameters);
SubPixelAdjuster::Settings subPixelSettings(const odometry::ParametersTracker& parameters);
FrameSetConfig::Settings frameSetConfigSettings(const odometry::ParametersTracker& parameters);

}  // namespace tracker

#endif
