// The calibration run against recording phases: the order of the phase
// operations and the options they get, the iteration labels and loops, the
// visual-only and single-video runs, the time-synchronisation note, where the
// calibration files go, the visualization data, the result codes, and the
// build's own phases: the visual phase runs, the camera–IMU phase is missing.

#include "tavirel/calibration/run.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tavirel/calibration/calibration_json.hpp"
#include "tavirel/calibration/calibration_outputs.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"

namespace {

using rigcal::Calibration;
using rigcal::CamCalibState;
using rigcal::CamImuCalibState;
using tavirel::calibration::Args;
using tavirel::calibration::CalibrationPhases;

// Drives the calibration run with phases that record each call, then checks call order, options,
// printed text and written files. RecordingPhases fills the visual and camera-IMU states with
// simple computed corners and returns rigs made by pinholeRig; the shift argument makes the two
// results differ, so an output file shows which one it came from. runWith captures both streams
// and turns an exception into text. The fixture writes one chessboard recording for the whole
// suite and gives each test its own output folder. The last test leaves the recording phases out
// and runs the real ones on that recording.
std::shared_ptr<Calibration<double>> pinholeRig(int cameras, double shift) {
    auto calibration = std::make_shared<Calibration<double>>();
    for (int i = 0; i < cameras; ++i) {
        calibration->intrinsics.push_back(
            calibration_test::makeCamera("pinhole", {530.0 + shift, 531.0, 320.0, 240.0}));
        calibration->resolution.emplace_back(640, 480);
        rigcal::SE3::Tangent xi;
        xi << 0.1 * i + shift, 0.0, 0.0, 0.0, 0.0, 0.01 * i;
        calibration->T_imu_cam.push_back(rigcal::SE3::exp(xi));
    }
    return calibration;
}

// Phases that record what the run asks of them and fill the states the way
// the real phases do: corners for every image but one, projections of every
// target corner, one progress line per step.
class RecordingPhases : public CalibrationPhases {
public:
    // One log for both halves of the run. Calls with an overload in each half carry the suffix
    // (camImu) there, so the order can be compared as plain strings.
    std::vector<std::string> calls;
    // Returned as it is, whatever corners were filled in, so a test can set 0 to make the run
    // believe that nothing was detected.
    std::uint64_t cornerCount = 100;
    // The number of the step that reports convergence. A step is counted before the comparison, so
    // the count is at least 1 and a value of 0 never matches.
    std::size_t visualConvergesAt = 0, camImuConvergesAt = 0;  // 0: never
    std::vector<rigcal::CamCalibStepOptions> visualOptions;
    std::vector<rigcal::CamImuStepOptions> camImuOptions;
    std::vector<bool> verboseFlags;
    // The results the phases hand back. They are created when the dataset is attached, unless a
    // test has set them, and stay here afterwards so that tests can build the expected files from
    // them.
    std::shared_ptr<Calibration<double>> visual, camImu;
    // What the camera–IMU phase found in its state.
    Calibration<double> handedToSpline;
    // The flags are set while the phases run, because the states belong to the run and a test
    // cannot look at them afterwards.
    bool sharesDatasetAndPattern = false, hasVisualCorners = false;
    // printInfo starts as true and the test expects false, so it cannot pass unless the value was
    // really handed over.
    bool optimiserReleased = false, visualKeepsOptimiser = false, printInfo = true;
    bool guessSharesOptimiser = false;
    std::int32_t firstFrame = -1, lastFrame = -1;
    std::vector<double> imuNoise;
    std::int32_t imuMinCorners = 0;

    // Remembers the visual state so that later calls can compare the camera-IMU state with it; the
    // pointer is valid only while the run keeps that state alive. The optimizer is made with the
    // aliasing constructor of shared_ptr: it has an owner and a use count but points to null, so
    // it can be counted and compared but must not be dereferenced.
    void attachDataset(CamCalibState& state, std::shared_ptr<rigcal::VioDataset> dataset) override {
        calls.push_back("attachDataset");
        visualState = &state;
        state.dataset = dataset;
        // A stand-in owner: the run cannot tell it from a real optimiser.
        state.optimizer = std::shared_ptr<rigcal::PosesOptimization>(
            std::make_shared<int>(0), static_cast<rigcal::PosesOptimization*>(nullptr));
        // One camera is made for each camera of the dataset, so a single video gives a rig of one.
        // The visual rig has shift 0 and the other 0.5, which changes the focal length and the
        // positions.
        if (!visual)
            visual = pinholeRig(static_cast<int>(dataset->cameraCount()), 0.0);
        if (!camImu)
            camImu = pinholeRig(static_cast<int>(dataset->cameraCount()), 0.5);
    }
    std::uint64_t loadOrDetectCorners(CamCalibState& state) override {
        calls.push_back("loadOrDetectCorners");
        const auto& times = state.dataset->imageTimestamps();
        for (std::size_t i = 0; i < times.size(); ++i) {
            // Camera 2 is not a camera of the calibration: its records are never written.
            for (std::uint64_t j = 0; j <= state.dataset->cameraCount(); ++j) {
                // Frame 3 of camera 1 gets no entry at all, which is one record less in the
                // visualization data.
                if (i == 3 && j == 1)
                    continue;
                rigcal::CornerObservations& o = state.detected_corners[{times[i], j}];
                // A few ids with gaps, so using the position in this list as a corner id would
                // pick the wrong projection.
                o.corner_ids = {0, 5, 7};
                for (int id : o.corner_ids) {
                    // Detections lie at (2 id + 1, 100 j + i + 0.25) and projections at (2 id +
                    // offset, 100 j + i). With offset 0 the error is therefore hypot(1, 0.25) for
                    // each corner, and with 0.5 it is hypot(0.5, 0.25).
                    o.corners.emplace_back(2.0 * id + 1.0, 100.0 * j + i + 0.25);
                    o.radii.push_back(2.0);
                }
            }
        }
        return cornerCount;
    }
    void initCamIntrinsics(CamCalibState&) override { calls.push_back("initCamIntrinsics"); }
    void initFramePoses(CamCalibState&) override { calls.push_back("initFramePoses"); }
    void estimateInitialExtrinsics(CamCalibState&) override {
        calls.push_back("estimateInitialExtrinsics");
    }
    void initializeOptimization(CamCalibState& state) override {
        calls.push_back("initializeOptimization");
        // The largest size_t sets no limit on the frames, so the visual phase has a projection for
        // each of them.
        project(state, 0.0, std::numeric_limits<std::size_t>::max());
    }
    bool optimizeStep(CamCalibState&, const rigcal::CamCalibStepOptions& options, bool verbose,
                      const std::string& label) override {
        calls.push_back("optimizeStep");
        // Stored before printing, so the size is the number of this step: the error shown is 1,
        // then 0.5, then 0.33333333.
        visualOptions.push_back(options);
        verboseFlags.push_back(verbose);
        // The carriage return and the missing newline imitate a progress line that overwrites
        // itself; ending the line is left to the run.
        std::printf("\r%sMean reprojection error: %.8f", label.c_str(), 1.0 / visualOptions.size());
        std::fflush(stdout);
        return visualOptions.size() == visualConvergesAt;
    }
    std::shared_ptr<Calibration<double>> visualCalibration(const CamCalibState&) override {
        calls.push_back("visualCalibration");
        return visual;
    }

    void setupSplineOptimization(CamImuCalibState& state,
                                 const Calibration<double>& calibration) override {
        calls.push_back("setupSplineOptimization");
        // Copied, because the argument is a reference that need not outlive the call.
        handedToSpline = calibration;
        // Comparing the pointers shows that dataset and pattern are shared between the states and
        // not loaded twice.
        sharesDatasetAndPattern =
            state.dataset == visualState->dataset && state.pattern == visualState->pattern;
        // Corners are checked by number of entries only.
        hasVisualCorners = state.detected_corners.size() == visualState->detected_corners.size() &&
                           state.projected_corners.size() == visualState->projected_corners.size();
        imuNoise = state.imu_noise;
        imuMinCorners = state.imu_min_corners;
    }
    void initCamImuTransform(CamImuCalibState& state, bool info) override {
        calls.push_back("initCamImuTransform");
        // Kept to show that the run asks for no extra information here even when it is verbose.
        printInfo = info;
        // The rotation guess reads the visual optimiser's refined poses.
        guessSharesOptimiser = state.optimizer.use_count() == 2 &&
                               !state.optimizer.owner_before(visualState->optimizer) &&
                               !visualState->optimizer.owner_before(state.optimizer);
    }
    void initializeOptimization(CamImuCalibState& state, std::int32_t first,
                                std::int32_t last) override {
        calls.push_back("initializeOptimization(camImu)");
        // A use count of 0 here and 1 in the visual state, taken together, show that the run
        // cleared the copied pointer and left the visual optimiser alive.
        optimiserReleased = state.optimizer.use_count() == 0;
        visualKeepsOptimiser = visualState->optimizer.use_count() == 1;
        firstFrame = first;
        lastFrame = last;
        // The spline does not reach the last frame.
        state.projected_corners.clear();
        // The limit is exclusive: with 13 frames last is 12, so frames 0 to 11 get projections.
        // The map is cleared first because project appends, and the copied visual projections
        // would otherwise stay in front.
        project(state, 0.5, static_cast<std::size_t>(last));
    }
    bool optimizeStep(CamImuCalibState&, const rigcal::CamImuStepOptions& options, bool verbose,
                      const std::string& label) override {
        calls.push_back("optimizeStep(camImu)");
        // Counted apart from the visual steps, so the printed error starts again at 1.
        camImuOptions.push_back(options);
        verboseFlags.push_back(verbose);
        std::printf("\r%sMean reprojection error: %.8f", label.c_str(), 1.0 / camImuOptions.size());
        std::fflush(stdout);
        return camImuOptions.size() == camImuConvergesAt;
    }
    std::shared_ptr<Calibration<double>> camImuCalibration(const CamImuCalibState&) override {
        calls.push_back("camImuCalibration");
        return camImu;
    }

    // Every target corner id projected to (2 id + offset, 100 j + i).
    static void project(CamCalibState& state, double offset, std::size_t frames) {
        // The time and the camera index form the key, the same one that the detections use.
        const auto& times = state.dataset->imageTimestamps();
        // Stops at the end of the recording or at the given number of frames, whichever comes
        // first.
        for (std::size_t i = 0; i < times.size() && i < frames; ++i) {
            for (std::uint64_t j = 0; j <= state.dataset->cameraCount(); ++j) {
                rigcal::CornerProjections& p = state.projected_corners[{times[i], j}];
                // Covers the whole target and not just the detected ids, so the index into points
                // is the corner id.
                for (std::size_t id = 0; id < state.pattern->corner_positions.size(); ++id) {
                    p.points.emplace_back(2.0 * id + offset, 100.0 * j + i);
                    p.valid.push_back(true);
                }
            }
        }
    }

private:
    CamCalibState* visualState = nullptr;
};

// The result stays at -1 when the run throws, which keeps a failed run apart from the codes it
// returns.
struct Outcome {
    std::int32_t result = -1;
    std::string error;  // "<no error>" when the run returned
    std::string out, err;
};

// The arguments are passed by reference and not copied, because the run completes them, for
// example by adding a slash to the cache path, and tests look at that afterwards.
Outcome runWith(Args& args, CalibrationPhases& phases) {
    Outcome o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The exception becomes text inside the captures, so both streams are collected even when the
    // run fails. Only std::runtime_error is named as the expected type.
    o.error = test_support::errorOf<std::runtime_error>([&] { o.result = run(args, phases); });
    o.out = testing::internal::GetCapturedStdout();
    o.err = testing::internal::GetCapturedStderr();
    return o;
}

// One opencv-doc chessboard recording (two cameras, IMU at rest, 13 frames)
// for every test; its first video doubles as a single-video dataset.
class CalibrationRun : public testing::Test {
protected:
    // Runs once before the first test of the suite, so the recording is written a single time.
    // Tests share it and should put their own files in dir.
    static void SetUpTestSuite() {
        folder = new test_support::TempDir;
        calibration_samples::writeChessboardRecording(folder->file("recording"));
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    static std::string recording() { return folder->file("recording"); }
    // Points at one video file inside the recording; given as a dataset it has one camera and no
    // IMU data.
    static std::string video() { return folder->file("recording") + "/data.mkv"; }

    // Neither a cache folder nor an output file is set, so a test that needs files has to name a
    // place. The small iteration limits keep the expected call lists short.
    Args argsFor(const std::string& dataset) const {
        Args args;
        args.dataset_path = dataset;
        args.pattern_type = "checkerboard-9x6";
        args.tag_size = 0.025f;
        args.max_iter = 3;
        args.max_iter_imu = 2;
        return args;
    }

    // googletest creates a new fixture object for each test, so this folder starts empty each
    // time, unlike the shared one below.
    test_support::TempDir dir;
    static test_support::TempDir* folder;
};
test_support::TempDir* CalibrationRun::folder = nullptr;

TEST_F(CalibrationRun, PhaseOrderAndOptions) {
    RecordingPhases phases;
    Args args = argsFor(recording());
    // Values are chosen to be recognisable when they turn up in the recorded options.
    args.huber_thresh = 2.5;
    args.stop_thresh = 1e-6;
    args.opt_imu_scale = true;
    args.opt_mocap = true;
    args.imu_min_corners = 7;
    args.gyro_bias_std = 0.5;
    args.verbose = true;
    const Outcome o = runWith(args, phases);
    ASSERT_EQ(o.error, "<no error>") << o.err;
    EXPECT_EQ(o.result, tavirel::calibration::kRunDone);
    // Three visual steps and two camera-IMU steps follow from the limits 3 and 2 in argsFor, as no
    // step reports convergence.
    const std::vector<std::string> expected = {"attachDataset",
                                               "loadOrDetectCorners",
                                               "initCamIntrinsics",
                                               "initFramePoses",
                                               "estimateInitialExtrinsics",
                                               "initializeOptimization",
                                               "optimizeStep",
                                               "optimizeStep",
                                               "optimizeStep",
                                               "visualCalibration",
                                               "setupSplineOptimization",
                                               "initCamImuTransform",
                                               "initializeOptimization(camImu)",
                                               "optimizeStep(camImu)",
                                               "optimizeStep(camImu)",
                                               "camImuCalibration"};
    EXPECT_EQ(phases.calls, expected);
    for (const auto& v : phases.visualOptions) {
        // The visual phase may move both the intrinsics and the camera positions.
        EXPECT_TRUE(v.opt_intrinsics && v.opt_extrinsics_translation);
        EXPECT_EQ(v.huber_thresh, 2.5);
        EXPECT_EQ(v.stop_thresh, 1e-6);
    }
    for (const auto& c : phases.camImuOptions) {
        // In the second phase the intrinsics stay as the visual phase left them, and the corners
        // are used in place of the camera poses.
        EXPECT_FALSE(c.opt_intrinsics || c.use_poses || c.opt_cam_time_offset);
        EXPECT_TRUE(c.use_corners && c.opt_imu_scale && c.opt_mocap);
        EXPECT_EQ(c.huber_thresh, 2.5);
        EXPECT_EQ(c.stop_thresh, 1e-6);
    }
    // Three visual and two camera-IMU steps make five flags, so verbose reaches both loops.
    EXPECT_EQ(phases.verboseFlags, std::vector<bool>(5, true));
    // The camera–IMU state is the visual one copied, with its own IMU
    // settings and without the visual optimiser.
    EXPECT_TRUE(phases.handedToSpline == *phases.visual);
    EXPECT_TRUE(phases.sharesDatasetAndPattern);
    EXPECT_TRUE(phases.hasVisualCorners);
    EXPECT_TRUE(phases.guessSharesOptimiser);
    EXPECT_TRUE(phases.optimiserReleased);
    EXPECT_TRUE(phases.visualKeepsOptimiser);
    EXPECT_FALSE(phases.printInfo);
    // The fourth value is the gyro_bias_std set above; the first three come from arguments this
    // test leaves alone.
    EXPECT_EQ(phases.imuNoise, (std::vector<double>{0.016, 0.000282, 0.001, 0.5}));
    EXPECT_EQ(phases.imuMinCorners, 7);
    // Frames are numbered from 0, so the last of the 13 is 12.
    EXPECT_EQ(phases.firstFrame, 0);
    EXPECT_EQ(phases.lastFrame, 12);
    EXPECT_NE(o.out.find("\n--- Visual-only calibration phase\n"), std::string::npos);
    EXPECT_NE(o.out.find("\n--- IMU-camera extrinsics calibration phase\n"), std::string::npos);
}

TEST_F(CalibrationRun, IterationLabelsAndLoops) {
    struct Case {
        const char* name;
        std::size_t maxIter, maxIterImu, visualConverges, camImuConverges;
        std::string visualLines, camImuLines;  // between the phase headers
    };
    // The recording phases print 1 / n in step n, with eight decimals.
    const std::string e1 = "Mean reprojection error: 1.00000000";
    const std::string e2 = "Mean reprojection error: 0.50000000";
    const std::string e3 = "Mean reprojection error: 0.33333333";
    // A converging step still prints its line and then ends the loop: the second of three in the
    // visual phase, the first of five in the other. Each loop ends with one newline, and that
    // newline is also what remains when there are no iterations.
    const Case cases[] = {
        {"all iterations", 3, 2, 0, 0,
         "\rIteration 1/3. " + e1 + "\rIteration 2/3. " + e2 + "\rIteration 3/3. " + e3 + "\n",
         "\rIteration 1/2. " + e1 + "\rIteration 2/2. " + e2 + "\n"},
        {"converging steps end the loops", 3, 5, 2, 1,
         "\rIteration 1/3. " + e1 + "\rIteration 2/3. " + e2 + "\n",
         "\rIteration 1/5. " + e1 + "\n"},
        {"no iterations", 0, 0, 0, 0, "\n", "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingPhases phases;
        phases.visualConvergesAt = c.visualConverges;
        phases.camImuConvergesAt = c.camImuConverges;
        Args args = argsFor(recording());
        args.max_iter = c.maxIter;
        args.max_iter_imu = c.maxIterImu;
        // The case without iterations gets a folder of its own, cache-0, so the file found there
        // below must come from that run.
        args.cache_path = dir.file(std::string("cache-") + std::to_string(c.maxIter));
        const Outcome o = runWith(args, phases);
        ASSERT_EQ(o.error, "<no error>") << o.err;
        const std::string visualHeader = "\n--- Visual-only calibration phase\n";
        // The expected lines must begin directly after the header, with nothing printed in
        // between.
        const std::size_t visualStart = o.out.find(visualHeader) + visualHeader.size();
        EXPECT_EQ(o.out.substr(visualStart, c.visualLines.size()), c.visualLines);
        const std::string note =
            "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera "
            "and IMU sensors are time-synchronized.\n";
        // The time-synchronisation note stands between this header and the first iteration label,
        // so it is part of the text to skip.
        const std::string camImuHeader = "\n--- IMU-camera extrinsics calibration phase\n" + note;
        const std::size_t camImuStart = o.out.find(camImuHeader) + camImuHeader.size();
        EXPECT_EQ(o.out.substr(camImuStart, c.camImuLines.size()), c.camImuLines);
        // Without visual iterations the later steps still run.
        EXPECT_TRUE(std::filesystem::exists(args.cache_path + "calibration.json"));
        // The last call shows that the camera-IMU phase also reached its end without a single
        // step.
        EXPECT_EQ(phases.calls.back(), "camImuCalibration");
    }
}

TEST_F(CalibrationRun, VisualOnlyAndSingleVideoSkipTheCameraImuPhase) {
    struct Case {
        const char* name;
        std::string dataset;
        bool visualOnly;
        int cameras;
    };
    // The second phase is skipped for two different reasons: because the arguments say so, or
    // because a video brings no IMU data.
    for (const Case& c :
         {Case{"visual only", recording(), true, 2}, Case{"single video", video(), false, 1}}) {
        SCOPED_TRACE(c.name);
        RecordingPhases phases;
        Args args = argsFor(c.dataset);
        args.visual_only = c.visualOnly;
        // The camera count, 2 or 1, doubles as a distinct folder name for each case.
        args.cache_path = dir.file(std::string("cache-") + std::to_string(c.cameras));
        // Requested on purpose: the data needs the camera-IMU result, so no such file may appear
        // when that phase is skipped.
        args.save_visualization_data = true;
        const Outcome o = runWith(args, phases);
        ASSERT_EQ(o.error, "<no error>") << o.err;
        EXPECT_EQ(phases.calls.back(), "visualCalibration");
        EXPECT_TRUE(phases.camImuOptions.empty());
        EXPECT_NE(o.out.find("\nSkipping IMU-camera extrinsics calibration.\n"), std::string::npos);
        EXPECT_EQ(o.out.find("IMU-camera extrinsics calibration phase"), std::string::npos);
        EXPECT_EQ(o.out.find("time-synchronized"), std::string::npos);
        // With one phase only, the visual calibration is both the result and the source of the
        // extrinsics.
        EXPECT_EQ(test_support::readFile(args.cache_path + "/output/calibration.json"),
                  tavirel::calibration::deviceCalibrationText(*phases.visual, phases.visual.get()));
        EXPECT_EQ(phases.visual->intrinsics.size(), static_cast<std::size_t>(c.cameras));
        EXPECT_FALSE(std::filesystem::exists(args.cache_path + "/output/visualization_data.json"));
    }
}

TEST_F(CalibrationRun, TimeSynchronisationNote) {
    const std::string note =
        "No --shift_frame_timestamps_seconds or --opt_cam_time_offset. Assuming the camera and "
        "IMU sensors are time-synchronized.\n";
    struct Case {
        double shift;
        bool optimiseOffset;
        bool noted;
    };
    // Either a given shift or an optimised offset deals with the clocks, and then the note would
    // be untrue.
    for (const Case& c :
         {Case{0.0, false, true}, Case{0.25, false, false}, Case{0.0, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.shift << " " << c.optimiseOffset);
        RecordingPhases phases;
        Args args = argsFor(recording());
        args.shift_frame_timestamps_seconds = c.shift;
        args.opt_cam_time_offset = c.optimiseOffset;
        const Outcome o = runWith(args, phases);
        ASSERT_EQ(o.error, "<no error>") << o.err;
        const std::size_t at = o.out.find(note);
        EXPECT_EQ(at != std::string::npos, c.noted);
        if (c.noted) {
            // Searching again from the next character shows that the note is printed once.
            EXPECT_EQ(o.out.find(note, at + 1), std::string::npos);
            const std::string header = "\n--- IMU-camera extrinsics calibration phase\n";
            // Takes the text just in front of the note, which pins it to the place directly below
            // the phase header.
            EXPECT_EQ(o.out.substr(at - header.size(), header.size()), header);
        }
        // The offset option must also reach the optimiser. Using at makes a missing step an
        // exception instead of undefined behaviour.
        EXPECT_EQ(phases.camImuOptions.at(0).opt_cam_time_offset, c.optimiseOffset);
    }
}

TEST_F(CalibrationRun, WhereTheCalibrationGoes) {
    struct Case {
        const char* name;
        bool cache, output, keepVisualExtrinsics;
    };
    // The cases cover the three destinations, and keepVisualExtrinsics varies along with them so
    // that both values are seen.
    for (const Case& c : {Case{"cache folder", true, false, true},
                          Case{"output beside the cache", true, true, false},
                          Case{"standard output", false, false, true}}) {
        SCOPED_TRACE(c.name);
        RecordingPhases phases;
        Args args = argsFor(recording());
        // Built for each case, though the standard output case does not pass it on.
        const std::string cache = dir.file(std::string("cache-") + c.name);
        if (c.cache)
            args.cache_path = cache;  // no "/": the run adds it
        if (c.output)
            args.output = dir.file(std::string(c.name) + ".json");
        args.keep_visual_extrinsics = c.keepVisualExtrinsics;
        const Outcome o = runWith(args, phases);
        ASSERT_EQ(o.error, "<no error>") << o.err;
        // Computed after the run, from the rigs the phases still hold. Because the rigs are
        // shifted against each other, passing the visual one as the extrinsics source gives a
        // different text from passing null.
        const std::string expected = tavirel::calibration::deviceCalibrationText(
            *phases.camImu, c.keepVisualExtrinsics ? phases.visual.get() : nullptr);
        if (c.cache) {
            EXPECT_EQ(args.cache_path, cache + "/");
            // The intermediate file holds the visual result in the library style, unlike the final
            // file, which is in the device style.
            EXPECT_EQ(test_support::readFile(cache + "/calibration.json"),
                      rigcal::calibrationFileText(*phases.visual));
            EXPECT_NE(
                o.out.find("Saved intermediate calibration in " + cache + "/calibration.json\n"),
                std::string::npos);
        }
        if (c.output) {
            EXPECT_EQ(test_support::readFile(args.output), expected);
            EXPECT_NE(o.out.find("\nCalibration written to: " + args.output + "\n"),
                      std::string::npos);
            // A named output file replaces the one in the cache folder; not even the output
            // directory is created.
            EXPECT_FALSE(std::filesystem::exists(cache + "/output"));
        } else if (c.cache) {
            EXPECT_EQ(test_support::readFile(cache + "/output/calibration.json"), expected);
            // The double slash is expected: the cache path already ends in one when /output is
            // appended to it.
            EXPECT_NE(
                o.out.find("\nCalibration written to: " + cache + "//output/calibration.json\n"),
                std::string::npos);
        } else {
            // The heading is 21 characters long with its two newlines, so this checks that heading
            // and calibration are the last things printed.
            EXPECT_EQ(o.out.substr(o.out.size() - expected.size() - 21),
                      "\nCalibration result:\n" + expected);
        }
    }
}

TEST_F(CalibrationRun, AnUnwritableOutputIsAnError) {
    RecordingPhases phases;
    Args args = argsFor(recording());
    // The folder missing does not exist and the run does not create it, so the file cannot be
    // opened.
    args.output = dir.file("missing/calibration.json");
    const Outcome o = runWith(args, phases);
    EXPECT_EQ(o.error, "Tavirel Could not write " + args.output);
    EXPECT_EQ(o.err, "Tavirel ERROR: Could not write " + args.output + "\n");
    // Success must not be announced before the write has worked.
    EXPECT_EQ(o.out.find("Calibration written to"), std::string::npos);
}

TEST_F(CalibrationRun, VisualizationData) {
    RecordingPhases phases;
    Args args = argsFor(recording());
    args.cache_path = dir.file("cache");
    args.save_visualization_data = true;
    const Outcome o = runWith(args, phases);
    ASSERT_EQ(o.error, "<no error>") << o.err;
    const std::string text =
        test_support::readFile(args.cache_path + "/output/visualization_data.json");
    const nlohmann::json data = nlohmann::json::parse(text);
    // Pins the four-space indent and the array of objects at the top level.
    EXPECT_EQ(text.substr(0, 10), "[\n    {\n  ");
    // Loaded separately to get the timestamps, because the dataset used by the run is not
    // available here.
    const auto dataset = rigcal::loadDataset({recording(), 0.0, -1.0, "", ""});
    const auto& times = dataset->imageTimestamps();
    // 13 frames × 2 cameras, less the image without corners; camera 2 is not
    // a camera of the calibration.
    ASSERT_EQ(data.size(), 25u);
    // In alphabetical order, which is how the JSON library iterates over an object, so the two
    // lists can be compared directly.
    const std::vector<std::string> members = {"camera_ind",
                                              "corner_ids",
                                              "detected_px",
                                              "detected_py",
                                              "error_cam",
                                              "error_cam_imu",
                                              "frame_ind",
                                              "reprojected_cam_imu_px",
                                              "reprojected_cam_imu_py",
                                              "reprojected_cam_px",
                                              "reprojected_cam_py",
                                              "time"};
    // Moves on only where a record is expected. This checks the order too: by frame first, then by
    // camera, with the gap at frame 3 closed up.
    std::size_t k = 0;
    for (std::size_t i = 0; i < times.size(); ++i) {
        for (std::size_t j = 0; j < 2; ++j) {
            if (i == 3 && j == 1)
                continue;
            SCOPED_TRACE(testing::Message() << "frame " << i << " camera " << j);
            const nlohmann::json& e = data.at(k++);
            std::vector<std::string> keys;
            for (const auto& item : e.items())
                keys.push_back(item.key());
            EXPECT_EQ(keys, members);
            EXPECT_EQ(e["frame_ind"], i);
            EXPECT_EQ(e["camera_ind"], j);
            // Times are written in seconds, while the dataset keeps them in nanoseconds.
            EXPECT_DOUBLE_EQ(e["time"].get<double>(), times[i] * 1e-9);
            EXPECT_EQ(e["corner_ids"], (std::vector<int>{0, 5, 7}));
            const double y = 100.0 * j + i;
            EXPECT_EQ(e["detected_px"], (std::vector<double>{1.0, 11.0, 15.0}));
            // Twice the ids 0, 5 and 7. Although the whole board was projected, the record holds
            // just the three detected corners, in the order of corner_ids.
            EXPECT_EQ(e["reprojected_cam_px"], (std::vector<double>{0.0, 10.0, 14.0}));
            EXPECT_EQ(e["reprojected_cam_py"], (std::vector<double>(3, y)));
            EXPECT_EQ(e["error_cam"].size(), 3u);
            EXPECT_NEAR(e["error_cam"][0].get<double>(), std::hypot(1.0, 0.25), 1e-12);
            // True for all frames but the last, since the camera-IMU projections stop one frame
            // early.
            if (i + 1 < times.size()) {
                EXPECT_EQ(e["reprojected_cam_imu_px"], (std::vector<double>{0.5, 10.5, 14.5}));
                // The 0.5 offset shows that these values come from the second phase: the detection
                // at 11 against 10.5 leaves 0.5 in x, and 0.25 in y.
                EXPECT_NEAR(e["error_cam_imu"][1].get<double>(), std::hypot(0.5, 0.25), 1e-12);
            } else {
                // The last frame lies outside the spline's time range.
                for (const char* name :
                     {"reprojected_cam_imu_px", "reprojected_cam_imu_py", "error_cam_imu"}) {
                    // The members are present but empty, so a reader of the file need not handle
                    // missing keys.
                    EXPECT_TRUE(e[name].is_array() && e[name].empty()) << name;
                }
            }
        }
    }
    // The calibration was written first.
    EXPECT_TRUE(std::filesystem::exists(args.cache_path + "/output/calibration.json"));
}

TEST_F(CalibrationRun, ResultCodesWhenThereIsNothingToCalibrate) {
    RecordingPhases missing;
    Args args = argsFor(dir.file("nowhere"));
    Outcome o = runWith(args, missing);
    // A missing folder is reported through the result code and one line on stderr; no exception is
    // thrown.
    EXPECT_EQ(o.result, tavirel::calibration::kRunNoSuchDataset);
    EXPECT_EQ(o.err, "No such folder: " + dir.file("nowhere") + "\n");
    EXPECT_TRUE(missing.calls.empty());

    RecordingPhases empty;
    // The recording phases still fill in corners, so the run has to go by the returned count.
    empty.cornerCount = 0;
    args = argsFor(recording());
    args.cache_path = dir.file("cache");
    o = runWith(args, empty);
    EXPECT_EQ(o.result, tavirel::calibration::kRunNoCorners);
    // The run stops before the intrinsics are set up, as there is nothing to estimate them from.
    EXPECT_EQ(empty.calls, (std::vector<std::string>{"attachDataset", "loadOrDetectCorners"}));
    const std::string tail = "\n--- Visual-only calibration phase\nAborting.\n";
    EXPECT_EQ(o.out.substr(o.out.size() - tail.size()), tail);
    // The folder has been created but nothing was written to it. The call throws if the folder
    // does not exist, so that is checked as well.
    EXPECT_TRUE(std::filesystem::is_empty(args.cache_path));
}

// The build's own phases: the visual phase calibrates the chessboard pair;
// the camera–IMU phase finds the recording's IMU at rest while the camera
// views changed and says so instead of calibrating; a video has no IMU data,
// so its run ends with the visual calibration.
TEST_F(CalibrationRun, TheBuildRunsTheVisualPhaseAndRefusesARestingImu) {
    // Uses the run overload without a phases argument, which brings its own.
    Args args = argsFor(recording());
    args.cam_model = "pinhole-radtan4";
    // More iterations than in the other tests, because here the optimisation really has to find a
    // calibration.
    args.max_iter = 30;
    args.cache_path = dir.file("cache");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const std::string error =
        test_support::errorOf<std::runtime_error>([&] { tavirel::calibration::run(args); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    // With the IMU at rest the gyroscope rates are zero, so the fitted gains and their determinant
    // are zero too.
    const std::string message =
        "Cannot guess the camera-IMU rotation: the gyroscope rates do not follow the camera's "
        "(gains 0, 0, 0, determinant 0)";
    EXPECT_EQ(error.rfind("Tavirel " + message, 0), 0u) << error;
    EXPECT_NE(err.find("Tavirel ERROR: " + message), std::string::npos) << err;
    // Appears because a cache folder is set, and shows that corner detection really ran before the
    // failure.
    EXPECT_NE(out.find("Saved detected corners to: "), std::string::npos) << out;
    EXPECT_NE(out.find("\n--- IMU-camera extrinsics calibration phase\n"), std::string::npos);
    // The visual phase's result stays in the cache folder.
    EXPECT_TRUE(std::filesystem::exists(args.cache_path + "calibration.json"));

    // A second set of arguments with its own cache folder, so nothing saved by the first run is
    // reused.
    Args single = argsFor(video());
    single.cam_model = "pinhole-radtan4";
    single.max_iter = 30;
    single.cache_path = dir.file("video-cache");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Starts at a value the run is not expected to return, so kRunDone must come from the run
    // itself.
    std::int32_t result = -1;
    const std::string videoError = test_support::errorOf<std::runtime_error>(
        [&] { result = tavirel::calibration::run(single); });
    const std::string videoOut = testing::internal::GetCapturedStdout();
    // The text is not needed, but the call is: it ends the capture and gives stderr back.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(videoError, "<no error>");
    EXPECT_EQ(result, tavirel::calibration::kRunDone);
    EXPECT_NE(videoOut.find("Skipping IMU-camera extrinsics calibration.\n"), std::string::npos);
    // No slash is added here, because the run has already put one at the end of the cache path.
    EXPECT_TRUE(std::filesystem::exists(single.cache_path + "output/calibration.json"));
    // What the run completed stays on the record.
    EXPECT_EQ(single.cache_path, dir.file("video-cache") + "/");
    // The definition is built from the pattern type and the tag size set in argsFor and left in
    // the arguments for the caller.
    EXPECT_EQ(single.pattern_definition,
              tavirel::calibration::buildPatternDefinition("checkerboard-9x6", 0.025f));
}

}  // namespace
