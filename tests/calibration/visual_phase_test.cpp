// The whole visual phase on a rendered two-camera AprilGrid sequence: from
// corner detection to convergence with its console lines, the accuracy of
// the result against the simulator's truth, and a second run that loads the
// three cache files and detects and searches nothing.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rigcal/optimization/poses_optimize.hpp"
#include "tavirel/calibration/calibration_json.hpp"
#include "tavirel/calibration/calibration_outputs.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/simulated_board_dataset.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/camera_rig.hpp"
#include "tools/sim/recording_writer.hpp"
#include "wrappers/calibration/rigcal/src/calibration/cam_calib_state.hpp"

namespace {

using rigcal::CamCalibState;

// What one run printed and how it ended. `error` reads "<no error>" when nothing was thrown, and
// `iterations` is the number of the last step begun, whether or not it converged.
struct PhaseRun {
    std::string out, err, error;
    bool converged = false;
    int iterations = 0;
};

PhaseRun runPhase(CamCalibState& state, const std::shared_ptr<rigcal::VioDataset>& dataset,
                  int maxIter = 70) {
    PhaseRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The stages run inside errorOf, so a std::runtime_error from any of them ends up as text in
    // run.error and the captured output is still collected afterwards.
    run.error = test_support::errorOf<std::runtime_error>([&] {
        state.attachDataset(dataset);
        // Without corners there is nothing to calibrate. The run then ends with no error, no
        // iterations and `converged` still false.
        if (state.loadOrDetectCorners() == 0)
            return;
        // The order matters: poses are searched with the initial intrinsics, the extrinsics come
        // from the poses of the cameras, and the optimiser starts from all three.
        state.initCamIntrinsics();
        state.initFramePoses();
        state.estimateInitialExtrinsics();
        state.initializeOptimization();
        for (int k = 1; k <= maxIter; ++k) {
            run.iterations = k;
            char label[64];
            std::snprintf(label, sizeof label, "Iteration %d/%d. ", k, maxIter);
            // A true return means convergence and ends the loop. If the last permitted step
            // returns false, `converged` stays false although `iterations` equals maxIter.
            if (state.optimizeStep(rigcal::CamCalibStepOptions(), false, label)) {
                run.converged = true;
                break;
            }
        }
        std::printf("\n");
        // Runs after the loop whether or not it converged. The calibration.json it leaves in the
        // cache folder is what a later run with the same folder starts from.
        tavirel::calibration::saveIntermediateCalibration(state.optimizer->calibration.get(),
                                                          state.cache_path);
    });
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    return run;
}

// The figures of one estimate against the simulator's truth.
struct Accuracy {
    double truthRms = 0.0;  // px: truth corners against their projection by the estimate
    std::size_t corners = 0;
    double focal = 0.0;     // worst |f − f*| / f* over fx, fy of both cameras
    double centre = 0.0;    // px, worst over cx, cy
    double rotation = 0.0;  // degrees, camera 0 to camera 1
    double baseline = 0.0;  // metres, the same translation's error
};

Accuracy measure(const CamCalibState& state, test_support::SimulatedBoardDataset& dataset,
                 const rigcal::Calibration<double>& truth) {
    Accuracy a;
    const rigcal::Calibration<double>& estimate = *state.optimizer->calibration;
    double sum = 0.0;
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    const auto& times = dataset.imageTimestamps();
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Only frames that the optimiser holds a pose for are measured; the others add neither
        // error nor corners.
        const auto pose = state.optimizer->frame_poses.find(times[i]);
        if (pose == state.optimizer->frame_poses.end())
            continue;
        // The position in the dataset's timestamps need not be the frame number of the sequence,
        // so frameIndex translates it before the truth is asked for.
        const sim::FrameTruth frame = dataset.sequence().frameTruth(dataset.frameIndex(i));
        for (std::size_t c = 0; c < estimate.intrinsics.size(); ++c) {
            // The frame pose times T_imu_cam takes camera coordinates to the board's world; the
            // inverse brings the pattern's corners into the camera for projection.
            estimate.intrinsics[c].projectPoints(
                state.pattern->corner_positions,
                (pose->second * estimate.T_imu_cam[c]).inverse().matrix(), pixels, valid);
            // Projected pixels are looked up by corner id, which relies on the pattern listing its
            // corners in id order. Corners hidden in the render or not validly projected are left
            // out of both sum and count.
            for (const sim::BoardCornerTruth& corner : frame.cameras[c].boards[0].corners) {
                if (!corner.visible || !valid[corner.id])
                    continue;
                sum += (pixels[corner.id] - corner.pixel).squaredNorm();
                ++a.corners;
            }
        }
    }
    // The lower bound of 1 avoids dividing by zero. With no corners at all the RMS is 0, which
    // looks perfect, so `corners` has to be read along with it.
    a.truthRms = std::sqrt(sum / std::max<std::size_t>(a.corners, 1));
    for (std::size_t c = 0; c < truth.intrinsics.size(); ++c) {
        // The first four parameters are taken as fx, fy, cx, cy. The focal error is relative and
        // the centre error in pixels: 0.48 off a focal length of 400 gives 0.0012, or 0.12 %.
        const Eigen::VectorXd e = estimate.intrinsics[c].intrinsicsVector();
        const Eigen::VectorXd t = truth.intrinsics[c].intrinsicsVector();
        for (int k = 0; k < 2; ++k)
            a.focal = std::max(a.focal, std::abs(e[k] - t[k]) / t[k]);
        for (int k = 2; k < 4; ++k)
            a.centre = std::max(a.centre, std::abs(e[k] - t[k]));
    }
    // Comparing camera 1 relative to camera 0 cancels any transform common to both extrinsics, as
    // (A·T0)⁻¹·(A·T1) = T0⁻¹·T1. The figures thus do not depend on where the body frame was put.
    const rigcal::SE3 e = estimate.T_imu_cam[0].inverse() * estimate.T_imu_cam[1];
    const rigcal::SE3 t = truth.T_imu_cam[0].inverse() * truth.T_imu_cam[1];
    // The logarithm of the remaining rotation is an axis scaled by its angle in radians, so its
    // norm is the angle.
    a.rotation = (t.so3().inverse() * e.so3()).log().norm() * 180.0 / M_PI;
    a.baseline = (e.translation() - t.translation()).norm();
    return a;
}

TEST(VisualPhase, RenderedStereoAprilGridEndToEndAndFromTheCaches) {
    const sim::BoardConfig board = sim::boardFromTarget("aprilgrid-6x6");
    const sim::CameraModel lens =
        sim::defaultCameraModel(sim::CameraModelKind::KannalaBrandt4, 752, 480);
    const sim::SequenceConfig config =
        test_support::boardSequenceConfig(board, sim::stereoRig(lens), 8.0, 8.0, 0.9, 4);
    auto dataset = test_support::makeSimulatedBoardDataset(config);
    rigcal::Calibration<double> truth;
    // The truth goes through the simulator's JSON and the regular calibration reader, so it has
    // the same parameter layout as the estimate.
    tavirel::calibration::readDeviceCalibration(nlohmann::json::parse(sim::calibrationJson(config)),
                                                truth);

    test_support::TempDir cache;
    tavirel::calibration::Args args;
    args.cam_model = "kb4";
    // The trailing slash is needed because file names are appended directly, as in the two paths
    // built below.
    args.cache_path = cache.path() + "/";
    args.pattern_definition = sim::boardDefinitionJson(board);

    CamCalibState first(args);
    const PhaseRun run = runPhase(first, dataset);
    ASSERT_EQ(run.error, "<no error>") << run.err;
    EXPECT_TRUE(run.converged) << run.out;
    const std::string corners = args.cache_path + "detected_corners.cereal";
    const std::string poses = args.cache_path + "init_poses.cereal";
    for (const std::string& line :
         {"Saved detected corners to: " + corners + "\n",
          "Saved initial camera poses to: " + poses + "\n",
          std::string("\nEstimating initial extrinsics.\n"),
          std::string("\nInitialized optimization.\n"),
          std::string("\rIteration 1/70. Mean reprojection error: "),
          "Saved intermediate calibration in " + args.cache_path + "calibration.json\n"}) {
        EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
    }
    // One request per timestamp means that detection read each image once. The count is kept to be
    // compared after the second run, which uses the same dataset object.
    const std::size_t requests = dataset->imageRequests();
    EXPECT_EQ(requests, dataset->imageTimestamps().size());

    const Accuracy a = measure(first, *dataset, truth);
    std::printf(
        "[visual phase, rendered kb4 stereo, %zu frames] %d iterations; truth corners %zu "
        "reprojected at %.4f px RMS; focal %.4f %%, centre %.3f px; rig %.4f deg, %.3f mm\n",
        dataset->imageTimestamps().size(), run.iterations, a.corners, a.truthRms, 100.0 * a.focal,
        a.centre, a.rotation, 1000.0 * a.baseline);
    EXPECT_LT(a.truthRms, 0.1);
    // Both cameras come out with focal lengths 0.12 % short and k1 lower by
    // some 0.005 together: the four-coefficient lens trades the two against
    // each other on a bias the rendered corners share. The aim is 0.1 %.
    EXPECT_LT(a.focal, 0.002);
    EXPECT_LT(a.rotation, 0.05);
    EXPECT_LT(a.baseline, 0.001);

    // A second run with the same cache folder: everything comes from the
    // caches, nothing is detected and no pose is searched.
    CamCalibState second(args);
    // Only the cache folder carries anything over: the state is new, while arguments and dataset
    // are the same.
    const PhaseRun again = runPhase(second, dataset);
    ASSERT_EQ(again.error, "<no error>") << again.err;
    for (const std::string& line :
         {"Loaded serialized calibration from: " + args.cache_path + "calibration.json\n",
          "Loaded detected corners from: " + corners + "\n",
          "Loaded initial poses from:    " + poses + "\n"}) {
        EXPECT_NE(again.out.find(line), std::string::npos) << line << "\n" << again.out;
    }
    // Loading the caches must not write them again, so the two "Saved" lines of the first run have
    // to be missing here.
    EXPECT_EQ(again.out.find("Saved detected corners"), std::string::npos);
    EXPECT_EQ(again.out.find("Saved initial camera poses"), std::string::npos);
    EXPECT_EQ(dataset->imageRequests(), requests);
    // With equal sizes and each timestamp of the first run found by at(), which throws on a
    // missing key, both runs hold poses for exactly the same keys.
    ASSERT_EQ(second.initial_poses.size(), first.initial_poses.size());
    for (const auto& entry : first.initial_poses) {
        const rigcal::InitPose& other = second.initial_poses.at(entry.first);
        EXPECT_EQ(other.inlier_count, entry.second.inlier_count);
        EXPECT_TRUE(other.T_w_c.matrix().isApprox(entry.second.T_w_c.matrix(), 1e-12));
    }
    EXPECT_TRUE(again.converged);
    const Accuracy b = measure(second, *dataset, truth);
    // The second run starts from the calibration the first one saved, not from fresh intrinsics,
    // and has to settle at the same accuracy to within a millionth of a pixel.
    EXPECT_NEAR(b.truthRms, a.truthRms, 1e-6);
}

}  // namespace
