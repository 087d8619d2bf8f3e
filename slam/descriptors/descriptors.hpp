#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTORS_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTORS_HPP

// The key-point descriptor component of the configured kind
// (`slam.descriptorType`): it hands out detectors for a fixed image size, and
// owns the properties and matching utilities of its kind. Each owner
// (map-point creation, re-recognition, the replay's ORB filter) uses its
// component and detectors from one thread at a time; a detector keeps scratch
// state.

#include <memory>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/descriptors/descriptor_utils.hpp"

namespace slam {

class Descriptors {
public:
    class Detector {
    public:
        virtual ~Detector() = default;
        // Key points and descriptors of an 8-bit grey image into `out`,
        // replacing what it held.
        virtual void detect(const cv::Mat& grey, SingleCameraDescriptorSource& out) = 0;
        // A picture of the last pyramid (our own ORB); OpenCV's detectors
        // fail with the internal check kCheckOpenCvDetectorDebugImage.
        virtual cv::Mat debugImage() = 0;
    };

    virtual ~Descriptors() = default;
    // A detector for `width` × `height` images keeping at most
    // `maxKeyPoints` key points.
    virtual std::unique_ptr<Detector> createDetector(int width, int height, int maxKeyPoints,
                                                     const odometry::Parameters& parameters) = 0;
    virtual DescriptorUtils& utils() = 0;
    virtual DescriptorProperties& properties() = 0;
};

// Kind 0: our own ORB; 1: OpenCV's ORB (both 32-byte binary descriptors);
// 2: OpenCV's SIFT (128 floats). Kinds 3 to 7 have no detector in this build
// (internal check kCheckDescriptorKindUnavailable), kind 8 is the engine error
// "not supported in the build", any other kind the internal check
// kCheckDescriptorKind; so are the failures of the kind's properties and
// utilities.
std::unique_ptr<Descriptors> createDescriptors(const odometry::ParametersSlam& parameters);

}  // namespace slam

#endif
