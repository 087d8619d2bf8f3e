#ifndef TAVIREL_TRACKER_IMAGE_SHARED_DATA_HPP
#define TAVIREL_TRACKER_IMAGE_SHARED_DATA_HPP

// What all images with depth of one camera setup share: a copy of the
// parameters, the cameras' IMU-to-camera transforms with the primary-to-
// secondary transform, and the pools of depth frames ("depth frame") and of
// copies of incoming depth bitmaps ("depth image"). Made by an image factory
// and held by it and by every image it made, so it lives as long as any of
// them. Used by the tracking thread; the pools are not locked.

#include <memory>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/images/image.hpp"
#include "util/allocator.hpp"

namespace tracker {

class ImageWithDepthMap::SharedDataBase {
public:
    SharedDataBase(const odometry::Parameters& parameters, const Image::Transforms& transforms);
    virtual ~SharedDataBase();
    SharedDataBase(const SharedDataBase&) = delete;
    SharedDataBase& operator=(const SharedDataBase&) = delete;

    // A pooled copy of the pixels; the pool's entry shape is that of the first
    // bitmap copied.
    std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap& depth);
    std::shared_ptr<DepthFrame> nextDepthFrame() { return depthFramePool.next(); }
    const odometry::ParametersTracker& trackerParameters() const { return parameters.tracker; }

    const odometry::Parameters parameters;
    const Image::Transforms transforms;
    Eigen::Matrix4d primaryToSecondary = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d secondaryToPrimary = Eigen::Matrix4d::Identity();

private:
    util::Allocator<DepthFrame> depthFramePool;
    std::unique_ptr<util::Allocator<util::Bitmap>> depthImagePool;
};

// The second view of an RGB-D or pre-tracked depth instant.
struct RGBDSecondary {
    // Carries each point of `primary` with depth into the second camera (the
    // primary's depth camera) through the shared primary-to-secondary
    // transform: the projected position with status tracked, otherwise the
    // point itself with status lost. One output per input point.
    static void transferPoints(const ImageWithDepthMap& primary, const Image::Points& in,
                               Image::Points& out, std::vector<std::int32_t>& statuses);
};

}  // namespace tracker

#endif
