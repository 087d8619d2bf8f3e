/*
 * Computes a disparity image for the first stereo pair and attaches it to the left frame as
 * aligned depth. The depth frame comes from a pool; the StereoDisparity is made once, on the first
 * accepted pair, and its ownership is shared with the depth frames that read through it. Pairs
 * after the first are not looked at.
 */
#include <utility>

#include "tracker/frames/frame_set.hpp"
#include "tracker/images/depth_frame.hpp"
#include "tracker/stereo/stereo_disparity.hpp"
#include "util/allocator.hpp"

namespace tracker {

namespace {

// The frame's IMU-to-camera transform: its camera entry's when bound, else
// its own; none while it is all zeros (not given).
std::optional<Eigen::Matrix4d> imuToCameraOf(const Frame& frame) {
    const Eigen::Matrix4d& t = frame.cameraEntry ? frame.getImuToCamera() : frame.imuToCamera;
    if (t.isZero(0.0))
        return std::nullopt;
    return t;
}

class DepthFrameFactoryImpl : public DepthFrameFactory {
public:
    explicit DepthFrameFactoryImpl(const odometry::Parameters& parameters)
        : pool([settings =
                    DepthFrame::settingsOf(parameters)] { return DepthFrame::create(settings); },
               "depth frame") {}

    void attachStereoDepth(std::vector<std::pair<Frame*, Frame*>> pairs) override {
        if (pairs.empty())
            return;
        Frame* left = pairs[0].first;
        Frame* right = pairs[0].second;
        if (!left || !right || left->depthFrame || !left->image || !right->image ||
            left->isDepthFrame() || right->isDepthFrame() || left->disparityToDepth.isZero(0.0))
            return;
        const int width = left->image->getWidth(), height = left->image->getHeight();
        if (!disparity)
            disparity = StereoDisparity::create(width, height, left->disparityToDepth);
        // Computed before the depth frame is attached, so a throw here leaves the left frame
        // without one.
        std::shared_ptr<util::Bitmap> disparityImage =
            disparity->computeDisparity(*left->image, *right->image);
        std::shared_ptr<DepthFrame> depth = pool.next();
        left->depthFrame = depth;
        // The right transform is dropped when the left is missing, because DepthFrame::setup calls
        // value() on the colour transform whenever a depth one is given.
        std::optional<Eigen::Matrix4d> leftTransform = imuToCameraOf(*left);
        std::optional<Eigen::Matrix4d> rightTransform =
            leftTransform ? imuToCameraOf(*right) : std::nullopt;
        // The disparity image is read as lying over the left image, so the left camera serves as
        // both. Setup goes first because it clears the bitmap.
        depth->setup(width, height, 1.0, true, left->camera, left->camera, leftTransform,
                     rightTransform);
        depth->setDepthBitmap(std::move(disparityImage), disparity);
    }

private:
    std::shared_ptr<StereoDisparity> disparity;
    util::Allocator<DepthFrame> pool;
};

}  // namespace

DepthFrameFactory::~DepthFrameFactory() = default;

std::unique_ptr<DepthFrameFactory> DepthFrameFactory::create(
    const odometry::Parameters& parameters) {
    return std::make_unique<DepthFrameFactoryImpl>(parameters);
}

}  // namespace tracker
