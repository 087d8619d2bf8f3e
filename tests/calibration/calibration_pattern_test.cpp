// Calibration targets: the corner geometry and collinear groups of every
// kind, the checkerboard's refinement window, the circle grid's orientation,
// the supplied detections of the custom and external kinds, and how the kind
// is chosen from a definition.

#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavirel/calibration/args.hpp"
#include "tests/support/expect_error.hpp"

namespace {

using rigcal::CalibrationPattern;
using rigcal::CornerObservations;
using tavirel::calibration::buildPatternDefinition;

// Builds calibration targets from JSON definitions and checks the board geometry, the ordering of
// detected points and the refusal of bad definitions. A definition, hand-written or made by
// buildPatternDefinition, goes into CalibrationPattern, whose corner_positions are indexed by
// corner id; makeTarget then gives the object that detects corners and names collinear groups. The
// window and orientation tests call their helper functions directly on made-up points. This small
// blank image serves wherever detectCorners is called, since the corners of the custom and
// external kinds come from the definition and not from pixels.
const rigcal::ManagedImage<std::uint16_t> kBlank(8, 8);

TEST(CalibrationTargets, CornerPositionsOfEveryKind) {
    // The count covers the whole board, while the id picks one corner whose position shows how ids
    // run over it.
    struct Case {
        const char* name;
        std::string definition;
        std::size_t count;
        int id;
        Eigen::Vector4d position;
    };
    // For the AprilGrid the tags are 0.05 wide and 0.065 apart. Id 34 is corner 2 of tag 8, which
    // sits in column 2 of row 1, so x is 2 * 0.065 + 0.05 = 0.18 and y is 0.065 + 0.05 = 0.115.
    // For the circle grid the step is half the point distance: id 5 is point 1 of column 1 in a
    // grid of 4 rows, so x is 0.01 and y is (2 * 1 + 1) * 0.01 = 0.03; an even column has no such
    // offset, which puts id 10 at y = 0.04.
    const Case cases[] = {
        {"aprilgrid 6x6",
         buildPatternDefinition("aprilgrid-6x6", 0.05f),
         144,
         34,
         {0.18, 0.115, 0.0, 1.0}},
        {"aprilgrid last corner",
         buildPatternDefinition("aprilgrid-6x6", 0.05f),
         144,
         143,
         {5 * 0.065, 5 * 0.065 + 0.05, 0.0, 1.0}},
        {"checkerboard 9x6",
         buildPatternDefinition("checkerboard-9x6", 0.025f),
         54,
         10,
         {0.025, 0.025, 0.0, 1.0}},
        {"checkerboard rectangular cells",
         R"({"kind": "checkerboard", "targetCols": 3, "targetRows": 2, "rowSpacingMeters": 0.5,
             "colSpacingMeters": 0.25})",
         6,
         5,
         {0.5, 0.5, 0.0, 1.0}},
        {"circle grid",
         R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": 0.02})",
         44,
         5,
         {0.01, 0.03, 0.0, 1.0}},
        {"circle grid even column",
         buildPatternDefinition("circlegrid-11x4", 0.02f),
         44,
         10,
         {0.02, 0.04, 0.0, 1.0}},
        {"custom",
         R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 2, 3, 9], [0.5, 0.25, -1]],
                       "images": []})",
         3,
         1,
         {1.0, 2.0, 3.0, 1.0}},
        {"external checkerboard",
         R"({"kind": "ext_checker", "targetCols": 4, "targetRows": 3, "rowSpacingMeters": 0.1,
             "colSpacingMeters": 0.2, "images": []})",
         12,
         7,
         {0.6, 0.1, 0.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Building the external kind prints the number of frames it found; the capture keeps that
        // out of the test log.
        testing::internal::CaptureStdout();
        const CalibrationPattern pattern(c.definition);
        testing::internal::GetCapturedStdout();
        // The assertion stops the test before the id is used as an index into a list that is too
        // short.
        ASSERT_EQ(pattern.corner_positions.size(), c.count);
        EXPECT_LT((pattern.corner_positions[c.id] - c.position).norm(), 1e-12)
            << pattern.corner_positions[c.id].transpose();
    }
}

TEST(CalibrationTargets, CollinearGroups) {
    // Three tags across and two down make 24 corners, four per tag. Each tag row gives two lines,
    // one through corners 0 and 1 of its tags and one through corners 2 and 3. The lines of
    // corners 0 and 1 come first for both tag rows, then the others.
    CalibrationPattern aprilgrid(buildPatternDefinition("aprilgrid-3x2", 0.05f));
    const auto groups = aprilgrid.makeTarget()->collinearCornerGroups();
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0], (std::vector<int>{0, 1, 4, 5, 8, 9}));
    EXPECT_EQ(groups[1], (std::vector<int>{12, 13, 16, 17, 20, 21}));
    EXPECT_EQ(groups[2], (std::vector<int>{2, 3, 6, 7, 10, 11}));
    EXPECT_EQ(groups[3], (std::vector<int>{14, 15, 18, 19, 22, 23}));
    // Every group lies on one line of the board.
    for (const auto& group : groups) {
        // Exact equality is intended: the corners of a group share their y value, with no
        // tolerance.
        for (int id : group)
            EXPECT_EQ(aprilgrid.corner_positions[id].y(), aprilgrid.corner_positions[group[0]].y());
    }

    CalibrationPattern checkerboard(buildPatternDefinition("checkerboard-9x6", 0.025f));
    const auto rows = checkerboard.makeTarget()->collinearCornerGroups();
    ASSERT_EQ(rows.size(), 6u);
    // Ids run along a row of nine, so row 2, for example, holds 18 to 26.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 9u);
        EXPECT_EQ(rows[i].front(), static_cast<int>(9 * i));
        EXPECT_EQ(rows[i].back(), static_cast<int>(9 * i + 8));
    }

    // These kinds offer no collinear groups, and asking for them is an error. The same text is
    // expected twice, once in the exception and once on stderr, with different prefixes.
    struct Refusal {
        std::string definition, message;
    };
    for (const Refusal& r : {Refusal{buildPatternDefinition("circlegrid-4x11", 0.02f),
                                     "Circle calibration pattern requires base calibration"},
                             Refusal{R"({"kind": "custom", "features3d": [], "images": []})",
                                     "Custom calibration pattern requires base calibration"}}) {
        CalibrationPattern pattern(r.definition);
        const auto target = pattern.makeTarget();
        // The capture begins after the target is made, so it holds just what the refused call
        // writes.
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            test_support::errorOf<std::runtime_error>([&] { target->collinearCornerGroups(); }),
            "Tavirel " + r.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavirel ERROR: " + r.message + "\n");
    }
}

TEST(CalibrationTargets, CheckerboardRefinementWindow) {
    // Lays out corners on a horizontal line starting at (10, 7), so the distance between
    // neighbours is exactly the given spacing.
    const auto row = [](int count, float spacing) {
        std::vector<cv::Point2f> corners;
        for (int k = 0; k < count; ++k)
            corners.emplace_back(10.0f + spacing * k, 7.0f);
        return corners;
    };
    struct Case {
        int cols;
        float spacing;
        int window;
    };
    // The window is half the spacing, rounded and capped at 8: 15 gives 7.5 and so 8, 12 gives 6,
    // 3 gives 1.5 and so 2, 2.9 gives 1.45 and so 1, while 20 would give 10 and is capped. A
    // single corner has no neighbour and gets the largest window.
    for (const Case& c : {Case{9, 20.0f, 8}, Case{9, 15.0f, 8}, Case{9, 12.0f, 6}, Case{9, 3.0f, 2},
                          Case{9, 2.9f, 1}, Case{1, 2.0f, 8}}) {
        SCOPED_TRACE(testing::Message() << c.cols << " corners " << c.spacing << " px apart");
        EXPECT_EQ(rigcal::checkerboardHalfWindow(row(c.cols, c.spacing), c.cols), c.window);
    }
    // The shortest distance decides, along a row or from one row to the next
    // (a steep view closes the rows up); the step from the end of one row to
    // the start of the next is no neighbour.
    std::vector<cv::Point2f> two = row(3, 20.0f);
    // The second row is tighter, 6 px between corners, and lies 40 px below the first. The
    // smallest distance is 6, so the window is 3.
    std::vector<cv::Point2f> next = row(3, 6.0f);
    for (cv::Point2f& p : next)
        p.y += 40.0f;
    two.insert(two.end(), next.begin(), next.end());
    EXPECT_EQ(rigcal::checkerboardHalfWindow(two, 3), 3);
    // Here the corners are 20 px apart within a row but the rows only 5 px apart, and half of 5
    // rounds up to 3.
    std::vector<cv::Point2f> close = row(3, 20.0f);
    for (cv::Point2f p : row(3, 20.0f))
        close.emplace_back(p.x, p.y + 5.0f);
    EXPECT_EQ(rigcal::checkerboardHalfWindow(close, 3), 3);
}

TEST(CalibrationTargets, CircleGridOrientation) {
    // A (4, 11) grid detected with its rows running the other way.
    const int w = 4, h = 11;
    // Index q * w + u lies at (10 u, -10 q): y falls as the row number grows, which makes the grid
    // a mirror image of the expected one.
    std::vector<cv::Point2f> centres;
    for (int q = 0; q < h; ++q)
        for (int u = 0; u < w; ++u)
            centres.emplace_back(10.0f * u, -10.0f * q);
    // A copy is needed for comparison because the orientation step reorders the vector in place.
    const std::vector<cv::Point2f> detected = centres;
    rigcal::orientCircleGrid(centres, w, h);
    // The order of the rows is reversed while the order inside a row stays: the new row 0 is the
    // old row 10, which starts at index 10 * 4 = 40, and the old first point ends up at index 40.
    for (int u = 0; u < w; ++u)
        EXPECT_EQ(centres[u], detected[40 + u]);
    EXPECT_EQ(centres[43 - 3], detected[0]);
    // The same grid seen the right way round stays as detected.
    std::vector<cv::Point2f> upright;
    for (const cv::Point2f& p : detected)
        upright.emplace_back(p.x, -p.y);
    const std::vector<cv::Point2f> before = upright;
    rigcal::orientCircleGrid(upright, w, h);
    EXPECT_EQ(upright, before);
}

// Images 0 and 2 share camera and time on purpose, and image 1 has the same time on another
// camera. The corner ids stay below 3, so they exist both in the three-point custom target and in
// the 2x2 external board.
std::string suppliedImages(const std::string& kind, const std::string& extra) {
    return R"({"kind": ")" + kind + R"(", )" + extra + R"(, "images": [
        {"id": 0, "time": 1.5, "cameraId": 0, "points2d": [
            {"pixel": [10.5, 20.25], "id": 2}, {"pixel": [30, 40, 7], "id": 0}]},
        {"id": 1, "time": 1.5, "cameraId": 1, "points2d": [{"pixel": [1, 2], "id": 1}]},
        {"id": 2, "time": 1.5, "cameraId": 0, "points2d": [{"pixel": [5, 6], "id": 1}]}
    ]})";
}

TEST(CalibrationTargets, SuppliedDetections) {
    struct Case {
        const char* name;
        std::string definition;
        std::string stdoutLine;
    };
    // Both definitions carry the same images, so the checks below hold for either kind; they
    // differ only in what is printed.
    const Case cases[] = {
        {"custom", suppliedImages("custom", R"("features3d": [[0, 0, 0], [1, 0, 0], [0, 1, 0]])"),
         ""},
        {"external checkerboard", suppliedImages("ext_checker", R"("targetCols": 2, "targetRows": 2,
                                          "rowSpacingMeters": 0.1, "colSpacingMeters": 0.1)"),
         "Found 3 frames\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // Both captures start before this line because the constructor already makes a target of
        // its own and makeTarget makes another. That is why the warning and the frame line are
        // each expected twice.
        CalibrationPattern pattern(c.definition);
        const auto target = pattern.makeTarget();
        // Every target made warns about the repeated (time, camera) once.
        const std::string warning =
            "Duplicate timestamp 1500000000 (cam 0) in custom calibration "
            "target!\n";
        EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.stdoutLine + c.stdoutLine);

        CornerObservations corners, rejected;
        // A leftover id is put in beforehand to show that detectCorners clears the rejected list.
        rejected.corner_ids = {99};
        // The later detection of camera 0 at 1.5 s wins.
        target->detectCorners(kBlank, corners, rejected, 1500000000, 0);
        // The later image replaces the earlier one as a whole: the two corners of image 0 are not
        // merged in.
        EXPECT_EQ(corners.corner_ids, std::vector<int>{1});
        EXPECT_EQ(corners.corners[0], Eigen::Vector2d(5, 6));
        EXPECT_TRUE(rejected.corner_ids.empty());
        // Camera 1 has an entry at the same time, so the lookup has to use time and camera
        // together.
        target->detectCorners(kBlank, corners, rejected, 1500000000, 1);
        EXPECT_EQ(corners.corner_ids, std::vector<int>{1});
        EXPECT_EQ(corners.radii, std::vector<double>{2.0});
        // A frame whose recorded time matches nothing has no corners.
        target->detectCorners(kBlank, corners, rejected, 1500000001, 0);
        // The vectors still hold the result of the previous call, so this also shows that a failed
        // lookup empties them. The time must match to the nanosecond; here it is off by one.
        EXPECT_TRUE(corners.corners.empty() && corners.corner_ids.empty() && corners.radii.empty());
    }
}

TEST(CalibrationTargets, KindFromTheDefinition) {
    // A custom target that mentions a checkerboard is still custom.
    const std::string custom =
        R"({"note": "printed beside the checkerboard", "kind": "custom",
            "features3d": [[0, 0, 0]], "images": [{"id": 0, "time": 2, "cameraId": 0,
            "points2d": [{"pixel": [3, 4], "id": 0}]}]})";
    // An explicit kind takes precedence over words found elsewhere in the text.
    CalibrationPattern pattern(custom);
    CornerObservations corners, rejected;
    pattern.makeTarget()->detectCorners(kBlank, corners, rejected, 2000000000, 0);
    EXPECT_EQ(corners.corners.size(), 1u);

    // Without "kind" the text is searched; "tagCols" alone makes an AprilGrid.
    const CalibrationPattern grid(
        R"({"tagCols": 2, "tagRows": 1, "tagSize": 0.1, "tagSpacing": 0.5})");
    // Two tags give eight corners. Corner 4 is the first corner of the second tag, one tag width
    // plus half a width along: 0.1 * 1.5 = 0.15.
    EXPECT_EQ(grid.corner_positions.size(), 8u);
    EXPECT_DOUBLE_EQ(grid.corner_positions[4].x(), 0.15);

    // An unknown kind is not rescued by other members: targetCols is present in the first text and
    // still does not make it a checkerboard.
    for (const char* unknown :
         {R"({"kind": "chessboard", "targetCols": 2})", R"({"rows": 2})", ""}) {
        SCOPED_TRACE(unknown);
        testing::internal::CaptureStderr();
        EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { CalibrationPattern p(unknown); }),
                  "Tavirel Unknown calibration pattern type");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Tavirel ERROR: Unknown calibration pattern type\n");
    }
    // Definitions from outside that would make no usable target, each with its message.
    struct Refusal {
        std::string definition, message;
    };
    // Counts must lie between 1 and 1000 and sizes must be usable. A supplied corner id must exist
    // in the target, so with one feature only id 0 is allowed. The message names an image by its
    // own id, 4 in the first such case, and not by its place in the list. A time of 1e300 s would
    // be 1e309 ns, more than even a double can hold.
    const Refusal refusals[] = {
        {buildPatternDefinition("aprilgrid-0x6", 0.05f),
         "Calibration pattern member \"tagCols\" must be 1 to 1000, not 0."},
        {buildPatternDefinition("checkerboard-9x100000", 0.05f),
         "Calibration pattern member \"targetRows\" must be 1 to 1000, not 100000."},
        {R"({"kind": "circlegrid", "rows": 4, "cols": 11, "pointDistanceMeters": -0.02})",
         "Calibration pattern member \"pointDistanceMeters\" must be a size, not -0.02."},
        {R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 4, "time": 1,
             "cameraId": 0, "points2d": [{"pixel": [1, 2], "id": 1}]}]})",
         "Supplied image 4 has corner id 1, which the target (1 corners) does not have."},
        {R"({"kind": "ext_checker", "targetCols": 2, "targetRows": 2, "rowSpacingMeters": 0.1,
             "colSpacingMeters": 0.1, "images": [{"id": 0, "time": 1, "cameraId": 0,
             "points2d": [{"pixel": [1, 2], "id": -1}]}]})",
         "Supplied image 0 has corner id -1, which the target (4 corners) does not have."},
        {R"({"kind": "custom", "features3d": [[0, 0, 0]], "images": [{"id": 2, "time": 1e300,
             "cameraId": 0, "points2d": []}]})",
         "Supplied image 2 has no usable time (1e+300 s)."},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.definition);
        testing::internal::CaptureStderr();
        EXPECT_EQ(
            test_support::errorOf<std::runtime_error>([&] { CalibrationPattern p(r.definition); }),
            "Tavirel " + r.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Tavirel ERROR: " + r.message + "\n");
    }
    // Definitions that name a kind but cannot be read are refused.
    for (
        const char* bad : {
            R"({"kind": "aprilgrid", "tagCols": 6.5, "tagRows": 6, "tagSize": 0.1, "tagSpacing": 0.3})",
            R"({"kind": "checkerboard", "targetCols": 6, "targetRows": 6})",
            R"(checkerboard)",
            R"({"custom": 1, "features3d": [], "images": []})",
            R"({"kind": "custom", "features3d": [[0, 0]], "images": []})",
            R"({"kind": "custom", "features3d": [], "images": [{"id": 0, "time": 0, "cameraId": 0,
                 "points2d": [{"pixel": [1], "id": 0}]}]})",
        }) {
        // The list covers a fractional count, missing spacings, text that is not JSON, and points
        // with too few coordinates.
        SCOPED_TRACE(bad);
        testing::internal::CaptureStderr();
        // Only the base exception type is required and no message is fixed for these cases.
        EXPECT_THROW(CalibrationPattern p(bad), std::exception);
        testing::internal::GetCapturedStderr();
    }
}

}  // namespace
