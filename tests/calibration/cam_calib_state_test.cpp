// The steps of the visual calibration state one by one, on small scripted
// datasets: camera type lists, the base calibration copied or replaced, the
// frames the intrinsics guess scans, invalid poses, the extrinsics chain, the
// measurements and projections of the optimisation, the iteration report,
// and the three cache files (loaded when they fit, replaced when not).

#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_cache.hpp"

namespace {

using calibration_test::makeCamera;
using rigcal::CamCalibState;
using rigcal::FrameCameraKey;

// In nanoseconds, so frames are 50 ms apart. Frame i has the time 50'000'000 · (i + 1): frame 0 is
// at 50'000'000 and no frame sits at time zero.
constexpr std::int64_t kStep = 50'000'000;

// Frames kStep apart from kStep on, blank 8 × 8 images (nothing to detect),
// a given image size and an optional base calibration.
class StepDataset : public rigcal::VioDataset {
public:
    // The reported size and the real image size are independent: `imageSize` gives 752 × 480
    // unless told otherwise, while the images stay 8 × 8. The default has its centre at (376,
    // 240), the principal point used by the cameras of these tests, so change them together.
    StepDataset(int frames, int cameras, int width = 752, int height = 480)
        : cameras(cameras), width(width), height(height) {
        for (int i = 0; i < frames; ++i) {
            times.push_back(kStep * (i + 1));
            // Recorded times lie 7 ns after the image times, so a key built from the wrong list
            // matches no frame.
            sources.push_back(kStep * (i + 1) + 7);
        }
    }
    std::uint64_t cameraCount() const override { return static_cast<std::uint64_t>(cameras); }
    bool hasImu() const override { return false; }
    std::vector<std::int64_t>& imageTimestamps() override { return times; }
    std::vector<std::int64_t>& recordedTimestamps() override { return sources; }
    const std::vector<rigcal::ImuReading>& accelData() const override { return imu; }
    const std::vector<rigcal::ImuReading>& gyroData() const override { return imu; }
    const std::vector<std::int64_t>& groundTruthTimestamps() const override { return none; }
    const std::vector<rigcal::SE3>& groundTruthPoses() const override { return poses; }
    std::int64_t timeOffsetNs() const override { return 0; }
    // The timestamp is ignored and all entries share one image pointer, so a caller that wrote
    // into one camera's image would change the others too. One call counts as one request however
    // many cameras there are; the cache tests read `requests` to learn whether detection ran.
    std::vector<rigcal::CameraImage> imagesAt(std::int64_t) override {
        ++requests;
        std::vector<rigcal::CameraImage> entries(cameras);
        for (auto& e : entries)
            e.image = image;
        return entries;
    }
    void imageSize(int& w, int& h) override {
        w = width;
        h = height;
    }
    // Points into the optional, so the result lasts as long as the dataset and until `base` is
    // assigned again. Null means that there is no base calibration, which sends
    // `initCamIntrinsics` to the guess from detected corners.
    const rigcal::Calibration<double>* baseCalibration() override {
        return base ? &*base : nullptr;
    }

    std::optional<rigcal::Calibration<double>> base;
    // Stays 0 when the corners come from the cache and reaches the frame count when detection runs
    // over the dataset.
    std::size_t requests = 0;
    std::vector<std::int64_t> times;

private:
    int cameras, width, height;
    std::shared_ptr<rigcal::ManagedImage<std::uint16_t>> image =
        std::make_shared<rigcal::ManagedImage<std::uint16_t>>(8, 8);
    std::vector<std::int64_t> sources, none;
    std::vector<rigcal::ImuReading> imu;
    std::vector<rigcal::SE3> poses;
};

// Arguments for a state with the 6 × 6 AprilGrid target. Its 36 tags have four corners each, which
// gives the 144 target corners that the cache tests count on.
tavirel::calibration::Args stateArgs(const std::string& cacheFolder = "",
                                     const std::string& camModel = "kb4") {
    tavirel::calibration::Args args;
    args.cam_model = camModel;
    args.pattern_definition = tavirel::calibration::buildPatternDefinition("aprilgrid-6x6", 0.088f);
    // File names are appended directly to this path, hence the slash. An empty folder has to stay
    // empty: with the slash added it would become "/", the root directory.
    args.cache_path = cacheFolder.empty() ? "" : cacheFolder + "/";
    return args;
}

// What one captured call left behind: its standard output, its standard error, and the message of
// the exception it threw, or "<no error>" if it threw none.
struct Captured {
    std::string out, err, error;
};

// Runs `f` with both streams redirected. The exception is turned into text before the streams are
// taken back, so a failing call still ends both captures. GoogleTest allows one capture per stream
// at a time, so `f` must not call `capture` itself.
template <class F>
Captured capture(F&& f) {
    Captured c;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    c.error = test_support::errorOf<std::runtime_error>(std::forward<F>(f));
    c.out = testing::internal::GetCapturedStdout();
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// A single name is repeated for all cameras, while a list must have one name per camera. A camera
// count of 0 switches the count check off: "kb2,kb4" then simply gives two names. Names are
// checked before the count, since "kb4," with three cameras complains about the empty second name
// and not about 2 against 3. Blanks are not trimmed, so " ds" is an unknown type.
TEST(CamCalibSteps, ParseCameraTypes) {
    struct Case {
        const char* text;
        std::uint64_t cameras;
        std::vector<std::string> names;
        std::string error;
    } cases[] = {
        {"kb4", 3, {"kb4", "kb4", "kb4"}, ""},
        {"kb4,ds,pinhole", 3, {"kb4", "ds", "pinhole"}, ""},
        {"kb2,kb4", 0, {"kb2", "kb4"}, ""},
        {"kb4,ds", 3, {}, "Tavirel Number of cameras 3 does not match number of camera types 2."},
        {"kb4,", 3, {}, "Tavirel invalid camera type "},
        {"kb4, ds", 2, {}, "Tavirel invalid camera type  ds"},
    };
    for (const Case& c : cases) {
        // Declared afresh for each case: when parsing throws, the assignment does not happen and
        // the list stays empty, as the error cases expect.
        std::vector<std::string> names;
        const Captured r = capture([&] { names = rigcal::parseCameraTypes(c.text, c.cameras); });
        EXPECT_EQ(r.error, c.error.empty() ? "<no error>" : c.error) << c.text;
        EXPECT_EQ(names, c.names) << c.text;
    }
}

// A calibration whose values can be traced afterwards. The focal length 380 + i tells the cameras
// apart, and camera i is turned by 0.1 · i rad about y and shifted by 0.08 · i m along x, so
// camera 1's pose cannot be mistaken for an identity.
rigcal::Calibration<double> kb4Base(int cameras) {
    rigcal::Calibration<double> base;
    for (int i = 0; i < cameras; ++i) {
        base.intrinsics.push_back(
            makeCamera("kb4", {380.0 + i, 379.0, 376.0, 240.0, 0.01, -0.005, 0.001, -0.0002}));
        // Differs from the dataset's 752 × 480 on purpose of the later check: a resolution that
        // was merely copied from the base would show up as 100 × 100.
        base.resolution.emplace_back(100, 100);
        base.T_imu_cam.push_back(rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.0, 0.1 * i, 0.0)),
                                             Eigen::Vector3d(0.08 * i, 0.0, 0.01)));
    }
    return base;
}

// The model asked for decides what survives of the base. With the same model all eight parameters
// are copied. With another one the focal lengths and the centre are kept and the rest restarts:
// kb2 is held as a `kb4` with an intrinsics limit of 6 and zero distortion, ds gets the six values
// ending in 0.0 and 0.5.
TEST(CamCalibSteps, BaseCalibrationCopiedOrReplaced) {
    struct Case {
        const char* camModel;
        const char* line;  // for camera 0
        const char* type;
        int limit;
        std::vector<double> parameters;  // camera 0's after the step
    } cases[] = {
        {"kb4",
         "Camera #0: Copied base camera calibration.\n",
         "kb4",
         -1,
         {380.0, 379.0, 376.0, 240.0, 0.01, -0.005, 0.001, -0.0002}},
        {"kb2",
         "Camera #0: Base camera calibration model `kb4` does not match `--cam_model kb2`, "
         "replacing intrinsics.\n",
         "kb4",
         6,
         {380.0, 379.0, 376.0, 240.0, 0.0, 0.0, 0.0, 0.0}},
        {"ds",
         "Camera #0: Base camera calibration model `kb4` does not match `--cam_model ds`, "
         "replacing intrinsics.\n",
         "ds",
         -1,
         {380.0, 379.0, 376.0, 240.0, 0.0, 0.5}},
    };
    for (const Case& c : cases) {
        // A new dataset per case, so that a step which altered the base calibration could not
        // influence the next model.
        auto dataset = std::make_shared<StepDataset>(3, 2);
        dataset->base = kb4Base(2);
        CamCalibState state(stateArgs("", c.camModel));
        state.attachDataset(dataset);
        // The intrinsics step comes first because it fills the calibration from the base; the
        // extrinsics step then finds the poses in place and reports that it uses them. One capture
        // holds the output of both.
        const Captured r = capture([&] {
            state.initCamIntrinsics();
            state.estimateInitialExtrinsics();
        });
        ASSERT_EQ(r.error, "<no error>") << c.camModel;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Using initial extrinsics from base calibration.\n"),
                  std::string::npos);
        const rigcal::Calibration<double>& calibration = *state.optimizer->calibration;
        EXPECT_EQ(calibration.intrinsics[0].modelName(), c.type);
        EXPECT_EQ(calibration.intrinsics[0].intrinsics_limit, c.limit);
        const Eigen::VectorXd p = calibration.intrinsics[0].intrinsicsVector();
        // Compared exactly, without a tolerance: these numbers are carried over or set, not
        // computed.
        EXPECT_EQ(std::vector<double>(p.data(), p.data() + p.size()), c.parameters) << c.camModel;
        // The poses stay the base's; the resolutions become the dataset's.
        EXPECT_EQ(calibration.T_imu_cam[1].matrix(), dataset->base->T_imu_cam[1].matrix());
        // Both cameras must have changed from 100 × 100 to the size the dataset reports.
        EXPECT_EQ(calibration.resolution,
                  (std::vector<std::pair<std::int32_t, std::int32_t>>(2, {752, 480})));
        // A copy: the dataset's own calibration is not changed.
        EXPECT_EQ(dataset->base->intrinsics[0].intrinsicsVector()[4], 0.01);
    }

    // The base has to describe as many cameras as the dataset has. Two against three is an error
    // rather than a partial copy.
    auto three = std::make_shared<StepDataset>(3, 3);
    three->base = kb4Base(2);
    CamCalibState state(stateArgs());
    state.attachDataset(three);
    EXPECT_EQ(capture([&] { state.initCamIntrinsics(); }).error,
              "Tavirel Base calibration camera count 2 does not match data camera count 3.");
}

// The target's corners as a unified camera with α = 0.5 (whose lines image
// as circles: the line guess finds its f) of focal length f sees the whole
// grid from 0.6 m, tilted.
rigcal::CornerObservations gridView(const rigcal::CalibrationPattern& pattern, double f) {
    const rigcal::CameraModelVariant camera = makeCamera("ucm", {f, f, 376.0, 240.0, 0.5});
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector4d& p : pattern.corner_positions)
        centre += p.head<3>();
    centre /= static_cast<double>(pattern.corner_positions.size());
    const rigcal::SO3 R = rigcal::SO3::exp(Eigen::Vector3d(0.25, -0.2, 0.1));
    // Places the camera 0.6 m from the grid's centre, looking at it. In camera coordinates the
    // centre becomes Rᵀ · (centre − t) = (0, 0, 0.6), which is on the optical axis whatever the
    // tilt R is.
    const rigcal::SE3 T_w_c(R, centre - R * Eigen::Vector3d(0.0, 0.0, 0.6));
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    // `T_w_c` takes camera points to the target frame, whereas the projection needs the opposite
    // direction, hence the inverse.
    camera.projectPoints(pattern.corner_positions, T_w_c.inverse().matrix(), pixels, valid);
    rigcal::CornerObservations o;
    // Corner, id and radius are appended together because the three lists are parallel. The id is
    // the corner's index in `corner_positions`, which is how detections are matched to target
    // points.
    for (std::size_t id = 0; id < pixels.size(); ++id) {
        o.corners.push_back(pixels[id]);
        o.corner_ids.push_back(static_cast<int>(id));
        o.radii.push_back(2.0);
    }
    return o;
}

TEST(CamCalibSteps, IntrinsicsGuessScansEveryFrameUpToAHundred) {
    // Frame 1 shows the grid to a lens of f = 300, frame 3 to one of f = 420:
    // all frames are scanned up to 100 frames, every third beyond.
    struct Case {
        // With 100 frames the step is 1, so frame 1 is reached first and gives 300. With 101
        // frames the step is 3, the scan visits frames 0, 3, 6 and so on, passes over frame 1 and
        // gets 420 from frame 3.
        int frames;
        double focal;
    } cases[] = {{100, 300.0}, {101, 420.0}};
    for (const Case& c : cases) {
        auto dataset = std::make_shared<StepDataset>(c.frames, 1);
        CamCalibState state(stateArgs());
        state.attachDataset(dataset);
        // Views are written straight into the state, in place of detection, because the dataset's
        // images are blank. The key is the frame's timestamp and the camera index.
        state.detected_corners[{dataset->times[1], 0}] = gridView(*state.pattern, 300.0);
        state.detected_corners[{dataset->times[3], 0}] = gridView(*state.pattern, 420.0);
        const Captured r = capture([&] { state.initCamIntrinsics(); });
        ASSERT_EQ(r.error, "<no error>") << c.frames;
        const Eigen::VectorXd p = state.optimizer->calibration->intrinsics[0].intrinsicsVector();
        // The tolerance is 0.5 %, that is 1.5 for a focal length of 300 and 2.1 for 420. It allows
        // for an approximate guess but is far too small to confuse the two views.
        EXPECT_NEAR(p[0], c.focal, 0.005 * c.focal) << c.frames;
        // The guess sets focal length and centre; the four distortion coefficients of kb4 start at
        // exactly zero and are left to the optimisation.
        EXPECT_EQ(p.tail<4>(), Eigen::Vector4d::Zero());
    }

    // A camera that no guess starts fails, naming it.
    auto dataset = std::make_shared<StepDataset>(10, 2);
    CamCalibState state(stateArgs());
    state.attachDataset(dataset);
    state.detected_corners[{dataset->times[1], 0}] = gridView(*state.pattern, 300.0);
    // Camera 0 gets a full view and camera 1 just six corners of the same view, too few to start
    // from. The message must therefore name camera 1, although camera 0 was handled without
    // trouble.
    rigcal::CornerObservations few = gridView(*state.pattern, 300.0);
    few.corners.resize(6);
    few.corner_ids.resize(6);
    state.detected_corners[{dataset->times[1], 1}] = few;
    const Captured r = capture([&] { state.initCamIntrinsics(); });
    // `rfind` with position 0 can match at the start alone, so this checks the beginning of the
    // message and leaves its ending free.
    EXPECT_EQ(r.error.rfind("Tavirel Camera #1: could not initialize its intrinsics", 0), 0u)
        << r.error;
}

// A pose counts as invalid when its distance from the target's origin is at most 0.001: a distance
// of 0.001 is dropped, 0.0011 stays. The line printed gives the number removed out of the number
// before removal, and nothing is printed when no pose goes.
TEST(CamCalibSteps, InvalidPosesAreRemoved) {
    struct Case {
        std::vector<double> distances;
        std::size_t kept;
        std::string line;
    } cases[] = {
        {{0.001, 0.002, 0.5, 1.0, 2.0}, 4, "Removed 1/5 invalid poses.\n"},
        {{0.0, 0.0011, 0.002}, 2, "Removed 1/3 invalid poses.\n"},
        {{0.3, 0.4}, 2, ""},
    };
    for (const Case& c : cases) {
        rigcal::InitPoseMap poses;
        for (std::size_t i = 0; i < c.distances.size(); ++i) {
            rigcal::InitPose pose;
            pose.T_w_c.translation() = Eigen::Vector3d(c.distances[i], 0.0, 0.0);
            // The same for all poses, so the distance is the one thing that can decide which are
            // removed.
            pose.inlier_count = 10;
            poses[{static_cast<std::int64_t>(i), 0}] = pose;
        }
        const Captured r = capture([&] { rigcal::removeInvalidPoses(poses); });
        EXPECT_EQ(poses.size(), c.kept);
        EXPECT_EQ(r.out, c.line);
        for (const auto& entry : poses)
            EXPECT_GT(entry.second.T_w_c.translation().norm(), 0.001);
    }
}

// Three cameras of a rig; the initial pose of an image is its camera's true
// pose in the target frame.
struct Rig {
    // Entry i takes points of camera i to the rig's frame.
    std::vector<rigcal::SE3> T_imu_cam;
    // The rig's pose in the target frame at frame k. Rotation and translation both change with k,
    // so combining poses of two different frames would give a wrong relative pose and be noticed.
    rigcal::SE3 frame(int k) const {
        return rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.1 * k, -0.2, 0.05 * k)),
                           Eigen::Vector3d(0.1 * k, 0.2, -1.0 - 0.1 * k));
    }
    // Chains camera to rig to target. Because the rig pose is the left factor, it cancels between
    // two cameras of one frame: (F · A)⁻¹ · (F · B) = A⁻¹ · B.
    rigcal::InitPose pose(int k, int camera, std::uint64_t inliers) const {
        rigcal::InitPose p;
        p.T_w_c = frame(k) * T_imu_cam[static_cast<std::size_t>(camera)];
        p.inlier_count = inliers;
        return p;
    }
};

// Camera 0 is the reference and the others are placed relative to it through frames that both
// cameras saw. In the first case no frame holds cameras 0 and 2 together, so camera 2 is reached
// by way of camera 1: 0 to 1 from frame 0, then 1 to 2 from frame 1. A camera that cannot be
// reached keeps the identity and causes a warning, not an error.
TEST(CamCalibSteps, ExtrinsicsChainOverSharedFrames) {
    Rig rig;
    for (int c = 0; c < 3; ++c)
        rig.T_imu_cam.push_back(rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.02, 0.3 * c, 0.01)),
                                            Eigen::Vector3d(0.05, 0.1 * c, -0.02 * c)));
    struct Seen {
        int frame, camera;
        std::uint64_t inliers;
    };
    struct Case {
        const char* name;
        std::vector<Seen> seen;
        // By camera index. In the third case camera 2 shares frame 1 with camera 1 but has 4
        // inliers, below the minimum, so that link does not count.
        std::vector<bool> reached;
    } cases[] = {
        {"0-1 and 1-2", {{0, 0, 30}, {0, 1, 30}, {1, 1, 20}, {1, 2, 20}}, {true, true, true}},
        {"0-1 and 0-2", {{0, 0, 30}, {0, 1, 30}, {1, 0, 20}, {1, 2, 20}}, {true, true, true}},
        {"0-1 only, and 2 with too few inliers",
         {{0, 0, 30}, {0, 1, 30}, {1, 1, 20}, {1, 2, 4}},
         {true, true, false}},
        {"one camera sees nothing", {{0, 0, 30}, {1, 0, 20}}, {true, false, false}},
    };
    for (const Case& c : cases) {
        auto dataset = std::make_shared<StepDataset>(2, 3);
        CamCalibState state(stateArgs());
        state.attachDataset(dataset);
        // Creates the calibration that the step writes its poses to, in place of running the
        // intrinsics step, which would need a base or detected grids.
        state.optimizer->resetCalib(3, {"kb4", "kb4", "kb4"});
        for (const Seen& s : c.seen)
            state.initial_poses[{dataset->times[static_cast<std::size_t>(s.frame)],
                                 static_cast<std::uint64_t>(s.camera)}] =
                rig.pose(s.frame, s.camera, s.inliers);
        const Captured r = capture([&] { state.estimateInitialExtrinsics(); });
        ASSERT_EQ(r.error, "<no error>");
        EXPECT_EQ(r.out, "\nEstimating initial extrinsics.\n");
        const auto& T = state.optimizer->calibration->T_imu_cam;
        // A tolerance of 0.0 demands the exact identity, so camera 0's pose must have been set and
        // not calculated with rounding.
        EXPECT_TRUE(T[0].matrix().isIdentity(0.0));
        for (int cam = 1; cam < 3; ++cam) {
            // The rig's own camera 0 is not at the identity, so the expected pose is relative to
            // it: T_imu_cam[0]⁻¹ · T_imu_cam[cam].
            const rigcal::SE3 truth = rig.T_imu_cam[0].inverse() * rig.T_imu_cam[cam];
            if (c.reached[cam]) {
                EXPECT_TRUE(T[cam].matrix().isApprox(truth.matrix(), 1e-12)) << c.name << cam;
                EXPECT_EQ(r.err.find("Camera #" + std::to_string(cam)), std::string::npos);
            } else {
                EXPECT_TRUE(T[cam].matrix().isIdentity(0.0)) << c.name << cam;
                EXPECT_NE(
                    r.err.find("Tavirel WARN: Camera #" + std::to_string(cam) + " shares no frame"),
                    std::string::npos)
                    << c.name << r.err;
            }
        }
    }

    // One camera: only its pose becomes the identity.
    auto dataset = std::make_shared<StepDataset>(2, 1);
    // The pose is first set to something other than the identity; otherwise the check below would
    // hold even if the step did nothing. A lone camera has no partner to share frames with, and
    // this must not cause a warning.
    CamCalibState state(stateArgs());
    state.attachDataset(dataset);
    state.optimizer->resetCalib(1, {"kb4"});
    state.optimizer->calibration->T_imu_cam[0] = rig.T_imu_cam[1];
    const Captured r = capture([&] { state.estimateInitialExtrinsics(); });
    EXPECT_TRUE(state.optimizer->calibration->T_imu_cam[0].matrix().isIdentity(0.0));
    EXPECT_TRUE(r.err.empty());
}

// A two-camera state ready for initializeOptimization: three frames whose
// images hold the whole grid; the initial poses of `poseInliers` (frame,
// camera) → inlier count (no entry: no pose).
struct OptimisationSetup {
    std::shared_ptr<StepDataset> dataset = std::make_shared<StepDataset>(3, 2);
    CamCalibState state{stateArgs()};
    Rig rig;

    // The order matters: without a cached file the calibration does not exist until `resetCalib`
    // has run, and the corners can be projected only after poses and intrinsics are filled in.
    explicit OptimisationSetup(const std::map<std::pair<int, int>, std::uint64_t>& poseInliers) {
        state.attachDataset(dataset);
        state.optimizer->resetCalib(2, {"kb4", "kb4"});
        // Camera 0 is at the rig's origin, so its pose in the target frame equals `rig.frame(k)`.
        // Camera 1 sits 0.1 m beside it, turned by 0.05 rad.
        rig.T_imu_cam = {rigcal::SE3(),
                         rigcal::SE3(rigcal::SO3::exp(Eigen::Vector3d(0.0, 0.05, 0.0)),
                                     Eigen::Vector3d(0.1, 0.0, 0.0))};
        auto& calibration = *state.optimizer->calibration;
        calibration.T_imu_cam = rig.T_imu_cam;
        for (auto& camera : calibration.intrinsics)
            camera =
                makeCamera("kb4", {380.0, 380.0, 376.0, 240.0, 0.011, -0.0048, 0.0012, -0.00021});
        // Every target corner, exactly where the camera sees it.
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 2; ++c) {
                rigcal::Pixels pixels;
                std::vector<bool> valid;
                // The inlier count passed to `rig.pose` is irrelevant here; the pose alone is
                // used, inverted to take target points to the camera.
                calibration.intrinsics[c].projectPoints(state.pattern->corner_positions,
                                                        rig.pose(k, c, 0).T_w_c.inverse().matrix(),
                                                        pixels, valid);
                rigcal::CornerObservations& o =
                    state.detected_corners[{dataset->times[k], static_cast<std::uint64_t>(c)}];
                for (std::size_t id = 0; id < pixels.size(); ++id) {
                    o.corners.push_back(pixels[id]);
                    o.corner_ids.push_back(static_cast<int>(id));
                    o.radii.push_back(2.0);
                }
            }
        }
        // Just the images listed get a pose. The others still have their detected corners, which
        // lets a test tell "seen" from "posed".
        for (const auto& entry : poseInliers)
            state.initial_poses[{dataset->times[entry.first.first],
                                 static_cast<std::uint64_t>(entry.first.second)}] =
                rig.pose(entry.first.first, entry.first.second, entry.second);
    }
};

TEST(CamCalibSteps, OptimisationMeasurementsAndProjections) {
    // Frame 0: camera 0 posed, camera 1 not; frame 1: camera 1 below the
    // minimum count (5), no frame pose; frame 2: both, camera 1 the better.
    OptimisationSetup setup({{{0, 0}, 40}, {{1, 1}, 4}, {{2, 0}, 30}, {{2, 1}, 50}});
    CamCalibState& state = setup.state;
    const Captured r = capture([&] { state.initializeOptimization(); });
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(r.out, "\nInitialized optimization.\n");
    const rigcal::PosesOptimization& opt = *state.optimizer;
    const auto& times = setup.dataset->times;
    ASSERT_EQ(opt.frame_poses.size(), 2u);
    EXPECT_EQ(opt.frame_poses.count(times[1]), 0u);
    // Either camera's pose leads back to the rig by undoing its extrinsics: (F · T_imu_cam) ·
    // T_imu_cam⁻¹ = F. Frame 0 can come from camera 0 alone, since camera 1 has no pose there.
    EXPECT_TRUE(opt.frame_poses.at(times[0]).matrix().isApprox(setup.rig.frame(0).matrix(), 1e-12));
    EXPECT_TRUE(opt.frame_poses.at(times[2]).matrix().isApprox(setup.rig.frame(2).matrix(), 1e-12));
    // Both images of each posed frame are measurements, also camera 1's of frame 0.
    std::set<FrameCameraKey> measured;
    for (const auto& record : opt.frame_corners)
        measured.insert({record.frame_time_ns, static_cast<std::uint64_t>(record.camera_index)});
    EXPECT_EQ(measured, (std::set<FrameCameraKey>{
                            {times[0], 0}, {times[0], 1}, {times[2], 0}, {times[2], 1}}));
    // Two posed frames and two cameras with 6 pose parameters each, and two cameras with 8
    // intrinsics: 12 + 12 + 16 = 40 unknowns. Frame 1 adds none.
    EXPECT_EQ(opt.opt_size, 2u * 6 + 2 * 6 + 2 * 8);
    // Every frame and camera has projections; the frame without a pose has none.
    ASSERT_EQ(state.projected_corners.size(), 6u);
    const std::size_t targetCorners = state.pattern->corner_positions.size();
    for (const auto& entry : state.projected_corners) {
        // Frame 1 keeps its two entries, but with empty lists. Code that reads projections must
        // check the size before it indexes by corner id.
        const bool posed = entry.first.frame_time != times[1];
        EXPECT_EQ(entry.second.points.size(), posed ? targetCorners : 0u);
        EXPECT_EQ(entry.second.valid.size(), entry.second.points.size());
    }
    // The exact start projects every corner onto its detection.
    const auto& frame0 = state.projected_corners.at({times[0], 1});
    const auto& detected = state.detected_corners.at({times[0], 1});
    // Detections are looked up by position and projections by corner id, so the id links the two
    // lists. The bound is a millionth of a pixel.
    for (std::size_t i = 0; i < detected.corners.size(); ++i)
        EXPECT_LT((frame0.points[detected.corner_ids[i]] - detected.corners[i]).norm(), 1e-6);

    // One step: the progress line, the statistics, projections refreshed.
    std::map<std::string, double> statistics;
    // Emptied first, so the six entries found after the step must have been made by it.
    state.projected_corners.clear();
    const Captured step = capture([&] {
        state.optimizeStep(rigcal::CamCalibStepOptions(), false, "Iteration 1/3. ", &statistics);
    });
    ASSERT_EQ(step.error, "<no error>");
    // The carriage return with no newline makes successive iterations overwrite one console line.
    EXPECT_EQ(step.out.rfind("\rIteration 1/3. Mean reprojection error: ", 0), 0u) << step.out;
    EXPECT_EQ(step.out.find('\n'), std::string::npos);
    EXPECT_EQ(statistics.size(), 5u);
    // Four measured images, two for each posed frame, with 144 corners each: 576 points. Frame 1's
    // detections are not counted, as it has no pose.
    EXPECT_EQ(statistics.at("num_points"), 4.0 * targetCorners);
    EXPECT_DOUBLE_EQ(statistics.at("mean_reprojection_error"),
                     statistics.at("reprojection_error") / statistics.at("num_points"));
    // The start is already exact, so the step must stay at the solution. A larger mean would point
    // to measurements and projections that disagree.
    EXPECT_LT(statistics.at("mean_reprojection_error"), 1e-6);
    EXPECT_EQ(state.projected_corners.size(), 6u);

    // The verbose report instead.
    const Captured verbose = capture(
        [&] { state.optimizeStep(rigcal::CamCalibStepOptions(), true, "Iteration 2/3. "); });
    EXPECT_EQ(verbose.out.find("Iteration 2/3."), std::string::npos);
    // Searches for the separator together with the label of camera 0, so an "intrinsics 0"
    // elsewhere in the report is not taken for the table row.
    const std::size_t row = verbose.out.find("==================================\nintrinsics 0: ");
    ASSERT_NE(row, std::string::npos) << verbose.out;
    // Skips the padding after the label; the first value in the row has to be the focal length,
    // 380. This depends on the exact layout, so a change to the separator's length needs a new
    // offset here.
    EXPECT_EQ(verbose.out.find("380", row), verbose.out.find_first_not_of(' ', row + 49));
    EXPECT_NE(verbose.out.find("T_i_c1:\n"), std::string::npos);
    EXPECT_NE(verbose.out.find(" mean reprojection "), std::string::npos);

    // Without an optimiser a step does nothing and reports convergence.
    CamCalibState bare(stateArgs());
    EXPECT_TRUE(bare.optimizeStep(rigcal::CamCalibStepOptions(), false, "x"));
}

// All four counts are below the minimum of 5. Frame 2 has 4 and 2, together 6, and still fails:
// the minimum applies to each image's pose, not to the sum over a frame.
TEST(CamCalibSteps, OnlyInvalidFramesFailTheOptimisation) {
    OptimisationSetup setup({{{0, 0}, 4}, {{1, 1}, 3}, {{2, 0}, 4}, {{2, 1}, 2}});
    EXPECT_EQ(capture([&] { setup.state.initializeOptimization(); }).error,
              "Tavirel Initializing optimization failed: Only invalid frames.");
}

TEST(CamCalibSteps, NoCornersAtAll) {
    test_support::TempDir dir;
    auto dataset = std::make_shared<StepDataset>(4, 2);
    CamCalibState state(stateArgs(dir.path()));
    state.attachDataset(dataset);
    // A value the call cannot produce here, so the 0 checked below must come from the call.
    std::uint64_t count = 99;
    const Captured r = capture([&] { count = state.loadOrDetectCorners(); });
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(count, 0u);
    EXPECT_NE(r.out.find("Failed to detect any corners.\n"), std::string::npos) << r.out;
    // An empty result is not cached; a stored one would be loaded next time in place of a new
    // detection.
    EXPECT_FALSE(std::filesystem::exists(dir.file(rigcal::kDetectedCornersFile)));
    // One request per frame delivers the images of both cameras, hence 4 and not 8.
    EXPECT_EQ(dataset->requests, 4u);
}

// Leaves the second map empty. The stream closes when the function returns, so the file is
// complete before a test shortens it or a state loads it.
void writeCornerCache(const std::string& name, const rigcal::CornerMap& corners) {
    std::ofstream out(name, std::ios::binary);
    rigcal::writeCornerMaps(out, corners, {});
}

TEST(CamCalibSteps, CornerCacheLoadedWhenItFitsAndReplacedWhenNot) {
    // Supplies the timestamps for the case table. They depend on the frame count alone, so they
    // agree with those of the four-frame dataset made anew for each case.
    auto probe = std::make_shared<StepDataset>(4, 2);
    rigcal::CamCalibState probeState(stateArgs());
    // The pattern is already there after construction, with no dataset attached.
    const std::size_t targetCorners = probeState.pattern->corner_positions.size();
    rigcal::CornerObservations three;
    three.corners = {{1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0}};
    // Includes both ends of the valid range, 0 and 143, so a cache using the last corner must
    // still fit. The failing case uses 144, one past the end.
    three.corner_ids = {0, 7, static_cast<int>(targetCorners) - 1};
    three.radii = {2.0, 2.0, 2.0};

    struct Case {
        const char* name;
        FrameCameraKey key;
        std::vector<int> ids;
        bool truncated;
        std::string problem;  // empty: the cache fits
    } cases[] = {
        {"a cache that fits", {probe->times[2], 1}, three.corner_ids, false, ""},
        {"a frame the dataset does not have",
         {probe->times[2] + 1, 1},
         three.corner_ids,
         false,
         "is not a frame of the dataset"},
        {"a camera the dataset does not have",
         {probe->times[2], 2},
         three.corner_ids,
         false,
         "is not a camera of the dataset"},
        {"a corner id outside the target",
         {probe->times[2], 1},
         {0, 7, static_cast<int>(targetCorners)},
         false,
         "has corner id 144, the target has 144 corners"},
        {"a cut file", {probe->times[2], 1}, three.corner_ids, true, "Failed to read"},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        auto dataset = std::make_shared<StepDataset>(4, 2);
        rigcal::CornerMap cached;
        cached[c.key] = three;
        // Replaces the ids but keeps the three positions and radii, so the lists stay equally long
        // and the id itself is the sole defect.
        cached[c.key].corner_ids = c.ids;
        const std::string name = dir.file(rigcal::kDetectedCornersFile);
        writeCornerCache(name, cached);
        // Cutting 5 bytes off the end leaves a file that begins correctly and runs out while being
        // read.
        if (c.truncated)
            std::filesystem::resize_file(name, std::filesystem::file_size(name) - 5);
        CamCalibState state(stateArgs(dir.path()));
        state.attachDataset(dataset);
        std::uint64_t count = 0;
        const Captured r = capture([&] { count = state.loadOrDetectCorners(); });
        ASSERT_EQ(r.error, "<no error>") << c.name;
        if (c.problem.empty()) {
            EXPECT_EQ(count, 3u);
            // The whole output is compared, so a fitting cache leads to this line and no detection
            // messages.
            EXPECT_EQ(r.out, "Loaded detected corners from: " + name + "\n");
            EXPECT_EQ(dataset->requests, 0u) << "no detection";
            EXPECT_EQ(state.detected_corners.at(c.key).corner_ids, c.ids);
        } else {
            EXPECT_NE(r.err.find("Tavirel WARN: Ignoring the cache " + name + ": "),
                      std::string::npos)
                << c.name << r.err;
            EXPECT_NE(r.err.find(c.problem), std::string::npos) << c.name << r.err;
            // Detected afresh (nothing on the blank images).
            EXPECT_EQ(dataset->requests, 4u) << c.name;
            EXPECT_EQ(count, 0u) << c.name;
            // Four frames with two cameras give 8 entries, empty ones included. Had the entry of
            // an unknown frame or camera been kept beside them, there would be 9.
            EXPECT_EQ(state.detected_corners.size(), 8u) << c.name;
        }
    }
}

// Three things must fit: the camera exists, there is one projection per target corner (144, so 143
// fails), and the inliers do not exceed the corners detected in that image (145 of 144 fails).
// That last check needs `detected_corners` to be filled before the poses are loaded.
TEST(CamCalibSteps, PoseCacheLoadedWhenItFitsAndReplacedWhenNot) {
    struct Case {
        const char* name;
        std::uint64_t camera;
        std::size_t projected;
        std::uint64_t inliers;
        bool fits;
    } cases[] = {
        {"a cache that fits", 1, 144, 100, true},
        {"a camera the dataset does not have", 2, 144, 100, false},
        {"projections that do not fit the target", 1, 143, 100, false},
        {"more inliers than the image has corners", 1, 144, 145, false},
    };
    for (const Case& c : cases) {
        test_support::TempDir dir;
        // Used as a source of exact corners and calibration; its own state has no cache folder and
        // no initial poses.
        OptimisationSetup setup({});
        CamCalibState state(stateArgs(dir.path()));
        state.attachDataset(setup.dataset);
        // Pose estimation needs intrinsics and corners. Both are taken from the setup because
        // neither the intrinsics step nor the detection runs on this state.
        state.optimizer->calibration = setup.state.optimizer->calibration;
        state.detected_corners = setup.state.detected_corners;
        rigcal::InitPoseMap cached;
        rigcal::InitPose pose = setup.rig.pose(1, 1, c.inliers);
        // The coordinates are arbitrary; the number of projections is what the fit depends on.
        pose.projected_corners.assign(c.projected, Eigen::Vector2d(1.0, 2.0));
        cached[{setup.dataset->times[1], c.camera}] = pose;
        const std::string name = dir.file(rigcal::kInitPosesFile);
        {
            // The inner block closes the stream, so the data is on file before `initFramePoses`
            // opens it.
            std::ofstream out(name, std::ios::binary);
            rigcal::writeInitPoses(out, cached);
        }
        const Captured r = capture([&] { state.initFramePoses(); });
        ASSERT_EQ(r.error, "<no error>") << c.name;
        if (c.fits) {
            EXPECT_EQ(r.out, "Loaded initial poses from:    " + name + "\n");
            ASSERT_EQ(state.initial_poses.size(), 1u);
            EXPECT_EQ(state.initial_poses.begin()->second.inlier_count, c.inliers);
        } else {
            EXPECT_NE(r.err.find("Ignoring the cache " + name), std::string::npos) << c.name;
            // The RANSAC posed every image of the exact views, and the cache holds them.
            EXPECT_EQ(state.initial_poses.size(), 6u) << c.name;
            EXPECT_NE(r.out.find("Saved initial camera poses to: " + name + "\n"),
                      std::string::npos);
            // Reads the file again to show that the rejected single entry was overwritten by the
            // poses of 3 frames × 2 cameras, and not just ignored in memory.
            rigcal::InitPoseMap back;
            std::ifstream in(name, std::ios::binary);
            rigcal::readInitPoses(in, back);
            EXPECT_EQ(back.size(), 6u);
        }
    }
}

// The cached calibration is read by `attachDataset`, not by the constructor, so that is the call
// captured here. A missing file is normal and silent, but an unreadable one throws, unlike the
// corner and pose caches, which warn and are made again.
TEST(CamCalibSteps, CachedCalibrationIsLoadedWhenThere) {
    test_support::TempDir dir;
    rigcal::Calibration<double> saved = kb4Base(2);
    rigcal::saveLibraryCalibrationFile(dir.file("calibration.json"), saved);
    CamCalibState state(stateArgs(dir.path()));
    const Captured r = capture([&] { state.attachDataset(std::make_shared<StepDataset>(2, 2)); });
    ASSERT_EQ(r.error, "<no error>");
    EXPECT_EQ(r.out, "Loaded serialized calibration from: " + dir.file("calibration.json") + "\n");
    EXPECT_TRUE(*state.optimizer->calibration == saved);

    // No file: nothing said, no calibration.
    test_support::TempDir empty;
    CamCalibState fresh(stateArgs(empty.path()));
    const Captured none =
        capture([&] { fresh.attachDataset(std::make_shared<StepDataset>(2, 2)); });
    EXPECT_TRUE(none.out.empty());
    // The calibration pointer is null at this point; it has to be filled by a later step before it
    // is dereferenced.
    EXPECT_FALSE(fresh.optimizer->calibration);

    // A file that is not a calibration is an error naming it.
    test_support::TempDir broken;
    // Well-formed JSON, but with a number where the list of camera poses belongs, so reading fails
    // on the content and not on the syntax.
    broken.write("calibration.json", "{\"value0\": {\"T_imu_cam\": 3}}");
    CamCalibState bad(stateArgs(broken.path()));
    const Captured e = capture([&] { bad.attachDataset(std::make_shared<StepDataset>(2, 2)); });
    EXPECT_EQ(
        e.error.rfind(
            "Tavirel Could not read the cached calibration " + broken.file("calibration.json"), 0),
        0u)
        << e.error;
}

}  // namespace
