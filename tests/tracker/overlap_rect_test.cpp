#include "tracker/frames/overlap_rect.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tracker/camera_cases.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

using tracker::FrameSetConfig;
using tracker::OverlapRect;

// A frame with a pinhole camera and its own camera entry.
struct RigFrame {
    RigFrame(const Eigen::Matrix4d& imuToCamera, int width = 640, int height = 480,
             double focal = 500.0) {
        entry.width = width;
        entry.height = height;
        entry.imuToCamera = imuToCamera;
        frame = tracker::Frame::create();
        frame->camera = tracker::buildCamera(
            test_support::cameraDefinition(0, focal, focal, width / 2.0, height / 2.0, {}), width,
            height);
        frame->cameraEntry = &entry;
    }
    FrameSetConfig::CameraEntry entry;
    std::unique_ptr<tracker::Frame> frame;
};

Eigen::Matrix4d transform(const Eigen::Matrix3d& r, const Eigen::Vector3d& t) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = r;
    m.topRightCorner<3, 1>() = t;
    return m;
}

// A camera whose rays are never finite.
class BrokenCamera : public tracker::Camera {
public:
    bool pixelToRay(const Eigen::Vector2d&, Eigen::Vector3d& ray) const override {
        ray = Eigen::Vector3d::Constant(std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    bool isValidPixel(const Eigen::Vector2d&) const override { return true; }
    bool rayToPixel(const Eigen::Vector3d&, Eigen::Vector2d& pixel, Jacobian*) const override {
        pixel.setZero();
        return true;
    }
    double getFocalLength() const override { return 1.0; }
    void getImageSize(int& w, int& h) const override { w = h = 10; }
    tracker::CameraDefinition getParameters() const override { return {}; }
    Eigen::Matrix3d getRotation() const override { return Eigen::Matrix3d::Identity(); }
};

TEST(OverlapRect, Rigs) {
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d turned =
        Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix();
    // Camera 1 sits 0.1 m to the right of camera 0 (x of camera 1 = x of
    // camera 0 − 0.1): a point at depth z appears f * 0.1 / z pixels further
    // left. The distance runs along the ray: the side probes at 2 m lie at a
    // depth of 2 / |(320 / 500, 0, 1)|.
    const double parallax = 500 * 0.1 / (2.0 / std::hypot(320.0 / 500.0, 1.0));
    const Eigen::Matrix4d left = transform(I, Eigen::Vector3d::Zero());
    const Eigen::Matrix4d right = transform(I, Eigen::Vector3d(-0.1, 0, 0));
    struct Case {
        std::string name;
        Eigen::Matrix4d source, target;
        float distance;
        bool result;
        OverlapRect expected;
    };
    const std::vector<Case> cases = {
        // Every probe maps onto itself; the probes at u = W and v = H lie
        // just outside the target and leave the far edges alone.
        {"identicalAtInfinity", left, left, -1.0f, true, {3, 5, 0, 0, 640, 480}},
        {"baselineAtInfinity", left, right, -1.0f, true, {3, 5, 0, 0, 640, 480}},
        // Parallax of 500 * 0.1 / 2 = 25 pixels.
        {"baselineAtTwoMetres",
         left,
         right,
         2.0f,
         true,
         {3, 5, 0, 0, static_cast<float>(640 - parallax), 480}},
        {"baselineReversed",
         right,
         left,
         2.0f,
         true,
         {3, 5, static_cast<float>(parallax), 0, 640, 480}},
        {"oppositeDirection",
         left,
         transform(turned, Eigen::Vector3d::Zero()),
         -1.0f,
         false,
         {3, 5, 0, 0, 640, 480}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RigFrame source(c.source), target(c.target);
        OverlapRect rect;
        EXPECT_EQ(tracker::computeOverlapRect(3, 5, *source.frame, *target.frame, rect, c.distance),
                  c.result);
        EXPECT_EQ(rect.sourceIndex, c.expected.sourceIndex);
        EXPECT_EQ(rect.targetIndex, c.expected.targetIndex);
        EXPECT_NEAR(rect.left, c.expected.left, 1e-3);
        EXPECT_NEAR(rect.top, c.expected.top, 1e-3);
        EXPECT_NEAR(rect.right, c.expected.right, 1e-3);
        EXPECT_NEAR(rect.bottom, c.expected.bottom, 1e-3);
    }
}

TEST(OverlapRect, ProjectPixel) {
    const Eigen::Matrix3d I = Eigen::Matrix3d::Identity();
    RigFrame source(transform(I, Eigen::Vector3d::Zero()));
    RigFrame target(transform(I, Eigen::Vector3d(-0.1, 0, 0)), 320, 240, 250.0);
    Eigen::Vector2d out;
    // Half the focal length and image size: (400, 300) at 5 m along its ray
    // (depth 5 / |(0.16, 0.12, 1)|) lands at (200 − 250 * 0.1 / depth, 150).
    EXPECT_TRUE(tracker::projectPixelToFrame({400, 300}, out, *source.frame, *target.frame, 5.0f));
    const double depth = 5.0 / std::sqrt(1.0 + 0.16 * 0.16 + 0.12 * 0.12);
    EXPECT_NEAR(out.x(), 200.0 - 250 * 0.1 / depth, 1e-9);
    EXPECT_NEAR(out.y(), 150.0, 1e-9);
    // Far right of the source lands beyond the target's width.
    EXPECT_FALSE(
        tracker::projectPixelToFrame({640, 240}, out, *source.frame, *target.frame, -1.0f));
    EXPECT_NEAR(out.x(), 320.0, 1e-9);

    RigFrame broken(transform(I, Eigen::Vector3d::Zero()));
    broken.frame->camera = std::make_shared<BrokenCamera>();
    EXPECT_FALSE(tracker::projectPixelToFrame({1, 1}, out, *broken.frame, *target.frame, -1.0f));
    EXPECT_TRUE(std::isinf(out.x()) && std::isinf(out.y()));
    // A frame without camera model gives no overlap either.
    broken.frame->camera.reset();
    EXPECT_FALSE(tracker::projectPixelToFrame({1, 1}, out, *broken.frame, *target.frame, -1.0f));
}

}  // namespace
