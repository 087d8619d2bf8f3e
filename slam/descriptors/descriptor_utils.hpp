#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_UTILS_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_UTILS_HPP

// Brute-force descriptor matching between two per-camera containers and
// between map points, by the distance of the given descriptor properties
// (which must outlive the utilities). Matches are cv::DMatch records with
// imgIdx −1. The utilities keep scratch lists between calls: one thread at a
// time, and no call while another runs.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.hpp"
#include "slam/descriptors/descriptor_properties.hpp"
#include "slam/descriptors/descriptor_source.hpp"

namespace slam {

class Map;
struct KeyFrame;

class DescriptorUtils {
public:
    virtual ~DescriptorUtils();
    // For every query descriptor the nearest train descriptor (the earliest
    // on ties): one match per query descriptor, with the key-point indexes of
    // both descriptors. Nothing when either side has no descriptor, or when
    // the two sides' descriptor sizes differ.
    virtual void matchAll(const SingleCameraDescriptorSource& train,
                          const SingleCameraDescriptorSource& query,
                          std::vector<cv::DMatch>& matches) = 0;
    // For every map point the key frame observes that has descriptors, the
    // nearest other candidate (over all descriptor pairs), kept when its
    // distance is within the kind's threshold at `ratio`; queryIdx and
    // trainIdx are map-point ids. Candidates without descriptors take no part.
    virtual void matchMapPoints(const Map& map, const KeyFrame& keyFrame,
                                const std::vector<int>& candidateMapPointIds,
                                std::vector<cv::DMatch>& matches, float ratio) = 0;
    // The image unchanged: nothing is drawn.
    virtual cv::Mat visualize(const cv::Mat& image, const KeyFrameDescriptors& descriptors,
                              int cameraId) = 0;
};

// With `slam.descriptorMatcherType` 1 (the Python matcher, absent from this
// build) it fails with the internal check kCheckOrbPythonMatcher for kinds 0
// and 1, kCheckFloatPythonMatcher for kinds 2 to 7 and
// kCheckOtherPythonMatcher otherwise; any other matcher gives the built-in
// utilities.
std::unique_ptr<DescriptorUtils> createDescriptorUtils(const DescriptorProperties& properties,
                                                       const odometry::ParametersSlam& parameters);
// The built-in utilities, whatever the configured matcher.
std::unique_ptr<DescriptorUtils> createBuiltInDescriptorUtils(
    const DescriptorProperties& properties);

}  // namespace slam

#endif
