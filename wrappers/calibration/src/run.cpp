/*
 * Drives a whole calibration: prepares the arguments, opens the dataset, optimises the cameras
 * alone and then, if there is IMU data and it is wanted, the cameras together with the IMU. The
 * numerical steps belong to CalibrationPhases; the code here fixes their order, passes the options
 * and writes the results. The visual state is copied into the camera-IMU state, so the second
 * phase starts from what the first one found. A missing dataset or a lack of corners ends in a
 * status code, while a phase that yields no calibration throws.
 */
#include "tavirel/calibration/run.hpp"

#include <cstdio>
#include <memory>

#include <Eigen/Geometry>

#include "rigcal/assert.hpp"
#include "rigcal/calibration.hpp"
#include "tavirel/calibration/calibration_outputs.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "util/error.hpp"

namespace tavirel {
namespace calibration {
namespace {

// Flushes so that progress shows at once even when stdout is a pipe. The text is not a format
// string, so a percent sign in it is printed as it is.
void print(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

std::shared_ptr<rigcal::VioDataset> openDataset(const Args& args) {
    rigcal::LoadDatasetArgs options;
    options.dataset_path = args.dataset_path;
    options.shift_frame_timestamps_seconds = args.shift_frame_timestamps_seconds;
    options.duplicate_frame_threshold = args.duplicate_frame_threshold;
    options.base_calibration_path = args.base_calibration_path;
    options.ffmpeg_vf = args.ffmpeg_vf;
    return rigcal::loadDataset(options);
}

// Stops at the first step for which optimizeStep returns true, or after maxIter steps. The caller
// is not told which, so reaching the limit is no error.
template <class State, class Options>
void iterate(CalibrationPhases& phases, State& state, const Options& options, std::size_t maxIter,
             bool verbose) {
    for (std::size_t k = 1; k <= maxIter; ++k) {
        const std::string label = format("Iteration %zu/%zu. ", k, maxIter);
        if (phases.optimizeStep(state, options, verbose, label))
            break;
    }
    print("\n");
}

void requireCalibration(const std::shared_ptr<rigcal::Calibration<double>>& calibration,
                        const char* phase) {
    if (!calibration)
        util::throwHostError("The %s phase ended without a calibration.", phase);
}

// The camera–IMU result in a few lines, verbose or not: the time offset
// in particular shows nowhere else without --verbose.
void printCamImuSummary(const rigcal::Calibration<double>& calibration) {
    print("Camera-IMU calibration result:\n");
    for (std::size_t i = 0; i < calibration.T_imu_cam.size(); ++i) {
        const rigcal::SE3& T = calibration.T_imu_cam[i];
        const Eigen::Quaterniond& q = T.unitQuaternion();
        // The quaternion is printed with w last, while Eigen's four-number constructor takes w
        // first.
        print(format("  T_i_c%zu (camera %zu to IMU): translation %.6f %.6f %.6f m, rotation "
                     "quaternion x y z w %.6f %.6f %.6f %.6f\n",
                     i, i, T.translation().x(), T.translation().y(), T.translation().z(), q.x(),
                     q.y(), q.z(), q.w())
                  .c_str());
    }
    // Nanoseconds to milliseconds: 2500000 ns prints as +2.5000 ms, meaning that the IMU clock
    // reads later than the frame time.
    print(format("  Camera time offset: %+.4f ms (frame time + offset = IMU time)\n",
                 static_cast<double>(calibration.cam_time_offset_ns) * 1e-6)
              .c_str());
}

}  // namespace

std::int32_t run(Args& args) {
    const std::unique_ptr<CalibrationPhases> phases = createCalibrationPhases();
    return run(args, *phases);
}

std::int32_t run(Args& args, CalibrationPhases& phases) {
    if (!prepareArgs(args))
        return kRunNoSuchDataset;
    const std::shared_ptr<rigcal::VioDataset> dataset = openDataset(args);
    // Needs the opened dataset for the camera count, and comes before the two states because they
    // are constructed from args.
    resolvePatternDefinition(args, dataset->cameraCount() == 1);

    rigcal::CamCalibState visual(args);
    phases.attachDataset(visual, dataset);
    rigcal::CamImuCalibState camImu(args);

    print("\n--- Visual-only calibration phase\n");
    if (phases.loadOrDetectCorners(visual) == 0) {
        print("Aborting.\n");
        return kRunNoCorners;
    }
    // These calls work on the same state in sequence: first guesses for intrinsics, frame poses
    // and extrinsics, then the optimiser that refines them.
    phases.initCamIntrinsics(visual);
    phases.initFramePoses(visual);
    phases.estimateInitialExtrinsics(visual);
    phases.initializeOptimization(visual);
    rigcal::CamCalibStepOptions visualOptions;
    visualOptions.huber_thresh = args.huber_thresh;
    visualOptions.stop_thresh = args.stop_thresh;
    iterate(phases, visual, visualOptions, args.max_iter, args.verbose);

    const std::shared_ptr<rigcal::Calibration<double>> visualCalibration =
        phases.visualCalibration(visual);
    // Called before the check below, so a null pointer can reach it.
    saveIntermediateCalibration(visualCalibration.get(), visual.cache_path);
    requireCalibration(visualCalibration, "visual calibration");

    // This way out also skips the visualization data, even when save_visualization_data is set.
    if (args.visual_only || !dataset->hasImu()) {
        print("Skipping IMU-camera extrinsics calibration.\n");
        writeCalibrationOutput(args, *visualCalibration, visualCalibration.get());
        return kRunDone;
    }

    print("\n--- IMU-camera extrinsics calibration phase\n");
    // This affects the message alone; no option changes here.
    if (args.shift_frame_timestamps_seconds == 0.0 && !args.opt_cam_time_offset) {
        print(
            "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera "
            "and IMU sensors are time-synchronized.\n");
    }
    // Stays null unless the visual extrinsics are to be kept; the output writer receives it beside
    // the camera-IMU result.
    const std::shared_ptr<rigcal::Calibration<double>> extrinsicsSource =
        args.keep_visual_extrinsics ? visualCalibration : nullptr;
    // Assigning through the base reference replaces just the CamCalibState part; what camImu adds
    // to it stays as constructed from args.
    static_cast<rigcal::CamCalibState&>(camImu) = visual;
    phases.setupSplineOptimization(camImu, *visualCalibration);
    // The rotation guess differences the visual optimiser's refined frame
    // poses; after it the camera–IMU state keeps the dataset and target, not
    // the visual optimiser.
    phases.initCamImuTransform(camImu, false);
    // Resets the member of camImu alone; visual is still read below for the visualization records.
    camImu.optimizer.reset();
    // The cast comes before the subtraction, so the arithmetic is signed: 100 timestamps give 99,
    // and none would give -1.
    const std::int32_t lastFrame = static_cast<std::int32_t>(dataset->imageTimestamps().size()) - 1;
    phases.initializeOptimization(camImu, 0, lastFrame);
    rigcal::CamImuStepOptions camImuOptions;
    camImuOptions.opt_cam_time_offset = args.opt_cam_time_offset;
    camImuOptions.opt_imu_scale = args.opt_imu_scale;
    camImuOptions.opt_mocap = args.opt_mocap;
    // Both thresholds are shared with the visual phase, but the iteration limit is separate,
    // max_iter_imu instead of max_iter.
    camImuOptions.huber_thresh = args.huber_thresh;
    camImuOptions.stop_thresh = args.stop_thresh;
    iterate(phases, camImu, camImuOptions, args.max_iter_imu, args.verbose);

    const std::shared_ptr<rigcal::Calibration<double>> camImuCalibration =
        phases.camImuCalibration(camImu);
    requireCalibration(camImuCalibration, "camera-IMU calibration");
    printCamImuSummary(*camImuCalibration);
    // The calibration first: the plotting data is an extra that must not cost it.
    writeCalibrationOutput(args, *camImuCalibration, extrinsicsSource.get());
    if (args.save_visualization_data && !args.cache_path.empty()) {
        VisualizationRecords records;
        // Both calls fill the same records, the visual part first and the camera-IMU part after
        // it.
        collectVisualizationRecords(visual, records);
        completeVisualizationRecords(camImu, records);
        writeVisualizationData(visual, visualCalibration->intrinsics.size(), records);
    }
    return kRunDone;
}

}  // namespace calibration
}  // namespace tavirel
