/*
 * Holds FastCorners::detect to the results of cv::FAST, corner by corner and in the same order.
 * The reference is computed over the whole image and then filtered by region and mask, while the
 * detector is given the region and mask directly, so a shortcut that changes the result near their
 * borders shows up as a difference. Generated images and masks add cases that photographs rarely
 * contain. A last test runs the detector until its buffers have grown and then requires that
 * further calls allocate nothing.
 */
#include "tracker/primitives/fast_corners.hpp"

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

// The counting allocator itself is defined by another file of these tests.
#define TAVIREL_ALLOCATION_COUNTER_ONLY
#include "tests/support/allocation_counter.hpp"
#undef TAVIREL_ALLOCATION_COUNTER_ONLY
#include "tests/tracker/sample_images.hpp"

namespace {

using tracker::FastCorners;

// cv::imread reports a missing or unreadable file by returning an empty image, so that is turned
// into an exception naming the sample; otherwise the tests would go on with no pixels.
cv::Mat greySample(const std::string& name) {
    const cv::Mat image = cv::imread(test_support::opencvSamplePath(name), cv::IMREAD_GRAYSCALE);
    if (image.empty())
        throw std::runtime_error("cannot read " + name);
    return image;
}

// Random grey values drawn from a given number of levels. Few levels give many equal neighbours
// and equal scores, many levels give irregular ones. The seed is a parameter, so a failing case
// can be repeated.
cv::Mat noise(int width, int height, int levels, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(0, levels - 1);
    cv::Mat image(height, width, CV_8UC1);
    // Spreads the levels over the grey range: 3 levels give a scale of 127 and the values 0, 127
    // and 254, and 256 levels give a scale of 1. The std::max avoids a division by zero for a
    // single level.
    const int scale = 255 / std::max(1, levels - 1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(value(rng) * scale);
    return image;
}

// Sharp squares of two grey levels: many corners of equal score side by side.
cv::Mat checkerboard(int width, int height, int square) {
    cv::Mat image(height, width, CV_8UC1);
    // Integer division numbers the squares, and the parity of the two numbers added picks the
    // level: with squares of 6, pixel (7, 0) is in square 1 + 0 and gets 200.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<std::uint8_t>(y, x) = ((x / square + y / square) % 2) ? 200 : 40;
    return image;
}

// Bright and dark dots and boxes on a grey ground, some touching the border.
cv::Mat shapes(int width, int height) {
    cv::Mat image(height, width, CV_8UC1, cv::Scalar(128));
    // The steps of 37 and 53 wrap around the image: at 128 x 96, shape 3 lands on (111, 63) and
    // shape 4 on (20, 20). Colour follows i % 2 and form i % 3, so both forms occur in both
    // colours. Parts outside the image are clipped by the drawing functions.
    for (int i = 0; i < 40; ++i) {
        const cv::Point c((i * 37) % width, (i * 53) % height);
        const int v = i % 2 ? 255 : 0;
        if (i % 3 == 0)
            cv::circle(image, c, 1 + i % 4, cv::Scalar(v), cv::FILLED);
        else
            cv::rectangle(image, cv::Rect(c.x, c.y, 3 + i % 7, 2 + i % 5), cv::Scalar(v),
                          cv::FILLED);
    }
    return image;
}

// The same corners, responses and order as OpenCV's FAST over the whole
// image, for the corners inside each region.
TEST(FastCorners, MatchesOpenCvFastWithinEveryRegion) {
    struct Image {
        std::string name;
        cv::Mat image;
    };
    const cv::Mat photo = test_support::samplePhoto640x480();
    const cv::Mat wide = greySample("graf1.png");
    // The view has a row stride larger than its width, which catches code that assumes rows follow
    // each other directly. The smallest images matter because FAST reads a circle of radius 3: 7 x
    // 7 has one pixel where it fits, and 6 x 9 has none.
    const std::vector<Image> images = {
        {"building", photo},
        {"graf1", wide},
        {"aloeL", greySample("aloeL.jpg")},
        {"chessboard", greySample("chessboard.png")},
        {"basketball1", greySample("basketball1.png")},
        {"view into a wider image", wide(cv::Rect(33, 17, 301, 203))},
        {"noise of 3 levels", noise(97, 83, 3, 7)},
        {"noise of 256 levels", noise(160, 120, 256, 11)},
        {"checkerboard", checkerboard(90, 70, 6)},
        {"shapes", shapes(128, 96)},
        {"flat", cv::Mat(40, 40, CV_8UC1, cv::Scalar(77))},
        {"7 x 7", noise(7, 7, 2, 3)},
        {"6 x 9", noise(6, 9, 2, 5)},
        {"9 x 8", noise(9, 8, 2, 9)},
    };
    // The ends of the range are included: at 0 the slightest difference counts, and at 254 only a
    // jump between 0 and 255 exceeds the threshold.
    const std::vector<int> thresholds = {0, 1, 10, 25, 60, 254};
    // One detector serves all images, thresholds and regions, so anything left in its buffers by
    // an earlier, larger call would show up as a wrong corner later.
    FastCorners fast;
    std::size_t comparedCorners = 0;
    for (const Image& sample : images) {
        const cv::Mat& image = sample.image;
        const int w = image.cols, h = image.rows;
        // Besides ordinary parts of the image these include the single pixel (3, 3), the first
        // that can be a corner, regions reaching past the borders, one wholly outside the image
        // and one of zero width. The last two must give no corners and no error.
        const std::vector<cv::Rect> regions = {
            {0, 0, w, h},          {w / 4, h / 3, w / 2, h / 3},
            {0, 0, 5, 5},          {w - 5, h - 4, 5, 4},
            {3, 3, 1, 1},          {-10, h / 2, w + 20, 9},
            {w / 2, -3, 7, h + 6}, {w, h, 10, 10},
            {w / 3, h / 3, 0, 4},
        };
        for (const int threshold : thresholds) {
            std::vector<cv::KeyPoint> reference;
            // Non-maximum suppression is on and sees the whole image. A corner just inside a
            // region can therefore be suppressed by a stronger one just outside it, and detect has
            // to take those outside neighbours into account.
            cv::FAST(image, reference, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
            for (const cv::Rect& region : regions) {
                SCOPED_TRACE(sample.name + ", threshold " + std::to_string(threshold) +
                             ", region " + std::to_string(region.x) + " " +
                             std::to_string(region.y) + " " + std::to_string(region.width) + " " +
                             std::to_string(region.height));
                std::vector<cv::KeyPoint> expected;
                // Filtering keeps the reference order. FAST reports whole pixel positions, so the
                // casts lose nothing, and contains() leaves out the right and bottom edges of the
                // region.
                for (const cv::KeyPoint& k : reference)
                    if (region.contains(
                            cv::Point(static_cast<int>(k.pt.x), static_cast<int>(k.pt.y))))
                        expected.push_back(k);
                // A marker corner at (-1, -1) stands in the output beforehand, to show that detect
                // appends and does not clear the list.
                std::vector<cv::KeyPoint> found = {cv::KeyPoint(-1.f, -1.f, 1.f)};
                fast.detect(image, region, threshold, found);
                // Fatal on purpose: the loop below reads found[i + 1] and would run past the end
                // if corners were missing.
                ASSERT_EQ(found.size(), expected.size() + 1);
                EXPECT_EQ(found[0].pt.x, -1.f);  // appended after what was there
                for (std::size_t i = 0; i < expected.size(); ++i) {
                    const cv::KeyPoint& a = found[i + 1];
                    const cv::KeyPoint& b = expected[i];
                    // Compared for exact equality, floats included, since the response decides
                    // which corners are kept later and a small deviation could change the
                    // selection.
                    ASSERT_TRUE(a.pt == b.pt && a.response == b.response && a.size == b.size &&
                                a.angle == b.angle && a.octave == b.octave &&
                                a.class_id == b.class_id)
                        << i << ": " << a.pt << " " << a.response << " against " << b.pt << " "
                        << b.response;
                }
                comparedCorners += expected.size();
            }
        }
    }
    // The comparison is not vacuous.
    EXPECT_GT(comparedCorners, 100000u);
}

// Masks of allowed pixels as a detector makes them (squares blanked around
// tracked points) and sparser ones, where a reported corner's suppression
// depends on the scores of pixels that are not allowed.
cv::Mat blankedSquares(int width, int height, int count, int half, unsigned seed) {
    // Starts with every pixel allowed and blanks squares of 2 * half pixels a side. They may
    // overlap, and those reaching past the border are clipped.
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1);
    for (int i = 0; i < count; ++i)
        cv::rectangle(mask, cv::Rect(x(rng) - half, y(rng) - half, 2 * half, 2 * half),
                      cv::Scalar(0), cv::FILLED);
    return mask;
}

// Allows roughly one pixel in `every`. The allowed pixels get values from 1 to 255, so a detector
// that tests for one particular value instead of non-zero fails.
cv::Mat scatteredPixels(int width, int height, int every, unsigned seed) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> pick(0, every - 1);
    for (int r = 0; r < height; ++r)
        for (int c = 0; c < width; ++c)
            if (pick(rng) == 0)
                mask.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(1 + (r + c) % 255);
    return mask;
}

// Allows isolated pixels on a grid. With a step of 2 or 3 all eight neighbours of an allowed pixel
// are forbidden, so each suppression decision rests on scores at pixels the mask excludes.
cv::Mat pixelLattice(int width, int height, int step) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < height; r += step)
        for (int c = 0; c < width; c += step)
            mask.at<std::uint8_t>(r, c) = 255;
    return mask;
}

// Allows a band along the image border and nothing inside, so a large connected area has to yield
// no corners.
cv::Mat frameOnly(int width, int height, int thickness) {
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
    cv::rectangle(mask, cv::Rect(0, 0, width, height), cv::Scalar(3), thickness);
    return mask;
}

// With a mask, exactly OpenCV's corners over the whole image that lie in the
// region and on an allowed pixel, in the same order.
TEST(FastCorners, KeepsTheWholeImageCornersThatTheMaskAllows) {
    struct Image {
        std::string name;
        cv::Mat image;
    };
    const cv::Mat photo = test_support::samplePhoto640x480();
    const cv::Mat wide = greySample("graf1.png");
    const std::vector<Image> images = {
        {"building", photo},
        {"view into a wider image", wide(cv::Rect(35, 19, 301, 203))},
        {"checkerboard", checkerboard(90, 70, 6)},
        {"noise of 256 levels", noise(160, 120, 256, 13)},
        {"shapes", shapes(128, 96)},
        {"9 x 8", noise(9, 8, 2, 9)},
    };
    // A mask is stored as a function of width and height because it must have the size of the
    // image it is used with, and the images differ.
    struct Mask {
        std::string name;
        std::function<cv::Mat(int, int)> make;
    };
    const std::vector<Mask> masks = {
        {"all allowed", [](int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(1)); }},
        {"nothing allowed", [](int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(0)); }},
        {"squares blanked", [](int w, int h) { return blankedSquares(w, h, 60, 12, 5); }},
        {"many small squares blanked",
         [](int w, int h) { return blankedSquares(w, h, 400, 3, 8); }},
        {"scattered pixels", [](int w, int h) { return scatteredPixels(w, h, 7, 21); }},
        {"every third pixel", [](int w, int h) { return pixelLattice(w, h, 3); }},
        {"every second pixel", [](int w, int h) { return pixelLattice(w, h, 2); }},
        {"image edges only", [](int w, int h) { return frameOnly(w, h, 4); }},
    };
    const std::vector<int> thresholds = {0, 10, 40};
    FastCorners fast;
    std::size_t comparedCorners = 0, maskedOut = 0;
    for (const Image& sample : images) {
        const cv::Mat& image = sample.image;
        const int w = image.cols, h = image.rows;
        // Fewer regions than in the test above, as each is now multiplied by eight masks: the
        // whole image, an inner part, a strip overhanging both sides and a small piece at the top
        // right.
        const std::vector<cv::Rect> regions = {
            {0, 0, w, h}, {w / 4, h / 3, w / 2, h / 3}, {-10, h / 2, w + 20, 9}, {w - 5, 0, 5, 5}};
        for (const Mask& m : masks) {
            // The mask covers the whole image and is read in image coordinates, also when the
            // region is only a part of it.
            const cv::Mat allowed = m.make(w, h);
            for (const int threshold : thresholds) {
                std::vector<cv::KeyPoint> reference;
                // The reference runs without the mask, which is applied to its corners afterwards.
                // A forbidden pixel may thus still suppress an allowed neighbour; blanking the
                // scores before suppression would report extra corners.
                cv::FAST(image, reference, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
                for (const cv::Rect& region : regions) {
                    SCOPED_TRACE(
                        sample.name + ", " + m.name + ", threshold " + std::to_string(threshold) +
                        ", region " + std::to_string(region.x) + " " + std::to_string(region.y) +
                        " " + std::to_string(region.width) + " " + std::to_string(region.height));
                    std::vector<cv::KeyPoint> expected;
                    for (const cv::KeyPoint& k : reference) {
                        const cv::Point p(static_cast<int>(k.pt.x), static_cast<int>(k.pt.y));
                        if (!region.contains(p))
                            continue;
                        // Corners lost to the mask are counted apart from those outside the
                        // region, so the check at the end can show that the masks really removed
                        // something.
                        if (allowed.at<std::uint8_t>(p) != 0)
                            expected.push_back(k);
                        else
                            ++maskedOut;
                    }
                    std::vector<cv::KeyPoint> found = {cv::KeyPoint(-2.f, -2.f, 1.f)};
                    fast.detect(image, region, threshold, found, allowed);
                    ASSERT_EQ(found.size(), expected.size() + 1);
                    EXPECT_EQ(found[0].pt.x, -2.f);
                    for (std::size_t i = 0; i < expected.size(); ++i) {
                        const cv::KeyPoint& a = found[i + 1];
                        const cv::KeyPoint& b = expected[i];
                        ASSERT_TRUE(a.pt == b.pt && a.response == b.response && a.size == b.size &&
                                    a.angle == b.angle)
                            << i << ": " << a.pt << " " << a.response << " against " << b.pt << " "
                            << b.response;
                    }
                    comparedCorners += expected.size();
                }
            }
        }
    }
    // Both totals are needed: the first shows that corners survived to be compared, the second
    // that the masks had corners to reject.
    EXPECT_GT(comparedCorners, 20000u);
    EXPECT_GT(maskedOut, 20000u);
}

// Allocation is tolerated while buffers grow to the largest request and forbidden afterwards. The
// first loop makes the same calls as the counted one, so every size needed there has been seen
// before.
TEST(FastCorners, DetectsWithoutAllocatingOnceBuffersHaveGrown) {
    if (!TAVIREL_COUNT_ALLOCATIONS)
        GTEST_SKIP() << "allocations are not counted under the sanitizers";
    const cv::Mat photo = test_support::samplePhoto640x480();
    FastCorners fast;
    std::vector<cv::KeyPoint> corners;
    const std::vector<cv::Rect> regions = {{0, 0, 640, 480}, {32, 64, 200, 32}, {600, 0, 40, 480}};
    const cv::Mat allowed = blankedSquares(640, 480, 100, 10, 3);
    // Runs each region with and without the mask, so buffers used on only one of the two paths
    // grow as well. The second call appends to the first, which also gives `corners` the capacity
    // it needs for both results.
    for (const cv::Rect& r : regions) {
        corners.clear();
        fast.detect(photo, r, 10, corners);
        fast.detect(photo, r, 10, corners, allowed);
    }
    corners.clear();
    fast.detect(photo, regions[0], 10, corners);
    // Makes sure the measured calls do real work; an image without corners would pass trivially.
    ASSERT_GT(corners.size(), 200u);
    // Created only after the images, mask, regions and buffers exist, so that none of their
    // allocations are counted.
    const test_support::AllocationCounter counter;
    for (int round = 0; round < 3; ++round)
        for (const cv::Rect& r : regions) {
            // clear() keeps the vector's capacity; a fresh vector here would allocate on its own
            // and fail the test.
            corners.clear();
            fast.detect(photo, r, 10, corners);
            fast.detect(photo, r, 10, corners, allowed);
        }
    EXPECT_EQ(counter.count(), 0u);
}

}  // namespace
