/*
 * Checks FeatureDetector from its factories to the points it returns. The expected points are
 * rebuilt from OpenCV's own FAST: detect on the whole image, drop masked corners, sort by strength
 * and pick greedily with a minimum distance. Other tests look at the state the detector keeps
 * between calls, namely its working mask, in which squares around existing points are blanked for
 * one detection and restored for the next, and its adaptive threshold. Flat images serve where
 * only that state matters, because they yield no corners.
 */
#include "tracker/primitives/feature_detector.hpp"
#include "util/check_ids.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>

#include "tests/support/expect_error.hpp"
#include "tests/tracker/sample_images.hpp"

namespace {

using test_support::messageOf;
using tracker::Feature;
using tracker::FeatureDetector;

// Compares every pair, which is quadratic but fine for a few hundred points. With fewer than two
// points it returns 1e9, so callers check the number of points first.
double minPairDistance(const std::vector<Feature::Point>& points) {
    double best = 1e9;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (std::size_t j = i + 1; j < points.size(); ++j)
            best = std::min<double>(
                best, std::hypot(points[i].x - points[j].x, points[i].y - points[j].y));
    return best;
}

TEST(FeatureDetector, FastStrongestFirstUpToTheTrackLimit) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    // FAST's own keypoints, strongest first (ties in detection order).
    std::vector<cv::KeyPoint> reference;
    cv::FAST(photo, reference, 10, true, cv::FastFeatureDetector::TYPE_9_16);
    // The sort has to be stable: many corners share a response, and std::sort could order them
    // differently from the detector, which keeps detection order among equals.
    std::stable_sort(
        reference.begin(), reference.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    // More corners than the limit of 200 must exist, or the size check below would not show that
    // the limit is applied.
    ASSERT_GT(reference.size(), 200u);

    FeatureDetector::Settings settings;
    auto detector = FeatureDetector::create(640, 480, settings, nullptr, 0);
    std::vector<Feature::Point> points;
    // With no existing points, no mask and a distance of 0, nothing but the track limit can remove
    // a corner, so the result is simply the first 200 of the reference.
    detector->detectInMat(photo, points, {}, 0, nullptr);
    ASSERT_EQ(points.size(), 200u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(points[i].x, reference[i].pt.x) << i;
        EXPECT_EQ(points[i].y, reference[i].pt.y) << i;
    }
}

TEST(FeatureDetector, MinimumDistanceExistingPointsAndMasks) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    // Zero forbids and non-zero allows, so only columns 320 to 639 may give points.
    cv::Mat rightHalf(480, 640, CV_8UC1, cv::Scalar(0));
    rightHalf(cv::Rect(320, 0, 320, 480)).setTo(1);
    // The third point lies exactly on the left border, where the detector blanks nothing; the
    // check below skips it for that reason.
    const std::vector<Feature::Point> existing = {
        {100.5f, 100.5f}, {400.2f, 300.7f}, {0.0f, 50.0f}};
    struct Case {
        std::string name;
        std::string kind;
        const cv::Mat* mask;
        int minDistance;
        double pairDistance;  // smallest allowed distance between results
    };
    // For GFTT the distance of 12 governs only the squares around existing points. The spacing
    // between results is its own, about 33.3 pixels.
    const std::vector<Case> cases = {
        {"fast", "FAST", nullptr, 12, 12.0},
        {"fastMasked", "FAST", &rightHalf, 20, 20.0},
        // GFTT keeps its own spacing: 480 / 720 * 50 pixels.
        {"gftt", "GFTT", nullptr, 12, 480.0 / 720.0 * 50.0},
        {"gfttMasked", "GFTT", &rightHalf, 12, 480.0 / 720.0 * 50.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureDetector::Settings settings;
        settings.kind = c.kind;
        auto detector = FeatureDetector::create(640, 480, settings, c.mask, 0);
        // Uses the bitmap entry point, whereas most other tests here pass a cv::Mat.
        const auto bitmap = util::Bitmap::createReference(photo);
        std::vector<Feature::Point> points;
        detector->detectInBitmap(*bitmap, points, existing, c.minDistance, nullptr);
        // Checked first because the checks that follow would pass without testing anything on an
        // empty result.
        ASSERT_GE(points.size(), 50u);
        EXPECT_LE(points.size(), 200u);
        // The small allowance covers rounding in the float coordinates and in the division for
        // GFTT.
        EXPECT_GE(minPairDistance(points), c.pairDistance - 1e-3);
        for (const auto& p : points) {
            // Nothing inside the blanked square around an existing point.
            for (const auto& e : existing) {
                if (e.x <= 0.0f)
                    continue;
                const int ex = static_cast<int>(e.x), ey = static_cast<int>(e.y);
                // The coordinates are truncated before the square is formed, and the square is
                // half-open: the point (400.2, 300.7) with a distance of 12 blanks columns 388 to
                // 411 and rows 288 to 311.
                const bool inSquare = p.x >= ex - c.minDistance && p.x < ex + c.minDistance &&
                                      p.y >= ey - c.minDistance && p.y < ey + c.minDistance;
                EXPECT_FALSE(inSquare) << p.x << "," << p.y;
            }
            if (c.mask) {
                EXPECT_GE(p.x, 320.0f);
            }
        }
    }
}

// FAST over the whole image, the mask applied to its corners, strongest
// first (ties in detection order) and selected greedily: what a masked FAST
// detection returns.
std::vector<Feature::Point> wholeImageFast(const cv::Mat& image, const cv::Mat& mask,
                                           int minDistance, std::size_t limit) {
    // The mask is applied after detection and suppression, so a corner on a forbidden pixel still
    // suppresses its weaker neighbours. Detecting with the mask has to give the same result even
    // though it may skip forbidden areas.
    std::vector<cv::KeyPoint> keypoints;
    cv::FAST(image, keypoints, 10, true, cv::FastFeatureDetector::TYPE_9_16);
    cv::KeyPointsFilter::runByPixelsMask(keypoints, mask);
    std::stable_sort(
        keypoints.begin(), keypoints.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    std::vector<Feature::Point> out;
    // Distances are compared squared, which avoids the root. With a distance of 0 no squared
    // distance is below the bound and every corner is kept.
    const float d2 = static_cast<float>(minDistance * minDistance);
    for (const cv::KeyPoint& k : keypoints) {
        if (out.size() >= limit)
            break;
        // Only a strictly smaller distance rejects a corner: at a minimum distance of 12, one
        // exactly 12 pixels from a chosen point stays. As the corners come strongest first, it is
        // the weaker of two close ones that is dropped.
        const bool near = std::any_of(out.begin(), out.end(), [&](const Feature::Point& q) {
            return (k.pt.x - q.x) * (k.pt.x - q.x) + (k.pt.y - q.y) * (k.pt.y - q.y) < d2;
        });
        if (!near)
            out.push_back({k.pt.x, k.pt.y});
    }
    return out;
}

TEST(FeatureDetector, FastAroundExistingPointsMatchesWholeImageDetection) {
    const cv::Mat photo = test_support::samplePhoto640x480();
    std::mt19937 random(7);
    // Successive calls share one generator, so each case gets different points, and adding or
    // reordering cases changes the points of those after it.
    const auto scattered = [&](int count, int width, int height) {
        std::uniform_real_distribution<float> x(0.0f, static_cast<float>(width));
        std::uniform_real_distribution<float> y(0.0f, static_cast<float>(height));
        std::vector<Feature::Point> points;
        for (int i = 0; i < count; ++i)
            points.push_back({x(random), y(random)});
        return points;
    };
    // Spaced so that squares of distance 12 almost cover the photo. Those around x = 7.25 and
    // 36.25 cover columns up to 18 and from 24 on, leaving 5 columns free, and between rows of
    // squares 9 rows are free. Corners in such narrow gaps are easily lost by a detector working
    // on parts of the image.
    std::vector<Feature::Point> lattice;
    for (float y = 10.5f; y < 480.0f; y += 33.0f)
        for (float x = 7.25f; x < 640.0f; x += 29.0f)
            lattice.push_back({x, y});
    cv::Mat rightHalf(480, 640, CV_8UC1, cv::Scalar(0));
    rightHalf(cv::Rect(320, 0, 320, 480)).setTo(1);
    struct Case {
        std::string name;
        cv::Mat image;
        const cv::Mat* mask;
        std::vector<Feature::Point> existing;
        int minDistance;
    };
    // Cloned to get an image of its own with an odd width and height, so the last parts of any
    // subdivision are incomplete.
    const cv::Mat odd = photo(cv::Rect(13, 29, 301, 217)).clone();
    // The cases hold only a pointer to the mask, so `rightHalf` has to live as long as they do.
    const std::vector<Case> cases = {
        {"dense lattice, gaps between squares", photo, nullptr, lattice, 12},
        {"scattered, small squares", photo, nullptr, scattered(200, 640, 480), 8},
        {"scattered, large squares", photo, nullptr, scattered(200, 640, 480), 24},
        {"base mask", photo, &rightHalf, scattered(120, 640, 480), 12},
        {"size not a multiple of the cells", odd, nullptr, scattered(60, 301, 217), 9},
        {"squares at the borders",
         photo,
         nullptr,
         {{1.5f, 1.5f}, {638.5f, 478.5f}, {3.0f, 470.0f}},
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureDetector::Settings settings;
        // Set far above the number of corners, so the limit cannot hide one that is missing or
        // surplus.
        settings.maxTracks = 100000;
        auto detector =
            FeatureDetector::createFast(c.image.cols, c.image.rows, settings, c.mask, 0);
        std::vector<Feature::Point> points;
        detector->detectInMat(c.image, points, c.existing, c.minDistance, nullptr);
        // The mask must be read after the detection, as that call blanks the squares for the
        // current points. Using the detector's own mask limits this test to the corners; the mask
        // itself is checked in the tests below.
        const std::vector<Feature::Point> expected =
            wholeImageFast(c.image, detector->workingMask(), c.minDistance, settings.maxTracks);
        ASSERT_GT(expected.size(), 5u);
        // Fatal, since the loop indexes both lists together.
        ASSERT_EQ(points.size(), expected.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_EQ(points[i].x, expected[i].x) << i;
            EXPECT_EQ(points[i].y, expected[i].y) << i;
        }
    }
}

TEST(FeatureDetector, BlankedSquares) {
    // A uniform image has no corners, so the case is decided by the mask alone.
    const cv::Mat flat(40, 60, CV_8UC1, cv::Scalar(50));
    struct Case {
        std::string name;
        std::vector<Feature::Point> existing;
        int minDistance;
        cv::Rect blanked;  // empty: nothing blanked
    };
    // A square reaches from p - d up to but not including p + d: 10 with a distance of 5 covers 5
    // to 14. At the far edge the end is limited to the last index, so in a width of 60 the point
    // 58 covers columns 53 to 58 and column 59 stays allowed. Points on the left or top border, or
    // outside the image, blank nothing.
    const std::vector<Case> cases = {
        {"square", {{10.0f, 10.0f}}, 5, cv::Rect(5, 5, 10, 10)},
        {"fractionalTruncates", {{10.9f, 10.2f}}, 5, cv::Rect(5, 5, 10, 10)},
        {"clippedAtOrigin", {{2.5f, 3.5f}}, 5, cv::Rect(0, 0, 7, 8)},
        // The square stops short of the last row and column.
        {"clippedAtFarEdge", {{58.0f, 38.0f}}, 5, cv::Rect(53, 33, 6, 6)},
        {"onLeftBorder", {{0.0f, 20.0f}}, 5, cv::Rect()},
        {"onTopBorder", {{20.0f, 0.0f}}, 5, cv::Rect()},
        {"beyondImage", {{60.0f, 20.0f}, {20.0f, -1.0f}}, 5, cv::Rect()},
        {"zeroDistance", {{10.0f, 10.0f}}, 0, cv::Rect()},
    };
    // Shared by all cases, so each one also requires that the squares of the case before have been
    // restored. Without a base mask the unblanked value is 1.
    auto detector = FeatureDetector::createFast(60, 40, {}, nullptr, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Feature::Point> points;
        detector->detectInMat(flat, points, c.existing, c.minDistance, nullptr);
        EXPECT_TRUE(points.empty());
        const cv::Mat& mask = detector->workingMask();
        cv::Mat expected(40, 60, CV_8UC1, cv::Scalar(1));
        if (!c.blanked.empty())
            expected(c.blanked).setTo(0);
        // The largest absolute difference is zero only if every pixel agrees.
        EXPECT_EQ(cv::norm(mask, expected, cv::NORM_INF), 0.0);
    }
}

// Over a run of detections with squares of every width from 1 to 80 pixels,
// some overlapping, some clipped at the borders, the working mask is each time
// the base mask (not uniform here) with exactly the current squares blanked:
// squares of the previous detection are restored and nothing else changes.
TEST(FeatureDetector, WorkingMaskFollowsTheExistingPointsOverManyDetections) {
    const int w = 203, h = 117;
    // About a fifth of the pixels are zero and the others range from 1 to 250, so restoring a
    // square with a constant, or with values from a neighbouring row, is noticed. For example (0,
    // 0) holds 0 and row 0, column 1 holds 2.
    cv::Mat base(h, w, CV_8UC1);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            base.at<std::uint8_t>(r, c) =
                static_cast<std::uint8_t>((r * 7 + c * 13) % 5 == 0 ? 0 : 1 + (r * w + c) % 250);
    const cv::Mat image(h, w, CV_8UC1, cv::Scalar(90));
    auto detector = FeatureDetector::createFast(w, h, {}, &base, 0);
    std::mt19937 rng(17);
    // The range extends 5 pixels beyond the image on each side, so some of the points lie outside
    // and must leave the mask alone.
    std::uniform_real_distribution<float> x(-5.0f, w + 5.0f), y(-5.0f, h + 5.0f);
    std::vector<Feature::Point> points;
    for (int round = 0; round < 60; ++round) {
        // The first 41 rounds use distances 0 to 40, which gives unclipped squares up to 80 pixels
        // wide. The later rounds vary between 1 and 9, so squares of changing size replace each
        // other.
        const int d = round < 41 ? round : 1 + round % 9;
        std::vector<Feature::Point> existing;
        // Varies the number of random points between 1 and 23 and makes it fall as well as rise,
        // so a round often has fewer squares to blank than the previous one had to restore.
        const int count = 1 + (round * 5) % 23;
        for (int i = 0; i < count; ++i)
            existing.push_back({x(rng), y(rng)});
        // The two opposite corners are present in every round, so clipping is exercised at each
        // distance above 0.
        existing.push_back({static_cast<float>(w) - 0.5f, static_cast<float>(h) - 0.5f});
        existing.push_back({0.5f, 0.5f});
        SCOPED_TRACE("round " + std::to_string(round) + ", distance " + std::to_string(d));
        detector->detectInMat(image, points, existing, d, nullptr);
        // Built afresh from the base mask each time, so a square left over from any earlier round
        // appears as a difference.
        cv::Mat expected = base.clone();
        if (d > 0)
            for (const Feature::Point& p : existing) {
                // The comparisons are strict at zero, so a point exactly on the left or top border
                // is ignored, like one outside.
                if (!(p.x > 0.0f && p.x < w && p.y > 0.0f && p.y < h))
                    continue;
                const int px = static_cast<int>(p.x), py = static_cast<int>(p.y);
                // A cv::Rect made from two points excludes the second. Near the far corner with d
                // = 3, px = 202 covers columns 199 to 201, and the last column, 202, keeps its
                // base value.
                const cv::Rect square(cv::Point(std::max(0, px - d), std::max(0, py - d)),
                                      cv::Point(std::min(px + d, w - 1), std::min(py + d, h - 1)));
                expected(square).setTo(0);
            }
        const cv::Mat& mask = detector->workingMask();
        ASSERT_EQ(cv::countNonZero(mask != expected), 0);
    }
}

TEST(FeatureDetector, AdaptiveFastThreshold) {
    FeatureDetector::Settings settings;
    settings.adaptFastThreshold = true;
    auto detector = FeatureDetector::createFast(64, 48, settings, nullptr, 0);
    const cv::Mat flat(48, 64, CV_8UC1, cv::Scalar(80));
    std::vector<Feature::Point> points;
    // No corners at all is below the target: the threshold falls by 1.02 per
    // frame, as round(10 * 1.02^-k), down to round(10 * 1.02^-30) = 6.
    std::vector<int> thresholds;
    for (int k = 1; k <= 40; ++k) {
        detector->detectInMat(flat, points, {}, 0, nullptr);
        // Read after each detection, so entry k - 1 is the threshold after k updates.
        thresholds.push_back(detector->currentThreshold());
    }
    // One step down gives 9.80, which still rounds to 10; a change shows only from the third frame
    // on.
    EXPECT_EQ(thresholds[0], 10);
    EXPECT_EQ(thresholds[2], 9);  // 10 / 1.02^3 = 9.42
    EXPECT_EQ(thresholds[29], 6);
    // Forty frames are ten more than the lower limit needs, which shows that the threshold has
    // stopped falling: 10 / 1.02^30 is 5.52, rounded to 6.
    EXPECT_EQ(thresholds[39], 6);
    for (int k = 1; k <= 40; ++k)
        EXPECT_EQ(thresholds[k - 1], std::lround(10 * std::pow(1.02f, -std::min(k, 30)))) << k;
}

TEST(FeatureDetector, VisualisationMaskAndErrors) {
    FeatureDetector::Settings settings;
    settings.showMasks = true;
    const cv::Mat photo = test_support::samplePhoto640x480();
    // The last argument selects the entry of debugImages that receives the mask, here the second.
    auto detector = FeatureDetector::create(640, 480, settings, nullptr, 1);
    tracker::FrameVisualization visualization;
    // The caller has to provide the entries: the detector fills its own but does not extend the
    // list, as the error case below shows.
    visualization.debugImages.resize(2);
    std::vector<Feature::Point> points;
    detector->detectInMat(photo, points, {{100.0f, 100.0f}}, 10, &visualization);
    ASSERT_EQ(visualization.debugImages[1].size(), cv::Size(640, 480));
    // (100, 100) lies in the blanked square, columns and rows 90 to 109, and (200, 200) outside
    // it. The image shows the mask values as they are, 0 and 1, not scaled to 255.
    EXPECT_EQ(visualization.debugImages[1].at<std::uint8_t>(100, 100), 0);
    EXPECT_EQ(visualization.debugImages[1].at<std::uint8_t>(200, 200), 1);

    // With one entry left, index 1 no longer exists, and the detection has to fail with its check
    // number rather than write past the end.
    visualization.debugImages.resize(1);
    EXPECT_EQ(messageOf([&] { detector->detectInMat(photo, points, {}, 10, &visualization); }),
              "Tavirel error: x:" + std::to_string(util::kCheckDetectorDebugImage));

    // An unknown kind is rejected on creation, before any image is seen, and the message repeats
    // the name given.
    settings.kind = "ORB";
    EXPECT_EQ(messageOf([&] { FeatureDetector::create(640, 480, settings, nullptr, 0); }),
              "Tavirel error: invalid feature detector ORB");
}

}  // namespace
