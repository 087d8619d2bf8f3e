/*
 * Applies the named parameter sets through the YAML entry point, as a configuration would, and
 * checks the resulting records. A table of rules is run over each set alone, over the defaults,
 * and over the device plugin's chains with SLAM switched on. Other tests compare whole records
 * field by field to confirm that alias sets match and that repeating a set changes nothing. Sets
 * are applied from left to right on top of the defaults, so the order of names in a chain matters.
 */
#include "parameters/parameter_sets.hpp"

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameter_catalog.hpp"
#include "parameters/parameter_field_text.hpp"
#include "parameters/parameters.hpp"

namespace {

using odometry::Parameters;
using odometry::catalog::differingFields;
using odometry::catalog::kSets;

// Takes the names separated by commas and places them in a YAML list, where spaces after the
// commas do no harm. Every call starts from a default record, so nothing carries over between
// sets.
Parameters withSets(const std::string& names) {
    Parameters p;
    std::istringstream in("parameterSets: [" + names + "]");
    odometry::parseParametersYaml(p, in);
    return p;
}

// Checks the engine's components make on a configuration before they run.
struct Rule {
    const char* what;
    // Returns true when the record satisfies the rule. A rule for a feature that is switched off
    // returns true as well.
    std::function<bool(const Parameters&)> holds;
};

// The detector and the matcher count only while useExtraFeatures is on, but the SLAM descriptor
// and its matcher type count even with SLAM off. The range tests rely on the enumerators from
// SUPERPOINT to PYTHON_CUSTOM being consecutive, so a new enumerator placed between them is
// treated as a Python component.
bool pythonComponentsNeeded(const Parameters& p) {
    using Detector = odometry::ParametersOdometry::ExtraFeatureDetector;
    using Matcher = odometry::ParametersOdometry::ExtraFeatureMatcher;
    using Descriptor = odometry::ParametersSlam::DescriptorType;
    const int detector = p.odometry.extraFeatureDetector;
    const int descriptor = p.slam.descriptorType;
    return (p.odometry.useExtraFeatures &&
            ((detector >= Detector::SUPERPOINT && detector <= Detector::PYTHON_CUSTOM) ||
             p.odometry.extraFeatureMatcher == Matcher::LIGHTGLUE)) ||
           (descriptor >= Descriptor::SUPERPOINT && descriptor <= Descriptor::PYTHON_CUSTOM) ||
           p.slam.descriptorMatcherType == odometry::ParametersSlam::DescriptorMatcherType::PYTHON;
}

const Rule kRules[] = {
    {"SLAM: cameraTrailLength > delayFrames + waitForResultsFrames + 1",
     [](const Parameters& p) {
         // With the default cameraTrailLength of 20, delayFrames and waitForResultsFrames may add
         // up to 18 at most, since 20 > 18 + 1 holds and 20 > 19 + 1 does not. Widening to long
         // before adding keeps large values from wrapping.
         return !p.slam.useSlam ||
                static_cast<long>(p.odometry.cameraTrailLength) >
                    static_cast<long>(p.slam.delayFrames) + p.slam.waitForResultsFrames + 1;
     }},
    {"SLAM refuses the legacy temporal second camera",
     [](const Parameters& p) { return !p.slam.useSlam || !p.tracker.temporalSecondCamera; }},
    {"at least one SLAM map-point update per result",
     [](const Parameters& p) { return p.slam.maxSlamMapPointUpdates >= 1; }},
    {"a key-frame candidate window of at least 1",
     [](const Parameters& p) { return p.slam.keyframeCandidateWindow >= 1; }},
    {"non-blocking optimisation-path responses need channel slots",
     [](const Parameters& p) {
         // Slots are required only when both options are on; either one alone passes with zero
         // slots.
         return !(p.slam.aftVio && p.slam.nonBlockingResponses) || p.slam.channelSlots >= 1;
     }},
    {"ICP has normals when point-to-plane or a correspondence angle needs them",
     [](const Parameters& p) {
         // Normals are needed for point-to-plane matching or for any correspondence angle above
         // zero. Either point cloud normals or the spectral decomposition can then supply them.
         const bool needsNormals = p.slam.icpPointToPlane || p.slam.icpMaxCorrespondenceAngle > 0;
         return !p.slam.icpEnabled || !needsNormals || p.slam.pointCloudNormalsEnabled ||
                p.slam.icpSpectralDecomposition;
     }},
    {"the VIO absolute prior is not combined with absolute-pose priors or landmarks",
     [](const Parameters& p) {
         // The prior may be combined with neither of the two, so one of them being on is enough to
         // break the rule.
         return !p.slam.useVioAbsolutePrior ||
                !(p.slam.useAbsolutePosePrior || p.slam.useLandmarks);
     }},
    {"headingFromVelocity needs imuToForward",
     [](const Parameters& p) { return !p.odometry.headingFromVelocity; }},
    {"auto exposure: stride above 0, damping within 0.1 to 1.0, target within 0 to 255",
     [](const Parameters& p) {
         return p.odometry.aeStride > 0 && p.odometry.aeDampingFactor >= 0.1f &&
                p.odometry.aeDampingFactor <= 1.0f && p.odometry.aeTargetBrightness <= 255;
     }},
    {"lidar column step of at least 1",
     [](const Parameters& p) { return p.odometry.lidarColumnStep >= 1; }},
    {"no Python-implemented components",
     [](const Parameters& p) { return !pythonComponentsNeeded(p); }},
};

TEST(ParameterSetsTest, EverySetOnItsOwnIsSelfConsistent) {
    // A fatal check on the table size. Adding or removing a set means changing this number too.
    ASSERT_EQ(odometry::catalog::kSetCount, 49u);
    for (const auto& set : kSets) {
        const Parameters p = withSets(set.name);
        for (const Rule& rule : kRules)
            EXPECT_TRUE(rule.holds(p)) << set.name << ": " << rule.what;
    }
    // The defaults pass too.
    for (const Rule& rule : kRules)
        EXPECT_TRUE(rule.holds(Parameters())) << rule.what;
}

TEST(ParameterSetsTest, TheDevicePluginChainsAreSelfConsistentWithSlamOn) {
    const char* const chains[] = {
        "wrapper-base,oak-d,live",
        "wrapper-base,oak-d,live,fast-vio,relocalization,low-latency",
        "wrapper-base,oak-d,live,april-tags",
        "wrapper-base,oak-d,live,fast-vio,low-latency",
    };
    for (const char* chain : chains) {
        Parameters p = withSets(chain);
        // Set after the chain so that no set can undo it. With SLAM off, the two rules that begin
        // with useSlam would pass without testing anything.
        p.slam.useSlam = true;  // the plugin writes useSlam explicitly
        for (const Rule& rule : kRules)
            EXPECT_TRUE(rule.holds(p)) << chain << ": " << rule.what;
    }
    // The always-listed sets leave SLAM to the explicit useSlam key.
    EXPECT_FALSE(withSets("wrapper-base,oak-d,live").slam.useSlam);
}

TEST(ParameterSetsTest, AliasPairsGiveIdenticalRecords) {
    int pairs = 0;
    for (const auto& set : kSets) {
        // A set without a sameAs name is not an alias and has no partner to compare with.
        if (std::string(set.sameAs).empty())
            continue;
        ++pairs;
        // Comparing lists of differing fields, rather than a plain yes or no, makes a failure
        // print which fields have drifted apart.
        EXPECT_EQ(differingFields(withSets(set.name), withSets(set.sameAs)),
                  std::vector<std::string>{})
            << set.name << " / " << set.sameAs;
    }
    // Keeps the test from passing with no pairs compared, and has to follow when an alias is added
    // or removed.
    EXPECT_EQ(pairs, 5);
}

TEST(ParameterSetsTest, NamesAreDistinctAndTheWrapperSetsExist) {
    std::set<std::string> names;
    // insert reports false in `second` when the name is already present, so a repeated name fails
    // with its own text.
    for (const auto& set : kSets)
        EXPECT_TRUE(names.insert(set.name).second) << set.name;
    for (const char* name : {"wrapper-base", "oak-d", "live", "fast-vio", "relocalization",
                             "april-tags", "low-latency"}) {
        EXPECT_EQ(names.count(name), 1u) << name;
    }
    EXPECT_EQ(names.count("none"), 0u);
}

TEST(ParameterSetsTest, SetsServeTheirPurpose) {
    const Parameters lowLatency = withSets("low-latency");
    EXPECT_TRUE(lowLatency.odometry.useOutputFrontEnd && lowLatency.odometry.imuRateOutputs);
    const Parameters relocalization = withSets("relocalization");
    EXPECT_TRUE(relocalization.slam.useSlam && relocalization.slam.fixedMap);
    const Parameters tags = withSets("april-tags");
    EXPECT_TRUE(tags.slam.useSlam && tags.slam.useAprilTags && tags.slam.useLandmarks);
    // This set turns landmarks on, and the rule table forbids landmarks together with the VIO
    // absolute prior.
    EXPECT_FALSE(tags.slam.useVioAbsolutePrior);
    const Parameters fast = withSets("fast-vio");
    const Parameters defaults;
    // Compared with the defaults rather than with fixed numbers, so both can be tuned as long as
    // this set stays below them.
    EXPECT_LT(fast.odometry.cameraTrailLength, defaults.odometry.cameraTrailLength);
    EXPECT_LT(fast.tracker.maxTracks, defaults.tracker.maxTracks);
    EXPECT_LT(fast.odometry.maxVisualUpdatesPerFrame, defaults.odometry.maxVisualUpdatesPerFrame);
    const Parameters live = withSets("live");
    EXPECT_TRUE(live.slam.nonBlockingResponses);
    EXPECT_FALSE(live.odometry.pollVioOutputs);
    EXPECT_FALSE(withSets("mono").tracker.useStereo);
    EXPECT_FALSE(withSets("deterministic").odometry.vioThread);
    EXPECT_TRUE(withSets("icp").slam.icpEnabled);
}

TEST(ParameterSetsTest, ALaterSetOverridesTheFieldsItShares) {
    // compact-trail: cameraTrailLength 8, keyFrameCullingLevels 2, minTrackFrames 3;
    // mobile: cameraTrailLength 12, keyFrameCullingLevels 3 and more.
    const Parameters a = withSets("compact-trail, mobile, compact-trail");
    // The trail length goes 8, 12, 8 and the culling levels 2, 3, 2 as the three sets are applied.
    // The second compact-trail wins back only the fields it assigns, and what mobile alone sets
    // survives.
    EXPECT_EQ(a.odometry.cameraTrailLength, 8);
    EXPECT_EQ(a.odometry.keyFrameCullingLevels, 2);
    EXPECT_TRUE(a.odometry.pollVioOutputs);  // only mobile sets it
    // Applying a set twice must give the same record as applying it once.
    EXPECT_EQ(differingFields(withSets("mobile, mobile"), withSets("mobile")),
              std::vector<std::string>{});
}

}  // namespace
