/*
 * Runs scripted samples through the filters that attach descriptors to frames: ORB features
 * computed from images, and FREAK records read from binary files. Each test prepares its images
 * and files first, creates a filter over a scripted stage, then pulls samples with read or
 * readAll. The byte offsets used by freakRecord reappear as feature fields in the expectations, so
 * the two must change together. Errors are compared as message text and warnings through captured
 * stderr.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/filters/input_filters.hpp"
#include "tests/replay/scripted_input.hpp"
#include "tests/support/expect_error.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using odometry::InputSample;
using replay_test::framesSample;
using replay_test::readAll;
using replay_test::script;

// A frames sample with decoded images of its cameras.
InputSample withImages(InputSample s, const std::vector<cv::Mat>& images) {
    // Image i is stored under key i and so belongs to camera i. The list may be shorter than the
    // frames; a test below leaves key 1 out on purpose to provoke the lookup error.
    s.hasImages = true;
    for (std::size_t i = 0; i < images.size(); ++i)
        s.images[static_cast<int>(i)] = util::Bitmap::createReference(images[i]);
    return s;
}

// One FREAK record of `size` bytes: descriptor bytes = `seed`, x, y, then the
// third float at 72 and, by layout, a float at 76, a byte at 77 or a float at 80.
std::string freakRecord(std::size_t size, std::uint8_t seed, float x, float y, float third,
                        float at76OrAt80, std::uint8_t at77 = 0) {
    // Bytes that are not written below stay zero, for example the one at 76 in a 78-byte record.
    std::string r(size, '\0');
    std::memset(&r[0], seed, 64);
    std::memcpy(&r[64], &x, 4);
    std::memcpy(&r[68], &y, 4);
    std::memcpy(&r[72], &third, 4);
    if (size == 96)
        std::memcpy(&r[76], &at76OrAt80, 4);
    if (size == 78)
        r[77] = static_cast<char>(at77);
    if (size == 84)
        std::memcpy(&r[80], &at76OrAt80, 4);
    return r;
}

TEST(FilterOrbDetector, DescriptorsOfEveryImage) {
    const cv::Mat photo = cv::imread("/usr/share/doc/opencv-doc/examples/data/graf1.png");
    // imread returns an empty matrix for a file it cannot read instead of throwing, so the test
    // has to stop here before resize is given nothing.
    ASSERT_FALSE(photo.empty());
    cv::Mat small, bgra, grey;
    cv::resize(photo, small, cv::Size(320, 240));
    cv::cvtColor(small, bgra, cv::COLOR_BGR2BGRA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    odometry::Parameters parameters;
    parameters.slam.maxOrbFeatures = 200;
    InputSample stereo = withImages(framesSample(1.0, 0, 2), {bgra, grey});
    InputSample noImages = framesSample(1.1, 1, 1);
    auto filter = odometry::createFilterOrbDetector(script({stereo, noImages}), parameters);
    const std::vector<InputSample> out = readAll(*filter);
    ASSERT_EQ(out.size(), 2u);
    const auto& a = out[0].frames[0].orbFeatures;
    const auto& b = out[0].frames[1].orbFeatures;
    // Without a lower bound, two equally empty feature lists would pass the comparison that
    // follows.
    ASSERT_GT(a.size(), 50u);
    EXPECT_LE(a.size(), 200u);
    // The four-channel image is made grey first: both give the same features.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        // An ORB descriptor has 256 bits, hence 32 bytes. The comparison is exact, with no
        // tolerance to hide a difference between the two grey conversions.
        EXPECT_EQ(std::memcmp(a[i].descriptor, b[i].descriptor, 32), 0);
        EXPECT_GE(a[i].x, 0.0f);
        EXPECT_LT(a[i].x, 320.0f);
    }
    EXPECT_TRUE(out[1].frames[0].orbFeatures.empty());

    // Two cameras but one image: camera 1 finds no entry in the map. The error comes from read,
    // not from creating the filter.
    InputSample missing = withImages(framesSample(1.0, 0, 2), {grey});
    auto failing = odometry::createFilterOrbDetector(script({missing}), parameters);
    InputSample s;
    EXPECT_EQ(test_support::messageOf([&] { failing->read(s); }), "invalid map<K, T> key");

    parameters.slam.descriptorType = 8;
    EXPECT_EQ(
        test_support::messageOf([&] { odometry::createFilterOrbDetector(script({}), parameters); }),
        "Tavirel error: not supported in the build");
}

TEST(FilterFreakParser, NumberedFilesWithoutInfoJson) {
    test_support::TempDir dir;
    mkdir(dir.file("freak1").c_str(), 0755);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Two finite records surround one with a NaN coordinate, and two stray bytes end the file: 3 *
    // 96 + 2 = 290 bytes. The NaN record is dropped with a warning; the incomplete tail is ignored
    // without one.
    dir.write("freak1/00000000.bin", freakRecord(96, 1, 10.0f, 20.0f, 0.5f, 2.0f) +
                                         freakRecord(96, 2, nan, 1.0f, 0.0f, 0.0f) +
                                         freakRecord(96, 3, 30.0f, 40.0f, 0.25f, 4.0f) + "xx");
    dir.write("freak1/00000001.bin", freakRecord(96, 4, 1.0f, 2.0f, 3.0f, 4.0f));
    const cv::Mat image(6, 8, CV_8UC1, cv::Scalar(0));
    // Files are numbered by the samples that have images, not by frame number: the samples at 1.0,
    // 1.2 and 1.3 take files 0, 1 and 2, so frame 2 gets the single record of 00000001.bin.
    std::vector<InputSample> in = {
        withImages(framesSample(1.0, 0), {image}), framesSample(1.1, 1),  // no images: not counted
        withImages(framesSample(1.2, 2), {image}), withImages(framesSample(1.3, 3), {image})};
    auto filter = odometry::createFilterFreakParser(script(in), dir.path());
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = readAll(*filter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Tavirel WARN: Non-finite point coordinates: [nan, 1.000000].\n");
    ASSERT_EQ(out.size(), 4u);
    const auto& first = out[0].frames[0].freakFeatures;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].descriptor[63], 1);
    EXPECT_EQ(first[0].value, 0.5f);
    EXPECT_EQ(first[0].size, 2.0f);
    // A field that the record layout lacks reads as -1.
    EXPECT_EQ(first[0].extra, -1.0f);
    EXPECT_EQ(first[1].x, 30.0f);
    ASSERT_EQ(out[2].frames[0].freakFeatures.size(), 1u);
    EXPECT_EQ(out[2].frames[0].freakFeatures[0].descriptor[0], 4);
    EXPECT_TRUE(out[3].frames[0].freakFeatures.empty());  // no file 00000002.bin
}

TEST(FilterFreakParser, RecorderLayoutThroughDescriptorPaths) {
    test_support::TempDir dir;
    // The entry is found by its folder name, not by position. Its layout adds up to 64 + 3 * 4 + 2
    // = 78 bytes, the record size written below.
    dir.write("info.json",
              R"({"data":[{"name":"other/"},{"name":"freak1/","binary layout":"64BfffBB"}]})");
    mkdir(dir.file("freak1").c_str(), 0755);
    dir.write("freak1/00000000.bin", freakRecord(78, 9, 5.0f, 6.0f, 0.75f, 0.0f, 3));
    test_support::TempDir outside;
    // The record is well formed, so empty features for camera 2 come from refusing the path and
    // not from a parsing failure.
    outside.write("leak.bin", freakRecord(78, 1, 1.0f, 1.0f, 1.0f, 0.0f));
    const cv::Mat image(6, 8, CV_8UC1, cv::Scalar(0));
    InputSample s = withImages(framesSample(1.0, 0, 3), {image, image, image});
    s.frames[0].descriptorPath = "freak1/00000000.bin";
    // Climbs out of the recording and into the sibling folder by its last path component, which
    // reaches the file only while both temporary folders share a parent.
    s.frames[2].descriptorPath =
        "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/leak.bin";
    auto filter = odometry::createFilterFreakParser(script({s}), dir.path());
    testing::internal::CaptureStderr();
    const std::vector<InputSample> out = readAll(*filter);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside the recording folder"),
              std::string::npos);
    ASSERT_EQ(out.size(), 1u);
    const auto& features = out[0].frames[0].freakFeatures;
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].x, 5.0f);
    EXPECT_EQ(features[0].value, 0.75f);
    EXPECT_EQ(features[0].size, 3.0f);
    EXPECT_EQ(features[0].extra, -1.0f);
    EXPECT_TRUE(out[0].frames[1].freakFeatures.empty());  // no descriptor path
    EXPECT_TRUE(out[0].frames[2].freakFeatures.empty());  // refused

    struct Bad {
        std::string info;
        std::string message;
    };
    // An empty message means that some error must be thrown but its text is not compared.
    const Bad bad[] = {
        {R"({"data":[{"name":"freak1/","binary layout":"32B"}]})", "invalid map<K, T> key"},
        {R"({"data":[{"name":"freak1/","binary layout":7}]})", ""},
    };
    for (const Bad& b : bad) {
        test_support::TempDir other;
        other.write("info.json", b.info);
        const std::string message = test_support::messageOf(
            [&] { odometry::createFilterFreakParser(script({}), other.path()); });
        EXPECT_NE(message, "<no error>") << b.info;
        if (!b.message.empty()) {
            EXPECT_EQ(message, b.message);
        }
    }
    test_support::TempDir unparsable;
    unparsable.write("info.json", "{not json");
    // Text that is not JSON is tolerated, unlike the parsable files above whose layout cannot be
    // used.
    EXPECT_NO_THROW(odometry::createFilterFreakParser(script({}), unparsable.path()));
}

TEST(FilterFreakDetector, CacheFilesOrTheMissingSupportError) {
    test_support::TempDir dir;
    mkdir(dir.file("freak-bin1").c_str(), 0755);
    // In the 84-byte layout the last float, at 80, becomes `extra`, while `size` has no source and
    // stays -1.
    dir.write("freak-bin1/00000000.bin", freakRecord(84, 7, 1.0f, 2.0f, 3.0f, 8.5f));
    const cv::Mat image(6, 8, CV_8UC1, cv::Scalar(0));
    odometry::ParametersTracker tracker;
    auto filter =
        odometry::createFilterFreakDetector(script({withImages(framesSample(1.0, 0), {image}),
                                                    withImages(framesSample(1.1, 1), {image})}),
                                            dir.path(), tracker);
    InputSample s;
    ASSERT_TRUE(filter->read(s));
    ASSERT_EQ(s.frames[0].freakFeatures.size(), 1u);
    EXPECT_EQ(s.frames[0].freakFeatures[0].value, 3.0f);
    EXPECT_EQ(s.frames[0].freakFeatures[0].size, -1.0f);
    EXPECT_EQ(s.frames[0].freakFeatures[0].extra, 8.5f);
    // The first sample was served from its cache file. There is no 00000001.bin for the second, so
    // the detector itself is needed and the read throws.
    EXPECT_EQ(test_support::messageOf([&] { filter->read(s); }),
              "Tavirel error: Built without FREAK detector support.");
}

}  // namespace
