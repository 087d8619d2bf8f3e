/*
 * Resets a sample between input lines and tells whether it holds anything, working on the present
 * flags and marker numbers; a field added to one method belongs in the other too.
 */
#include "replay/input/input_sample.hpp"

namespace odometry {

void InputSample::clear() {
    time = 0.0;
    frameNumber = -1;
    hasAccelerometer = false;
    hasGyroscope = false;
    hasMagnetometer = false;
    hasWorldMagneticField = false;
    hasAltitude = false;
    hasSpeed = false;
    hasVpsRaysTo3D = false;
    hasVpsRaysToWgs = false;
    vpsCameraIndex = -1;
    hasFrames = false;
    unusableFrames = false;
    // Drops this sample's shares of the decoded bitmaps.
    if (hasImages)
        images.clear();
    hasImages = false;
    hasGnss = false;
    hasLidar = false;
    hasVelocity = false;
    hasExternalPose = false;
    hasPoseLine = false;
    hasSampleFeatures = false;
    triggerTag = -1;
    shouldSkip = false;
    lineNumber = 0;
}

bool InputSample::isEmpty() const {
    return time == 0.0 && frameNumber == -1 && !hasAccelerometer && !hasGyroscope &&
           !hasMagnetometer && !hasWorldMagneticField && !hasAltitude && !hasSpeed &&
           !hasVpsRaysTo3D && !hasVpsRaysToWgs && vpsCameraIndex == -1 && !hasFrames &&
           !unusableFrames && !hasImages && !hasGnss && !hasLidar && !hasVelocity &&
           !hasExternalPose && !hasPoseLine && !hasSampleFeatures && triggerTag == -1 &&
           !shouldSkip;
}

}  // namespace odometry
