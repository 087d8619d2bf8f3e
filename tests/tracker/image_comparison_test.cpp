/*
 * Tests the functions that compare images, match their brightness and rotate them, using small
 * matrices that can be worked out by hand and a 640x480 photo. isSameMat weighs the mean
 * difference per pixel against a tolerance, and isDifferentImage applies a tolerance to lists of
 * levels that run from the full image to the coarsest. matchMeanIntensity changes an image in
 * place to suit a reference image, while applyIntensityMatch takes the reference's mean and
 * deviation as numbers.
 */
#include "tracker/primitives/image_comparison.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/tracker/sample_images.hpp"

namespace {

// The summed difference divided by the pixel count has to be strictly below the tolerance.
// Identical contents are the same even at tolerance 0, where a strict comparison alone would say
// otherwise. A difference in size decides at once, even with a tolerance of 1e9.
TEST(ImageComparison, IsSameMat) {
    const cv::Mat a = test_support::samplePhoto640x480()(cv::Rect(0, 0, 4, 3)).clone();
    cv::Mat oneOff = a.clone();
    oneOff.at<std::uint8_t>(1, 2) += 1;
    cv::Mat bigOff = a.clone();
    bigOff.at<std::uint8_t>(0, 0) += 2;
    cv::Mat bigOff2 = bigOff.clone();
    bigOff2.at<std::uint8_t>(2, 3) += 1;  // total 3 over 12 pixels = 0.25 per pixel
    const cv::Mat header = a;             // same buffer
    // NaN is not equal to itself, so comparing values could not find this matrix the same as
    // itself; only the shared buffer can.
    cv::Mat nanA(2, 2, CV_32FC1, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    struct Case {
        std::string name;
        cv::Mat a, b;
        double tolerance;
        bool same;
    };
    const std::vector<Case> cases = {
        {"sameBufferAtZero", a, header, 0.0, true},
        // A shared buffer is the same without reading pixels, even NaNs.
        {"sameBufferNaN", nanA, nanA, 0.0, true},
        {"equalCopies", a, a.clone(), 0.0, true},
        {"oneLevelExact", a, oneOff, 0.0, false},
        {"oneLevelTolerant", a, oneOff, 0.1, true},  // 1 / 12 < 0.1
        {"threeLevels", a, bigOff2, 0.25, false},    // 0.25 is not below 0.25
        {"threeLevelsLoose", a, bigOff2, 0.26, true},
        {"otherRows", a, a.rowRange(0, 2).clone(), 1e9, false},
        {"otherColumns", a, a.colRange(0, 3).clone(), 1e9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tracker::isSameMat(c.a, c.b, c.tolerance), c.same);
    }
    // Multi-channel: any channel differing counts.
    cv::Mat rgb(3, 3, CV_8UC3, cv::Scalar(1, 2, 3));
    cv::Mat rgb2 = rgb.clone();
    // Changes just the third channel of one pixel, from 3 to 4, which a check of the first channel
    // alone would miss.
    rgb2.at<cv::Vec3b>(1, 1)[2] = 4;
    EXPECT_FALSE(tracker::isSameMat(rgb, rgb2, 0.0));
}

TEST(ImageComparison, IsDifferentImage) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    cv::Mat brighter;
    photo.convertTo(brighter, CV_8U, 1.0, 1.0);  // about 1 level per pixel
    cv::Mat changed = photo.clone();
    // Spread over the whole image this is at most 255 / 307200, or about 0.0008 per pixel, far
    // below the tolerance of 0.1.
    changed.at<std::uint8_t>(10, 10) ^= 0xFF;  // 255 levels in 307200 pixels
    const cv::Mat coarse(4, 4, CV_8UC1, cv::Scalar(9));
    // 30 against 9 is 21 levels at each pixel. The coarseDiffers case passes the same photo on
    // both sides, so this level alone has to make the answer true.
    cv::Mat coarseOther(4, 4, CV_8UC1, cv::Scalar(30));
    struct Case {
        std::string name;
        std::vector<cv::Mat> a, b;
        bool different;
    };
    // Levels that should agree are passed as clones, so the answer comes from comparing pixels and
    // not from a shared buffer.
    const std::vector<Case> cases = {
        {"identical", {photo, coarse}, {photo.clone(), coarse.clone()}, false},
        // Coarse levels agree: the full images decide.
        {"fineDiffers", {photo, coarse}, {brighter, coarse.clone()}, true},
        {"fineWithinTolerance", {photo, coarse}, {changed, coarse.clone()}, false},
        // Coarse levels differ: different whatever the full images hold.
        {"coarseDiffers", {photo, coarse}, {photo, coarseOther}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tracker::isDifferentImage(c.a, c.b, 0.1), c.different);
    }
}

TEST(ImageComparison, IntensityMatching) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    cv::Mat dark;
    // Halving and adding 10 gives about half the photo's deviation, and at most 138, so nothing is
    // clipped at the bright end.
    photo.convertTo(dark, CV_8U, 0.5, 10.0);
    cv::Scalar photoMean, photoStd;
    cv::meanStdDev(photo, photoMean, photoStd);

    // Factor 0 reproduces the source.
    cv::Mat out;
    tracker::applyIntensityMatch(dark, out, photoMean[0], photoStd[0], 0.0);
    EXPECT_EQ(cv::norm(out, dark, cv::NORM_INF), 0.0);

    // Factor 1 takes the reference's mean and deviation (clamping aside).
    cv::Mat matched = dark.clone();
    // The reference comes first; the second argument is both the source and the result.
    tracker::matchMeanIntensity(photo, matched, 1.0);
    cv::Scalar mean, stdDev;
    cv::meanStdDev(matched, mean, stdDev);
    // One level of slack covers rounding to whole levels and the few pixels that may be clamped.
    EXPECT_NEAR(mean[0], photoMean[0], 1.0);
    EXPECT_NEAR(stdDev[0], photoStd[0], 1.0);

    // Half way blends gain and offset linearly.
    cv::Scalar darkMean, darkStd;
    cv::meanStdDev(dark, darkMean, darkStd);
    tracker::applyIntensityMatch(dark, out, photoMean[0], photoStd[0], 0.5);
    cv::meanStdDev(out, mean, stdDev);
    // The gain lies half way between 1 and photoStd / darkStd, so the deviation becomes the
    // average of the two: 20 and 40 would give a gain of 1.5 and a deviation of 30.
    EXPECT_NEAR(stdDev[0], 0.5 * (darkStd[0] + photoStd[0]), 1.0);

    // Results stay in 0..255.
    tracker::applyIntensityMatch(photo, out, 250.0, 200.0, 1.0);
    double lo, hi;
    cv::minMaxLoc(out, &lo, &hi);
    EXPECT_EQ(hi, 255.0);
    EXPECT_GE(lo, 0.0);

    // A uniform image has no deviation to scale: it keeps gain 1 and moves
    // by the blended mean difference.
    struct Case {
        double referenceMean, factor;
        int expected;
    };
    // With a flat value of 100, mean 150 and factor 0.5 give 100 + 0.5 * 50 = 125. Mean 400 would
    // give 400 and is clamped to 255, and factor 0 leaves 100.
    for (const Case& c : std::vector<Case>{{150.0, 1.0, 150},
                                           {150.0, 0.5, 125},
                                           {0.0, 1.0, 0},
                                           {400.0, 1.0, 255},
                                           {150.0, 0.0, 100}}) {
        SCOPED_TRACE(c.referenceMean);
        const cv::Mat flat(20, 30, CV_8UC1, cv::Scalar(100));
        cv::Mat flatOut;
        // The reference deviation of 37 must have no effect here, since the source's own deviation
        // is 0 and cannot be divided by.
        tracker::applyIntensityMatch(flat, flatOut, c.referenceMean, 37.0, c.factor);
        double a, b;
        cv::minMaxLoc(flatOut, &a, &b);
        // Minimum and maximum both equal the expected value, so the result is still uniform.
        EXPECT_EQ(a, c.expected);
        EXPECT_EQ(b, c.expected);
    }
}

TEST(ImageComparison, RotateQuarterTurns) {
    const cv::Mat source = (cv::Mat_<std::uint8_t>(2, 3) << 1, 2, 3, 4, 5, 6);
    // A clockwise turn reads the left column from bottom to top as the new first row: 1 above 4
    // becomes 4, 1.
    const cv::Mat clockwise = (cv::Mat_<std::uint8_t>(3, 2) << 4, 1, 5, 2, 6, 3);
    const cv::Mat half = (cv::Mat_<std::uint8_t>(2, 3) << 6, 5, 4, 3, 2, 1);
    const cv::Mat counter = (cv::Mat_<std::uint8_t>(3, 2) << 3, 6, 2, 5, 1, 4);
    struct Case {
        int n;
        cv::Mat expected;
    };
    // Turns count clockwise and repeat every four: 5 acts like 1, -1 like 3 and -2 like 2.
    const std::vector<Case> cases = {{0, source},    {4, source},    {8, source},
                                     {1, clockwise}, {5, clockwise}, {2, half},
                                     {3, counter},   {-1, counter},  {-2, half}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        cv::Mat out;
        tracker::rotateQuarterTurns(source, out, c.n);
        // The sizes are checked first because cv::norm throws when the two matrices differ in
        // shape.
        ASSERT_EQ(out.size(), c.expected.size());
        EXPECT_EQ(cv::norm(out, c.expected, cv::NORM_INF), 0.0);
        // In place.
        cv::Mat inPlace = source.clone();
        // An odd number of turns changes 2x3 into 3x2, so the result needs a new shape while the
        // same matrix is still the source.
        tracker::rotateQuarterTurns(inPlace, inPlace, c.n);
        ASSERT_EQ(inPlace.size(), c.expected.size());
        EXPECT_EQ(cv::norm(inPlace, c.expected, cv::NORM_INF), 0.0);
    }
}

}  // namespace
