// The AprilTag detector over libapriltag: its copies of the library's
// families, the widened black border of the calibration's AprilGrid, and
// detections on tags drawn from the library's own images (so the bit layout
// is the library's, not the adapter's): ids, the corners' order and pixel
// convention, the perimeter, the families kept apart, and tags whose corners
// touch other black squares.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/support/expect_error.hpp"
#include "tracker/primitives/apriltag_detector.hpp"

namespace {

using tracker::AprilTagFamily;

// The library's image of tag `id` of tag36h11: 10 × 10 cells, a white ring,
// a black ring and the code; true where black.
std::vector<std::vector<bool>> libraryTagCells(int id, bool widenBorder) {
    apriltag_family_t* family = tag36h11_create();
    image_u8_t* image = apriltag_to_image(family, id);
    std::vector<std::vector<bool>> cells(image->height, std::vector<bool>(image->width));
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const bool ring = x == 0 || y == 0 || x == image->width - 1 || y == image->height - 1;
            cells[y][x] = image->buf[y * image->stride + x] < 128 || (widenBorder && ring);
        }
    image_u8_destroy(image);
    tag36h11_destroy(family);
    return cells;
}

// Draws the cells `cell` pixels each with their top-left corner at pixel
// (x0, y0) into a white image.
void drawCells(cv::Mat& image, const std::vector<std::vector<bool>>& cells, int x0, int y0,
               int cell) {
    for (std::size_t y = 0; y < cells.size(); ++y)
        for (std::size_t x = 0; x < cells[y].size(); ++x)
            if (cells[y][x])
                image(cv::Rect(x0 + static_cast<int>(x) * cell, y0 + static_cast<int>(y) * cell,
                               cell, cell))
                    .setTo(20);
}

// The border's outer corners of a tag drawn by drawCells whose black edge
// starts `edge` cells in from its image, in pixel-centre coordinates: lower
// left, lower right, upper right, upper left of the upright tag.
std::array<cv::Point2f, 4> outerCorners(int x0, int y0, int cell, int cells, int edge) {
    const float a = static_cast<float>(edge * cell) - 0.5f;
    const float b = static_cast<float>((cells - edge) * cell) - 0.5f;
    const float x = static_cast<float>(x0), y = static_cast<float>(y0);
    return {cv::Point2f(x + a, y + b), cv::Point2f(x + b, y + b), cv::Point2f(x + b, y + a),
            cv::Point2f(x + a, y + a)};
}

TEST(AprilTagFamilies, LibraryCopiesAndTheWidenedBorder) {
    const AprilTagFamily tag36h11 = tracker::libraryAprilTagFamily("tag36h11");
    EXPECT_EQ(tag36h11.name, "tag36h11");
    EXPECT_EQ(tag36h11.bits, 36u);
    EXPECT_EQ(tag36h11.minHammingDistance, 11u);
    EXPECT_EQ(tag36h11.codes.size(), 587u);
    EXPECT_EQ(tag36h11.widthAtBorder, 8);
    EXPECT_EQ(tag36h11.totalWidth, 10);
    EXPECT_EQ(tracker::blackBorderCells(tag36h11), 1);

    const AprilTagFamily widened = tracker::withBlackBorder(tag36h11, 2);
    EXPECT_EQ(widened.codes, tag36h11.codes);
    EXPECT_EQ(widened.widthAtBorder, 10);
    EXPECT_EQ(widened.totalWidth, 12);
    EXPECT_EQ(tracker::blackBorderCells(widened), 2);
    ASSERT_EQ(widened.bitCells.size(), 36u);
    for (std::size_t i = 0; i < 36; ++i) {
        EXPECT_EQ(widened.bitCells[i][0], tag36h11.bitCells[i][0] + 1);
        EXPECT_EQ(widened.bitCells[i][1], tag36h11.bitCells[i][1] + 1);
    }
    EXPECT_EQ(tracker::withBlackBorder(widened, 1).bitCells, tag36h11.bitCells);

    EXPECT_EQ(tracker::libraryAprilTagFamily("tag25h9").codes.size(), 35u);
    EXPECT_TRUE(tracker::libraryAprilTagFamily("tagStandard41h12").reversedBorder);
    // The standard families have a white ring inside the black one: no plain border.
    EXPECT_THROW(tracker::blackBorderCells(tracker::libraryAprilTagFamily("tagStandard41h12")),
                 std::runtime_error);
    EXPECT_THROW(tracker::withBlackBorder(tag36h11, 0), std::runtime_error);
    EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                  [] { tracker::libraryAprilTagFamily("tag36h12"); }),
              "Tavirel error: unknown AprilTag family `tag36h12`");
    AprilTagFamily broken = tag36h11;
    broken.bitCells.pop_back();
    EXPECT_THROW(tracker::createAprilTagDetector(broken), std::runtime_error);
}

TEST(AprilTagDetector, IdsCornersAndPerimeterOfTheLibrarysTags) {
    struct Case {
        const char* name;
        bool widenedPrint;   // the tag's white ring printed black
        int detectorBorder;  // 1: the library's family, 2: widened
        int ids[3];
        int found;  // tags the detector must report
    };
    const Case cases[] = {
        {"library tags, library family", false, 1, {0, 1, 586}, 3},
        {"widened tags, widened family", true, 2, {7, 300, 586}, 3},
        // Each family reads its own print only: the other's bits sit a cell off.
        {"widened tags, library family", true, 1, {7, 300, 586}, 0},
        {"library tags, widened family", false, 2, {0, 1, 586}, 0},
    };
    const int cell = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat image(200, 620, CV_8UC1, cv::Scalar(230));
        std::vector<std::array<cv::Point2f, 4>> truth;
        for (int t = 0; t < 3; ++t) {
            const int x0 = 20 + 200 * t, y0 = 30 + 10 * t;
            // The widened print is one black square of 10 cells; the library's
            // has its white ring around the 8-cell border.
            drawCells(image, libraryTagCells(c.ids[t], c.widenedPrint), x0, y0, cell);
            truth.push_back(outerCorners(x0, y0, cell, 10, c.widenedPrint ? 0 : 1));
        }
        cv::GaussianBlur(image, image, cv::Size(0, 0), 0.8);
        AprilTagFamily family = tracker::libraryAprilTagFamily("tag36h11");
        if (c.detectorBorder == 2)
            family = tracker::withBlackBorder(family, 2);
        const auto detections = tracker::createAprilTagDetector(family)->detect(image);
        ASSERT_EQ(static_cast<int>(detections.size()), c.found);
        for (const auto& d : detections) {
            int t = 0;
            while (t < 3 && c.ids[t] != d.id)
                ++t;
            ASSERT_LT(t, 3) << "id " << d.id;
            EXPECT_TRUE(d.good);
            EXPECT_EQ(d.hamming, 0);
            float perimeter = 0.0f;
            for (int k = 0; k < 4; ++k) {
                EXPECT_LT(cv::norm(d.corners[k] - truth[t][k]), 0.3) << "corner " << k;
                perimeter += static_cast<float>(cv::norm(d.corners[(k + 1) % 4] - d.corners[k]));
            }
            EXPECT_FLOAT_EQ(d.perimeter, perimeter);
            EXPECT_NEAR(d.perimeter, 4 * (c.widenedPrint ? 10 : 8) * cell, 1.0);
        }
    }
}

TEST(AprilTagDetector, TagsWhoseCornersTouchOtherBlackSquares) {
    // Two rows of two widened tags with black squares in the gaps where their
    // corners meet, as an AprilGrid is printed: the squares join the tags into
    // one black region, and the detector must still find each tag's own outline.
    const int cell = 5, gap = 3 * cell, pitch = 10 * cell + gap;
    cv::Mat image(2 * pitch + 80, 2 * pitch + 80, CV_8UC1, cv::Scalar(230));
    const int x0 = 50, y0 = 50;
    std::vector<std::array<cv::Point2f, 4>> truth;
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            drawCells(image, libraryTagCells(2 * row + col, true), x0 + col * pitch,
                      y0 + row * pitch, cell);
            truth.push_back(outerCorners(x0 + col * pitch, y0 + row * pitch, cell, 10, 0));
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            image(cv::Rect(x0 - gap + i * pitch, y0 - gap + j * pitch, gap, gap)).setTo(20);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 0.8);
    const AprilTagFamily family =
        tracker::withBlackBorder(tracker::libraryAprilTagFamily("tag36h11"), 2);

    for (bool separate : {false, true}) {
        SCOPED_TRACE(separate ? "separated" : "as printed");
        tracker::AprilTagDetectorOptions options;
        options.separateTouchingCorners = separate;
        const auto detections = tracker::createAprilTagDetector(family, options)->detect(image);
        int good = 0;
        for (const auto& d : detections) {
            ASSERT_GE(d.id, 0);
            ASSERT_LT(d.id, 4);
            double worst = 0.0;
            for (int k = 0; k < 4; ++k)
                worst = std::max(worst, cv::norm(d.corners[k] - truth[d.id][k]));
            good += worst < 0.3 ? 1 : 0;
        }
        // Without the separation the quads follow the joined outline.
        if (separate)
            EXPECT_EQ(good, 4);
        else
            EXPECT_LT(good, 4);
    }
}

TEST(AprilTagDetector, EmptyAndWrongImages) {
    const auto detector =
        tracker::createAprilTagDetector(tracker::libraryAprilTagFamily("tag36h11"));
    EXPECT_TRUE(detector->detect(cv::Mat()).empty());
    EXPECT_TRUE(detector->detect(cv::Mat(40, 40, CV_8UC1, cv::Scalar(128))).empty());
    EXPECT_THROW(detector->detect(cv::Mat(40, 40, CV_16UC1, cv::Scalar(128))), std::runtime_error);
}

}  // namespace
