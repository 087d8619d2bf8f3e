#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_DETECTORS_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_DETECTORS_HPP

// The detectors behind slam::Descriptors, made through its createDetector.

#include <memory>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptors.hpp"

namespace slam {

// Our own ORB (kind 0) for width × height images.
std::unique_ptr<Descriptors::Detector> createOrbDetector(int width, int height, int maxKeyPoints,
                                                         const odometry::Parameters& parameters);

// OpenCV's ORB (kind 1) or SIFT (kind 2) by `slam.descriptorType`; any other
// kind fails with the internal check kCheckOpenCvDetectorKind.
std::unique_ptr<Descriptors::Detector> createOpenCvDetector(int maxKeyPoints,
                                                            const odometry::ParametersSlam& slam);

}  // namespace slam

#endif
