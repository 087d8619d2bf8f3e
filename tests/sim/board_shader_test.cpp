// The corner truth is where the rendered images put the corners: OpenCV's
// detectors, run on clean views of each board kind through pinhole and
// Brown-Conrady cameras at tilts of 0 to 50 degrees, land on the truth. The
// tests print their figures (RMS and worst corner per tilt).

#include "tools/sim/board_shader.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/sim/sequence.hpp"

namespace {

using sim::BoardConfig;
using sim::BoardKind;
using sim::CameraModelKind;

constexpr double kDegree = M_PI / 180.0;

// The pose is worked out from the board's own size, so kind, rows, columns and spacing must be set
// before this call. Changing them afterwards would leave the centre away from (0, 2, 1.3).
BoardConfig placed(BoardConfig board) {
    board.worldFromBoard =
        sim::boardFacing(board, Eigen::Vector3d(0.0, 2.0, 1.3), Eigen::Vector3d(0.0, -1.0, 0.0));
    return board;
}

// A camera `distance` from the board's centre, `tilt` off its normal (turned
// about the board's y axis, then `azimuth` about the normal), looking at the
// centre, image upright.
Eigen::Isometry3d viewOf(const BoardConfig& board, double tilt, double distance,
                         double azimuth = 0.0) {
    // The columns are the board's x, y and z axes in world coordinates, with z the normal on the
    // printed side.
    const Eigen::Matrix3d axes = board.worldFromBoard.linear();
    const Eigen::Vector3d centre = board.worldFromBoard * sim::boardCentre(board);
    // A unit vector, so `distance` keeps its metres. At tilt 0 it is the normal itself and the
    // azimuth has no effect; at tilt 50 degrees and azimuth 0 it is about (0.77, 0, 0.64) in board
    // axes.
    const Eigen::Vector3d away =
        axes * Eigen::Vector3d(std::sin(tilt) * std::cos(azimuth),
                               std::sin(tilt) * std::sin(azimuth), std::cos(tilt));
    const Eigen::Vector3d forward = -away;
    // The board's downward direction with its part along the viewing direction removed, which
    // keeps the image upright. It has no length when looking straight along the board's y axis, so
    // a tilt of 90 degrees with an azimuth of 90 can't be used.
    const Eigen::Vector3d down = (-axes.col(1) + axes.col(1).dot(forward) * forward).normalized();
    Eigen::Isometry3d view = Eigen::Isometry3d::Identity();
    // Columns are the camera's x (right), y (down) and z (forward) in the world; down cross
    // forward gives right, so the matrix is a proper rotation.
    view.linear() << down.cross(forward), down, forward;
    view.translation() = centre + distance * away;
    return view;
}

// The sequence is kept beside its image because the AprilGrid test later asks it for the camera,
// trajectory and capture time behind that image.
struct View {
    std::unique_ptr<sim::Sequence> sequence;
    cv::Mat image;
    std::vector<sim::BoardCornerTruth> corners;
};

// One still frame of the board alone on a plain background.
View render(const BoardConfig& board, const sim::CameraModel& model,
            const Eigen::Isometry3d& view) {
    sim::SequenceConfig c;
    c.cameras = sim::monoRig(model);
    c.trajectory.kind = sim::TrajectoryKind::Static;
    c.trajectory.duration = 0.05;
    // The trajectory carries the IMU, not the camera, so the wanted camera pose is multiplied by
    // the IMU-to-camera transform. The cameras must therefore be set first.
    c.trajectory.staticPose = view * c.cameras[0].imuToCamera;
    c.frameRate = 20.0;
    c.imu.rate = 200.0;
    c.scene.flatTextures = true;
    // The shading test names this background level, 110, in its range check, so the two must
    // change together.
    c.scene.flatLevel = 110.0;
    // Nothing may stand between the camera and the board, or its corners would be hidden and the
    // counts would fall short.
    c.scene.boxes.clear();
    c.scene.boards = {board};
    c.features.landmarkCount = 0;
    View v;
    v.sequence = sim::createSequence(c);
    sim::RenderOptions options;
    options.depth = false;
    options.threads = 2;
    v.image = v.sequence->render(0, 0, options).image;
    v.corners = v.sequence->frameTruth(0).cameras[0].boards.at(0).corners;
    return v;
}

sim::CameraModel camera(CameraModelKind kind) {
    return sim::defaultCameraModel(kind, 752, 480);
}

struct Errors {
    double rms = 0.0;
    double worst = 0.0;
    int matched = 0;
};

// Each found point against the nearest visible truth corner.
Errors compare(const std::vector<cv::Point2f>& found,
               const std::vector<sim::BoardCornerTruth>& truth) {
    Errors e;
    double sum = 0.0;
    for (const cv::Point2f& p : found) {
        // With no visible truth corner this stays huge, and the point is dropped by the limit
        // below.
        double best = 1e9;
        for (const sim::BoardCornerTruth& t : truth) {
            if (t.visible)
                best = std::min(best, (t.pixel - Eigen::Vector2d(p.x, p.y)).norm());
        }
        // A point over 3 px away enters neither the RMS nor the worst error and shows only as a
        // lower `matched`. That is why the detector tests check the count along with the error.
        if (best > 3.0)
            continue;
        sum += best * best;
        e.worst = std::max(e.worst, best);
        ++e.matched;
    }
    // With no match the RMS is made huge so that an upper bound on it fails, while `worst` stays
    // 0. For two points 0.03 and 0.04 px off, the RMS is sqrt(0.0025 / 2), about 0.035.
    e.rms = e.matched ? std::sqrt(sum / e.matched) : 1e9;
    return e;
}

const char* modelName(CameraModelKind kind) {
    return kind == CameraModelKind::Pinhole ? "pinhole" : "brown-conrady";
}

TEST(BoardRendering, CheckerboardCornersFoundAtTheTruth) {
    BoardConfig board;
    board.kind = BoardKind::Checkerboard;
    board.cols = 9;
    board.rows = 6;
    board.squareSize = 0.04;
    board = placed(board);
    std::printf("checkerboard 9x6, 752x480, cornerSubPix 5x5: RMS and worst corner error (px)\n");
    for (CameraModelKind kind : {CameraModelKind::Pinhole, CameraModelKind::BrownConrady}) {
        for (int tiltDegrees = 0; tiltDegrees <= 50; tiltDegrees += 10) {
            SCOPED_TRACE(std::string(modelName(kind)) + " tilt " + std::to_string(tiltDegrees));
            const View v = render(board, camera(kind), viewOf(board, tiltDegrees * kDegree, 0.7));
            std::vector<cv::Point2f> found;
            // The 9 by 6 counts inner corners, columns first, as the board's `cols` and `rows` do.
            // A failed detection ends the whole test, so later tilts and models are not run.
            ASSERT_TRUE(cv::findChessboardCorners(
                v.image, cv::Size(9, 6), found,
                cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE));
            // The size is half the search window, so 11 by 11 pixels are used; (-1, -1) means no
            // dead zone in the middle. Refinement stops after 100 rounds or once a step is below
            // 1e-4 px.
            cv::cornerSubPix(
                v.image, found, cv::Size(5, 5), cv::Size(-1, -1),
                cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 100, 1e-4));
            const Errors e = compare(found, v.corners);
            std::printf("  %-13s tilt %2d deg: RMS %.4f  worst %.4f  (%d corners)\n",
                        modelName(kind), tiltDegrees, e.rms, e.worst, e.matched);
            EXPECT_EQ(e.matched, 54);
            EXPECT_LT(e.rms, 0.05);
        }
    }
}

TEST(BoardRendering, CircleGridCentresFoundAtTheTruthFrontoParallel) {
    BoardConfig board;
    board.kind = BoardKind::CircleGrid;
    board.rows = 4;
    board.cols = 11;
    board.pointDistance = 0.05;
    board = placed(board);
    cv::SimpleBlobDetector::Params parameters;
    parameters.thresholdStep = 5;
    // An area of 10 pixels is a dot about 3.6 px across, so small dots still pass.
    parameters.minArea = 10;
    parameters.minConvexity = 0.9f;
    parameters.maxConvexity = 1.0f;
    const cv::Ptr<cv::FeatureDetector> blobs = cv::SimpleBlobDetector::create(parameters);
    std::printf("asymmetric circle grid 4x11, 752x480: centre error (px)\n");
    for (CameraModelKind kind : {CameraModelKind::Pinhole, CameraModelKind::BrownConrady}) {
        for (int tiltDegrees : {0, 50}) {
            SCOPED_TRACE(std::string(modelName(kind)) + " tilt " + std::to_string(tiltDegrees));
            const View v = render(board, camera(kind), viewOf(board, tiltDegrees * kDegree, 0.7));
            std::vector<cv::Point2f> found;
            // The size is 4 then 11, the board's `rows` before its `cols`, the reverse of the
            // checkerboard call.
            ASSERT_TRUE(cv::findCirclesGrid(v.image, cv::Size(4, 11), found,
                                            cv::CALIB_CB_ASYMMETRIC_GRID, blobs));
            const Errors e = compare(found, v.corners);
            std::printf("  %-13s tilt %2d deg: RMS %.4f  worst %.4f  (%d centres)\n",
                        modelName(kind), tiltDegrees, e.rms, e.worst, e.matched);
            // The tilted view must still yield all 4 x 11 centres within the 3 px match limit,
            // even though their finer error is only printed.
            EXPECT_EQ(e.matched, 44);
            // Under a tilt the blob's centroid is not the projected centre;
            // only the fronto-parallel view is held to the truth.
            if (tiltDegrees == 0) {
                EXPECT_LT(e.worst, 0.1);
            }
        }
    }
}

// Bilinear sample of the image.
double sample(const cv::Mat& image, const Eigen::Vector2d& p) {
    // Whole coordinates are pixel centres. At (10.25, 20.5) the weights are 0.375 and 0.125 for
    // columns 10 and 11, in both row 20 and row 21. Using floor rather than a plain cast keeps the
    // fractions within 0 to 1 for negative coordinates too.
    const int x = static_cast<int>(std::floor(p.x())), y = static_cast<int>(std::floor(p.y()));
    const double fx = p.x() - x, fy = p.y() - y;
    // Neighbours past the border repeat the edge pixel, so a point on the last row or column reads
    // no memory outside the image.
    const auto at = [&](int xx, int yy) {
        return static_cast<double>(image.at<std::uint8_t>(
            std::min(std::max(yy, 0), image.rows - 1), std::min(std::max(xx, 0), image.cols - 1)));
    };
    return (1 - fx) * (1 - fy) * at(x, y) + fx * (1 - fy) * at(x + 1, y) +
           (1 - fx) * fy * at(x, y + 1) + fx * fy * at(x + 1, y + 1);
}

TEST(BoardRendering, AprilGridCodesAndTagCornersAtTheTruth) {
    std::printf("AprilGrid 6x6, tag 0.088 m, 752x480, 0.9 m: codes and cornerSubPix 3x3 (px)\n");
    for (bool gapSquares : {true, false}) {
        BoardConfig board;
        // Only the kind and the gap squares are set, so the 6 by 6 tags that the loops below count
        // on come from the defaults of BoardConfig.
        board.kind = BoardKind::AprilGrid;
        board.gapSquares = gapSquares;
        board = placed(board);
        const sim::BoardPattern pattern(board);
        for (CameraModelKind kind : {CameraModelKind::Pinhole, CameraModelKind::BrownConrady}) {
            for (int tiltDegrees = 0; tiltDegrees <= 50; tiltDegrees += 25) {
                SCOPED_TRACE(std::string(modelName(kind)) + " tilt " + std::to_string(tiltDegrees) +
                             (gapSquares ? " with gap squares" : ""));
                const sim::CameraModel model = camera(kind);
                const View v = render(board, model, viewOf(board, tiltDegrees * kDegree, 0.9));
                const sim::CameraConfig& cam = v.sequence->config().cameras[0];
                const sim::Trajectory& trajectory = v.sequence->trajectory();
                const double time = v.sequence->captureTime(0);
                // Every tag's 36 bits read at the projected centres of its cells.
                const double cell = board.tagSize / 10,
                             pitch = board.tagSize * (1 + board.tagSpacing);
                int wrongTags = 0;
                for (int t = 0; t < 36; ++t) {
                    std::uint64_t read = 0;
                    for (const auto& at : pattern.codeBitCells()) {
                        // Tags count along x first, so tag 8 is column 2, row 1. Cell rows run
                        // down from the tag's top while board y runs up, hence the subtraction:
                        // row 2 has its centre 7.5 cells above the tag's lower edge.
                        const Eigen::Vector3d point(
                            (t % 6) * pitch + (at[0] + 0.5) * cell,
                            (t / 6) * pitch + board.tagSize - (at[1] + 0.5) * cell, 0.0);
                        Eigen::Vector2d pixel;
                        ASSERT_TRUE(sim::projectWorldPoint(trajectory, cam, time,
                                                           board.worldFromBoard * point, pixel));
                        const double middle = 0.5 * (board.blackLevel + board.whiteLevel);
                        // White reads as 1, and the first cell ends up in the highest of the 36
                        // bits, the order `tagCode` uses. The cells must be visited in the order
                        // `codeBitCells` gives them.
                        read = (read << 1) | (sample(v.image, pixel) > middle ? 1u : 0u);
                    }
                    wrongTags += read == pattern.tagCode(t) ? 0 : 1;
                }
                EXPECT_EQ(wrongTags, 0);
                // cornerSubPix from guesses 0.6 px off the truth, with a window
                // inside the tags' two-cell borders at every tilt.
                std::vector<cv::Point2f> corners;
                // The shift is about 0.78 px in all, inside the 3 px match limit. Guesses that
                // were never refined would thus still count as matched, and it is the RMS bound
                // that catches them.
                for (const sim::BoardCornerTruth& c : v.corners) {
                    if (c.visible)
                        corners.emplace_back(c.pixel.x() + 0.6, c.pixel.y() - 0.5);
                }
                cv::cornerSubPix(
                    v.image, corners, cv::Size(3, 3), cv::Size(-1, -1),
                    cv::TermCriteria(cv::TermCriteria::EPS | cv::TermCriteria::COUNT, 100, 1e-4));
                const Errors e = compare(corners, v.corners);
                std::printf(
                    "  %-13s tilt %2d deg, %-17s: tags read %d/36, corners RMS %.4f  "
                    "worst %.4f  (%d)\n",
                    modelName(kind), tiltDegrees, gapSquares ? "gap squares" : "no gap squares",
                    36 - wrongTags, e.rms, e.worst, e.matched);
                // Four corners for each of the 36 tags.
                EXPECT_EQ(e.matched, 144);
                // A gap square puts black diagonally across from the tag's corner, so the print
                // there resembles a checkerboard corner. Without the squares the RMS is printed
                // but not bounded.
                if (gapSquares) {
                    EXPECT_LT(e.rms, 0.05);
                }
            }
        }
    }
}

// Shading: a board pixel is its print's average over the pixel, so a pixel
// cut by an edge takes the levels of its two sides in proportion to the
// shares, with the edge where the corner truth puts it; the print's levels
// reach the image as set, low contrast included.
TEST(BoardRendering, PixelsAverageThePrintAndKeepItsLevels) {
    const sim::CameraModel pinhole =
        sim::makeCameraModel(CameraModelKind::Pinhole, 320, 240, 400.0, 400.0, 159.5, 119.5);
    for (double black : {20.0, 100.0}) {
        BoardConfig board;
        board.kind = BoardKind::Checkerboard;
        board.cols = 5;
        board.rows = 4;
        // At 1 m and a focal length of 400 px a square spans 20.12 px, so successive edges shift
        // by 0.12 px against the pixel grid and cut their pixels in different shares.
        board.squareSize = 0.0503;
        board.blackLevel = black;
        board.whiteLevel = black == 20.0 ? 220.0 : 140.0;
        // Blur would spread an edge over neighbouring pixels, and the two-level mix expected below
        // would no longer hold.
        board.lensBlur = 0.0;
        board = placed(board);
        SCOPED_TRACE(black);
        const View v = render(board, pinhole, viewOf(board, 0.0, 1.0));
        int low = 0, high = 0, outside = 0;
        for (int y = 0; y < v.image.rows; ++y) {
            for (int x = 0; x < v.image.cols; ++x) {
                const int value = v.image.at<std::uint8_t>(y, x);
                // Exact comparison works because the chosen levels are whole numbers that 8 bits
                // can hold.
                low += value == black;
                high += value == board.whiteLevel;
                // The background level lies between black and white in both contrasts, so pixels
                // mixing board and background at the rim stay in range as well.
                outside += value != 110 && (value < black || value > board.whiteLevel);
            }
        }
        EXPECT_GT(low, 1000);
        EXPECT_GT(high, 1000);
        EXPECT_EQ(outside, 0);
        // Vertical edges between corner rows: the pixel holding the edge.
        for (int i = 0; i + 1 < 4; ++i) {
            for (int j = 0; j < 5; ++j) {
                // Corners are stored row by row, five to a row, so `a` and `b` are the two ends of
                // one square's side.
                const Eigen::Vector2d a = v.corners[j + i * 5].pixel;
                const Eigen::Vector2d b = v.corners[j + (i + 1) * 5].pixel;
                // Halfway between two corner rows, about 10 px from either, so no horizontal edge
                // touches the pixels read.
                const int y = static_cast<int>(std::lround(0.5 * (a.y() + b.y())));
                const double edge = 0.5 * (a.x() + b.x());
                const int x = static_cast<int>(std::lround(edge));
                // Three pixels to either side is clear of the edge and still well within the 20 px
                // squares, so these are the pure levels of the two sides.
                const double left = v.image.at<std::uint8_t>(y, x - 3);
                const double right = v.image.at<std::uint8_t>(y, x + 3);
                // Pixel x covers x - 0.5 to x + 0.5. With the edge at 100.2 the left side has 0.7
                // of pixel 100 and the right 0.3, so levels 20 and 220 give 14 + 66 = 80.
                const double expected = left * (edge - (x - 0.5)) + right * ((x + 0.5) - edge);
                // Rounding to whole levels alone can be off by 0.5; the rest leaves room for small
                // numeric error.
                EXPECT_NEAR(v.image.at<std::uint8_t>(y, x), expected, 0.51)
                    << "edge at " << edge << " in row " << y;
            }
        }
    }
}

}  // namespace
