// Corner detection of the targets on real and rendered images: opencv-doc's
// chessboard photographs as a stereo recording (every corner of every image,
// ids that agree between frames and cameras, and a stereo calibration on them
// as good as OpenCV's own sample gets), and simulated checkerboards, circle
// grids and AprilGrids under blur, noise, low contrast and steep views
// against their exact corner truth. The tests print their figures.

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "tavirel/calibration/args.hpp"
#include "tavirel/calibration/vio_dataset.hpp"
#include "tests/calibration/board_views.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/calibration_samples/chessboard_recording.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace {

using rigcal::CalibrationPattern;
using rigcal::CornerObservations;

constexpr double kDegree = M_PI / 180.0;

std::vector<cv::Point3f> objectPoints(const CalibrationPattern& pattern,
                                      const std::vector<int>& ids) {
    std::vector<cv::Point3f> points;
    for (int id : ids) {
        const Eigen::Vector4d& p = pattern.corner_positions.at(id);
        points.emplace_back(static_cast<float>(p.x()), static_cast<float>(p.y()),
                            static_cast<float>(p.z()));
    }
    return points;
}

std::vector<cv::Point2f> imagePoints(const CornerObservations& corners) {
    std::vector<cv::Point2f> points;
    for (const Eigen::Vector2d& c : corners.corners)
        points.emplace_back(static_cast<float>(c.x()), static_cast<float>(c.y()));
    return points;
}

TEST(ChessboardPhotographs, EveryCornerWithConsistentIdsAndAGoodStereoCalibration) {
    const test_support::TempDir dir;
    calibration_samples::writeChessboardRecording(dir.path());
    rigcal::LoadDatasetArgs options;
    options.dataset_path = dir.path();
    const auto dataset = rigcal::loadDataset(options);
    ASSERT_EQ(dataset->cameraCount(), 2u);
    ASSERT_EQ(dataset->imageTimestamps().size(), 13u);

    CalibrationPattern pattern(
        tavirel::calibration::buildPatternDefinition("checkerboard-9x6", 0.025f));
    const auto target = pattern.makeTarget();
    std::vector<std::vector<cv::Point3f>> objects;
    std::vector<std::vector<cv::Point2f>> left, right;
    // A 9 x 6 board does not look the same after a half turn: the square
    // between corners 0, 1, 9 and 10 has the other colour than the one between
    // 43, 44, 52 and 53. Numbering every image the same way round means that
    // first square has the same colour in every image of either camera.
    int darkFirst = 0, images = 0;
    for (std::size_t i = 0; i < dataset->imageTimestamps().size(); ++i) {
        const auto frame = dataset->imagesAt(dataset->imageTimestamps()[i]);
        ASSERT_EQ(frame.size(), 2u);
        for (int camera = 0; camera < 2; ++camera) {
            SCOPED_TRACE(testing::Message() << "frame " << i << " camera " << camera);
            CornerObservations corners, rejected;
            target->detectCorners(*frame[camera].image, corners, rejected,
                                  dataset->recordedTimestamps()[i], camera);
            ASSERT_EQ(corners.corners.size(), 54u);
            EXPECT_TRUE(rejected.corners.empty());
            EXPECT_EQ(corners.radii, std::vector<double>(54, 2.0));
            const auto& c = corners.corners;
            const auto grey = [&](const Eigen::Vector2d& p) {
                return (*frame[camera].image)(static_cast<std::size_t>(std::lround(p.x())),
                                              static_cast<std::size_t>(std::lround(p.y())));
            };
            const bool dark =
                grey((c[0] + c[1] + c[9] + c[10]) / 4) < grey((c[1] + c[2] + c[10] + c[11]) / 4);
            darkFirst += dark ? 1 : 0;
            ++images;
            (camera == 0 ? left : right).push_back(imagePoints(corners));
            if (camera == 0)
                objects.push_back(objectPoints(pattern, corners.corner_ids));
        }
    }
    EXPECT_TRUE(darkFirst == 0 || darkFirst == images) << darkFirst << " of " << images;
    ASSERT_EQ(images, 26);

    const cv::Size size(640, 480);
    cv::Mat k1, d1, k2, d2, r, t, e, f;
    std::vector<cv::Mat> rv, tv;
    const double rms1 = cv::calibrateCamera(objects, left, size, k1, d1, rv, tv);
    const double rms2 = cv::calibrateCamera(objects, right, size, k2, d2, rv, tv);
    const double stereo = cv::stereoCalibrate(objects, left, right, k1, d1, k2, d2, size, r, t, e,
                                              f, cv::CALIB_FIX_INTRINSIC);
    std::printf(
        "opencv-doc chessboard 9x6, 13 stereo pairs: 54 corners in each of 26 images; "
        "OpenCV calibration on them: left %.4f px, right %.4f px, stereo %.4f px RMS; "
        "baseline %.4f board squares\n",
        rms1, rms2, stereo, cv::norm(t) / 0.025);
    EXPECT_LT(stereo, 0.5);
    EXPECT_LT(rms1, 0.5);
    EXPECT_LT(rms2, 0.5);
}

struct Condition {
    const char* name;
    double tiltDegrees;
    double blurSigma;   // added to the lens's own blur, pixels
    double noiseSigma;  // grey levels
    double black, white;
    double target;  // RMS the condition is held to; 0: printed only
};

rigcal::ManagedImage<std::uint16_t> degrade(const cv::Mat& rendered, const Condition& c,
                                            std::uint64_t seed) {
    cv::Mat image;
    rendered.convertTo(image, CV_32F);
    if (c.blurSigma > 0.0)
        cv::GaussianBlur(image, image, cv::Size(0, 0), c.blurSigma);
    if (c.noiseSigma > 0.0) {
        cv::Mat noise(image.size(), CV_32F);
        cv::RNG rng(seed);
        rng.fill(noise, cv::RNG::NORMAL, 0.0, c.noiseSigma);
        image += noise;
    }
    rigcal::ManagedImage<std::uint16_t> out(image.cols, image.rows);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            out(x, y) = static_cast<std::uint16_t>(
                cv::saturate_cast<std::uint8_t>(image.at<float>(y, x)) * 256);
    return out;
}

struct Figures {
    int views = 0, detected = 0, corners = 0, truthCorners = 0, renumbered = 0, rejected = 0;
    double squared = 0.0, worst = 0.0;
    double rms() const { return corners ? std::sqrt(squared / corners) : NAN; }
};

// Error of every found corner against the truth of its id. OpenCV numbers a
// checkerboard from whichever end it finds first and along the image's own
// axes, so a checkerboard is compared under the numbering of the four that map
// the grid onto itself (as detected, half turn, rows or columns mirrored)
// that fits best; the other kinds must match the truth's ids as they are.
void score(const CornerObservations& found, const calibration_test::BoardView& view, int cols,
           int rows, Figures& f) {
    const auto truthId = [&](int id, int numbering) {
        if (numbering == 0)
            return id;
        const int i = id / cols, j = id % cols;
        switch (numbering) {
            case 1:
                return (cols - 1 - j) + (rows - 1 - i) * cols;
            case 2:
                return j + (rows - 1 - i) * cols;
            case 3:
                return (cols - 1 - j) + i * cols;
            default:
                return id;
        }
    };
    const auto errorWith = [&](int numbering) {
        double sum = 0.0;
        for (std::size_t k = 0; k < found.corner_ids.size(); ++k)
            sum +=
                (found.corners[k] - view.corners.at(truthId(found.corner_ids[k], numbering)).pixel)
                    .squaredNorm();
        return sum;
    };
    int best = 0;
    for (int numbering = 1; cols > 0 && numbering < 4; ++numbering)
        best = errorWith(numbering) < errorWith(best) ? numbering : best;
    f.renumbered += best != 0 ? 1 : 0;
    for (std::size_t k = 0; k < found.corner_ids.size(); ++k) {
        const double e =
            (found.corners[k] - view.corners.at(truthId(found.corner_ids[k], best)).pixel).norm();
        f.squared += e * e;
        f.worst = std::max(f.worst, e);
        ++f.corners;
    }
}

struct BoardCase {
    const char* name;
    sim::BoardConfig board;
    std::string definition;
    int cols, rows;  // a checkerboard's corners, compared under its symmetric numberings
    double distance;
    bool heldToTargets;  // false: figures printed only
};

std::vector<BoardCase> boardCases() {
    std::vector<BoardCase> cases;
    sim::BoardConfig checker;
    checker.kind = sim::BoardKind::Checkerboard;
    checker.cols = 9;
    checker.rows = 6;
    checker.squareSize = 0.04;
    cases.push_back(
        {"checkerboard 9x6", checker, sim::boardDefinitionJson(checker), 9, 6, 0.7, true});
    sim::BoardConfig circles;
    circles.kind = sim::BoardKind::CircleGrid;
    circles.rows = 4;
    circles.cols = 11;
    circles.pointDistance = 0.05;
    cases.push_back(
        {"circle grid 4x11", circles, sim::boardDefinitionJson(circles), 0, 0, 0.7, true});
    sim::BoardConfig april;
    april.kind = sim::BoardKind::AprilGrid;
    april.tagRows = 4;
    april.tagCols = 5;
    april.tagSize = 0.05;
    april.gapSquares = true;
    cases.push_back({"aprilgrid 5x4", april, sim::boardDefinitionJson(april), 0, 0, 0.55, true});
    // Without the gap squares a tag corner is no saddle point and the
    // refinement keeps a bias of a fifth of a pixel (figures of the heavy run).
    if (test_support::heavyTestsEnabled()) {
        april.gapSquares = false;
        cases.push_back(
            {"aprilgrid, plain", april, sim::boardDefinitionJson(april), 0, 0, 0.55, false});
    }
    return cases;
}

TEST(RenderedBoards, DetectionRateAndCornerErrorUnderBlurNoiseContrastAndSteepViews) {
    const Condition conditions[] = {
        {"clean, facing", 0.0, 0.0, 0.0, 20.0, 220.0, 0.1},
        {"clean, 30 deg", 30.0, 0.0, 0.0, 20.0, 220.0, 0.1},
        {"blur 1 px + noise 2", 20.0, 1.0, 2.0, 20.0, 220.0, 0.3},
        {"low contrast 100..140", 20.0, 0.0, 2.0, 100.0, 140.0, 0.0},
        {"60 deg view", 60.0, 0.0, 0.0, 20.0, 220.0, 0.0},
    };
    const double azimuths[] = {0.0, 90.0, 180.0, 270.0};
    std::printf(
        "rendered boards, 752x480 pinhole, 4 views per condition: detection rate, "
        "corners found, RMS and worst corner error against the truth (px)\n");
    for (const BoardCase& b : boardCases()) {
        CalibrationPattern pattern(b.definition);
        const auto target = pattern.makeTarget();
        for (const Condition& c : conditions) {
            SCOPED_TRACE(std::string(b.name) + ", " + c.name);
            Figures f;
            sim::BoardConfig board = b.board;
            board.blackLevel = c.black;
            board.whiteLevel = c.white;
            for (int v = 0; v < 4; ++v) {
                const calibration_test::BoardView view = calibration_test::renderBoard(
                    board, c.tiltDegrees * kDegree, b.distance + 0.05 * v, azimuths[v] * kDegree);
                ++f.views;
                f.truthCorners += static_cast<int>(view.corners.size());
                CornerObservations found, rejected;
                target->detectCorners(degrade(view.image, c, 7 + v), found, rejected, 0, 0);
                if (!found.corners.empty())
                    ++f.detected;
                f.rejected += static_cast<int>(rejected.corners.size());
                score(found, view, b.cols, b.rows, f);
            }
            std::printf(
                "  %-17s %-22s detected %d/%d  corners %4d/%4d (%3d rejected)  RMS %.4f  worst "
                "%.4f%s\n",
                b.name, c.name, f.detected, f.views, f.corners, f.truthCorners, f.rejected, f.rms(),
                f.worst, f.renumbered ? "  (numbered from another corner)" : "");
            if (b.heldToTargets && c.target > 0.0) {
                EXPECT_EQ(f.corners, f.truthCorners);
                EXPECT_LT(f.rms(), c.target);
            }
        }
    }
}

TEST(RenderedBoards, AprilGridKeepsOnlyTheGridsTags) {
    sim::BoardConfig april;
    april.kind = sim::BoardKind::AprilGrid;
    april.tagRows = 4;
    april.tagCols = 5;
    april.tagSize = 0.05;
    april.gapSquares = true;
    const auto view = calibration_test::renderBoard(april, 0.0, 0.55, 0.0);
    const Condition clean{"clean", 0.0, 0.0, 0.0, 20.0, 220.0, 0.0};
    const auto image = degrade(view.image, clean, 1);
    struct Case {
        int tagCols, tagRows;
        std::size_t corners;  // tags 0 .. tagCols tagRows - 1 of the print, 4 corners each
    };
    for (const Case& c : {Case{5, 4, 80}, Case{5, 2, 40}, Case{4, 1, 16}, Case{3, 1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.tagCols << "x" << c.tagRows);
        sim::BoardConfig grid = april;
        grid.tagCols = c.tagCols;
        grid.tagRows = c.tagRows;
        CalibrationPattern pattern(sim::boardDefinitionJson(grid));
        CornerObservations corners, rejected;
        pattern.makeTarget()->detectCorners(image, corners, rejected, 0, 0);
        EXPECT_EQ(corners.corners.size() + rejected.corners.size(), c.corners);
        for (std::size_t k = 0; k < corners.corner_ids.size(); ++k) {
            // Ids 4 t + k follow the tags in id order, each tag's corners in order.
            EXPECT_EQ(corners.corner_ids[k], static_cast<int>(k));
            EXPECT_LT((corners.corners[k] - view.corners.at(k).pixel).norm(), 0.1);
            EXPECT_GE(corners.radii[k], 2.0);
        }
    }
}

}  // namespace
