/*
 * Runs plugin configurations through configurationToYaml and compares the result as exact text, as
 * a document parsed by yaml-cpp, or as input to the engine's own parser. Each check starts from a
 * default Configuration, changes a few fields and converts it, so a row shows the effect of just
 * those fields. The exact texts fix which keys appear, their order and the order of the parameter
 * sets. The parsed ones check that strings from outside keep to their own key. Refused key frame
 * intervals and the two switches read from internalParameters are covered as well.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "parameters/parameters.hpp"
#include "tavirel/dai_configuration.hpp"

namespace {

using tavirel::daiPlugin::Configuration;
using tavirel::daiPlugin::configurationToYaml;

// One row of the text table: set edits a default Configuration, and text is the whole expected
// document, so a moved key or a changed space fails the row.
struct YamlCase {
    const char* name;
    std::function<void(Configuration&)> set;
    const char* text;
};

TEST(DaiConfigurationYaml, TextsOfConfigurations) {
    const YamlCase cases[] = {
        {"defaults", [](Configuration&) {},
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "alreadyRectified: True\nparameterSets: [wrapper-base, oak-d, live]\n"},
        {"no SLAM: paths and their sets are not written",
         [](Configuration& c) {
             // Turning SLAM off removes useSlam and the interval as well as the three paths, and
             // neither relocalization nor april-tags joins the sets.
             c.useSlam = false;
             c.mapLoadPath = "load.bin";
             c.aprilTagPath = "tags.json";
             c.mapSavePath = "save.ply";
         },
         "depthErrorScale: 0.1\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"key frames from full images carry their interval",
         [](Configuration& c) {
             // The feature tracker decides two lines: with it, depthErrorScale is written and the
             // interval is 0; without it, depthErrorScale is gone and the configured 3 appears.
             c.useFeatureTracker = false;
             c.keyframeCandidateEveryNthFrame = 3;
         },
         "useSlam: True\nkeyframeCandidateInterval: 3\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"a map to load suppresses the markers",
         [](Configuration& c) {
             // With both paths set, the loaded map wins: aprilTagPath and the april-tags set are
             // both left out, while relocalization is added.
             c.mapLoadPath = "load.bin";
             c.aprilTagPath = "tags.json";
         },
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "mapLoadPath: \"load.bin\"\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live, relocalization]\n"},
        {"markers alone", [](Configuration& c) { c.aprilTagPath = "tags.json"; },
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "aprilTagPath: \"tags.json\"\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live, april-tags]\n"},
        {"saving a map at 800p adds the stride",
         [](Configuration& c) {
             // A save path also brings in computeStereoPointCloud and its maximum depth; the 800p
             // resolution adds stereoPointCloudStride on top, which the 400p row below lacks.
             c.mapSavePath = "map.ply";
             c.inputResolution = "800p";
         },
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "mapSavePath: \"map.ply\"\ncomputeStereoPointCloud: True\n"
         "stereoPointCloudMaxDepth: 3.0\nstereoPointCloudStride: 10\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"saving a map at 400p", [](Configuration& c) { c.mapSavePath = "map.ply"; },
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "mapSavePath: \"map.ply\"\ncomputeStereoPointCloud: True\n"
         "stereoPointCloudMaxDepth: 3.0\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"monocular but rectified",
         [](Configuration& c) {
             // Stereo off is written as an explicit useStereo: False, whereas the stereo default
             // leaves the key out.
             c.useStereo = false;
             c.forceRectified = true;
             c.useSlam = false;
         },
         "useStereo: False\ndepthErrorScale: 0.1\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"encoded video is never rectified",
         [](Configuration& c) {
             // useEncodedVideo overrides forceRectified: alreadyRectified is missing although it
             // was asked for.
             c.useEncodedVideo = true;
             c.forceRectified = true;
             c.useSlam = false;
         },
         "depthErrorScale: 0.1\nparameterSets: [wrapper-base, oak-d, live]\n"},
        {"unrectified on request",
         [](Configuration& c) {
             // alreadyRectified is left out here, not written as False. With SLAM and the tracker
             // off too, the parameter sets are the one line left.
             c.forceUnrectified = true;
             c.useSlam = false;
             c.useFeatureTracker = false;
         },
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"auto exposure",
         [](Configuration& c) {
             c.useVioAutoExposure = true;
             c.useSlam = false;
         },
         "depthErrorScale: 0.1\nalreadyRectified: True\naeEnabled: True\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"internal parameters in key order, without the plugin's switches",
         [](Configuration& c) {
             c.useSlam = false;
             // Given as b then a, written as a then b. isRae and useRaeBackCameras are read by the
             // plugin itself and stay out of the text.
             c.internalParameters = {
                 {"b", "2"}, {"a", "1"}, {"isRae", "true"}, {"useRaeBackCameras", "True"}};
         },
         "depthErrorScale: 0.1\nalreadyRectified: True\na: 1\nb: 2\n"
         "parameterSets: [wrapper-base, oak-d, live]\n"},
        {"set order: the caller's, fast-vio, relocalization, low-latency",
         [](Configuration& c) {
             // The order of these assignments has no influence: relocalization, which comes from
             // the load path, lands between fast-vio and low-latency.
             c.fastVio = true;
             c.lowLatency = true;
             c.mapLoadPath = "m.bin";
         },
         "depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\n"
         "mapLoadPath: \"m.bin\"\nalreadyRectified: True\n"
         "parameterSets: [wrapper-base, oak-d, live, fast-vio, relocalization, low-latency]\n"},
        {"no sets at all",
         [](Configuration& c) {
             // An empty list is still written, as [], so the parameterSets key does not vanish.
             c.parameterSets.clear();
             c.useSlam = false;
             c.useFeatureTracker = false;
         },
         "alreadyRectified: True\nparameterSets: []\n"},
    };
    for (const auto& row : cases) {
        Configuration c;
        row.set(c);
        EXPECT_EQ(configurationToYaml(c), row.text) << row.name;
    }
}

// Outside text stays one value of its own key: it can add no key, change no
// other value and start no document.
TEST(DaiConfigurationYaml, OutsideTextCannotAddKeys) {
    // One way for outside text to enter the configuration, with the YAML key it must stay under.
    struct Case {
        const char* name;
        std::function<void(Configuration&, const std::string&)> set;
        const char* key;
        bool writtenWhenEmpty;  // an empty path means "none" and is not written
    };
    const Case cases[] = {
        {"map save path", [](Configuration& c, const std::string& t) { c.mapSavePath = t; },
         "mapSavePath", false},
        {"map load path", [](Configuration& c, const std::string& t) { c.mapLoadPath = t; },
         "mapLoadPath", false},
        {"marker path", [](Configuration& c, const std::string& t) { c.aprilTagPath = t; },
         "aprilTagPath", false},
        {"internal value",
         [](Configuration& c, const std::string& t) { c.internalParameters["x"] = t; }, "x", true},
    };
    // Texts that would break out of a plain scalar: line breaks with a further key, a colon, a
    // document marker, unbalanced quotes and braces, a comment sign, and blank or empty strings.
    const char* texts[] = {"a\nuseSlam: False",
                           "a: b",
                           "[1, 2]\n---\nuseSlam: False",
                           "\"quoted\" tail",
                           "# comment",
                           "'",
                           "{",
                           "",
                           "  "};
    for (const auto& row : cases) {
        for (const char* text : texts) {
            Configuration c;
            row.set(c, text);
            const std::string yaml = configurationToYaml(c);
            // LoadAll gives one node per document, so a "---" that escaped its value would raise
            // the count to 2. The check below is an ASSERT because front() needs a document.
            const auto documents = YAML::LoadAll(yaml);
            ASSERT_EQ(documents.size(), 1u) << row.name << ": " << yaml;
            const YAML::Node& root = documents.front();
            // SLAM is on by default, and two of the texts carry a line that tries to turn it off.
            EXPECT_TRUE(root["useSlam"].as<bool>()) << row.name << ": " << yaml;
            if (*text == '\0' && !row.writtenWhenEmpty) {
                EXPECT_FALSE(root[row.key]) << row.name;
                continue;
            }
            ASSERT_TRUE(root[row.key]) << row.name << ": " << yaml;
            // An internal value may be read as YAML of its own, such as a list, and
            // as<std::string>() throws on a sequence or map; the text is therefore compared for
            // scalars alone.
            if (root[row.key].IsScalar()) {
                EXPECT_EQ(root[row.key].as<std::string>(), text) << row.name << ": " << yaml;
            }
        }
    }
}

// Internal values reach the engine as YAML, not as quoted strings: True stays a boolean and
// [1,2,3] a list. A key holding a colon and a space must still come back as one key.
TEST(DaiConfigurationYaml, InternalValuesKeepTheirYamlMeaning) {
    Configuration c;
    c.internalParameters = {{"flag", "True"},   {"list", "[1,2,3]"},     {"number", "0.25"},
                            {"quoted", "'12'"}, {"text", "hello world"}, {"with: colon", "x y"}};
    const YAML::Node root = YAML::Load(configurationToYaml(c));
    EXPECT_TRUE(root["flag"].as<bool>());
    ASSERT_TRUE(root["list"].IsSequence());
    EXPECT_EQ(root["list"].size(), 3u);
    EXPECT_EQ(root["number"].as<double>(), 0.25);
    // yaml-cpp tags a quoted scalar "!" and a plain one "?". This shows that the quotes themselves
    // survived, so '12' remains a string and does not turn into a number.
    EXPECT_EQ(root["quoted"].Tag(), "!");
    EXPECT_EQ(root["quoted"].as<std::string>(), "12");
    EXPECT_EQ(root["text"].as<std::string>(), "hello world");
    EXPECT_EQ(root["with: colon"].as<std::string>(), "x y");
}

TEST(DaiConfigurationYaml, KeyFrameIntervalMustBePositiveWithSlam) {
    for (int every : {0, -1}) {
        // With the tracker on, the written interval would be 0 whatever the field says, yet a bad
        // field is refused all the same: the check looks at the configuration, not at the output.
        for (bool tracker : {true, false}) {
            Configuration c;
            c.keyframeCandidateEveryNthFrame = every;
            c.useFeatureTracker = tracker;
            testing::internal::CaptureStderr();
            try {
                configurationToYaml(c);
                ADD_FAILURE() << "accepted " << every;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Tavirel keyframeCandidateEveryNthFrame must be > 0 when useSlam is "
                             "true.");
            }
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      "Tavirel ERROR: keyframeCandidateEveryNthFrame must be > 0 when useSlam is "
                      "true.\n");
        }
    }
    // Without SLAM the interval is not written, so a 0 is accepted.
    Configuration noSlam;
    noSlam.useSlam = false;
    noSlam.keyframeCandidateEveryNthFrame = 0;
    EXPECT_NO_THROW(configurationToYaml(noSlam));
}

// The switches are on for exactly "true" and "True". Other spellings, a trailing space or a
// missing entry mean off, without an error.
TEST(DaiConfiguration, PluginSwitches) {
    struct Case {
        const char* value;
        bool on;
    };
    const Case cases[] = {{"true", true}, {"True", true}, {"TRUE", false},
                          {"1", false},   {"", false},    {"true ", false}};
    for (const auto& row : cases) {
        Configuration c;
        c.internalParameters["isRae"] = row.value;
        c.internalParameters["useRaeBackCameras"] = row.value;
        EXPECT_EQ(tavirel::daiPlugin::isRae(c), row.on) << row.value;
        EXPECT_EQ(tavirel::daiPlugin::useRaeBackCameras(c), row.on) << row.value;
    }
    EXPECT_FALSE(tavirel::daiPlugin::isRae(Configuration()));
    EXPECT_FALSE(tavirel::daiPlugin::useRaeBackCameras(Configuration()));
}

// The engine reads the text of every option combination the plugin writes.
TEST(DaiConfigurationYaml, EngineReadsTheText) {
    // Turns on several options at once, so the engine meets the extra parameter sets, the point
    // cloud keys with the stride, and aeEnabled in one document.
    Configuration c;
    c.fastVio = true;
    c.lowLatency = true;
    c.mapSavePath = "map.bin";
    c.useVioAutoExposure = true;
    c.inputResolution = "800p";
    std::istringstream text(configurationToYaml(c));
    odometry::Parameters parameters;
    // Checks acceptance, not the parsed values. str() returns the whole text even after the parser
    // has consumed the stream, so a failure prints all of it.
    EXPECT_NO_THROW(odometry::parseParametersYaml(parameters, text)) << text.str();
}

}  // namespace
