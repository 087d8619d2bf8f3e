/*
 * Covers the creation functions of the descriptor component and the detectors it hands out. The
 * first test runs a table of settings and compares the error text of each, the second checks that
 * a created component matches with the properties of its own kind. The last runs the OpenCV-backed
 * detectors on a sample photo next to OpenCV objects created directly, and compares the results
 * point by point. Settings flow from the parameters into the component, and from there into its
 * detector and matching utilities.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/features2d.hpp>

#include "slam/descriptors/descriptor_detectors.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/tracker/sample_images.hpp"
#include "util/check_ids.hpp"

namespace {

using test_support::messageOf;

// The full text of a numbered check failure. Building it from the constant keeps the table valid
// if the check numbers change.
std::string internal(int check) {
    return "Tavirel error: x:" + std::to_string(check);
}

// Matcher 0 is the built-in one and 1 the Python one, as the table below uses them.
odometry::ParametersSlam ofKind(int kind, int matcher = 0) {
    odometry::ParametersSlam p;
    p.descriptorType = kind;
    p.descriptorMatcherType = matcher;
    return p;
}

TEST(Descriptors, EveryCreationError) {
    const auto orbProperties = slam::createDescriptorProperties(ofKind(0));
    // The rows for kinds 7 and 8 reuse these properties, because the expected error there follows
    // the kind in the settings and not the properties passed along. Both objects are captured by
    // reference and must outlive the table.
    const auto siftProperties = slam::createDescriptorProperties(ofKind(2));
    struct Case {
        const char* what;
        // Creation is wrapped in a function so that it runs inside messageOf, which turns the
        // exception into text. Called directly, the first failing row would end the test.
        std::function<void()> create;
        std::string error;
    };
    // What messageOf gives when nothing is thrown, so rows that succeed and rows that fail share
    // one comparison.
    const std::string ok = "<no error>";
    const Case cases[] = {
        {"component kind 0", [] { slam::createDescriptors(ofKind(0)); }, ok},
        {"component kind 1", [] { slam::createDescriptors(ofKind(1)); }, ok},
        {"component kind 2", [] { slam::createDescriptors(ofKind(2)); }, ok},
        {"component kind 3", [] { slam::createDescriptors(ofKind(3)); },
         internal(util::kCheckDescriptorKindUnavailable)},
        {"component kind 7", [] { slam::createDescriptors(ofKind(7)); },
         internal(util::kCheckDescriptorKindUnavailable)},
        {"component kind 8", [] { slam::createDescriptors(ofKind(8)); },
         "Tavirel error: not supported in the build"},
        {"component kind 9", [] { slam::createDescriptors(ofKind(9)); },
         internal(util::kCheckDescriptorKind)},
        {"component kind -1", [] { slam::createDescriptors(ofKind(-1)); },
         internal(util::kCheckDescriptorKind)},
        {"properties kind 8", [] { slam::createDescriptorProperties(ofKind(8)); }, ok},
        {"properties kind 9", [] { slam::createDescriptorProperties(ofKind(9)); },
         internal(util::kCheckDescriptorPropertiesKind)},
        {"properties kind -1", [] { slam::createDescriptorProperties(ofKind(-1)); },
         internal(util::kCheckDescriptorPropertiesKind)},
        {"float properties kind 0", [] { slam::createFloatDescriptorProperties(ofKind(0)); },
         "Tavirel error: DescriptorsPropertiesFloat32 does not support ORB"},
        {"float properties kind 1", [] { slam::createFloatDescriptorProperties(ofKind(1)); },
         "Tavirel error: DescriptorsPropertiesFloat32 does not support ORB"},
        {"float properties kind 2", [] { slam::createFloatDescriptorProperties(ofKind(2)); }, ok},
        {"float properties kind 9", [] { slam::createFloatDescriptorProperties(ofKind(9)); },
         internal(util::kCheckFloatDescriptorKind)},
        {"Python matcher, kind 0",
         [&] { slam::createDescriptorUtils(*orbProperties, ofKind(0, 1)); },
         internal(util::kCheckOrbPythonMatcher)},
        {"Python matcher, kind 1",
         [&] { slam::createDescriptorUtils(*orbProperties, ofKind(1, 1)); },
         internal(util::kCheckOrbPythonMatcher)},
        {"Python matcher, kind 2",
         [&] { slam::createDescriptorUtils(*siftProperties, ofKind(2, 1)); },
         internal(util::kCheckFloatPythonMatcher)},
        {"Python matcher, kind 7",
         [&] { slam::createDescriptorUtils(*siftProperties, ofKind(7, 1)); },
         internal(util::kCheckFloatPythonMatcher)},
        {"Python matcher, kind 8",
         [&] { slam::createDescriptorUtils(*siftProperties, ofKind(8, 1)); },
         internal(util::kCheckOtherPythonMatcher)},
        {"built-in matcher", [&] { slam::createDescriptorUtils(*orbProperties, ofKind(0, 0)); },
         ok},
        // Through the component: OpenCV's kinds use the configured matcher,
        // our own ORB always the built-in one.
        {"component kind 1, Python matcher", [] { slam::createDescriptors(ofKind(1, 1)); },
         internal(util::kCheckOrbPythonMatcher)},
        {"component kind 2, Python matcher", [] { slam::createDescriptors(ofKind(2, 1)); },
         internal(util::kCheckFloatPythonMatcher)},
        {"component kind 0, Python matcher", [] { slam::createDescriptors(ofKind(0, 1)); }, ok},
        {"OpenCV detector of kind 0", [] { slam::createOpenCvDetector(500, ofKind(0)); },
         internal(util::kCheckOpenCvDetectorKind)},
        {"OpenCV detector of kind 3", [] { slam::createOpenCvDetector(500, ofKind(3)); },
         internal(util::kCheckOpenCvDetectorKind)},
        {"OpenCV detector debug image",
         [] { slam::createOpenCvDetector(500, ofKind(1))->debugImage(); },
         internal(util::kCheckOpenCvDetectorDebugImage)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(messageOf(c.create), c.error) << c.what;
}

TEST(Descriptors, ComponentHoldsThePropertiesOfItsKind) {
    // Of the kinds tried in the table above, these are the ones for which a whole component can be
    // created.
    for (int kind : {0, 1, 2}) {
        const auto descriptors = slam::createDescriptors(ofKind(kind));
        EXPECT_EQ(descriptors->properties().descriptorSize(), kind == 2 ? 512u : 32u) << kind;
        // For the binary kinds this is 32 × 8 × 0.2 = 51.2. The float kind ignores the 32,
        // although its descriptors have 512 bytes.
        EXPECT_EQ(descriptors->properties().matchThreshold(32, 0.2f), kind == 2 ? 200000.0f : 51.2f)
            << kind;
        // The utilities match with those properties: a descriptor is nearest
        // to itself.
        slam::SingleCameraDescriptorSource source;
        // Sized by the kind, so one test body serves both. Read as floats, bytes of 7 form a tiny
        // finite number and not NaN, so the distance to itself is exactly 0 for kind 2 too.
        std::vector<std::uint8_t> bytes(descriptors->properties().descriptorSize(), 7);
        source.addKeyPoint({});
        source.addDescriptor(bytes.data(), bytes.size());
        std::vector<cv::DMatch> matches;
        // The same container is both train and query, and its one descriptor gives one match.
        descriptors->utils().matchAll(source, source, matches);
        ASSERT_EQ(matches.size(), 1u);
        EXPECT_EQ(matches[0].distance, 0.0f);
    }
}

// The OpenCV adapters give what OpenCV gives with the creation arguments we
// mean: ORB(n, scale, levels, 31, 0, 2, Harris, 31, 20) and SIFT with four
// layers, contrast 0.0066667, edge 10 and sigma 1.6, in float descriptors.
TEST(OpenCvDetector, OrbAndSiftAdaptersWithTheirCreationArguments) {
    // The comparison is of results, not threads: OpenCV's own worker pool
    // hands buffers between threads in ways a race detector cannot follow.
    struct SerialOpenCv {
        // Member initialisers run before the constructor body, so this holds the thread count from
        // before it is set to 0.
        int before = cv::getNumThreads();
        // With 0, OpenCV runs its functions sequentially.
        SerialOpenCv() { cv::setNumThreads(0); }
        // Restores the count on every way out of the test, including the early return of a failed
        // ASSERT, so later tests in the process are not slowed or changed.
        ~SerialOpenCv() { cv::setNumThreads(before); }
    } serial;
    const cv::Mat image = test_support::samplePhoto640x480();
    odometry::Parameters parameters;
    struct Case {
        int kind;
        cv::Ptr<cv::Feature2D> reference;
        std::size_t bytes;
        // Whether the adapter passes on the octave and angle with each descriptor. Where it is
        // false, both tags are expected to be 0.
        bool tags;
    };
    const Case cases[] = {
        {1,
         cv::ORB::create(500, parameters.slam.orbScaleFactor, 8, 31, 0, 2, cv::ORB::HARRIS_SCORE,
                         31, 20),
         32, true},
        {2, cv::SIFT::create(500, 4, 0.0066667, 10.0, 1.6), 512, false},
    };
    for (const Case& c : cases) {
        // Must be set before the component is created, since the kind chooses the adapter. The
        // same parameters object also goes to createDetector.
        parameters.slam.descriptorType = c.kind;
        const auto descriptors = slam::createDescriptors(parameters.slam);
        // Width and height match the photo, and the budget of 500 equals the one given to the
        // reference objects.
        const auto detector = descriptors->createDetector(640, 480, 500, parameters);
        slam::SingleCameraDescriptorSource out;
        out.addKeyPoint({});  // replaced by the detection
        detector->detect(image, out);

        std::vector<cv::KeyPoint> keyPoints;
        cv::Mat expected;
        c.reference->detectAndCompute(image, cv::noArray(), keyPoints, expected);
        // Guards against an empty success: with no key points the loop below would check nothing.
        ASSERT_GT(keyPoints.size(), 100u) << c.kind;
        // Has to stop the test on a mismatch, because the loop uses one index for both lists. It
        // also shows that the key point added beforehand is gone.
        ASSERT_EQ(out.size(), keyPoints.size()) << c.kind;
        EXPECT_EQ(out.getDescriptorSize(), c.bytes) << c.kind;
        EXPECT_EQ(expected.depth(), c.kind == 2 ? CV_32F : CV_8U) << c.kind;
        // Differing descriptors are counted and reported once after the loop, rather than with a
        // failure for each key point.
        std::size_t differing = 0, octaves = 0;
        for (std::size_t i = 0; i < out.size(); ++i) {
            const slam::DescriptorKeyPoint& k = out.keyPoint(i);
            EXPECT_TRUE(k.hasResponse && k.hasSize && k.hasAngle);
            EXPECT_EQ(k.x, keyPoints[i].pt.x);
            EXPECT_EQ(k.y, keyPoints[i].pt.y);
            EXPECT_EQ(k.response, keyPoints[i].response);
            EXPECT_EQ(k.size, keyPoints[i].size);
            EXPECT_EQ(k.angle, keyPoints[i].angle);
            const std::vector<slam::DescriptorRef> refs = out.get(i);
            ASSERT_EQ(refs.size(), 1u);
            // Row i of OpenCV's matrix describes key point i, so the adapter has to keep OpenCV's
            // order. The comparison is bitwise, for the float descriptors as well.
            differing += std::memcmp(refs[0].data, expected.ptr(static_cast<int>(i)), c.bytes) != 0;
            float angle;
            // angleBits carries the bit pattern of a float in an integer field. Copying the bytes
            // recovers the angle, where a numeric conversion would give a different value.
            std::memcpy(&angle, &refs[0].angleBits, 4);
            if (c.tags) {
                EXPECT_EQ(refs[0].level, keyPoints[i].octave);
                EXPECT_EQ(angle, keyPoints[i].angle);
                octaves += keyPoints[i].octave > 0;
            } else {
                // The key point still has its angle here, as checked above. Just the tags stored
                // with the descriptor stay at 0.
                EXPECT_EQ(refs[0].level, 0);
                EXPECT_EQ(refs[0].angleBits, 0);
            }
        }
        EXPECT_EQ(differing, 0u) << c.kind;
        if (c.tags) {
            // If all key points came from octave 0, an adapter that wrote 0 for each level would
            // pass the comparison above.
            EXPECT_GT(octaves, 0u) << "key points of several levels";
        }
    }
    // Without a budget, OpenCV's SIFT defaults (3 layers, contrast 0.04) find
    // far fewer points than the low contrast threshold does.
    std::vector<cv::KeyPoint> defaults;
    // For OpenCV's SIFT, 0 features means no limit, so the contrast threshold and layer count
    // decide how many points are found.
    cv::SIFT::create(0)->detect(image, defaults);
    parameters.slam.descriptorType = 2;
    slam::SingleCameraDescriptorSource out;
    // The temporary component and detector live until the end of this whole statement, long enough
    // for detect to fill the container, which outlives them.
    slam::createDescriptors(parameters.slam)
        ->createDetector(640, 480, 0, parameters)
        ->detect(image, out);
    // At least half as many again, in whole numbers. Multiplying before dividing keeps the
    // precision: 101 default points give a bound of 151.
    EXPECT_GT(out.size(), defaults.size() * 3 / 2);
}

}  // namespace
