#ifndef TAVIREL_TRACKER_DEPTH_FRAME_HPP
#define TAVIREL_TRACKER_DEPTH_FRAME_HPP

// A depth image seen from a reference (colour) camera: registered to the
// colour image ("aligned"), taken by a depth camera of its own ("unaligned"),
// or a disparity image read through the stereo disparity that made it. For any
// colour pixel it answers the 3-D point in the colour camera frame and its
// distance, and it builds a sampled point cloud with optional normals.
//
// Depth frames are pooled: `setup` begins a new use, `setDepthBitmap` supplies
// the depth. A frame is prepared by one thread and then read, from any number
// of threads; the point cloud is built once per depth bitmap on first request
// (under a lock, so concurrent first requests get the same cloud). Lookups
// without depth answer a value of 0 or less and never throw.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "parameters/parameters.hpp"
#include "tracker/cameras/camera.hpp"
#include "util/bitmap.hpp"
#include "util/point_cloud.hpp"

namespace tracker {

class Frame;
class StereoDisparity;

class DepthFrame {
public:
    // The parameters a depth frame reads, copied when it is made.
    struct Settings {
        float nearDistance = 0.25f;     // ray search: nearest distance
        double farDistance = 1e6;       // ray search: farthest distance
        float cloudMinDistance = 0.2f;  // point cloud, also a floor of nearDistance
        float cloudMaxDistance = 20.0f;
        int cloudStep = 5;  // sampling step in pixels
        bool normals = false;
        int normalRadius = 1;            // pixels
        float normalMaxDistance = 0.1f;  // metres
    };
    static Settings settingsOf(const odometry::Parameters& parameters);

    static std::unique_ptr<DepthFrame> create(const odometry::Parameters& parameters);
    static std::unique_ptr<DepthFrame> create(const Settings& settings);

    virtual ~DepthFrame();

    // Colour image size, metres per depth unit, whether the depth is
    // registered to the colour image, the two cameras and the optional
    // IMU-to-camera transforms (the depth one needs the colour one). Releases
    // the depth bitmap and the cloud of the previous use.
    virtual void setup(int width, int height, double depthScale, bool aligned,
                       std::shared_ptr<const Camera> colourCamera,
                       std::shared_ptr<const Camera> depthCamera,
                       const std::optional<Eigen::Matrix4d>& colourImuToCamera,
                       const std::optional<Eigen::Matrix4d>& depthImuToCamera) = 0;
    // With a depth source, `bitmap` is its disparity image. Invalidates the
    // point cloud of an earlier bitmap.
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> bitmap,
                                std::shared_ptr<const StereoDisparity> depthSource) = 0;

    // Distance of the colour pixel's point; negative when there is none.
    virtual float getDepthAt(const Eigen::Vector2f& pixel) const = 0;
    // The colour pixel's point in the colour camera frame and its squared
    // distance; 0 or less when there is none.
    virtual float getPoint(const Eigen::Vector2f& pixel, Eigen::Vector3f& point) const = 0;
    // The cloud of the current depth bitmap, built on first request; an empty
    // cloud without depth. A cloud handed out is never changed afterwards.
    virtual std::shared_ptr<const util::PointCloud> getPointCloud() const = 0;
    // Later requests get the current cloud with these colours (one per point;
    // otherwise, or before the cloud was built, nothing changes). Clouds
    // already handed out stay as they were.
    virtual void setPointCloudColors(const util::ColorBuffer& colors) = 0;
    virtual bool hasDepth() const = 0;
    virtual std::shared_ptr<const Camera> getColourCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    // The point of a colour pixel (aligned) or depth pixel (unaligned).
    virtual void getDepthPoint(int x, int y, Eigen::Vector3f& point) const = 0;
    // The point of a depth pixel and its squared distance, or −1.
    virtual float getDepthPointAndDepth(int x, int y, Eigen::Vector3f& point) const = 0;
};

// Stereo depth of rectified frame pairs, into pooled depth frames. Owned by
// the odometry's point-cloud handling; one thread at a time.
class DepthFrameFactory {
public:
    static std::unique_ptr<DepthFrameFactory> create(const odometry::Parameters& parameters);

    virtual ~DepthFrameFactory();

    // Gives the first frame of the first pair a disparity depth frame, when
    // it has none yet, both frames have images and are not depth frames, and
    // the first frame carries a disparity-to-depth matrix.
    virtual void attachStereoDepth(std::vector<std::pair<Frame*, Frame*>> pairs) = 0;
};

}  // namespace tracker

#endif
