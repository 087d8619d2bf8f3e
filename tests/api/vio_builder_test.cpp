/*
 * Builds engines through Vio::Builder and checks what the settings turn into. Most tests configure
 * a builder, call build() and read the resulting values back through the engine's debug
 * parameters; others expect an exact error text or look at the files in a recording folder. The
 * settings include configuration and calibration texts, camera scales, a front end, a mapper
 * callback and preset parameters. For recordings, a successful build replaces the earlier content
 * of the folder, while a failed build must leave it as it was.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/api/engine_fixtures.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"
#include "util/check_ids.hpp"

namespace {

using engine_test::calibrationJson;
using engine_test::internal;
using tavirel::Vio;
using test_support::errorOf;

// A front end that only keeps the configuration it was given.
class ConfiguredFrontend : public tavirel::Frontend {
public:
    // The front end is handed over to the builder, so the test keeps its own share of the string
    // to read what configure() received.
    explicit ConfiguredFrontend(std::shared_ptr<std::string> seen) : seen(std::move(seen)) {}
    void configure(const std::string& yaml) override { *seen = yaml; }
    void detect(int, int, const std::uint8_t*, std::vector<tavirel::PixelCoordinates>&) override {}
    void track(int, int, const std::uint8_t*, const std::uint8_t*,
               const std::vector<tavirel::PixelCoordinates>&,
               std::vector<tavirel::PixelCoordinates>&, std::vector<bool>&, bool) override {}

private:
    std::shared_ptr<std::string> seen;
};

// builder() makes a new builder on each call, and all of them report to the same log. The log and
// the temporary folder are created anew for each test.
class VioBuilderTest : public ::testing::Test {
protected:
    Vio::Builder builder() { return engine_test::scriptedBuilder(log); }

    std::shared_ptr<pipeline_test::BackEndLog> log = std::make_shared<pipeline_test::BackEndLog>();
    test_support::TempDir temp;
};

TEST_F(VioBuilderTest, ParametersCarryTheConfigurationValues) {
    struct Case {
        const char* form;
        std::string yaml;
        std::string json;
        unsigned queueSize;
        int trailLength;
    };
    // The JSON case gives its numbers as strings, which must still arrive as 9 and 15. With
    // neither text the defaults 30 and 20 apply.
    const Case cases[] = {
        {"YAML", "vioOutputQueueSize: 7\ncameraTrailLength: 12", "", 7, 12},
        {"JSON", "", R"({"vioOutputQueueSize": "9", "cameraTrailLength": "15"})", 9, 15},
        {"none", "", "", 30, 20},
    };
    for (const Case& c : cases) {
        std::unique_ptr<Vio> vio =
            builder().setConfigurationYAML(c.yaml).setConfigurationJSON(c.json).build();
        // The record is a reference into the engine, so it may only be used while `vio` is alive.
        const api::InternalAPI::DebugParameters& record = internal(*vio).getDebugParameters();
        EXPECT_EQ(record.parameters.odometry.vioOutputQueueSize, c.queueSize) << c.form;
        EXPECT_EQ(record.parameters.odometry.cameraTrailLength, c.trailLength) << c.form;
        EXPECT_EQ(record.parameters.calibrationJson, calibrationJson()) << c.form;
        EXPECT_FALSE(record.parameters.slam.useSlam) << c.form;
        EXPECT_TRUE(record.recordInputs) << c.form;
        EXPECT_FALSE(record.recordingOnly) << c.form;
        EXPECT_EQ(record.cameraScales, std::vector<double>{1.0}) << c.form;
    }
    // One back end per engine, made when the engine was.
    EXPECT_EQ(log->backEnds, 3);
}

TEST_F(VioBuilderTest, EveryBuilderErrorIsReported) {
    struct Case {
        const char* what;
        std::function<Vio::Builder()> make;
        std::string error;
    };
    // A regular file. A recording folder below it cannot be created, which provokes the folder
    // error.
    const std::string blocker = temp.write("plain", "x");
    const Case cases[] = {
        {"both configuration texts",
         [&] {
             // Even an empty JSON object counts as a second configuration text, so the pair is
             // refused.
             return builder()
                 .setConfigurationYAML("cameraTrailLength: 12")
                 .setConfigurationJSON("{}");
         },
         "Tavirel error: must have either calibration YAML or JSON"},
        {"front end with JSON only",
         [&] {
             return builder()
                 .setConfigurationJSON(R"({"cameraTrailLength": "15"})")
                 .setFrontend(
                     std::make_unique<ConfiguredFrontend>(std::make_shared<std::string>()));
         },
         "Tavirel error: must use YAML config with frontend"},
        {"no calibration", [&] { return builder().setCalibrationJSON(""); },
         "Tavirel error: no calibration JSON data"},
        {"no camera", [&] { return builder().setCalibrationJSON(R"({"cameras": []})"); },
         "Tavirel error: No cameras defined in calibration file."},
        {"scaled without image width",
         [&] { return builder().setCalibrationJSONScaled(calibrationJson(), 640, 480); },
         "Tavirel error: setCalibrationJSONScaled() requires image dimensions to be specified in "
         "the calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
         "\"imageWidth\": 1920"},
        {"Python-implemented SLAM descriptor",
         [&] { return builder().setConfigurationYAML("descriptorType: SUPERPOINT"); },
         "Tavirel error: Compiled without Python backend support."},
        {"Python-implemented extra matcher",
         [&] {
             return builder().setConfigurationYAML(
                 "useExtraFeatures: true\nextraFeatureMatcher: LIGHTGLUE");
         },
         "Tavirel error: Compiled without Python backend support."},
        {"recording folder that cannot be made",
         [&] { return builder().setRecordingFolder(blocker + "/rec"); },
         "Tavirel error: Could not create the recording folder `" + blocker + "/rec`."},
        {"default-made builder", [] { return Vio::Builder(); },
         "Tavirel error: x:" + std::to_string(util::kCheckBuilderWithoutData)},
    };
    // Each case is stored as a function so that making the builder and building it both happen
    // inside errorOf. An error thrown by a setter is thus caught just like one thrown by build().
    for (const Case& c : cases)
        EXPECT_EQ(errorOf<std::runtime_error>([&] { c.make().build(); }), c.error) << c.what;
    // Extra features by a built-in detector need no Python.
    EXPECT_NO_THROW(builder()
                        .setConfigurationYAML("useExtraFeatures: true\nextraFeatureDetector: ORB")
                        .build());
    // A default-made builder carries no data, so already the setter throws, without waiting for
    // build().
    EXPECT_EQ(errorOf<std::runtime_error>([] { Vio::Builder().setRecordingOnly(true); }),
              "Tavirel error: x:" + std::to_string(util::kCheckBuilderWithoutData));
}

TEST_F(VioBuilderTest, CameraScalesFollowTargetWidthsOverridesAndCameraZero) {
    struct Case {
        const char* what;
        std::vector<int> calibratedWidths;
        int targetWidth;
        std::vector<int> cameraTargets;
        std::vector<double> overrides;
        std::vector<double> scales;
    };
    // The shared factor is the target width over camera 0's calibrated width, 640 / 1280 = 0.5,
    // and it also applies to camera 1. A per-camera target takes its place for that camera: 1280 /
    // 1280 gives 1.0, while camera 1, beyond the end of the list, keeps 0.5. Overrides of zero or
    // more win over the shared factor. In the last case camera 0 has no calibrated width, so its
    // target is unusable and 0.25 applies; camera 1 has no setting at all and gets 1.0.
    const Case cases[] = {
        {"unscaled", {1280, 640}, -1, {}, {}, {1.0, 1.0}},
        {"global from camera 0", {1280}, 640, {}, {}, {0.5}},
        {"camera 0 alone sets it", {1280, 640}, 640, {}, {}, {0.5, 0.5}},
        {"a per-camera width equal to the calibrated one",
         {1280, 640},
         640,
         {1280},
         {},
         {1.0, 0.5}},
        {"per-camera widths", {1280, 640}, -1, {640, 320}, {}, {0.5, 0.5}},
        {"an override, zero included", {1280, 640}, 640, {}, {2.0, 0.0}, {2.0, 0.0}},
        {"a negative override falls back", {1280, 640}, 640, {}, {-1.0}, {0.5, 0.5}},
        {"a width target without calibrated width uses the override",
         {-1, 640},
         -1,
         {640},
         {0.25},
         {0.25, 1.0}},
    };
    for (const Case& c : cases) {
        Vio::Builder b = builder().setCalibrationJSON(calibrationJson(c.calibratedWidths));
        // The height of 1 has no effect on the expected scales, which follow from widths alone.
        if (c.targetWidth > 0)
            b.setCalibrationJSONScaled(calibrationJson(c.calibratedWidths), c.targetWidth, 1);
        api::builderData(b).cameraTargetWidths = c.cameraTargets;
        api::builderData(b).cameraScaleOverrides = c.overrides;
        if (std::find(c.overrides.begin(), c.overrides.end(), 0.0) != c.overrides.end()) {
            // A zero scale is refused by the calibration accessor; the factors
            // themselves are what the builder computed.
            api::BuilderData data;
            // Only the target width and the overrides are copied. That is enough because the case
            // with a zero override has no per-camera targets; a new case with both would need them
            // copied here too.
            data.targetImageWidth = c.targetWidth;
            data.cameraScaleOverrides = c.overrides;
            std::vector<api::CameraCalibration> cameras(c.calibratedWidths.size());
            for (std::size_t i = 0; i < cameras.size(); ++i)
                cameras[i].imageWidth = c.calibratedWidths[i];
            EXPECT_EQ(api::cameraScales(data, cameras), c.scales) << c.what;
            continue;
        }
        std::unique_ptr<Vio> vio = b.build();
        EXPECT_EQ(internal(*vio).getDebugParameters().cameraScales, c.scales) << c.what;
    }
}

TEST_F(VioBuilderTest, AMapperCallbackSwitchesSlamOn) {
    // The YAML asks for keepColorCopies false, but the mapper callback takes precedence: it turns
    // on both SLAM and the colour copies, and leaves rebuildWhenLost off.
    std::unique_ptr<Vio> vio = builder()
                                   .setConfigurationYAML("keepColorCopies: false")
                                   .setMapperCallback([](auto) {})
                                   .build();
    const odometry::Parameters& p = internal(*vio).getDebugParameters().parameters;
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_TRUE(p.slam.keepColorCopies);
    EXPECT_FALSE(p.odometry.rebuildWhenLost);
    EXPECT_TRUE(static_cast<bool>(internal(*vio).getDebugParameters().mapperCallback));
}

TEST_F(VioBuilderTest, PresetParametersAreUsedUnparsedAndReceiveTheCalibration) {
    auto preset = std::make_shared<CommandLineParameters>(0, nullptr, true);
    preset->parameters.odometry.cameraTrailLength = 5;
    auto seen = std::make_shared<std::string>();
    // Both texts are set and the JSON is malformed, each of which would normally fail the build.
    // With preset parameters neither is parsed: the trail length stays 5 and not 12, while the
    // front end still receives the YAML text unchanged.
    Vio::Builder b = builder()
                         .setConfigurationYAML("cameraTrailLength: 12")
                         .setConfigurationJSON("not even JSON")
                         .setFrontend(std::make_unique<ConfiguredFrontend>(seen));
    api::builderData(b).presetParameters = preset;
    std::unique_ptr<Vio> vio = b.build();
    EXPECT_EQ(internal(*vio).getDebugParameters().parameters.odometry.cameraTrailLength, 5);
    EXPECT_EQ(*seen, "cameraTrailLength: 12");
    // The preset object is shared and not copied, so the build writes the cameras and the
    // calibration text into the caller's own instance.
    EXPECT_EQ(preset->cameras.size(), 1u);
    EXPECT_EQ(preset->parameters.calibrationJson, calibrationJson());
    // The front end went to that build; the builder holds none any more.
    EXPECT_EQ(api::builderData(b).frontend, nullptr);
}

TEST_F(VioBuilderTest, ConfigurationCopiesLandInTheRecordingFolder) {
    const std::string folder = temp.file("rec");
    const std::string yaml = "cameraTrailLength: 12";
    const std::string json = R"({"cameraTrailLength": "12"})";
    // The engine is a temporary, destroyed at the end of this statement, so the files are read
    // after it is gone. Each copy is the given text with a newline added.
    builder().setRecordingFolder(folder).setConfigurationYAML(yaml).build();
    EXPECT_EQ(test_support::readFile(folder + "/calibration.json"), calibrationJson() + "\n");
    EXPECT_EQ(test_support::readFile(folder + "/vio_config.yaml"), yaml + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/configuration.json"));

    // A second recording replaces the first whole: no stale copy stays.
    std::ofstream(folder + "/data2.mkv") << "old video";
    // This engine is kept alive while data.jsonl is read below, so the version line must be in the
    // file already and not only after the engine is destroyed.
    std::unique_ptr<Vio> vio =
        builder().setRecordingFolder(folder).setConfigurationJSON(json).build();
    EXPECT_EQ(test_support::readFile(folder + "/configuration.json"), json + "\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/vio_config.yaml"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/data2.mkv"));
    EXPECT_EQ(test_support::readLines(folder + "/data.jsonl"),
              std::vector<std::string>{R"({"version":"1.0.0"})"});
}

// A build that fails keeps an earlier recording in the folder whole.
TEST_F(VioBuilderTest, AFailedBuildKeepsTheEarlierRecording) {
    const std::string folder = temp.file("rec");
    // The three failures have different causes: the calibration, a descriptor that needs Python,
    // and an output queue size of 0. None of them may touch the existing recording.
    const std::vector<std::function<Vio::Builder()>> failing = {
        [&] { return builder().setCalibrationJSON(R"({"cameras": []})"); },
        [&] { return builder().setConfigurationYAML("descriptorType: SUPERPOINT"); },
        [&] { return builder().setConfigurationYAML("vioOutputQueueSize: 0"); },
    };
    for (std::size_t i = 0; i < failing.size(); ++i) {
        SCOPED_TRACE(i);
        // Each round first makes a good recording, which also clears what the round before left
        // behind.
        builder().setRecordingFolder(folder).build();
        // Opened for appending, so that the version line written by the build stays first and the
        // added line stands for recorded data.
        std::ofstream(folder + "/data.jsonl", std::ios::app) << R"({"time":1.0})"
                                                             << "\n";
        std::ofstream(folder + "/data2.mkv") << "earlier video";
        EXPECT_THROW(failing[i]().setRecordingFolder(folder).build(), std::runtime_error);
        EXPECT_EQ(test_support::readLines(folder + "/data.jsonl"),
                  (std::vector<std::string>{R"({"version":"1.0.0"})", R"({"time":1.0})"}));
        EXPECT_EQ(test_support::readFile(folder + "/data2.mkv"), "earlier video");
        EXPECT_EQ(test_support::readFile(folder + "/calibration.json"), calibrationJson() + "\n");
    }
}

TEST_F(VioBuilderTest, ADataFileThatCannotBeMadeFailsTheBuild) {
    const std::string folder = temp.file("rec");
    // A directory occupies the name of the data file. The folder itself exists and is usable, so
    // the build gets past creating it and fails only when it opens the file, with the system's
    // reason in the message.
    ASSERT_TRUE(std::filesystem::create_directories(folder + "/data.jsonl"));
    EXPECT_EQ(
        errorOf<std::runtime_error>([&] { builder().setRecordingFolder(folder).build(); }),
        "Tavirel error: Could not open `" + folder + "/data.jsonl` for writing: Is a directory.");
}

}  // namespace
