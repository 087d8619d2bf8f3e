// The replay played into an engine stand-in: construction, configuration and
// calibration, the input chain, the engine calls per line kind and mode, and
// the loop's ending and closing.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/builder_data.hpp"
#include "replay/player/internal_replay.hpp"
#include "replay/player/replay_builder_data.hpp"
#include "tests/replay/recording_engine.hpp"
#include "tests/replay/replay_fixture.hpp"
#include "tests/support/expect_error.hpp"
#include "util/check_ids.hpp"

namespace {

using replay_test::EngineLog;
using replay_test::framesLine;
using replay_test::grayEntry;
using replay_test::gyroLine;
using replay_test::RecordingFolder;

struct Built {
    std::shared_ptr<EngineLog> log = std::make_shared<EngineLog>();
    tavirel::Vio::Builder vioBuilder = tavirel::Vio::builder();
    std::unique_ptr<replay::InternalReplay> replay;
};

// A replay of `folder` on a stand-in engine; `edit` may change the builder
// settings first.
std::unique_ptr<Built> build(const std::string& folder, const std::string& hostYaml = "",
                             const std::function<void(replay::ReplayBuilderData&)>& edit = {}) {
    auto b = std::make_unique<Built>();
    // An empty text means that the host sets no configuration at all, which is not the same as
    // setting an empty one.
    if (!hostYaml.empty())
        b->vioBuilder.setConfigurationYAML(hostYaml);
    tavirel::Replay::Builder builder = tavirel::Replay::builder(folder, b->vioBuilder);
    replay_test::useRecordingEngine(builder, b->log);
    if (edit)
        edit(replay::replayBuilderData(builder));
    std::unique_ptr<tavirel::Replay> r = builder.build();
    // The tests drive the replay through InternalReplay, so ownership passes from the public
    // pointer to one of the derived type.
    b->replay.reset(dynamic_cast<replay::InternalReplay*>(r.release()));
    return b;
}

// The configuration text as it stands after construction: the folder's part, then the host's.
std::string yamlOf(const Built& b) {
    return api::builderData(b.vioBuilder).configurationYaml;
}

// The logged calls without the setters, in their order. Sensor samples and triggers stay in as
// well as frames, since the one thing dropped is a call whose text begins with "set".
std::vector<std::string> frameCalls(const std::vector<std::string>& calls) {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.rfind("set", 0) != 0)
            out.push_back(c);
    return out;
}

// Each case spoils one thing, either in the folder or, through its edit, in the builder settings,
// and construction must throw the message given. The good folder serves the cases whose fault lies
// in the settings, so that nothing else can fail first.
TEST(Replay, ConstructionErrors) {
    RecordingFolder noCalibration;
    noCalibration.lines({});
    RecordingFolder badCalibration;
    badCalibration.lines({});
    badCalibration.calibration("{");
    RecordingFolder good;
    good.lines({});
    good.calibration();
    // One camera that is valid in itself, listed twice below. The calibration is therefore fine,
    // and what fails is the missing video of camera 1.
    const std::string camera =
        R"({"focalLengthX":100,"focalLengthY":100,"principalPointX":16,"principalPointY":12,"imageWidth":32,"imageHeight":24,"model":"pinhole","imuToCamera":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    RecordingFolder oneVideo;
    oneVideo.lines({});
    oneVideo.calibration(std::string(R"({"cameras":[)") + camera + "," + camera + "]}");
    // Images for camera 0 and none for camera 1, so the error names data2 and frames2, the places
    // where the second camera would be looked for.
    oneVideo.frames(0, 1, 32, 24);

    struct Case {
        const char* name;
        std::string folder;
        std::function<void(replay::ReplayBuilderData&)> edit;
        // Left empty when the wording does not matter and any error will do, as for the unknown
        // configuration key.
        std::string error;
    };
    const Case cases[] = {
        {"empty folder", "", {}, "Tavirel error: no dataFolder"},
        {"no calibration",
         noCalibration.path(),
         {},
         "Tavirel error: No calibration found. Place `calibration.json` in the data folder."},
        {"calibration not JSON",
         badCalibration.path(),
         {},
         "Tavirel error: The calibration " + badCalibration.path() +
             "/calibration.json is not valid JSON."},
        {"stereo calibration, one video",
         oneVideo.path(),
         {},
         "Tavirel error: No video of camera 1 (" + oneVideo.path() +
             "/data2.mkv, .mp4, .avi, .mov or frames2/), though the calibration has 2 cameras; "
             "set `useStereo: False` to replay camera 0 alone."},
        {"custom parameters missing", good.path(),
         [](replay::ReplayBuilderData& d) { d.parametersPath = "/nonexistent/p.yaml"; },
         "Tavirel error: Custom parameters not found at /nonexistent/p.yaml."},
        {"custom calibration missing", good.path(),
         [](replay::ReplayBuilderData& d) {
             // The edit supplies a parameters object of its own, as a host would that has parsed
             // its command line before building.
             d.commandLineParameters = std::make_shared<CommandLineParameters>();
             d.commandLineParameters->options.calibrationPath = "/nonexistent/c.json";
         },
         "Tavirel error: Custom calibration not found at /nonexistent/c.json."},
        {"OpenVX", good.path(),
         [](replay::ReplayBuilderData& d) {
             d.commandLineParameters = std::make_shared<CommandLineParameters>();
             d.commandLineParameters->options.openvx = true;
         },
         "Tavirel error: Compiled without OpenVX support."},
        {"unknown configuration key", good.path(),
         [](replay::ReplayBuilderData& d) {
             api::builderData(d.vioBuilder).configurationYaml = "noSuchKey: 1";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<EngineLog> log;
        // messageOf gives "<no error>" when nothing is thrown, so a construction that wrongly
        // succeeds fails either comparison.
        const std::string message = test_support::messageOf([&] { build(c.folder, "", c.edit); });
        if (c.error.empty())
            EXPECT_NE(message, "<no error>");
        else
            EXPECT_EQ(message, c.error);
    }
    // A builder made without the factory function has no data behind it. Its setters must report
    // that by check number instead of using the missing data.
    EXPECT_EQ(test_support::messageOf([] { tavirel::Replay::Builder().setFfmpeg(false); }),
              "Tavirel error: x:" + std::to_string(util::kCheckReplayBuilderWithoutData));
}

// The two builds share one folder without a calibration of its own. The first gets its calibration
// from the host, the second from a file that is put into the parent folder in between.
TEST(Replay, CalibrationFromTheHostOrTheParentFolder) {
    RecordingFolder folder;
    folder.lines({});
    // Neither in the folder nor above: the host's calibration is enough.
    auto withHost = build(folder.path(), "", [](replay::ReplayBuilderData& d) {
        api::builderData(d.vioBuilder).calibrationJson = replay_test::kCalibration;
    });
    EXPECT_EQ(api::builderData(withHost->vioBuilder).calibrationJson, replay_test::kCalibration);
    // The parent folder's file is found.
    test_support::TempDir unused;
    // This text differs from the host's calibration, so the comparison at the end shows which
    // source was used. It also shows that a calibration without cameras does not stop the build.
    const std::string parentCalibration = R"({"cameras":[]})";
    std::ofstream(folder.parent() + "/calibration.json") << parentCalibration;
    auto fromParent = build(folder.path());
    EXPECT_EQ(api::builderData(fromParent->vioBuilder).calibrationJson, parentCalibration);
}

// The folder's text comes first and the host's is added after a line break. The folder's file is
// preferred to the parent's, and the two are not merged.
TEST(Replay, ConfigurationTextFromTheFolderAndItsParent) {
    struct Case {
        const char* name;
        std::string folderYaml;  // empty: none
        std::string parentYaml;
        std::string hostYaml;
        // Turns off the parent's file as well as the folder's.
        bool ignoreFolder;
        std::string expected;
    };
    // In the first case the file's own line break is kept and the joining one follows it, hence
    // the blank line in the result. Without a host text nothing is added, not even the line break.
    // In the ignored case the joining line break stays although there is no text before it.
    const Case cases[] = {
        {"folder then host", "replayQueueSize: 2\n", "", "useStereo: False", false,
         "replayQueueSize: 2\n\nuseStereo: False"},
        {"parent used when the folder has none", "", "replayQueueSize: 3\n", "", false,
         "replayQueueSize: 3\n"},
        {"folder wins over parent", "replayQueueSize: 2", "replayQueueSize: 3\n", "", false,
         "replayQueueSize: 2"},
        {"ignored", "replayQueueSize: 2", "replayQueueSize: 3", "useStereo: False", true,
         "\nuseStereo: False"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFolder folder;
        folder.lines({});
        folder.calibration();
        if (!c.folderYaml.empty())
            folder.write("vio_config.yaml", c.folderYaml);
        if (!c.parentYaml.empty())
            std::ofstream(folder.parent() + "/vio_config.yaml") << c.parentYaml;
        auto b = build(folder.path(), c.hostYaml, [&](replay::ReplayBuilderData& d) {
            d.ignoreFolderConfiguration = c.ignoreFolder;
        });
        // This compares text exactly, so a change to how the parts are joined shows up here even
        // where the parsed values would be the same.
        EXPECT_EQ(yamlOf(*b), c.expected);
        // The engine gets the replay's own parameters, parsed once.
        EXPECT_EQ(api::builderData(b->vioBuilder).presetParameters.get(),
                  b->replay->getCommandLineParameters());
    }
}

// A folder named "." or with a trailing double slash still finds the
// configuration and calibration of its parent.
TEST(Replay, ParentFilesOfAFolderGivenAsDotOrWithSlashes) {
    // The folder itself has neither file, so the parent must be found from each spelling. Cutting
    // the last part off the name as text would not do: "." and "./" do not name a parent, and a
    // trailing double slash leaves an empty last part.
    RecordingFolder folder;
    folder.lines({});
    std::ofstream(folder.parent() + "/vio_config.yaml") << "replayQueueSize: 3\n";
    std::ofstream(folder.parent() + "/calibration.json") << replay_test::kCalibration;
    // The relative names below are resolved against this directory, so it has to stay the current
    // one while the replays are built.
    test_support::ScopedWorkingDirectory cwd(folder.path());
    for (const std::string& name : {std::string("."), std::string("./"), folder.path() + "//"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<Built> b;
        // A missed calibration makes the build throw. Catching the message here lets the remaining
        // names be tried, and leaves b null, which is why it is checked before use.
        EXPECT_EQ(test_support::messageOf([&] { b = build(name); }), "<no error>");
        if (b) {
            EXPECT_EQ(yamlOf(*b), "replayQueueSize: 3\n");
        }
    }
}

// The display options ask the trackers for what a visualisation draws; an
// option not given leaves what the configuration says.
TEST(Replay, DisplayOptionsReachTheTrackers) {
    // The numbers are the parsed modes. For the optical flow TEMPORAL is 1, STEREO 2 and RANSAC 3;
    // for the stereo curves TRACKED is 1, DETECTED 2 and REJECTED 3; 0 is the default of both.
    struct Case {
        const char* name;
        std::string yaml;
        std::vector<const char*> arguments;
        int visualizationMode;
        int stereoDebugMode;
        bool copyMasks;
    };
    // The short names take their values in lower case too. In the last case the option changes the
    // flow mode from 2 to 1 and leaves the other two settings at their defaults.
    const Case cases[] = {
        {"defaults", "", {}, 0, 0, false},
        {"all three options",
         "",
         {"-displayOpticalFlow=RANSAC", "-displayStereoEpipolarCurves=DETECTED",
          "-displayFeatureDetectionMask=true"},
         3,
         2,
         true},
        {"short names", "", {"-flow=temporal", "-epipolar=rejected"}, 1, 3, false},
        {"configuration kept without options",
         "trackerVisualizationMode: STEREO\nstereoDebugMode: TRACKED\ncopyDetectionMasks: True",
         {},
         2,
         1,
         true},
        {"an option wins over the configuration",
         "trackerVisualizationMode: STEREO",
         {"-displayOpticalFlow=TEMPORAL"},
         1,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFolder folder;
        folder.lines({});
        folder.calibration();
        // The first argument is the program name, as in main, so the options start at index 1.
        std::vector<const char*> argv = {"replay"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto b = build(folder.path(), c.yaml, [&](replay::ReplayBuilderData& d) {
            d.argumentCount = static_cast<int>(argv.size());
            // The settings keep a pointer into argv, so the vector must not grow or go away before
            // the build is done.
            d.arguments = argv.data();
        });
        const odometry::ParametersTracker& t =
            b->replay->getCommandLineParameters()->parameters.tracker;
        EXPECT_EQ(t.trackerVisualizationMode, c.visualizationMode);
        EXPECT_EQ(t.stereoDebugMode, c.stereoDebugMode);
        EXPECT_EQ(t.copyDetectionMasks, c.copyMasks);
    }
}

// The chain is listed from the reader of the JSONL file outwards, so each filter takes its input
// from the one named before it. The order matters because a filter sees what the inner ones have
// already dropped or changed.
TEST(Replay, InputChainOrder) {
    struct Case {
        const char* name;
        std::string yaml;
        std::function<void(replay::ReplayBuilderData&)> edit;
        std::vector<std::string> chain;
    };
    // Turns a change of the command line options into an edit of the builder settings. It starts
    // from fresh parameters, so options of one case cannot reach another.
    auto options = [](std::function<void(CommandLineOptions&)> set) {
        return [set](replay::ReplayBuilderData& d) {
            d.commandLineParameters = std::make_shared<CommandLineParameters>();
            set(d.commandLineParameters->options);
        };
    };
    // Points that are easy to miss: repeating the input leaves out the consecutive check; a start
    // time of 0 makes no filter, while a frame limit of 0 does; and the run-until filter sits
    // inside the skip-until filter whatever order the settings are given in.
    const Case cases[] = {
        {"defaults", "", {}, {"InputJSONL", "FilterReadImages", "FilterConsecutiveCheck"}},
        {"repeat",
         "replayRepeatCount: 3",
         {},
         {"InputJSONL", "FilterRepeatInput", "FilterReadImages"}},
        {"start 0 makes no skip filter, stop 12.5 a run-until filter",
         "",
         [](replay::ReplayBuilderData& d) {
             d.hasStartTime = true;
             d.startTime = 0.0;
             d.hasStopTime = true;
             d.stopTime = 12.5;
         },
         {"InputJSONL", "FilterReadImages", "FilterConsecutiveCheck", "FilterRunUntil"}},
        {"every optional filter",
         "imuSubsampling: 2\npauseData: gnss,1,2\nskipUntilSeconds: 1\nintensityMatchingWeight: "
         "0.5",
         options([](CommandLineOptions& o) {
             // Both ways of giving options are mixed here, some in the configuration text and some
             // on the command line, and they end up in one chain with a fixed order.
             o.poseOffset = "gnss-pos,1,2,3";
             o.runUntilSeconds = 5;
             o.maxFrames = 0;
         }),
         {"InputJSONL", "FilterReadImages", "FilterConsecutiveCheck", "FilterImuSub",
          "FilterPauseData", "FilterPoseOffset", "FilterRunUntil", "FilterSkipUntil",
          "FilterMaxFrames", "FilterMatchIntensities"}},
        {"frame subsampling from the explicit factor",
         "frameSubsampling: 2",
         {},
         {"InputJSONL", "FilterReadImages", "FilterConsecutiveCheck", "FilterFrameSub"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFolder folder;
        folder.lines({framesLine(0.1, 0, grayEntry(0))});
        folder.calibration();
        folder.frames(0, 1, 32, 24);
        auto b = build(folder.path(), c.yaml, c.edit);
        EXPECT_EQ(b->replay->inputChain(), c.chain);
    }
    // Run-time filters go outside everything and are made once.
    RecordingFolder folder;
    folder.lines({});
    folder.calibration();
    auto b = build(folder.path());
    // Filter 0 is asked for twice and appears once, the unknown number 7 adds nothing, and filter
    // 1 goes outside filter 0 because it was added later.
    b->replay->addInputFilter(0);
    b->replay->addInputFilter(0);
    b->replay->addInputFilter(7);
    b->replay->addInputFilter(1);
    EXPECT_EQ(b->replay->inputChain(),
              (std::vector<std::string>{"InputJSONL", "FilterReadImages", "FilterConsecutiveCheck",
                                        "InputFilterGnssPause", "InputFilterSimulatedOcclusion"}));
}

// One recording per frame mode; the calls the engine gets, in order.
TEST(Replay, EngineCallsPerLineKindAndMode) {
    // Each case writes its images and lines into a new folder, plays them to the end and compares
    // the text of the engine calls. Which call a frames line becomes depends on the configuration
    // and on what its entries hold: colour format, depth, features, and whether the cameras agree
    // in size.
    struct Case {
        const char* name;
        std::string yaml;
        std::function<void(RecordingFolder&)> media;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    const std::string rgb = R"({"cameraInd":0,"colorFormat":"rgb","width":32,"height":24})";
    // The aligned flag is the one difference from the next entry, and it alone decides between
    // addFrameRGBD and addFrameRGBDUnaligned.
    const std::string depthAligned =
        R"({"cameraInd":1,"colorFormat":"gray16","width":32,"height":24,"depthScale":0.001,"aligned":true})";
    const std::string depthUnaligned =
        R"({"cameraInd":1,"colorFormat":"gray16","width":32,"height":24,"depthScale":0.001,"aligned":false})";
    // A depth image that carries features on camera 0 makes the line a stereo depth input, whereas
    // depth on camera 1 beside a colour image makes it RGB-D.
    const std::string featureDepth =
        R"({"cameraInd":0,"colorFormat":"gray16","width":32,"height":24,"depthScale":0.001,"aligned":true,"features":[{"id":1,"point":[1,2]}]})";
    // Unaligned depth has a size of its own, 16x12 here, which must reach the engine next to the
    // 32x24 of the image.
    const std::string featureDepthUnaligned =
        R"({"cameraInd":0,"colorFormat":"gray16","width":32,"height":24,"depthScale":0.001,"aligned":false,"depthWidth":16,"depthHeight":12,"features":[{"id":1,"point":[1,2]}]})";
    const std::string featuresOnly =
        R"({"cameraInd":0,"colorFormat":"none","width":32,"height":24,"features":[{"id":1,"point":[1,2]},{"id":2,"point":[3,4]}]})";
    // Writes three grey images for each camera. Image k of camera c has the value 10 + 40 * c + k,
    // so the logged px tells both: px51 is the second image of camera 1.
    auto gray = [](int cameras) {
        return [cameras](RecordingFolder& f) {
            for (int c = 0; c < cameras; ++c)
                f.frames(c, 3, 32, 24, 1, 10 + 40 * c);
        };
    };
    // Two settings make a pair of equal 32x24 images unequal: a target width of 16 scales camera 1
    // to 16x12, and a quarter turn makes camera 0 24x32. Both must then go as a frame set. In the
    // last case the triggers with the tags 0 and -4 give no call, and only tag 5 arrives.
    const Case cases[] = {
        {"mono",
         "useStereo: False",
         gray(2),
         {gyroLine(0.05), framesLine(0.1, 7, grayEntry(0)), framesLine(0.2, 8, grayEntry(0))},
         {"addGyro 0.050 1", "addFrameMono 0.100 32x24 px10 fmt1 #7",
          "addFrameMono 0.200 32x24 px11 fmt1 #8"}},
        {"stereo",
         "",
         gray(2),
         {framesLine(0.1, 0, grayEntry(0) + "," + grayEntry(1)),
          framesLine(0.2, 1, grayEntry(0) + "," + grayEntry(1))},
         {"addFrameStereo 0.100 32x24 px10,50 fmt1 #0",
          "addFrameStereo 0.200 32x24 px11,51 fmt1 #1"}},
        // A pair that the stereo input would read with camera 0's size and
        // format goes as a frame set of two entries, each with its own.
        {"stereo of two sizes",
         "",
         [](RecordingFolder& f) {
             f.frames(0, 3, 32, 24, 1, 10);
             f.frames(1, 3, 16, 12, 1, 50);
         },
         {framesLine(0.1, 0, grayEntry(0) + "," + grayEntry(1, 16, 12))},
         {"addFrameSet 0.100 #0 [32x24 px1 fmt1 depth0 n0 d0] [16x12 px1 fmt1 depth0 n0 d0]"}},
        {"stereo with a target width per camera",
         "targetFrameWidth: [32, 16]",
         gray(2),
         {framesLine(0.1, 0, grayEntry(0) + "," + grayEntry(1))},
         {"addFrameSet 0.100 #0 [32x24 px1 fmt1 depth0 n0 d0] [16x12 px1 fmt1 depth0 n0 d0]"}},
        {"stereo with one camera turned",
         "cameraImageRotations: [1, 0]",
         gray(2),
         {framesLine(0.1, 0, grayEntry(0) + "," + grayEntry(1))},
         {"addFrameSet 0.100 #0 [24x32 px1 fmt1 depth0 n0 d0] [32x24 px1 fmt1 depth0 n0 d0]"}},
        {"features only",
         "decodeVideo: False",
         gray(2),
         {framesLine(0.1, 4, featuresOnly + "," + grayEntry(1))},
         {"addFrameMonoFeaturesOnly 0.100 32x24 n2 #4"}},
        {"RGB-D aligned",
         "",
         [](RecordingFolder& f) {
             // Colour images have three channels and go to camera 0; the depth images are written
             // separately for camera 1, matching the cameraInd of the two entries.
             f.frames(0, 2, 32, 24, 3);
             f.depthFrames(1, 2, 32, 24);
         },
         {framesLine(0.1, 0, rgb + "," + depthAligned)},
         {"addFrameRGBD 0.100 32x24 32x24 fmt1,7 s0.001 #0"}},
        {"RGB-D unaligned",
         "",
         [](RecordingFolder& f) {
             f.frames(0, 2, 32, 24, 3);
             f.depthFrames(1, 2, 32, 24);
         },
         {framesLine(0.1, 0, rgb + "," + depthUnaligned)},
         {"addFrameRGBDUnaligned 0.100 32x24 32x24 fmt1,7 s0.001 #0"}},
        {"stereo depth",
         "",
         [](RecordingFolder& f) {
             f.depthFrames(0, 2, 32, 24);
             f.frames(1, 2, 32, 24);
         },
         {framesLine(0.1, 0, featureDepth + "," + grayEntry(1))},
         {"addFrameStereoDepth 0.100 32x24 n1 depth1 dfmt7 img1,0 fmt1 s0.001 #0"}},
        {"stereo depth with two images",
         "",
         [](RecordingFolder& f) {
             // Camera 0 holds the depth, so the two grey images come from cameras 1 and 2 and are
             // logged as img1,1. With a single image the second place is empty, img1,0.
             f.depthFrames(0, 2, 32, 24);
             f.frames(1, 2, 32, 24);
             f.frames(2, 2, 32, 24);
         },
         {framesLine(0.1, 0, featureDepth + "," + grayEntry(1) + "," + grayEntry(2))},
         {"addFrameStereoDepth 0.100 32x24 n1 depth1 dfmt7 img1,1 fmt1 s0.001 #0"}},
        {"unaligned stereo depth",
         "",
         [](RecordingFolder& f) {
             f.depthFrames(0, 2, 32, 24);
             f.frames(1, 2, 32, 24);
         },
         {framesLine(0.1, 0, featureDepthUnaligned + "," + grayEntry(1))},
         {"addFrameUnalignedStereoDepth 0.100 32x24 n1 16x12 depth1 dfmt7 s0.001 img1 fmt1 #0"}},
        {"tracker frame sets",
         "trackerFrameSetMode: True",
         gray(2),
         {framesLine(0.1, 3, grayEntry(0) + "," + grayEntry(1))},
         {"addTrackerFrameSet 0.100 #3 [32x24 img1 n0] [32x24 img1 n0]"}},
        {"input frame sets",
         "inputFrameSetMode: True",
         gray(2),
         {framesLine(0.1, 3, grayEntry(0) + "," + grayEntry(1))},
         {"addFrameSet 0.100 #3 [32x24 px1 fmt1 depth0 n0 d0] [32x24 px1 fmt1 depth0 n0 d0]"}},
        {"other line kinds",
         "",
         gray(1),
         {R"({"time":1,"sensor":{"type":"accelerometer","values":[4,5,6]}})",
          R"({"time":1,"sensor":{"type":"magnetometer","values":[7,8,9]}})",
          R"({"time":1,"sensor":{"type":"altitude","values":[12.5]}})",
          R"({"time":1,"sensor":{"type":"speed","values":[3],"variance":0.25}})",
          R"({"time":2,"trigger":{"tag":0}})", R"({"time":2,"trigger":{"tag":-4}})",
          R"({"time":2,"trigger":{"tag":5}})"},
         {"addAcc 1.000 4", "addMagnetometer 1.000", "addAltitude 1.000 12.5",
          "addSpeed 1.000 3 0.25", "addTrigger 2.000 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingFolder folder;
        folder.lines(c.lines);
        folder.calibration();
        c.media(folder);
        auto b = build(folder.path(), c.yaml);
        b->replay->setPlaybackSpeed(-1.0);
        b->replay->runReplay();
        EXPECT_EQ(frameCalls(b->log->snapshot()), c.calls);
        // Playing to the end also lets the engine go, in each of the modes.
        EXPECT_TRUE(b->log->destroyed);
    }
}

// One sample that the engine refuses (as its input checks refuse a value of
// 1e30 or an unusable covariance), or a frame set without an image of a
// replayed camera, costs only itself: it is warned of with its kind, time and
// line, counted, and the replay goes on to the end.
TEST(Replay, RefusedSamplesAreSkippedAndTheReplayGoesOn) {
    RecordingFolder folder;
    const std::string stereo = grayEntry(0) + "," + grayEntry(1);
    folder.lines({gyroLine(0.05),  // line 2
                  R"({"time":0.06,"sensor":{"type":"accelerometer","values":[1e30,0,0]}})",
                  framesLine(0.1, 0, stereo),                                       // line 4
                  framesLine(0.2, 1, grayEntry(0)),                                 // line 5
                  R"({"time":0.27,"sensor":{"type":"gyroscope","values":[1,2]}})",  // line 6
                  framesLine(0.3, 2, stereo), gyroLine(0.35)});
    folder.calibration();
    folder.frames(0, 3, 32, 24, 1, 10);
    folder.frames(1, 3, 32, 24, 1, 50);
    auto b = build(folder.path());
    b->log->refuse = "addAcc";
    b->replay->setPlaybackSpeed(-1.0);
    testing::internal::CaptureStderr();
    b->replay->runReplay();
    const std::string warnings = testing::internal::GetCapturedStderr();
    // Line 5 lacks camera 1: its frame set is lost, and camera 1's frame for
    // it is passed over, so the next pair is 12 and 52.
    EXPECT_EQ(frameCalls(b->log->snapshot()),
              (std::vector<std::string>{
                  "addGyro 0.050 1", "addFrameStereo 0.100 32x24 px10,50 fmt1 #0",
                  "addFrameStereo 0.300 32x24 px12,52 fmt1 #2", "addGyro 0.350 1"}));
    // The warnings name the file by its full path, except for the missing camera entry further
    // down, which says data.jsonl alone.
    const std::string jsonl = folder.path() + "/data.jsonl";
    EXPECT_NE(
        warnings.find("Tavirel WARN: Skipping the accelerometer sample at 0.060000 s (line 3 of " +
                      jsonl + "): refused addAcc 0.060 1e+30 (1 samples skipped so far)\n"),
        std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("Tavirel WARN: Skipping line 6 of " + jsonl), std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find("The replay skipped 1 unusable lines of " + jsonl +
                            " and 1 unusable samples."),
              std::string::npos)
        << warnings;
    EXPECT_EQ(b->replay->skippedInput().lines, 1u);
    EXPECT_EQ(b->replay->skippedInput().samples, 1u);
    EXPECT_NE(warnings.find("Tavirel WARN: Skipping the frames line 5 of data.jsonl: it has no "
                            "entry of camera 1.\n"),
              std::string::npos)
        << warnings;
    EXPECT_TRUE(b->log->destroyed);
}

// A frames line that cannot be read (cut, of the wrong types, without its
// time) loses its frame set, and its video frames are passed over: every
// later frames line gets its own images. A frames line that repeats the one
// before has no video frames to pass over.
TEST(Replay, AnUnreadableFramesLineKeepsTheVideosInStep) {
    RecordingFolder folder;
    const std::string stereo = grayEntry(0) + "," + grayEntry(1);
    // Cut in the middle of its first entry, so the line is not valid JSON, but its beginning still
    // shows that it is a frames line.
    const std::string cut = framesLine(0.2, 1, stereo);
    folder.lines({gyroLine(0.05),                                                 // line 2
                  framesLine(0.1, 0, stereo),                                     // line 3
                  cut.substr(0, cut.find("colorFormat")),                         // line 4
                  R"({"time":0.3,"number":2,"frames":[{"cameraInd":"zero"}]})",   // line 5
                  R"({"number":3,"frames":[{"cameraInd":0},{"cameraInd":1}]})",   // line 6
                  R"({"time":0.45,"number":3,"frames":[{"cameraInd":"zero"}]})",  // line 7
                  framesLine(0.5, 4, stereo), gyroLine(0.55)});
    folder.calibration();
    folder.frames(0, 5, 32, 24, 1, 10);
    folder.frames(1, 5, 32, 24, 1, 50);
    auto b = build(folder.path());
    b->replay->setPlaybackSpeed(-1.0);
    testing::internal::CaptureStderr();
    b->replay->runReplay();
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(frameCalls(b->log->snapshot()),
              (std::vector<std::string>{
                  "addGyro 0.050 1", "addFrameStereo 0.100 32x24 px10,50 fmt1 #0",
                  "addFrameStereo 0.500 32x24 px14,54 fmt1 #4", "addGyro 0.550 1"}));
    const std::string jsonl = folder.path() + "/data.jsonl";
    // The first is named; the others are counted (the warning is rate-limited).
    EXPECT_NE(warnings.find("line 4 of " + jsonl), std::string::npos) << warnings;
    EXPECT_NE(warnings.find("The replay skipped 4 unusable lines of " + jsonl), std::string::npos)
        << warnings;
    EXPECT_EQ(b->replay->skippedInput().lines, 4u);
    EXPECT_TRUE(b->log->destroyed);
}

// Once the engine processes, an output setter is refused, and the refused
// call changes nothing: the installed callback keeps getting every output,
// also while outputs arrive on another thread during the refused calls.
TEST(Replay, ARefusedOutputSetterKeepsTheInstalledCallback) {
    // The replay is taken one line at a time so that it stays between its first and second frame
    // while the test calls the setters. A thread then delivers outputs through the callback the
    // engine holds, and counters show which callback received them.
    RecordingFolder folder;
    folder.lines({framesLine(0.1, 0, grayEntry(0)), framesLine(0.2, 1, grayEntry(0))});
    folder.calibration();
    folder.frames(0, 2, 32, 24);
    auto b = build(folder.path(), "useStereo: False");
    b->log->refuseLateCallbacks = true;
    std::atomic<int> installed{0}, refused{0};
    b->replay->setOutputCallback([&](std::shared_ptr<const tavirel::VioOutput>) { ++installed; });
    b->replay->setPlaybackSpeed(-1.0);
    ASSERT_TRUE(b->replay->replayOneLine());  // the version line
    ASSERT_TRUE(b->replay->replayOneLine());  // the first frames line
    // A step can return before the engine has the frame, so the test waits for it here. Without
    // the wait the first setter call could still be accepted.
    while (!b->log->framesSeen)
        std::this_thread::yield();

    struct Output : tavirel::VioOutput {
        tavirel::CameraPose getCameraPose(int) const override { return {}; }
    };
    // This is the callback as the engine holds it. Outputs sent through it after a refused setter
    // must still reach the host's first callback, so a setter may not swap that callback before
    // the engine has agreed.
    const replay::ReplayEngine::OutputCallback deliver = b->log->outputCallback;
    const std::shared_ptr<const tavirel::VioOutput> output = std::make_shared<Output>();
    std::thread outputs([&] {
        for (int i = 0; i < 100; ++i)
            deliver(output);
    });
    const std::string refusal = "Output callback must be set before any processing.";
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(test_support::messageOf([&] {
                      b->replay->setOutputCallback(
                          [&](std::shared_ptr<const tavirel::VioOutput>) { ++refused; });
                  }),
                  refusal);
        EXPECT_EQ(
            test_support::messageOf([&] {
                // The extended callback also needs the frame sets from the engine, so its refusal
                // must come before that second callback is installed. The count of
                // setFrameSetCallback below checks this.
                b->replay->setExtendedOutputCallback(
                    [&](std::shared_ptr<const tavirel::VioOutput>,
                        const std::vector<std::shared_ptr<const tavirel::Frame>>&) { ++refused; });
            }),
            refusal);
    }
    outputs.join();
    // The callback is fetched from the engine once more, to show that the refused calls left the
    // engine's own copy working too: 100 outputs from the thread and this one make 101.
    b->log->outputCallback(output);
    EXPECT_EQ(installed, 101);
    EXPECT_EQ(refused, 0);
    const std::vector<std::string> calls = b->log->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setFrameSetCallback"), 0);
    // Plays the second frames line and ends the replay in the normal way, while the counters that
    // the callbacks refer to still exist.
    b->replay->runReplay();
}

// The engine setters and getVio may be called while the replay ends on its
// own thread: after the end they do nothing.
TEST(Replay, EngineSettersWhileTheReplayEnds) {
    // Twenty gyro lines played without waiting end very soon, so the setters below run into the
    // moment at which the replay thread lets the engine go.
    RecordingFolder folder;
    std::vector<std::string> lines;
    for (int k = 0; k < 20; ++k)
        lines.push_back(gyroLine(0.01 * k));
    folder.lines(lines);
    folder.calibration();
    auto b = build(folder.path());
    b->replay->setPlaybackSpeed(-1.0);
    b->replay->startReplay();
    while (!b->log->destroyed) {
        b->replay->setVisualizationEnabled(true);
        EXPECT_EQ(b->replay->getVio(), nullptr);
    }
    b->replay->close();
    // The loop passes true, so a logged "setVisualizationEnabled 0" could come from this call
    // alone. Its absence shows that the call reached no engine.
    b->replay->setVisualizationEnabled(false);
    const std::vector<std::string> calls = b->log->snapshot();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "setVisualizationEnabled 0"), 0);
}

// With the latency statistics on, the replay numbers frames and triggers itself. The recorded
// frame numbers 40 and 41 become 1 and 2, and the recorded tags 9 and 10 become two consecutive
// tags from a range of their own.
TEST(Replay, FrameNumbersWithLatencyStatistics) {
    RecordingFolder folder;
    folder.lines({framesLine(0.1, 40, grayEntry(0)), R"({"time":0.15,"trigger":{"tag":9}})",
                  framesLine(0.2, 41, grayEntry(0)), R"({"time":0.25,"trigger":{"tag":10}})"});
    folder.calibration();
    folder.frames(0, 2, 32, 24);
    auto b = build(folder.path(),
                   "useStereo: False\ntimingStatistics: True\nframeLatencyStatistics: True");
    b->replay->setPlaybackSpeed(0);
    b->replay->runReplay();
    EXPECT_EQ(frameCalls(b->log->snapshot()),
              (std::vector<std::string>{
                  "addFrameMono 0.100 32x24 px10 fmt1 #1", "addTrigger 0.150 1073741823",
                  "addFrameMono 0.200 32x24 px11 fmt1 #2", "addTrigger 0.250 1073741824"}));
}

// Three ways to end: played out step by step, closed before the first step, and closed while on
// its own thread. They differ in whether the engine still processes its queued inputs and in which
// call lets it go.
TEST(Replay, EndAndClose) {
    RecordingFolder folder;
    folder.lines({framesLine(0.1, 0, grayEntry(0))});
    folder.calibration();
    folder.frames(0, 1, 32, 24);

    // Played out: later steps return false at once and do not fail.
    auto played = build(folder.path(), "useStereo: False");
    played->replay->setPlaybackSpeed(0);
    // A step returns true when it has taken a line. The version line counts as one, so a single
    // frames line makes two steps, and the third finds the end, lets the engine go and returns
    // false.
    EXPECT_TRUE(played->replay->replayOneLine());  // the version line
    EXPECT_TRUE(played->replay->replayOneLine());
    EXPECT_FALSE(played->replay->replayOneLine());
    EXPECT_EQ(played->replay->getVio(), nullptr);
    EXPECT_TRUE(played->log->destroyed);
    // Played out: the engine processed what it held before it went.
    EXPECT_EQ(played->log->queuedInputsProcessed, 1);
    EXPECT_FALSE(played->replay->replayOneLine());
    played->replay->setVisualizationEnabled(true);  // no engine: ignored
    // Unlike the display setter, an output setter after the end must throw, since its callback
    // could not receive anything any more.
    EXPECT_NE(test_support::messageOf([&] { played->replay->setOutputCallback({}); }),
              "<no error>");

    // Closed before starting: the next step ends the replay.
    auto closed = build(folder.path(), "useStereo: False");
    // Closing marks the replay as ended but leaves the engine in place. The next step sees the
    // mark, takes no line and lets the engine go, so a host that steps by itself has to make that
    // step or destroy the replay.
    closed->replay->close();
    EXPECT_FALSE(closed->log->destroyed);
    EXPECT_FALSE(closed->replay->replayOneLine());
    EXPECT_TRUE(closed->log->destroyed);
    EXPECT_TRUE(frameCalls(closed->log->snapshot()).empty());
    // A closed replay stops at once.
    EXPECT_EQ(closed->log->queuedInputsProcessed, 0);

    // On the replay thread: close joins it; a second start only warns.
    auto threaded = build(folder.path(), "useStereo: False");
    threaded->replay->setPlaybackSpeed(0);
    threaded->replay->startReplay();
    // The capture begins after the first start, so it holds the warning of the second one. The
    // warning is expected even if this short replay has already played out, because the thread
    // exists until close joins it.
    testing::internal::CaptureStderr();
    threaded->replay->startReplay();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Replay thread already exists!\n");
    threaded->replay->close();
    threaded->replay.reset();
    EXPECT_TRUE(threaded->log->destroyed);
}

// A failed job must neither block the reader nor keep close waiting, whether the replay has its
// own thread or runs on the host's. There are twenty lines so that more work is still to come when
// the first job fails.
TEST(Replay, CloseDoesNotHangWhenAJobFails) {
    RecordingFolder folder;
    std::vector<std::string> lines;
    for (int i = 0; i < 20; ++i)
        lines.push_back(framesLine(0.1 * (i + 1), i, grayEntry(0)));
    folder.lines(lines);
    folder.calibration();
    folder.frames(0, 20, 32, 24);
    for (const char* mode : {"thread", "host"}) {
        SCOPED_TRACE(mode);
        auto b = build(folder.path(), "useStereo: False");
        // A host callback that fails fails its job (an engine refusing an
        // input would only skip the sample).
        b->replay->setInputTimeCallback([](const odometry::InputSample&, double) {
            throw std::runtime_error("engine refused the frame");
        });
        b->replay->setPlaybackSpeed(0);
        if (std::string(mode) == "thread") {
            // Closed once lines are failing, so that an error is waiting.
            std::mutex mutex;
            // The callback refers to these three by reference, so they must outlive the replay
            // thread. The close call in this same block joins that thread before they go out of
            // scope.
            std::condition_variable seen;
            int count = 0;
            b->replay->setInputCallback([&](const odometry::InputSample&) {
                std::lock_guard<std::mutex> lock(mutex);
                ++count;
                seen.notify_all();
            });
            testing::internal::CaptureStderr();
            b->replay->startReplay();
            {
                std::unique_lock<std::mutex> lock(mutex);
                // Waits until three lines have been read. The condition is checked under the lock,
                // so lines that came in before the wait began are counted too.
                seen.wait(lock, [&] { return count >= 3; });
            }
            // Nobody called into the replay thread, so its error cannot be thrown to the host. It
            // has to appear on stderr by the time close returns.
            b->replay->close();
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find("engine refused the frame"), std::string::npos) << err;
        } else {
            // Run on the host's thread, the same error is thrown to the caller instead.
            EXPECT_EQ(test_support::messageOf([&] { b->replay->runReplay(); }),
                      "engine refused the frame");
            // Whatever close prints here is kept out of the test output and not checked; the point
            // is that it returns.
            testing::internal::CaptureStderr();
            b->replay->close();
            testing::internal::GetCapturedStderr();
        }
        b->replay.reset();
        EXPECT_TRUE(b->log->destroyed);
    }
}

// A dry run goes through reading, pacing and both host callbacks, and leaves out the engine calls
// alone.
TEST(Replay, DryRunPacesButFeedsNothing) {
    RecordingFolder folder;
    folder.lines({gyroLine(0.05), framesLine(0.1, 0, grayEntry(0))});
    folder.calibration();
    folder.frames(0, 1, 32, 24);
    auto b = build(folder.path(), "useStereo: False");
    std::vector<std::string> seen;
    b->replay->setInputCallback([&](const odometry::InputSample& s) {
        // The version line reaches the callback as a sample with neither frames nor gyroscope
        // values, so it comes out as "empty".
        seen.push_back(s.hasFrames ? "frames" : s.hasGyroscope ? "imu" : "empty");
    });
    std::vector<double> waits;
    b->replay->setInputTimeCallback(
        [&](const odometry::InputSample&, double w) { waits.push_back(w); });
    b->replay->setDryRun(true);
    // Speed 0 plays without waiting, so the three waits are 0, one for each line including the
    // version line.
    b->replay->setPlaybackSpeed(0);
    b->replay->runReplay();
    EXPECT_EQ(seen, (std::vector<std::string>{"empty", "imu", "frames"}));
    EXPECT_EQ(waits, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(frameCalls(b->log->snapshot()).empty());
}

}  // namespace

namespace {

TEST(Replay, OnlyFramesArePacedOnTheWorker) {
    RecordingFolder folder;
    folder.lines({gyroLine(10.0), framesLine(10.0, 0, grayEntry(0)), gyroLine(10.2), gyroLine(10.4),
                  framesLine(10.5, 1, grayEntry(0)), framesLine(16.0, 2, grayEntry(0))});
    folder.calibration();
    folder.frames(0, 3, 32, 24);
    // A clock that only moves when slept on.
    auto now = std::make_shared<std::atomic<std::int64_t>>(0);
    auto b = build(folder.path(), "useStereo: False", [now](replay::ReplayBuilderData& d) {
        // The clock is handed over through the settings, so the test takes no real time and the
        // waits come out exact. It is shared because the replay keeps these functions after the
        // edit has returned.
        d.clock.now = [now] { return now->load(); };
        d.clock.sleepUntil = [now](std::int64_t until) { now->store(until); };
    });
    std::vector<std::string> waits;
    b->replay->setInputTimeCallback([&](const odometry::InputSample& s, double w) {
        waits.push_back(replay_test::format("%s %.3f", s.hasFrames ? "frames" : "other", w));
    });
    testing::internal::CaptureStderr();
    // No speed is set, so this also checks that the default is real time: 0.5 s of data gives a
    // wait of 0.5 s.
    b->replay->runReplay();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Long gap in the data: 5.500000 seconds\n");
    // The first entry is the version line. The last wait is the long gap, 16.0 - 10.5 = 5.5 s,
    // which is reported to the callback in full and is the one that prints the warning.
    EXPECT_EQ(waits,
              (std::vector<std::string>{"other 0.000", "other 0.000", "frames 0.000", "other 0.000",
                                        "other 0.000", "frames 0.500", "frames 5.500"}));
}

}  // namespace
