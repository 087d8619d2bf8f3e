/*
 * Copies fields of the tracker parameter group into the settings struct of each image primitive,
 * without scaling or range checks. The values are taken at the moment of the call, so a later
 * change to the parameters reaches a primitive only when its settings are read again.
 */
#include "tracker/tracker_settings.hpp"

namespace tracker {

// The level count and window size come from the same two fields that opticalFlowSettings reads.
// Keep both functions on the same fields, so that the flow is not set up for levels or windows the
// pyramid was not configured for.
ImagePyramid::Settings pyramidSettings(const odometry::ParametersTracker& p) {
    ImagePyramid::Settings s;
    s.maxLevel = p.pyramidLevels;
    s.windowSize = p.opticalFlowWindowSize;
    return s;
}

OpticalFlow::Settings opticalFlowSettings(const odometry::ParametersTracker& p) {
    OpticalFlow::Settings s;
    s.windowSize = p.opticalFlowWindowSize;
    s.maxLevel = p.pyramidLevels;
    s.maxIterations = p.opticalFlowMaxIterations;
    s.epsilon = p.opticalFlowEpsilon;
    s.minEigThreshold = p.opticalFlowMinEigenThreshold;
    s.adaptMinEigThreshold = p.adaptOpticalFlowThreshold;
    s.targetTrackedShare = p.opticalFlowTargetShare;
    return s;
}

FeatureDetector::Settings featureDetectorSettings(const odometry::ParametersTracker& p) {
    FeatureDetector::Settings s;
    s.kind = p.featureDetector;
    s.fastThreshold = p.fastThreshold;
    s.adaptFastThreshold = p.adaptFastThreshold;
    s.fastTargetFactor = p.fastTargetFactor;
    s.maxTracks = p.maxTracks;
    s.gfttQualityLevel = p.gfttQualityLevel;
    s.gfttMinDistance = p.gfttMinDistance;
    s.gfttBlockSize = p.gfttBlockSize;
    s.gfttK = p.gfttHarrisK;
    s.showMasks = p.copyDetectionMasks;
    return s;
}

SubPixelAdjuster::Settings subPixelSettings(const odometry::ParametersTracker& p) {
    SubPixelAdjuster::Settings s;
    s.maxIterations = p.subPixelMaxIterations;
    s.windowHalfSize = p.subPixelWindowHalfSize;
    s.epsilon = p.subPixelEpsilon;
    return s;
}

FrameSetConfig::Settings frameSetConfigSettings(const odometry::ParametersTracker& p) {
    FrameSetConfig::Settings s;
    s.overlapMode = p.cameraOverlapMode;
    s.overlapFraction = p.cameraOverlapFraction;
    s.overlapDistance = p.cameraOverlapDistance;
    s.orbDescriptors = p.useOrbDescriptors;
    // Two independent switches: detecting and reading FREAK descriptors can both be set, and no
    // precedence is settled here.
    s.freakDescriptors = p.detectFreakDescriptors;
    s.freakDescriptorsAlternative = p.readFreakDescriptors;
    return s;
}

}  // namespace tracker
