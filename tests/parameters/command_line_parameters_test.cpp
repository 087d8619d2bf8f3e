/*
 * Builds CommandLineParameters from argument lists and an optional options file, and checks the
 * stored values, the exact error messages and the help text. Each fixture test runs in its own
 * work directory under a temporary folder, so a file written beforehand is picked up by the
 * constructor that build() calls. File values are applied first and arguments override them.
 * Several tables also fix which problem is reported when an input has more than one.
 */
#include "parameters/command_line_parameters.hpp"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameter_digest.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using test_support::errorOf;
using test_support::messageOf;

// Runs each test in a fresh working directory WORK inside a temporary folder,
// so that the options file is looked up as TEMP/data/cmd.json.
class CommandLineTest : public ::testing::Test {
protected:
    CommandLineTest() : work(makeWorkDir()), cwd(work) {}

    // Writing a placeholder file is what brings the work folder into being, so that cwd can enter
    // it. Runs in the constructor's initializer list and therefore depends on temp being
    // constructed already.
    std::string makeWorkDir() {
        temp.write("work/.keep", "");
        return temp.file("work");
    }

    // The file lands beside the work folder, not in it, and is seen from there as
    // ../data/cmd.json. It has to be written before build(), whose constructor call reads it.
    void writeOptionsFile(const std::string& content) { temp.write("data/cmd.json", content); }

    // Takes the arguments without a program name and puts one in front, as main() would receive
    // them. An exception from the constructor passes through to the caller.
    static std::unique_ptr<CommandLineParameters> build(std::vector<std::string> args,
                                                        bool applyToParameters = true) {
        args.insert(args.begin(), "program");
        // Filled only after the insertion above, because inserting moves the strings and could
        // leave earlier c_str() pointers dangling. The pointers are valid until build() returns.
        std::vector<const char*> argv;
        for (const std::string& a : args)
            argv.push_back(a.c_str());
        return std::make_unique<CommandLineParameters>(static_cast<int>(argv.size()), argv.data(),
                                                       applyToParameters);
    }

    // Construction follows this order: the folder first, then the work path made inside it, then
    // the change of directory. Reordering these members would use temp or work before it exists.
    test_support::TempDir temp;
    std::string work;
    test_support::ScopedWorkingDirectory cwd;
};

TEST_F(CommandLineTest, DefaultsWithoutFileOrArguments) {
    CommandLineParameters bundle;
    const CommandLineOptions& o = bundle.options;
    EXPECT_EQ(o.inputPath, "");
    EXPECT_FALSE(o.recordingOnly);
    EXPECT_EQ(o.logLevel, 1);
    EXPECT_FALSE(o.stepMode);
    // The list default is a single -1, not an empty list.
    EXPECT_EQ(o.targetFrameWidthUpsample, std::vector<int>{-1});
    EXPECT_EQ(o.maxFrames, -1);
    EXPECT_EQ(o.runUntilSeconds, -1.0);
    EXPECT_EQ(o.depthScaleCorrection, 1.0f);
    EXPECT_EQ(o.displayOpticalFlow, CommandLineOptions::DisplayOpticalFlow::NONE);
    EXPECT_EQ(o.displayStereoEpipolarCurves, CommandLineOptions::DisplayStereoEpipolarCurves::NONE);
    EXPECT_TRUE(o.showGrid);
    EXPECT_EQ(o.frameSize, 0.2f);
    EXPECT_EQ(o.guiJumpFilterAlpha, 0.1);
    EXPECT_EQ(o.windowWidth, -1);
    EXPECT_EQ(o.guireAerialMapRadius, -1.0f);
    EXPECT_EQ(o.mode, CommandLineOptions::Mode::BUNDLE_ADJUSTMENT);
    EXPECT_EQ(o.iters, 1);
    EXPECT_EQ(o.randomSeed, 0);
    // Compared with a fresh parameter record instead of a literal, so the test holds when that
    // default changes.
    EXPECT_EQ(bundle.parameters.odometry.cameraTrailLength,
              odometry::Parameters().odometry.cameraTrailLength);
    EXPECT_EQ(bundle.parameters.verbosity, 1);
    EXPECT_TRUE(bundle.cameras.empty());
}

TEST_F(CommandLineTest, ArgumentsFillOptionsAndParameters) {
    struct Case {
        std::vector<std::string> args;
        // A predicate per row, since the fields differ in type. It is called on the bundle built
        // from args.
        std::function<bool(const CommandLineParameters&)> holds;
        const char* what;
    };
    // A bare flag means true, and enumeration values match in upper, lower or mixed case. Giving
    // an option once by name and once by short name is not a duplicate, and the short name wins:
    // -logLevel=3 with -v=5 gives 5. Repeating the same spelling needs -allowDuplicateParameters,
    // after which the last value counts. The fractions 2.5 and 0.5 are exact in binary, so == is
    // sound.
    const Case cases[] = {
        {{"-recordingOnly"}, [](auto& b) { return b.options.recordingOnly; }, "bare flag"},
        {{"-step"}, [](auto& b) { return b.options.stepMode; }, "short flag"},
        {{"-width=1280,960"},
         [](auto& b) {
             return b.options.targetFrameWidthUpsample == std::vector<int>{1280, 960};
         },
         "list"},
        {{"-frames=10"}, [](auto& b) { return b.options.maxFrames == 10; }, "short int"},
        {{"-runUntilSeconds=2.5"},
         [](auto& b) { return b.options.runUntilSeconds == 2.5; },
         "double"},
        {{"-depthScaleCorrection=0.5"},
         [](auto& b) { return b.options.depthScaleCorrection == 0.5f; },
         "float"},
        {{"-cpuAffinityMain=0,1"},
         [](auto& b) { return b.options.cpuAffinityMain == "0,1"; },
         "text"},
        {{"-flow=stereo"},
         [](auto& b) {
             return b.options.displayOpticalFlow == CommandLineOptions::DisplayOpticalFlow::STEREO;
         },
         "enumeration, lower case"},
        {{"-displayOpticalFlow=Temporal"},
         [](auto& b) {
             return b.options.displayOpticalFlow ==
                    CommandLineOptions::DisplayOpticalFlow::TEMPORAL;
         },
         "enumeration, mixed case"},
        {{"-epipolar=REJECTED"},
         [](auto& b) {
             return b.options.displayStereoEpipolarCurves ==
                    CommandLineOptions::DisplayStereoEpipolarCurves::REJECTED;
         },
         "second enumeration"},
        {{"-mode=perturb_and_adjust"},
         [](auto& b) { return b.options.mode == CommandLineOptions::Mode::PERTURB_AND_ADJUST; },
         "third enumeration"},
        {{"-logLevel=3", "-v=5"},
         [](auto& b) { return b.options.logLevel == 5; },
         "short name read after the name"},
        {{"-cameraTrailLength=7"},
         [](auto& b) { return b.parameters.odometry.cameraTrailLength == 7; },
         "parameter"},
        {{"-allowDuplicateParameters", "-v=2", "-v=6"},
         [](auto& b) { return b.options.logLevel == 6; },
         "duplicates switched on"},
    };
    for (const Case& c : cases) {
        // Declared outside the macro so that it outlives the statement. A throwing build() would
        // leave it null, which is why the check below has to end the test before the dereference.
        std::unique_ptr<CommandLineParameters> bundle;
        ASSERT_NO_THROW(bundle = build(c.args)) << c.what;
        EXPECT_TRUE(c.holds(*bundle)) << c.what;
    }
}

TEST_F(CommandLineTest, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Messages use the name as typed, v and not logLevel. Enumeration values are upper-cased
    // before the lookup, so bogus is reported as BOGUS. Unknown names are collected and listed
    // together in sorted order, not in the order given. The braces of the help text's {-1} are not
    // valid input, and a boolean does not accept 1.
    const Case cases[] = {
        {{"-stepMode=1"}, "invalid boolean value for stepMode: 1"},
        {{"-width={-1}"}, "invalid int value for std::vector<width>: {-1}"},
        {{"-flow=bogus"}, "Unknown parameter for flow: BOGUS"},
        {{"-v=abc"}, "invalid integer value for v: abc"},
        {{"-unknownThing", "-anotherOne=1"}, "invalid parameter(s): anotherOne unknownThing"},
        {{"-v=1", "-v=2"}, "Got parameter `-v` multiple times."},
        {{"v=1"}, "invalid parameter v=1"},
        {{"-cameraTrailLength=abc"}, "invalid integer value for cameraTrailLength: abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf([&] { build(c.args); }), c.message) << c.args[0];
}

TEST_F(CommandLineTest, WithoutApplyingParametersAreOnlyChecked) {
    std::unique_ptr<CommandLineParameters> bundle;
    // With the last argument false the parameter keeps its default, while the option given beside
    // it is still stored.
    ASSERT_NO_THROW(bundle = build({"-cameraTrailLength=7", "-v=3"}, false));
    EXPECT_EQ(bundle->parameters.odometry.cameraTrailLength,
              odometry::Parameters().odometry.cameraTrailLength);
    EXPECT_EQ(bundle->options.logLevel, 3);
    // The value is still converted, so a bad number fails even though a good one would have been
    // discarded.
    EXPECT_EQ(errorOf<std::invalid_argument>([] { build({"-cameraTrailLength=x"}, false); }),
              "invalid integer value for cameraTrailLength: x");
}

TEST_F(CommandLineTest, EveryOptionIsKnownByNameAndShortName) {
    // One argument per row of the help table (and per short name), each with a
    // value its type accepts: the reader's digests and the table agree.
    std::vector<std::string> byName, byShortName;
    // Goes through the same table the help is about, so a row the reader does not know makes
    // build() throw an invalid parameter error.
    for (const CommandLineArgument& row : commandLineArguments) {
        // The default serves as the test value wherever it is valid input, as for numbers and
        // enumerations. The rest is replaced: {-1} is display form the list reader refuses, so 3,4
        // stands in, and flags become true so that setting them is visible.
        std::string value = row.defaultValue;
        if (value == "true" || value == "false")
            value = "true";
        else if (value == "{-1}")
            value = "3,4";
        else if (value.empty())
            value = "text";
        byName.push_back("-" + row.name + "=" + value);
        if (!row.shortName.empty())
            byShortName.push_back("-" + row.shortName + "=" + value);
    }
    // A new or removed option has to be reflected in these two counts. They also guard against an
    // empty table, with which the loop would prove nothing.
    ASSERT_EQ(byName.size(), 45u);
    ASSERT_EQ(byShortName.size(), 9u);
    std::unique_ptr<CommandLineParameters> bundle;
    ASSERT_NO_THROW(bundle = build(byName));
    EXPECT_EQ(bundle->options.inputPath, "text");
    EXPECT_EQ(bundle->options.targetFrameWidthUpsample, (std::vector<int>{3, 4}));
    EXPECT_TRUE(bundle->options.openvx);
    // The short names get a bundle of their own, so that a value given by name cannot hide one
    // that was not read.
    EXPECT_NO_THROW(build(byShortName));
}

TEST_F(CommandLineTest, OptionsFileThenArguments) {
    // Keys are written without the leading hyphen, may be short names, and take their values as
    // strings, numbers included.
    writeOptionsFile(R"({"logLevel": "2", "i": "video.mkv"})");
    // Each build() reads the file again. The level is 2 from the file alone and 4 once -v=4 is
    // given, so arguments are applied after the file.
    EXPECT_EQ(build({})->options.logLevel, 2);
    EXPECT_EQ(build({})->options.inputPath, "video.mkv");
    EXPECT_EQ(build({"-v=4"})->options.logLevel, 4);
    // The file never reaches the parameter record.
    EXPECT_EQ(build({})->parameters.verbosity, 1);
}

TEST_F(CommandLineTest, OptionsFileErrors) {
    struct Case {
        std::string file;
        std::string message;
    };
    // The file is stricter than the command line. A parameter name such as
    // maxSuccessfulVisualUpdates, which the help text offers as an argument, is refused here, and
    // so are the help keys. Known keys beside a bad one are not listed in the message.
    const Case cases[] = {
        {R"({"-logLevel": "2"})", "invalid parameter(s): -logLevel"},
        {R"({"maxSuccessfulVisualUpdates": "3"})",
         "invalid parameter(s): maxSuccessfulVisualUpdates"},
        {R"({"h": ""})", "invalid parameter(s): h"},
        {R"({"help": "", "logLevel": "3"})", "invalid parameter(s): help"},
        {R"({"flow": "sideways"})", "Unknown parameter for flow: SIDEWAYS"},
    };
    for (const Case& c : cases) {
        writeOptionsFile(c.file);
        EXPECT_EQ(messageOf([] { build({}); }), c.message) << c.file;
    }
    // A JSON number in place of a string is an error. Its wording is left open, and the check is
    // merely that something was thrown, as messageOf gives "<no error>" otherwise.
    writeOptionsFile(R"({"logLevel": 2})");
    EXPECT_NE(messageOf([] { build({}); }), "<no error>");
}

// An options file that exists but does not read is passed over with a
// warning naming it; the arguments still apply.
TEST_F(CommandLineTest, UnreadableOptionsFileIsIgnoredWithAWarning) {
    // Creating a file below data/cmd.json turns that path into a folder: it exists, but cannot be
    // read as a file.
    temp.write("data/cmd.json/inside", "");  // a folder in the file's place
    testing::internal::CaptureStderr();
    std::unique_ptr<CommandLineParameters> bundle;
    // messageOf turns a failure into text, so the capture started above is ended on the next
    // statement either way.
    EXPECT_EQ(messageOf([&] { bundle = build({"-v=3"}); }), "<no error>");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Ignoring the options file ../data/cmd.json: it cannot be read.\n");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->options.logLevel, 3);
}

TEST_F(CommandLineTest, HelpRequestSurfacesToTheCaller) {
    // Asking for help throws and leaves printing and exiting to the caller. The value is not
    // considered, so -h=false still counts. The last row also has an unknown argument, and help
    // takes precedence over reporting it.
    const std::vector<std::vector<std::string>> requests = {
        {"-h"}, {"-help"}, {"--help"}, {"-h=false"}, {"-h", "-nothingReadsThis"}};
    for (const auto& args : requests) {
        EXPECT_EQ(errorOf<CommandLineHelpRequested>([&] { build(args); }), "help requested")
            << args[0];
    }
    // Conversion failures come before the help.
    EXPECT_EQ(messageOf([] { build({"-h", "-v=abc"}); }), "invalid integer value for v: abc");
}

TEST_F(CommandLineTest, SecondArgumentPassChangesOnlyWhatItGives) {
    auto bundle = build({"-v=3", "-frames=5"});
    // A handwritten argv whose first entry is the program name, hence the count of 2 for a single
    // argument.
    const char* argv[] = {"replay", "-frames=9"};
    // Options missing from this pass keep their values and do not fall back to defaults. Giving
    // -frames again is fine, because duplicates are counted within one pass.
    bundle->parse(2, argv, true);
    EXPECT_EQ(bundle->options.logLevel, 3);
    EXPECT_EQ(bundle->options.maxFrames, 9);
}

TEST(CommandLineHelp, ExactText) {
    std::ostringstream out;
    writeCommandLineHelp(out);
    // Compared character by character, so spacing matters. A row shows the short name where there
    // is one, such as -v for logLevel, then the description and the default in brackets. Names are
    // right-aligned, and those longer than the column are not cut but push their description to
    // the right. A row without a description keeps the separating blanks, which puts four spaces
    // before [true] after -showGrid.
    const std::string expected = R"(Supported arguments
                       -i   input video path []
                       -o   VIO output JSONL path. See also `-outputJsonExtras`. []
              -outputType   extra output for `-outputPath` CSV format. Options: '', 'tail' []
           -recordingOnly   Used with -recordingPath, do not run the VIO [false]
                       -r   recording JSONL path []
          -parametersPath   override parameters.txt []
         -calibrationPath   override calibration.json []
           -vioThreadMain   Override vioThread setting [false]
-noWaitingForResultsReplay   Enable noWaitingForResults mode in Replay to debug live-mode related issues [false]
                  -openvx   Use OpenVX tracker frontend [false]
                       -v   log level (-2,-1,...,9) [1]
                    -step   start video playback paused [false]
                   -width   algorithm image widths (longer side), allowing upsampling. overrides -targetFrameWidth [{-1}]
                  -frames   process only this many frames [-1]
         -runUntilSeconds   process until this many seconds since the start of input (like skipUntilSeconds) [-1]
    -depthScaleCorrection   manipulate depth images by multiplying the depth values with this number [1.0]
                    -flow   Enable extra computations for visualizations. [NONE]
                -epipolar   Enable extra computations for visualizations. [NONE]
-displayFeatureDetectionMask   Enable extra computations for visualizations. [false]
         -cpuAffinityMain   Comma-separated list of integers specifying the CPU cores that may be used by the main binary []
                 -comment   Metadata: a free form text comment describing this run []
              -poseOffset   Add constant offset to pose inputs. Colon-Comma-separated format, eg: `-poseOffset=gnss-pos,1,2,3:gnss-ori,1,0,0,0` would add vector(1,2,3) to gnss position and identity quaternion to gnss orientation. The supported data types are: gnss-pos,x,y,z where x,y,z is an ENU offset in meters. gnss-ori,x,y,z,w where x,y,z,w is a world->world quaternion. []
                -showGrid    [true]
               -frameSize    [0.2]
                   -theme    [0]
      -guiJumpFilterAlpha    [0.1]
             -full3dAlign   Use 3d alignment (Wahba algorithm) instead of rotation around gravity axis. [false]
             -windowWidth    [-1]
            -windowHeight    [-1]
      -guireAerialMapZoom    [-1]
    -guireAerialMapRadius    [-1]
-visualizeLocalMapTracking   Visualize SLAM local map tracking result [false]
-visualizeOrbTriangulation   Show a visualization window with ORB triangulation (stereo or mono) [false]
  -visualizeReRecognition   Visualize re-recognition (loop closure search and reprojection) [false]
-visualizeReprojectionSearch   Visualize map point search via projection for new keyframes. [false]
     -visualizeOrbPyramid   Visualize ORB image pyramid on keyframe. [false]
           -visualizeOrbs   Visualize raw ORB data on the keyframe [false]
       -visualizeAprilTag   Visualize april tags on keyframe. [false]
                    -mode   Post processing mode [BUNDLE_ADJUSTMENT]
                   -iters   Number of iterations for post processing [1]
           -rotationSigma   Standard deviation of camera rotation perturbation [0.0]
        -translationSigma   Standard deviation of the camera translation perturbation [0.0]
              -pointSigma   Standard deviation of the point perturbation [0.0]
          -intrinsicSigma   Standard deviation of the camera intrinsic perturbations. [0.0]
              -randomSeed   Random seed used to set the state of the pseudo random number generator used to generate the perturbations [0]

 ... or any of the values in codegen/parameter_definitions
 without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10

)";
    EXPECT_EQ(out.str(), expected);
}

}  // namespace
