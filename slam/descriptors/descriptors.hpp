#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTORS_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTORS_HPP

// The key-point descriptor component of the configured kind
// (`slam.descriptorType`): it hands out detectors for a fixed image size. Each
// owner (map-point creation, the replay's ORB filter) uses its component and
// detectors from one thread at a time; a detector keeps scratch state.

#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_source.hpp"

namespace slam {

class Descriptors {
public:
    class Detector {
    public:
        virtual ~Detector() = default;
        // Key points and descriptors of an 8-bit grey image into `out`,
        // replacing what it held.
        virtual void detect(const cv::Mat& grey, SingleCameraDescriptorSource& out) = 0;
    };

    virtual ~Descriptors() = default;
    // A detector for `width` × `height` images keeping at most
    // `maxKeyPoints` key points.
    virtual std::unique_ptr<Detector> createDetector(int width, int height, int maxKeyPoints,
                                                     const odometry::Parameters& parameters) = 0;
};

// Kinds 0 and 1: ORB (32-byte binary descriptors), kind 2: SIFT (128 floats).
// Kinds 3 to 7 have no detector in this build (internal check), kind 8 is the
// engine error "not supported in the build", any other kind an internal check.
std::unique_ptr<Descriptors> createDescriptors(const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
