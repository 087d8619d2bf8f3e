// The AprilGrid corner detection: which tags it trusts (a scripted tag
// detector in place of libapriltag gives exact control over what is found),
// how far refinement may move a corner, the 8-bit image it works on, and the
// ids and corner order on rendered 6 × 6 grids seen through four lens models.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/calibration/board_views.hpp"
#include "wrappers/calibration/rigcal/src/calibration/aprilgrid_detector.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace {

using rigcal::AprilGridTagDetector;
using tracker::AprilTagDetection;

// Checks AprilGrid corner detection in two ways. The first tests feed hand-made tags through a
// scripted detector, so the filtering of tags, the limits on refinement and the conversion to 8
// bits can be checked with exact numbers. The last test renders a grid, degrades it and runs the
// target made from the same board settings, comparing the found corners with the projected ones.
// Throughout, corner k of tag t has the id 4 t + k, and 16-bit images carry their grey value in
// the high byte.
constexpr double kDegree = M_PI / 180.0;

// Hands out fixed detections and keeps the image it was given.
class ScriptedTagDetector : public tracker::AprilTagDetector {
public:
    explicit ScriptedTagDetector(std::vector<AprilTagDetection> detections)
        : detections(std::move(detections)) {}
    std::vector<AprilTagDetection> detect(const cv::Mat& grey) override {
        // A clone, because a cv::Mat copy shares its pixels: the test reads this image after the
        // detection has ended, when the caller's buffer may be gone or reused.
        seen = grey.clone();
        return detections;
    }
    std::vector<AprilTagDetection> detections;
    cv::Mat seen;
};

// A square tag of side `side` pixels with its lower-left corner at (x, y + side).
AprilTagDetection tag(int id, float x, float y, float side = 20.0f, bool good = true) {
    AprilTagDetection d;
    d.good = good;
    d.id = id;
    // The order is lower left, lower right, upper right, upper left, with y growing downwards. The
    // tests rely on it, since the index in this array becomes k in the corner id.
    d.corners = {cv::Point2f(x, y + side), cv::Point2f(x + side, y + side),
                 cv::Point2f(x + side, y), cv::Point2f(x, y)};
    // The perimeter is stored apart from the corners and decides the refinement radius, so a test
    // can change one without the other.
    d.perimeter = 4.0f * side;
    return d;
}

// Everything one detection gives back. Corners, ids and radii are parallel lists, once for the
// accepted corners and once for those that refinement rejected; `seen` is the 8-bit image that
// reached the tag detector.
struct Result {
    rigcal::PixelPositions corners, rejectedCorners;
    std::vector<int> ids, rejectedIds;
    std::vector<double> radii, rejectedRadii;
    std::string errors;
    cv::Mat seen;
};

// Puts a scripted detector into the given one, runs the corner detection and collects its output
// together with what it wrote to stderr. The local shared pointer keeps access to the scripted
// detector, so its image can be read after the run. An exception goes on to the caller once the
// capture is closed.
Result detect(AprilGridTagDetector& detector, const std::vector<AprilTagDetection>& detections,
              const rigcal::ManagedImage<std::uint16_t>& image) {
    auto scripted = std::make_shared<ScriptedTagDetector>(detections);
    detector.tagDetector = scripted;
    Result r;
    testing::internal::CaptureStderr();
    try {
        rigcal::detectAprilGridCorners(detector, image, r.corners, r.ids, r.radii,
                                       r.rejectedCorners, r.rejectedIds, r.rejectedRadii);
    } catch (...) {
        // A refused image must not leave stderr captured for the next test.
        testing::internal::GetCapturedStderr();
        throw;
    }
    r.errors = testing::internal::GetCapturedStderr();
    r.seen = scripted->seen;
    return r;
}

TEST(AprilGridTagDetector, TrustsOnlyEnoughGoodGridTagsInsideTheBorder) {
    const int width = 200, height = 120;
    // For the height of 120 this is 96, and a 20 px tag there has its lower edge at 116. Adding
    // 0.1 leaves 3.9 px to the border, just under the limit of 4.
    const float b = static_cast<float>(height) - 24.0f;  // y of a tag whose lower edge is 4 px up
    struct Case {
        const char* name;
        std::vector<AprilTagDetection> tags;
        std::vector<int> tagIds;  // tags whose corners come out, in order
        bool wild;                // "Wild Apriltag detected. Hide them!" once
    };
    const std::vector<AprilTagDetection> four = {tag(0, 10, 10), tag(1, 40, 10), tag(2, 70, 10),
                                                 tag(3, 100, 10)};
    const auto plus = [&](AprilTagDetection extra) {
        std::vector<AprilTagDetection> tags = four;
        tags.push_back(extra);
        return tags;
    };
    const auto withFirst = [&](AprilTagDetection first) {
        std::vector<AprilTagDetection> tags = four;
        tags[0] = first;
        return tags;
    };
    // At least four usable tags are needed, and a distance of exactly 4 px from the border still
    // counts. Spoiling one of the four therefore empties the result, while a bad fifth tag is
    // merely dropped. A duplicate id is different: it discards all tags, although four distinct
    // ids remain. Valid ids run from 0 to tagCount − 1, so 35 passes and 36 does not.
    const Case cases[] = {
        {"3 tags", {four[0], four[1], four[2]}, {}, false},
        {"4 tags", four, {0, 1, 2, 3}, false},
        {"sorted by id", {four[3], four[1], four[0], four[2]}, {0, 1, 2, 3}, false},
        {"a corner 3.9 px from the left edge", withFirst(tag(0, 3.9f, 10)), {}, false},
        {"a corner 4.0 px from the left edge", withFirst(tag(0, 4.0f, 10)), {0, 1, 2, 3}, false},
        {"a corner 3.9 px from the bottom edge", withFirst(tag(0, 10, b + 0.1f)), {}, false},
        {"a corner 4.0 px from the bottom edge", withFirst(tag(0, 10, b)), {0, 1, 2, 3}, false},
        {"a corner 3.9 px from the right edge", plus(tag(4, 176.1f, 40)), {0, 1, 2, 3}, false},
        {"a tag that did not decode", withFirst(tag(0, 10, 10, 20, false)), {}, false},
        {"id = tagCount beside 4 tags", plus(tag(36, 130, 40)), {0, 1, 2, 3}, false},
        {"id = tagCount beside 3 tags", {four[0], four[1], four[2], tag(36, 130, 40)}, {}, false},
        {"a negative id", {four[0], four[1], four[2], tag(-1, 130, 40)}, {}, false},
        {"a duplicate id", plus(tag(3, 130, 40)), {}, true},
        {"a 5th tag", plus(tag(35, 130, 40)), {0, 1, 2, 3, 35}, false},
    };
    const rigcal::ManagedImage<std::uint16_t> image(width, height);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AprilGridTagDetector detector(36);
        // The image has no content to refine on. With refinement off the corners must come out
        // unchanged, which allows the exact comparisons below.
        detector.refineCorners = false;
        const Result r = detect(detector, c.tags, image);
        EXPECT_EQ(r.errors, c.wild ? "Wild Apriltag detected. Hide them!\n" : "");
        // Tags dropped by these filters leave no trace in the rejected lists, even when the whole
        // result is empty.
        EXPECT_TRUE(r.rejectedIds.empty());
        // Tag 35, for example, must give the ids 140 to 143. The tags are listed in ascending
        // order, whatever order the detector returned them in.
        std::vector<int> expected;
        for (int t : c.tagIds)
            for (int k = 0; k < 4; ++k)
                expected.push_back(4 * t + k);
        EXPECT_EQ(r.ids, expected);
        ASSERT_EQ(r.corners.size(), expected.size());
        ASSERT_EQ(r.radii.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const int t = expected[i] / 4, k = expected[i] % 4;
            // Finds the input tag by id, because the output is sorted and its position says
            // nothing about the input order.
            const AprilTagDetection* source = nullptr;
            for (const AprilTagDetection& d : c.tags)
                source = d.id == t ? &d : source;
            ASSERT_NE(source, nullptr);
            EXPECT_EQ(r.corners[i].x(), source->corners[k].x);
            EXPECT_EQ(r.corners[i].y(), source->corners[k].y);
            EXPECT_EQ(r.radii[i], 2.0);  // tags of 20 px: 0.075 × 20 − 1 is below the floor
        }
    }
}

// A blurred checkerboard of 20 px squares: every corner is a saddle point at
// (20 i − 0.5, 20 j − 0.5).
rigcal::ManagedImage<std::uint16_t> checkerImage(int width, int height) {
    cv::Mat grey(height, width, CV_8UC1);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            grey.at<std::uint8_t>(y, x) = ((x / 20 + y / 20) % 2) ? 220 : 30;
    // The blur turns the hard steps into slopes, from which the refinement can find a corner to a
    // fraction of a pixel. With a size of 0 × 0 OpenCV derives the kernel from the sigma of 1.
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), 1.0);
    rigcal::ManagedImage<std::uint16_t> image(width, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image(x, y) = static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) << 8);
    return image;
}

TEST(AprilGridTagDetector, RefinementMayMoveACornerByTheTagsRadius) {
    // The argument is the perimeter: 80 means a side of 20 px, and 0.075 × 20 − 1 = 0.5 is raised
    // to 2. A side of 100 px gives 7.5 − 1 = 6.5. Both half windows equal the radius rounded up,
    // plus one.
    EXPECT_EQ(rigcal::aprilGridTagRadius(80.0), 2.0);  // 0.5 below the floor
    EXPECT_EQ(rigcal::aprilGridRefinementHalfWindow(2.0), 3);
    EXPECT_DOUBLE_EQ(rigcal::aprilGridTagRadius(400.0), 6.5);
    EXPECT_EQ(rigcal::aprilGridRefinementHalfWindow(6.5), 8);

    const auto image = checkerImage(240, 160);
    struct Case {
        const char* name;
        float side;      // tag size: its perimeter sets the radius
        float offset;    // how far corner 0 of tag 0 starts from its saddle point
        double maxMove;  // maxRefinementDisplacement
        bool accepted;
    };
    // A corner is accepted if it moves no further than the radius and, where
    // maxRefinementDisplacement is above 0, no further than that either; 0 sets no extra limit.
    // The window is wider than the radius, so a corner starting 2.6 px away can reach its saddle
    // point and still be rejected for having moved more than 2 px.
    const Case cases[] = {
        {"1.5 px, radius 2", 20.0f, 1.5f, 0.0, true},
        {"2.6 px, radius 2 (window 3 still reaches it)", 20.0f, 2.6f, 0.0, false},
        {"2.6 px, radius 6.5", 100.0f, 2.6f, 0.0, true},
        {"1.5 px, radius 2, at most 1 px", 20.0f, 1.5f, 1.0, false},
        {"0.5 px, radius 2, at most 1 px", 20.0f, 0.5f, 1.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Tags whose corners all sit on saddle points, 20 px apart.
        std::vector<AprilTagDetection> tags;
        for (int t = 0; t < 4; ++t)
            tags.push_back(tag(t, 19.5f + 40.0f * t, 19.5f, 20.0f));
        // Only the perimeter changes, not the corners, which stay 20 px apart. The radius grows to
        // 6.5 while the picture and the other starting points remain the same.
        tags[0].perimeter = 4.0f * c.side;
        tags[0].corners[0].x += c.offset;
        AprilGridTagDetector detector(4);
        detector.maxRefinementDisplacement = c.maxMove;
        const Result r = detect(detector, tags, image);
        // Every corner ends on its saddle point, accepted or not.
        ASSERT_EQ(r.ids.size() + r.rejectedIds.size(), 16u);
        // Rounds to the nearest saddle point and allows 0.05 px. That is far below the smallest
        // offset of 0.5 px, so a corner left at its starting point fails, also among the rejected
        // ones.
        const auto onSaddle = [](const Eigen::Vector2d& p) {
            const double sx = std::round((p.x() + 0.5) / 20.0) * 20.0 - 0.5;
            const double sy = std::round((p.y() + 0.5) / 20.0) * 20.0 - 0.5;
            return std::hypot(p.x() - sx, p.y() - sy) < 0.05;
        };
        for (const auto& p : r.corners)
            EXPECT_TRUE(onSaddle(p)) << p.transpose();
        for (const auto& p : r.rejectedCorners)
            EXPECT_TRUE(onSaddle(p)) << p.transpose();
        if (c.accepted) {
            EXPECT_TRUE(r.rejectedIds.empty());
        } else {
            // Rejection works on single corners: just corner 0 is lost, and the accepted ids start
            // at 1 with the other three corners of the same tag.
            ASSERT_EQ(r.rejectedIds, std::vector<int>{0});
            EXPECT_EQ(r.rejectedRadii, std::vector<double>{rigcal::aprilGridTagRadius(4 * c.side)});
            EXPECT_EQ(r.ids.front(), 1);
        }
    }
}

TEST(AprilGridTagDetector, WorksOnTheHighByteOfEachPixel) {
    rigcal::ManagedImage<std::uint16_t> image(30, 20);
    for (auto& p : image.pixels)
        p = 0x12AB;
    // The image takes (x, y) while cv::Mat::at takes (row, column), so this pixel is read back as
    // (3, 7).
    image(7, 3) = 0xFF00;
    image(8, 3) = 0x00FF;
    AprilGridTagDetector detector(36);
    const Result r = detect(detector, {}, image);
    ASSERT_EQ(r.seen.type(), CV_8UC1);
    ASSERT_EQ(r.seen.size(), cv::Size(30, 20));
    // The low byte 0xAB is more than half a step, so rounding would give 0x13; 0x12 shows that it
    // is cut off.
    EXPECT_EQ(r.seen.at<std::uint8_t>(0, 0), 0x12);
    EXPECT_EQ(r.seen.at<std::uint8_t>(3, 7), 0xFF);
    EXPECT_EQ(r.seen.at<std::uint8_t>(3, 8), 0x00);
    EXPECT_EQ(cv::countNonZero(r.seen != 0x12), 2);

    // An image whose pixels do not fill it is refused, not read past its end.
    image.pixels.resize(10);
    // The 30 × 20 image needs 600 pixels and has 10 left.
    EXPECT_THROW(detect(detector, {}, image), std::runtime_error);
}

sim::BoardConfig sixBySixGrid() {
    sim::BoardConfig board;
    board.kind = sim::BoardKind::AprilGrid;
    board.tagRows = 6;
    board.tagCols = 6;
    board.tagSize = 0.088;
    board.tagSpacing = 0.3;
    board.gapSquares = true;
    return board;
}

// Turns a rendering into a camera-like picture. Blur comes before noise, so the noise stays
// independent from pixel to pixel. The sums are kept in floating point and are rounded and limited
// to 0 to 255 only at the end, so bright pixels don't wrap round to black. The fixed seed makes
// each run see the same noise.
rigcal::ManagedImage<std::uint16_t> degraded(const cv::Mat& rendered, double blur, double noise,
                                             std::uint64_t seed) {
    cv::Mat f;
    rendered.convertTo(f, CV_32F);
    cv::GaussianBlur(f, f, cv::Size(0, 0), blur);
    cv::Mat n(f.size(), CV_32F);
    cv::RNG(seed).fill(n, cv::RNG::NORMAL, 0.0, noise);
    f += n;
    cv::Mat grey;
    f.convertTo(grey, CV_8U);
    rigcal::ManagedImage<std::uint16_t> image(grey.cols, grey.rows);
    for (int y = 0; y < grey.rows; ++y)
        for (int x = 0; x < grey.cols; ++x)
            image(x, y) = static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) << 8);
    return image;
}

TEST(AprilGridTagDetector, RenderedGridsThroughFourLensModelsGiveTheRightIdsInOrder) {
    const sim::BoardConfig board = sixBySixGrid();
    // The pattern comes from the same board settings as the rendering, which is what makes the ids
    // of both sides comparable.
    rigcal::CalibrationPattern pattern(sim::boardDefinitionJson(board));
    const auto target = pattern.makeTarget();
    struct Lens {
        const char* name;
        sim::CameraModelKind kind;
        double distance;  // the grid fills about two thirds of the view
    };
    const Lens lenses[] = {{"brown-conrady", sim::CameraModelKind::BrownConrady, 1.3},
                           {"kb4", sim::CameraModelKind::KannalaBrandt4, 0.9},
                           {"ds", sim::CameraModelKind::DoubleSphere, 1.0},
                           {"eucm", sim::CameraModelKind::ExtendedUnified, 1.0}};
    for (const Lens& lens : lenses) {
        for (double tilt : {0.0, 35.0}) {
            SCOPED_TRACE(testing::Message() << lens.name << ", tilt " << tilt);
            const auto view =
                calibration_test::renderBoard(board, tilt * kDegree, lens.distance, 0.4,
                                              sim::defaultCameraModel(lens.kind, 752, 480));
            rigcal::CornerObservations corners, rejected;
            target->detectCorners(degraded(view.image, 0.7, 2.0, 3), corners, rejected, 0, 0);
            int visible = 0;
            for (const auto& c : view.corners)
                visible += c.visible ? 1 : 0;
            double squared = 0.0;
            for (std::size_t i = 0; i < corners.corner_ids.size(); ++i) {
                // A wrong id or corner order lands a tag side away.
                const double e =
                    (corners.corners[i] - view.corners.at(corners.corner_ids[i]).pixel).norm();
                EXPECT_LT(e, 0.5) << "corner id " << corners.corner_ids[i];
                squared += e * e;
                // Strictly ascending ids also rule out duplicates.
                if (i > 0) {
                    EXPECT_LT(corners.corner_ids[i - 1], corners.corner_ids[i]);
                }
            }
            // Rejected corners count as found here: this check is about coverage, and with all 144
            // corners visible it asks for at least 130.
            EXPECT_GE(corners.corner_ids.size() + rejected.corner_ids.size(), 0.9 * visible);
            // The divisor is at least 1, so an empty result gives 0 and not NaN.
            const double rms =
                std::sqrt(squared / std::max<std::size_t>(1, corners.corners.size()));
            std::printf(
                "  %-14s tilt %2.0f: %zu of %d visible corners, %zu rejected, RMS %.3f px\n",
                lens.name, tilt, corners.corners.size(), visible, rejected.corners.size(), rms);
            // Tighter than the 0.5 px allowed to a single corner: a few may be off, but the grid
            // as a whole must fit to a tenth of a pixel.
            EXPECT_LT(rms, 0.1);
        }
    }
}

}  // namespace
