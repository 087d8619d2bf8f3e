/*
 * Runs small YAML, JSON and argument configurations through the applier and checks the resulting
 * record or the exact error text. A pass applies the sets of parameterSets, then those of
 * extendParameterSets, then the explicit values, whatever their order in the text, and complains
 * about unknown keys only after that. It works directly on the record it is given: values from an
 * earlier pass stay unless overwritten, and a pass that fails leaves behind what it had already
 * applied. Several tests therefore look at the record after an error as well. Whole records are
 * compared with differingFields, where an empty list means that they are equal.
 */
#include "parameters/parameter_applier.hpp"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameter_field_text.hpp"
#include "parameters/parameter_parser.hpp"
#include "parameters/parameters.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using odometry::Parameters;
using odometry::catalog::differingFields;
using test_support::errorOf;

// Runs one whole pass, including the check for unknown keys, so a misspelled key in a test text
// throws instead of being ignored.
void applyYaml(Parameters& p, const std::string& text) {
    std::istringstream in(text);
    odometry::parseParametersYaml(p, in);
}

void applyJson(Parameters& p, const std::string& text) {
    std::istringstream in(text);
    odometry::parseParametersJson(p, in);
}

// Spells out the steps of a pass for arguments. The list is taken by value because the program
// name has to be put in front as argv[0]. args must not change once argv is filled, since argv
// points into its strings.
void applyArguments(Parameters& p, std::vector<std::string> args) {
    args.insert(args.begin(), "program");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    ParameterParser parser;
    parser.parseArguments(static_cast<int>(argv.size()), argv.data());
    odometry::applyParameters(p, parser);
    // Must follow applyParameters: a key counts as used once it has been read, so checking earlier
    // would report the valid ones too.
    parser.checkAllUsed();
}

TEST(ParameterApplierTest, SetsThenExtendedSetsThenExplicitValues) {
    // compact-trail and mobile both set cameraTrailLength (8 and 12); only
    // compact-trail sets minTrackFrames (3).
    struct Case {
        const char* yaml;
        int trailLength;
        int minTrackFrames;
    };
    // The first row shows the defaults, 20 and 4. Sets merge field by field: compact-trail
    // followed by mobile gives 12 from mobile but keeps 3 from compact-trail. A repeated name is
    // applied again at its place, so mobile, compact-trail, mobile ends at 12 and not at 8. Rows
    // with the keys swapped give the same result, because the order of the keys in the text does
    // not count.
    const Case cases[] = {
        {"", 20, 4},
        {"parameterSets: [compact-trail]", 8, 3},
        {"parameterSets: [compact-trail]\nextendParameterSets: [mobile]", 12, 3},
        {"parameterSets: [mobile]\nextendParameterSets: [compact-trail]", 8, 3},
        {"extendParameterSets: [mobile]\nparameterSets: [compact-trail]", 12, 3},
        {"parameterSets: [compact-trail]\nextendParameterSets: [mobile]\ncameraTrailLength: 15", 15,
         3},
        {"cameraTrailLength: 15\nparameterSets: [mobile]", 15, 4},
        {"parameterSets: [compact-trail, mobile]", 12, 3},
        {"parameterSets: [mobile, compact-trail, mobile]", 12, 3},
        {"parameterSets: [compact-trail, compact-trail]", 8, 3},
        {"parameterSets: [mobile]\nextendParameterSets: [mobile]", 12, 4},
        {"parameterSets: []", 20, 4},
    };
    for (const Case& c : cases) {
        // A new record for each case, as values left by the previous one would otherwise show
        // through.
        Parameters p;
        applyYaml(p, c.yaml);
        EXPECT_EQ(p.odometry.cameraTrailLength, c.trailLength) << c.yaml;
        EXPECT_EQ(p.odometry.minTrackFrames, c.minTrackFrames) << c.yaml;
    }
}

// The name none is skipped like an empty entry in the list and does not cancel its neighbours:
// "none,compact-trail" still applies compact-trail and gives 8.
TEST(ParameterApplierTest, NoneSelectsNothing) {
    const char* const texts[] = {"parameterSets: [none]",
                                 "parameterSets: [none]\nextendParameterSets: [none]",
                                 "parameterSets: [none, none]"};
    for (const char* text : texts) {
        Parameters p;
        applyYaml(p, text);
        // Compares the whole record with a default one, so a change to any field that
        // differingFields covers is caught, not just one to the trail length.
        EXPECT_EQ(differingFields(p, Parameters()), std::vector<std::string>{}) << text;
    }
    Parameters p;
    applyJson(p, R"({"parameterSets": "none,compact-trail"})");
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);
}

TEST(ParameterApplierTest, UnknownSetNamesFail) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Set names, none included, must match exactly in case and blanks, unlike enumerated values.
    // An empty name is an unknown set as well, which differs from an empty list: that names no set
    // and is accepted.
    const Case cases[] = {
        {"parameterSets: [None]", "Unknown parameter set: None"},
        {"parameterSets: [NONE]", "Unknown parameter set: NONE"},
        {"parameterSets: [' none']", "Unknown parameter set:  none"},
        {"parameterSets: ['none ']", "Unknown parameter set: none "},
        {"parameterSets: ['']", "Unknown parameter set: "},
        {"parameterSets: [Mobile]", "Unknown parameter set: Mobile"},
        {"extendParameterSets: [mobile, bogus]", "Unknown parameter set: bogus"},
    };
    for (const Case& c : cases) {
        Parameters p;
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyYaml(p, c.yaml); }), c.message)
            << c.yaml;
    }
    // A blank after a comma stays part of the next name.
    Parameters p;
    EXPECT_EQ(errorOf<std::invalid_argument>(
                  [&] { applyJson(p, R"({"parameterSets": "mobile, none"})"); }),
              "Unknown parameter set:  none");
    // The set before the unknown one stays applied; no explicit value is applied.
    Parameters q;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] {
                  applyYaml(q, "parameterSets: [mobile, bogus]\nmaxTriangulationsPerFrame: 3");
              }),
              "Unknown parameter set: bogus");
    // 12 comes from mobile, which was applied before bogus stopped the pass.
    EXPECT_EQ(q.odometry.cameraTrailLength, 12);
    EXPECT_EQ(q.odometry.maxTriangulationsPerFrame, 8);
}

TEST(ParameterApplierTest, EnumeratedValuesMatchInAnyCase) {
    struct Case {
        const char* value;
        int expected;
    };
    // Values are put in upper case before the lookup, so mixed case such as disPlacement matches.
    // The field stores the number of the enumerator, hence the plain integers.
    const Case cases[] = {
        {"weights", 2}, {"Weights", 2}, {"WEIGHTS", 2}, {"shuffle", 0}, {"disPlacement", 1}};
    for (const Case& c : cases) {
        Parameters p;
        applyArguments(p, {std::string("-trackScoringMethod=") + c.value});
        EXPECT_EQ(p.odometry.trackScoringMethod, c.expected) << c.value;
    }
    Parameters p;
    // The same matching holds for values read from YAML and for fields in the other groups.
    applyYaml(p, "cameraOverlapMode: split_height\ndescriptorType: sift");
    EXPECT_EQ(p.tracker.cameraOverlapMode,
              odometry::ParametersTracker::CameraOverlapMode::SPLIT_HEIGHT);
    EXPECT_EQ(p.slam.descriptorType, odometry::ParametersSlam::DescriptorType::SIFT);
}

// Fields are applied in a fixed order that does not depend on the order of the arguments, and the
// first bad value ends the pass. What was set before it stays and what comes after it is not
// reached.
TEST(ParameterApplierTest, UnknownEnumeratedValueStopsThePass) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The messages show the value after it was put in upper case. Blanks are not trimmed, so "
    // weights" fails with its blank kept, and an empty value is an error and not a request for the
    // default.
    const Case cases[] = {
        {{"-trackScoringMethod=wrongValue"},
         "Unknown parameter for trackScoringMethod: WRONGVALUE"},
        {{"-trackScoringMethod= weights"}, "Unknown parameter for trackScoringMethod:  WEIGHTS"},
        {{"-trackScoringMethod="}, "Unknown parameter for trackScoringMethod: "},
        // The earlier field in the pass is the one reported.
        {{"-descriptorType=nope", "-trackScoringMethod=bad"},
         "Unknown parameter for trackScoringMethod: BAD"},
    };
    for (const Case& c : cases) {
        Parameters p;
        // Copied because the cases are const. The common arguments added here lie on both sides of
        // the failing field, to show where the pass stopped.
        std::vector<std::string> args = c.args;
        args.push_back("-maxTriangulationsPerFrame=3");  // odometry 4, before the enumeration
        args.push_back("-cameraTrailLength=30");         // odometry 38, after it
        args.push_back("-maxTracks=99");                 // tracker group
        args.push_back("-parameterSets=mobile");
        EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyArguments(p, args); }), c.message);
        // Trace of the pass: the set gives a trail length of 12, the explicit 3 is stored, then
        // the enumeration throws. The explicit 30 and the 99 for maxTracks therefore never reach
        // the record.
        EXPECT_EQ(p.odometry.maxTriangulationsPerFrame, 3);
        EXPECT_EQ(p.odometry.trackScoringMethod, 1);
        EXPECT_EQ(p.odometry.cameraTrailLength, 12);  // from the set, not the later explicit value
        EXPECT_EQ(p.tracker.maxTracks, 200);
        EXPECT_EQ(p.slam.descriptorType, 0);
    }
}

// Unknown keys are found by what is left unread after the known ones were applied, so the
// exception does not mean that the record is untouched.
TEST(ParameterApplierTest, UnknownKeysFailAfterTheKnownOnesAreApplied) {
    Parameters p;
    EXPECT_EQ(errorOf<std::runtime_error>([&] { applyYaml(p, "foo: 1\ncameraTrailLength: 9"); }),
              "invalid parameter(s): foo");
    EXPECT_EQ(p.odometry.cameraTrailLength, 9);
    Parameters q;
    // b and B are two separate keys. The message lists unknown keys in byte order and not as
    // written, so the upper-case B comes first.
    EXPECT_EQ(errorOf<std::runtime_error>(
                  [&] { applyJson(q, R"({"b": "1", "B": "2", "useSlam": "true"})"); }),
              "invalid parameter(s): B b");
    EXPECT_TRUE(q.slam.useSlam);
    // Keys match case-sensitively and without dashes or group prefixes.
    Parameters r;
    // YAML keys are taken as they stand: the leading dash is stripped for arguments only. In byte
    // order the dash sorts before C, and C before s.
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                  applyYaml(r, "CameraTrailLength: 9\n-useSlam: true\nslam.delayFrames: 2");
              }),
              "invalid parameter(s): -useSlam CameraTrailLength slam.delayFrames");
}

TEST(ParameterApplierTest, DeprecatedNamesWarnOnceAndSetNothing) {
    struct Case {
        const char* yaml;
        const char* warnings;
    };
    // Warnings follow the applier's own order: useNextGen is written first in the third text, but
    // processingQueueSize is reported first. A key with a null value (~) still counts as given.
    // Deprecated names also count as known, since otherwise the pass would end with an exception.
    const Case cases[] = {
        {"cameraTrailLength: 9", ""},
        {"gnssOrigin: [1, 2]", "Tavirel WARN: the 'gnssOrigin' parameter is deprecated\n"},
        {"useNextGen: true\nprocessingQueueSize: 3\nloopClosureTargetAssumedDistance: ~",
         "Tavirel WARN: the 'processingQueueSize' parameter is deprecated\n"
         "Tavirel WARN: the 'useNextGen' parameter is deprecated\n"
         "Tavirel WARN: the 'loopClosureTargetAssumedDistance' parameter is deprecated\n"},
        {"absolutePosePriorUncertaintyFactor: 1\nuseAbsolutePositionPrior: 1",
         "Tavirel WARN: the 'useAbsolutePositionPrior' parameter is deprecated\n"
         "Tavirel WARN: the 'absolutePosePriorUncertaintyFactor' parameter is deprecated\n"},
    };
    for (const Case& c : cases) {
        Parameters p;
        // Capturing starts right before the pass and ends at GetCapturedStderr. The whole output
        // is compared, so a repeated or additional warning fails the case too.
        testing::internal::CaptureStderr();
        applyYaml(p, c.yaml);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warnings) << c.yaml;
    }
}

// A source without any keys is neither an error nor a reset: the 33 survives all three passes
// although the default is 20.
TEST(ParameterApplierTest, AnEmptyConfigurationChangesNothing) {
    Parameters p;
    p.odometry.cameraTrailLength = 33;  // left by an earlier pass
    testing::internal::CaptureStderr();
    applyYaml(p, "");
    applyJson(p, "{}");
    applyArguments(p, {});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Parameters expected;
    expected.odometry.cameraTrailLength = 33;
    EXPECT_EQ(differingFields(p, expected), std::vector<std::string>{});
}

// An empty text counts as a given value and not as a missing one. Text and list fields take it as
// empty, so the old mapSavePath is cleared, while a number cannot be made from it and throws. A
// flag without "=" means true.
TEST(ParameterApplierTest, EmptyTextsAreStoredAsTheGettersConvertThem) {
    Parameters p;
    p.slam.mapSavePath = "old.bin";
    applyArguments(p, {"-useSlam", "-mapSavePath=", "-fixedCameraIds=", "-initialPosition=1,2,3"});
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.mapSavePath, "");
    EXPECT_TRUE(p.slam.fixedCameraIds.empty());
    EXPECT_EQ(p.odometry.initialPosition, (std::vector<double>{1, 2, 3}));
    Parameters q;
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyArguments(q, {"-cameraTrailLength="}); }),
              "invalid integer value for cameraTrailLength: ");
    // A negative number for an unsigned field is refused instead of wrapping around to a huge
    // value.
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { applyYaml(q, "delayFrames: -1"); }),
              "invalid unsigned value for delayFrames: -1");
}

// Sets of a later pass overwrite only the fields they contain: the trail length goes from 12 to 8,
// while delayFrames and the explicit useSlam of the first pass are kept.
TEST(ParameterApplierTest, ALaterPassStartsFromTheEarlierOne) {
    Parameters p;
    applyYaml(p, "parameterSets: [mobile]\nuseSlam: true");
    applyJson(p, R"({"parameterSets": "compact-trail"})");
    EXPECT_EQ(p.odometry.cameraTrailLength, 8);  // the second pass's set
    EXPECT_EQ(p.slam.delayFrames, 2u);           // the first pass's set
    EXPECT_TRUE(p.slam.useSlam);
}

// One configuration, written for each source.
const char* const kYamlConfiguration = R"(
parameterSets: [wrapper-base, oak-d]
extendParameterSets: [low-latency]
useStereo: false
useSlam: true
cameraTrailLength: 14
delayFrames: 3
aeDampingFactor: 0.5
visualUpdateGateSigma: 3.25
trackScoringMethod: Weights
mapSavePath: maps/run 1.bin
initialPosition: [1.5, -2, 3e-3]
fixedCameraIds: [0, 2]
droppedInputTypes: [gnss, lidar]
keyframeCandidateInterval: 0
)";
// Every value is a string here, and lists are written as comma-separated text instead of arrays. A
// change to one of the three configurations has to be made in the other two as well, or the
// comparison below fails.
const char* const kJsonConfiguration = R"({
"parameterSets": "wrapper-base,oak-d", "extendParameterSets": "low-latency",
"useStereo": "false", "useSlam": "true", "cameraTrailLength": "14", "delayFrames": "3",
"aeDampingFactor": "0.5", "visualUpdateGateSigma": "3.25", "trackScoringMethod": "Weights",
"mapSavePath": "maps/run 1.bin", "initialPosition": "1.5,-2,3e-3", "fixedCameraIds": "0,2",
"droppedInputTypes": "gnss,lidar", "keyframeCandidateInterval": "0"})";
// Uses both one and two dashes, which mean the same, and -useSlam without a value for true. The
// blank in the path needs no quoting because each element is passed as one argument.
const std::vector<std::string> kArgumentConfiguration = {"-parameterSets=wrapper-base,oak-d",
                                                         "-extendParameterSets=low-latency",
                                                         "-useStereo=false",
                                                         "-useSlam",
                                                         "-cameraTrailLength=14",
                                                         "--delayFrames=3",
                                                         "-aeDampingFactor=0.5",
                                                         "-visualUpdateGateSigma=3.25",
                                                         "-trackScoringMethod=Weights",
                                                         "-mapSavePath=maps/run 1.bin",
                                                         "-initialPosition=1.5,-2,3e-3",
                                                         "-fixedCameraIds=0,2",
                                                         "-droppedInputTypes=gnss,lidar",
                                                         "-keyframeCandidateInterval=0"};

TEST(ParameterApplierTest, YamlJsonAndArgumentsGiveTheSameRecord) {
    Parameters fromYaml, fromJson, fromArguments;
    applyYaml(fromYaml, kYamlConfiguration);
    applyJson(fromJson, kJsonConfiguration);
    applyArguments(fromArguments, kArgumentConfiguration);
    // Two comparisons against the YAML record are enough to show that all three are equal.
    EXPECT_EQ(differingFields(fromYaml, fromJson), std::vector<std::string>{});
    EXPECT_EQ(differingFields(fromYaml, fromArguments), std::vector<std::string>{});
    // And the configuration did reach the record.
    EXPECT_FALSE(fromYaml.tracker.useStereo);
    // The explicit 14 must win over whatever the named sets put there.
    EXPECT_EQ(fromYaml.odometry.cameraTrailLength, 14);
    EXPECT_EQ(fromYaml.odometry.aeDampingFactor, 0.5f);
    EXPECT_EQ(fromYaml.odometry.trackScoringMethod, 2);
    EXPECT_EQ(fromYaml.slam.mapSavePath, "maps/run 1.bin");
    EXPECT_EQ(fromYaml.odometry.initialPosition, (std::vector<double>{1.5, -2, 3e-3}));
    EXPECT_EQ(fromYaml.odometry.droppedInputTypes, (std::vector<std::string>{"gnss", "lidar"}));
    EXPECT_TRUE(fromYaml.odometry.imuRateOutputs);             // low-latency
    EXPECT_FALSE(fromYaml.odometry.rollingShutterCorrection);  // wrapper-base and oak-d
    // Guards against three records that agree only because nothing was applied. The limit is a
    // lower bound, so the sets may gain fields without breaking the test.
    const std::vector<std::string> changed = differingFields(Parameters(), fromYaml);
    EXPECT_GE(changed.size(), 20u);
}

TEST(ParameterApplierTest, DevicePluginTextIsAccepted) {
    // The text the device plugin writes with every option on.
    const char* const text =
        "useStereo: False\n"
        "depthErrorScale: 0.1\n"
        "useSlam: True\n"
        "keyframeCandidateInterval: 0\n"
        "mapLoadPath: /data/maps/office.bin\n"
        "mapSavePath: /data/maps/out.bin\n"
        "computeStereoPointCloud: True\n"
        "stereoPointCloudMaxDepth: 3.0\n"
        "stereoPointCloudStride: 10\n"
        "alreadyRectified: True\n"
        "aeEnabled: True\n"
        "fixedMap: True\n"
        "parameterSets: [wrapper-base,oak-d,live,fast-vio,relocalization,low-latency]\n";
    Parameters p;
    // Booleans are written as True and False with a capital letter, which must be accepted.
    // parameterSets stands last in the text but is applied first, so the explicit values above it
    // still win.
    applyYaml(p, text);
    EXPECT_FALSE(p.tracker.useStereo);
    // The text 0.1 has to become the float nearest to it, the same value as the literal, so exact
    // comparison works here.
    EXPECT_EQ(p.tracker.depthErrorScale, 0.1f);
    EXPECT_TRUE(p.slam.useSlam);
    EXPECT_EQ(p.slam.keyframeCandidateInterval, 0u);
    EXPECT_EQ(p.slam.mapLoadPath, "/data/maps/office.bin");
    EXPECT_TRUE(p.tracker.computeStereoPointCloud);
    EXPECT_EQ(p.tracker.stereoPointCloudMaxDepth, 3.0f);
    EXPECT_EQ(p.tracker.stereoPointCloudStride, 10);
    EXPECT_TRUE(p.tracker.alreadyRectified);
    EXPECT_TRUE(p.odometry.aeEnabled);
    EXPECT_TRUE(p.slam.fixedMap);
    // A relation that the combined sets have to keep: the trail must be longer than delay plus
    // wait plus one. The sum is unsigned, so it is cast to int to compare signed with signed.
    EXPECT_GT(p.odometry.cameraTrailLength,
              static_cast<int>(p.slam.delayFrames + p.slam.waitForResultsFrames + 1));

    Parameters q;
    applyYaml(q,
              "useSlam: True\naprilTagPath: tags.json\nparameterSets: "
              "[wrapper-base,oak-d,live,april-tags]\n");
    // The text does not name useAprilTags, so this checks a value that is only given indirectly.
    // aprilTagPath is explicit and must survive the sets that are listed after it.
    EXPECT_TRUE(q.slam.useAprilTags);
    EXPECT_EQ(q.slam.aprilTagPath, "tags.json");
    Parameters r;
    // An empty list names no set, so the record must stay equal to a default one.
    applyYaml(r, "parameterSets: []\n");
    EXPECT_EQ(differingFields(r, Parameters()), std::vector<std::string>{});
}

}  // namespace
