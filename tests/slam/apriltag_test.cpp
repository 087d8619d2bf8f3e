/*
 * Runs the AprilTag step on rendered marker images and checks what it writes to the map. A scene
 * builds a map with a candidate key frame and a frame set around the images; processing then turns
 * detections into landmarks and observations, which the tests read back from key frame 1. Because
 * the markers are drawn from known poses, the estimated camera poses can be measured against the
 * truth. Other tests cover configuration errors, markers without a definition, repeated ids, the
 * switches that turn the step off, stereo pairs and depth at the marker corners.
 */
#include "slam/apriltag.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "tests/support/apriltag_views.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/tracker/camera_cases.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"
#include "tracker/images/depth_frame.hpp"
#include "util/bitmap.hpp"

namespace {

using test_support::PinholeView;
using test_support::TagPlacement;

// Camera from marker: the marker facing the camera at `distance`, turned by
// `yaw` about its vertical axis and `pitch` about its horizontal one, shifted
// sideways by (x, y) metres.
util::SE3 facing(double distance, double yaw = 0, double pitch = 0, double x = 0, double y = 0) {
    // The right-hand factor acts first, so the marker is pitched about its own horizontal axis and
    // the result is then turned by the yaw. Both angles are in radians.
    const Eigen::Quaterniond tilt = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(pitch, Eigen::Vector3d::UnitX());
    return util::SE3(Eigen::Vector3d(x, y, distance), tilt);
}

// The common starting point: landmarks on, one camera, family tag36h11 and a side of 0.3 m. Tests
// that draw the smaller 0.2 m markers and check sizes or poses set the size again or take it from
// a file.
odometry::Parameters tagParameters() {
    odometry::Parameters p;
    p.slam.useAprilTags = true;
    p.slam.useLandmarks = true;
    p.slam.aprilTagFamily = "tag36h11";
    p.slam.aprilTagSize = 0.3f;
    p.tracker.useStereo = false;
    return p;
}

// A map with one pinhole camera per view (the second 12 cm to the right of
// the first) and a candidate key frame 1, and a frame set holding the views.
struct Scene {
    std::unique_ptr<slam::Map> map = slam::createMap();
    tracker::FrameSet frameSet;
    // Keeps the images with the scene, because the frames' bitmaps are made as references to these
    // elements and not to the constructor's argument.
    std::vector<cv::Mat> images;

    // The order matters: the frame set is sized before its frames are filled in, and the key frame
    // exists before a test calls process. Each view gets the same pinhole values twice, once for
    // the map's camera and once for the tracker's, and the two must agree for the poses to come
    // out right.
    explicit Scene(const std::vector<cv::Mat>& views, const PinholeView& view = PinholeView())
        : images(views) {
        frameSet.resize(views.size());
        tracker::FrameSetConfig::FrameList all;
        for (std::size_t i = 0; i < views.size(); ++i) {
            slam::Camera& camera = map->addCamera(static_cast<int>(i));
            // The pose goes from body to camera, so a camera standing 12 cm to the right has a
            // translation of -0.12: points of the body appear shifted to the left in its frame.
            camera.pose.translation = Eigen::Vector3d(-0.12 * static_cast<double>(i), 0, 0);
            const double k[] = {view.fx, view.fy, view.cx, view.cy};
            camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, k, 4);
            tracker::Frame& f = *frameSet.frames[i];
            f.hasImage = true;
            f.image = util::Bitmap::createReference(images[i]);
            f.camera = tracker::buildCamera(
                test_support::cameraDefinition(0, view.fx, view.fy, view.cx, view.cy, {}),
                view.width, view.height);
            all.push_back(i);
        }
        std::shared_ptr<tracker::FrameSetConfig> config = tracker::FrameSetConfig::create();
        config->setAllFrames(all, tracker::FrameDescriptorKind::ORB);
        frameSet.config = config;
        // This id is the one that observation() and the tests look up afterwards.
        map->createCandidateKeyFrame(1);
    }

    // Gives null when the camera has no observation of that marker, checking first so that the
    // getter is called only for one that exists. The pointer refers into the map, so it must not
    // be used after the scene is gone.
    const slam::LandmarkObservation* observation(int id, int camera = 0) const {
        return map->hasLandmarkObservation(1, id, camera)
                   ? &map->getLandmarkObservation(1, id, camera)
                   : nullptr;
    }
};

// Splits the difference of two poses into an angle and a length. The angle is that of the rotation
// left after undoing the truth. The length compares the two translations directly, so for a camera
// pose in the marker frame it is the distance between camera positions, and an angle error adds to
// it: 0.1 degrees at 2 m moves the camera by about 3.5 mm.
void poseError(const util::SE3& estimate, const util::SE3& truth, double& degrees, double& metres) {
    const util::SE3 d = util::SE3::compose(util::SE3::inverse(truth), estimate);
    // Normalized first, since the angle is read from a unit quaternion and the composition can
    // leave small rounding errors.
    degrees = Eigen::AngleAxisd(d.rotation.normalized()).angle() * 180 / M_PI;
    metres = (estimate.translation - truth.translation).norm();
}

TEST(AprilTag, PoseOfSyntheticViewsAtTwoMetres) {
    struct Case {
        double yaw, pitch, x, y;
    };
    // Yaw and pitch in radians, then the sideways shift in metres. The strongest yaw, 0.8, is
    // about 46 degrees.
    const Case cases[] = {
        {0, 0, 0, 0},           {0.5, 0, 0.2, 0},   {-0.6, 0.3, -0.3, 0.1},
        {0.2, -0.5, 0.4, -0.3}, {0.8, 0.2, 0, 0.2}, {-0.3, -0.7, -0.1, -0.2},
    };
    double worstDegrees = 0, worstShare = 0;
    for (const Case& c : cases) {
        const util::SE3 truth = facing(2.0, c.yaw, c.pitch, c.x, c.y);
        PinholeView view;
        view.width = 1280;
        view.height = 960;
        // With this focal length a 0.3 m marker seen head-on at 2 m is 0.3 * 1000 / 2 = 150 pixels
        // wide. The principal point is the middle of the pixel grid, (1280 - 1) / 2 = 639.5
        // across.
        view.fx = view.fy = 1000;
        view.cx = 639.5;
        view.cy = 479.5;
        Scene scene(
            std::vector<cv::Mat>{test_support::renderTags({{"tag36h11", 3, 0.3, truth}}, view)},
            view);
        auto tags = slam::createAprilTag(tagParameters(), nullptr);
        tags->process(scene.frameSet, *scene.map);
        const slam::LandmarkObservation* o = scene.observation(3);
        // Stops the test here if the marker was not detected, because the lines below follow the
        // pointer.
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->valid);
        EXPECT_TRUE(o->hasDefinition);
        double degrees = 0, metres = 0;
        // The observation holds the camera in the marker frame.
        poseError(o->pose, util::SE3::inverse(truth), degrees, metres);
        // The error is judged relative to the distance, sideways shift included: at 2 m the limit
        // of 0.01 allows 2 cm.
        const double share = metres / truth.translation.norm();
        worstDegrees = std::max(worstDegrees, degrees);
        worstShare = std::max(worstShare, share);
        EXPECT_LT(share, 0.01) << c.yaw << " " << c.pitch;
        EXPECT_LT(degrees, 1.0) << c.yaw << " " << c.pitch;
    }
    // Printed for information only; the limits were already checked for each case.
    std::fprintf(stderr, "AprilTag pose at 2 m: worst %.3f %% of the distance, %.3f degrees\n",
                 100 * worstShare, worstDegrees);
}

}  // namespace

namespace {

// A depth frame answering one distance everywhere and remembering the pixels
// it was asked about.
class ConstantDepth : public tracker::DepthFrame {
public:
    explicit ConstantDepth(float distance) : distance(distance) {}
    void setup(int, int, double, bool, std::shared_ptr<const tracker::Camera>,
               std::shared_ptr<const tracker::Camera>, const std::optional<Eigen::Matrix4d>&,
               const std::optional<Eigen::Matrix4d>&) override {}
    void setDepthBitmap(std::shared_ptr<util::Bitmap>,
                        std::shared_ptr<const tracker::StereoDisparity>) override {}
    // Notes the pixel before answering, which is why the list is mutable: the interface makes this
    // method const. A negative distance plays the part of a pixel without depth.
    float getDepthAt(const Eigen::Vector2f& pixel) const override {
        asked.push_back(pixel);
        return distance;
    }
    // The remaining overrides exist because the interface requires them and give fixed answers,
    // such as -1 or null. Only getDepthAt depends on the chosen distance.
    float getPoint(const Eigen::Vector2f&, Eigen::Vector3f&) const override { return -1; }
    std::shared_ptr<const util::PointCloud> getPointCloud() const override { return nullptr; }
    void setPointCloudColors(const util::ColorBuffer&) override {}
    bool hasDepth() const override { return true; }
    std::shared_ptr<const tracker::Camera> getColourCamera() const override { return nullptr; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const override { return nullptr; }
    double getDepthScale() const override { return 1; }
    std::shared_ptr<const tracker::Camera> getDepthCamera() const override { return nullptr; }
    void getDepthPoint(int, int, Eigen::Vector3f&) const override {}
    float getDepthPointAndDepth(int, int, Eigen::Vector3f&) const override { return -1; }

    float distance;
    mutable std::vector<Eigen::Vector2f> asked;
};

cv::Mat view(const std::vector<TagPlacement>& tags) {
    return test_support::renderTags(tags, PinholeView());
}

// A 0.2 m marker at 1.5 m, slightly turned. Two markers in one image are kept apart by x, for
// which the tests use -0.35 and 0.35.
TagPlacement tag(int id, double x = 0, double y = 0, const char* family = "tag36h11") {
    return {family, id, 0.2, facing(1.5, 0.3, -0.2, x, y)};
}

// These errors come from creating the step, before an image is processed. An empty path means that
// no definition file is used and the family parameter decides; an empty family in the table leaves
// the tag36h11 of tagParameters() in place. The last case shows that another known family is
// accepted.
TEST(AprilTag, ConfigurationErrors) {
    test_support::TempDir dir;
    const std::string mixed = dir.write("mixed.json",
                                        R"([{"id": 1, "size": 0.2, "family": "tag36h11",
             "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},
            {"id": 2, "size": 0.2, "family": "tag25h9",
             "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}])");
    const std::string none = dir.write("none.json", "[]");
    struct Case {
        std::string path;
        std::string family;
        std::string error;
    };
    const Case cases[] = {
        {mixed, "", "Tavirel error: All AprilTags must have the same family!"},
        {none, "", "Tavirel error: AprilTag: 0 markers defined in " + none + "!"},
        {"", "tag99h1", "Tavirel error: Unrecognized tag family name: tag99h1."},
        {"", "tag25h9", "<no error>"},
    };
    for (const Case& c : cases) {
        odometry::Parameters p = tagParameters();
        p.slam.aprilTagPath = c.path;
        if (!c.family.empty())
            p.slam.aprilTagFamily = c.family;
        EXPECT_EQ(test_support::messageOf([&] { slam::createAprilTag(p, nullptr); }), c.error);
    }
}

TEST(AprilTag, DefaultFamilyAndDefinition) {
    // Without a file or a family parameter the family is tagStandard41h12.
    odometry::Parameters p = tagParameters();
    // Undoes the family set by tagParameters() by copying the value of a fresh parameter object.
    p.slam.aprilTagFamily = odometry::Parameters().slam.aprilTagFamily;
    Scene scene(std::vector<cv::Mat>{
        view({tag(4, -0.35, 0, "tagStandard41h12"), tag(6, 0.35, 0, "tag36h11")})});
    // Both markers are in the picture, but the detector looks for one family only, so marker 6
    // leaves no observation.
    slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
    EXPECT_NE(scene.observation(4), nullptr);
    EXPECT_EQ(scene.observation(6), nullptr);

    // The size must be set once a marker has to be defined by default.
    p.slam.aprilTagSize = -1.0f;
    Scene again(std::vector<cv::Mat>{view({tag(4, -0.35, 0, "tagStandard41h12")})});
    // Creation succeeds even with the negative size. The error comes from process, when marker 4
    // is met in a new map and needs a definition.
    auto tags = slam::createAprilTag(p, nullptr);
    EXPECT_EQ(test_support::messageOf([&] { tags->process(again.frameSet, *again.map); }),
              "Tavirel error: Invalid aprilTagSize: -1.000000");
}

// With aprilTagId set, only that id gets the default definition. Marker 7 is still added as a
// landmark and its four corner pixels are kept, but it has no corners in the world, a size of 0
// and a zero translation, and it is not valid. Code that reads a pose therefore has to look at the
// flags first.
TEST(AprilTag, OnlyTheDefinedMarkerGetsAPoseAndCorners) {
    odometry::Parameters p = tagParameters();
    p.slam.aprilTagSize = 0.2f;
    p.slam.aprilTagId = 3;
    Scene scene(std::vector<cv::Mat>{view({tag(3, -0.35, 0), tag(7, 0.35, 0)})});
    slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
    ASSERT_TRUE(scene.map->hasLandmark(3));
    ASSERT_TRUE(scene.map->hasLandmark(7));
    const slam::Landmark& defined = scene.map->getLandmark(3);
    ASSERT_EQ(defined.corners.size(), 4u);
    // The default marker stands upright in the x–z plane of the world, its
    // rows along x and its columns downwards.
    EXPECT_NEAR((defined.corners[0] - Eigen::Vector3d(-0.1, 0, -0.1)).norm(), 0,
                1e-7);  // a float side
    // Opposite corners lie half a side from the centre along each axis, 0.2 / 2 = 0.1.
    EXPECT_NEAR((defined.corners[2] - Eigen::Vector3d(0.1, 0, 0.1)).norm(), 0, 1e-7);
    EXPECT_TRUE(scene.map->getLandmark(7).corners.empty());
    const slam::LandmarkObservation* o3 = scene.observation(3);
    const slam::LandmarkObservation* o7 = scene.observation(7);
    ASSERT_TRUE(o3 && o7);
    EXPECT_TRUE(o3->hasDefinition && o3->valid);
    EXPECT_FLOAT_EQ(o3->markerSize, 0.2f);
    EXPECT_FALSE(o7->hasDefinition || o7->valid);
    EXPECT_EQ(o7->markerSize, 0.0f);
    EXPECT_EQ(o7->pose.translation, Eigen::Vector3d::Zero());
    EXPECT_EQ(o7->cornerPixels.size(), 4u);
    EXPECT_FALSE(o3->hasDepth);

    // A limit no refinement meets leaves the detection not valid.
    p.slam.aprilTagMaxReprojectionError = 1e-9;
    Scene strict(std::vector<cv::Mat>{view({tag(3)})});
    slam::createAprilTag(p, nullptr)->process(strict.frameSet, *strict.map);
    ASSERT_NE(strict.observation(3), nullptr);
    // The observation is still stored; only its flag tells that the pose missed the limit.
    EXPECT_FALSE(strict.observation(3)->valid);
}

TEST(AprilTag, RepeatedIdsAreWarnedAboutAndSkipped) {
    Scene scene(std::vector<cv::Mat>{view({tag(5, -0.35, 0), tag(5, 0.35, 0)})});
    auto tags = slam::createAprilTag(tagParameters(), nullptr);
    // Capturing starts just before process and ends right after it, so the text holds only what
    // this call printed.
    testing::internal::CaptureStderr();
    tags->process(scene.frameSet, *scene.map);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tavirel WARN: Detected AprilTag with id=5 multiple times in the same "
                       "image!\n"),
              std::string::npos);
    // The first and the last match are at the same place, so the warning came exactly once. The
    // check above ensures that there is a match at all; without it two failed searches would also
    // compare equal.
    EXPECT_EQ(err.find("multiple times"), err.rfind("multiple times"));
    // Of the two detections with id 5 a single observation remains.
    EXPECT_EQ(scene.map->keyFrameLandmarkObservations(1).size(), 1u);
}

TEST(AprilTag, WithoutLandmarkModeTheMapIsUntouched) {
    odometry::Parameters p = tagParameters();
    p.slam.useLandmarks = false;
    Scene scene(std::vector<cv::Mat>{view({tag(2)})});
    slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
    EXPECT_EQ(scene.map->landmarkCount(), 0u);
    EXPECT_TRUE(scene.map->keyFrameLandmarkObservations(1).empty());
    // Nor does anything happen without useAprilTags.
    p = tagParameters();
    p.slam.useAprilTags = false;
    slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
    EXPECT_EQ(scene.map->landmarkCount(), 0u);
}

// Marker 1 is drawn in both images and marker 2 only in the right one. Marker 1 must be valid
// under either setting, while marker 2 is valid only when both views are not required. Its
// observation is stored in both cases.
TEST(AprilTag, StereoViewsAreRefinedTogether) {
    // Camera 1 sits 12 cm to the right of camera 0 (its pose is body to camera).
    const util::SE3 both = facing(1.5, 0.2, 0.1, 0.0, 0.0);
    const util::SE3 onlyRight = facing(1.5, 0.1, 0.0, 0.5, 0.0);
    // Takes a point from camera 0 to camera 1 and has to match the camera offset used in Scene.
    // The marker at x = 0.5 for camera 0 is thus drawn at x = 0.38 for camera 1.
    const util::SE3 shift(Eigen::Vector3d(-0.12, 0, 0), Eigen::Quaterniond::Identity());
    auto place = [&](const util::SE3& pose, bool right) {
        return right ? util::SE3::compose(shift, pose) : pose;
    };
    struct Case {
        bool requireBoth;
        bool rightOnlyValid;
    };
    for (const Case& c : {Case{true, false}, Case{false, true}}) {
        odometry::Parameters p = tagParameters();
        p.tracker.useStereo = true;
        p.slam.aprilTagId = 1;
        p.slam.aprilTagSize = 0.2f;
        p.slam.aprilTagRequireBothViews = c.requireBoth;
        // Marker 1 in both images; marker 1's definition serves marker 2 too
        // through a file-less session only for id 1, so marker 2 uses the
        // file below.
        test_support::TempDir dir;
        p.slam.aprilTagPath = dir.write("tags.json",
                                        R"([{"id": 1, "size": 0.2, "family": "tag36h11",
                 "tagToWorld": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]},
                {"id": 2, "size": 0.2, "family": "tag36h11",
                 "tagToWorld": [[1,0,0,2],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}])");
        const cv::Mat left = view({{"tag36h11", 1, 0.2, place(both, false)}});
        const cv::Mat right = view({{"tag36h11", 1, 0.2, place(both, true)},
                                    {"tag36h11", 2, 0.2, place(onlyRight, true)}});
        Scene scene(std::vector<cv::Mat>{left, right});
        slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
        const slam::LandmarkObservation* l = scene.observation(1, 0);
        const slam::LandmarkObservation* r = scene.observation(1, 1);
        const slam::LandmarkObservation* alone = scene.observation(2, 1);
        ASSERT_TRUE(l && r && alone);
        EXPECT_TRUE(l->valid && r->valid);
        EXPECT_EQ(alone->valid, c.rightOnlyValid);
        // The left image does not show marker 2, and no observation is made up for it from the
        // right one.
        EXPECT_EQ(scene.observation(2, 0), nullptr);
        // Both views of marker 1 give the poses of their own cameras.
        double degrees = 0, metres = 0;
        // The right view is compared with the truth shifted into camera 1. Against the pose of
        // camera 0 it would be about 12 cm off, well beyond the 2 cm limit.
        poseError(r->pose, util::SE3::inverse(place(both, true)), degrees, metres);
        EXPECT_LT(metres, 0.02);
        EXPECT_LT(degrees, 1.0);
    }
}

TEST(AprilTag, DepthIsReadAtTheCornersInsideTheImage) {
    // One run has a usable depth and one has none. The marker stands at 1.5 m but the depth frame
    // answers 1.4, so a match shows that the value was read from the depth frame and not worked
    // out from the pose.
    for (float distance : {1.4f, -1.0f}) {
        Scene scene(std::vector<cv::Mat>{view({tag(2)})});
        auto depth = std::make_shared<ConstantDepth>(distance);
        scene.frameSet.frames[0]->depthFrame = depth;
        odometry::Parameters p = tagParameters();
        p.tracker.useStereo = true;  // a depth set is recognised by its depth frame
        slam::createAprilTag(p, nullptr)->process(scene.frameSet, *scene.map);
        const slam::LandmarkObservation* o = scene.observation(2);
        ASSERT_NE(o, nullptr);
        // The depth frame reports that it has depth in both runs, so the flag must follow from the
        // values read at the corners.
        EXPECT_EQ(o->hasDepth, distance > 0);
        if (distance > 0) {
            ASSERT_EQ(o->cornerDepths.size(), 4u);
            EXPECT_EQ(o->cornerDepths[3], distance);
            // One reading for each corner, with no second look at the same pixel.
            EXPECT_EQ(depth->asked.size(), 4u);
        }
        // The largest allowed coordinates are those of the last column and row of a 640 by 480
        // image.
        for (const Eigen::Vector2f& pixel : depth->asked)
            EXPECT_TRUE(pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() <= 639 && pixel.y() <= 479);
    }
}

}  // namespace
