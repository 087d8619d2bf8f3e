// The intrinsics guesses that start a calibration without a base
// calibration: the line guess of one image and the homography guess of many,
// against the truth of generated views, and their candidate and failure
// rules.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "tavirel/calibration/args.hpp"
#include "tests/calibration/camera_cases.hpp"
#include "tests/support/calibration_corners.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_init.hpp"

namespace {

using calibration_test::makeCamera;
using tavirel::calibration::buildPatternDefinition;

// The focal length of the camera near its optical axis, which is what a
// pinhole start of the same size reproduces: fx, except for the double
// sphere, whose ξ scales it by 1 / (1 + ξ).
double centralFocal(const rigcal::CameraModelVariant& camera) {
    const Eigen::VectorXd p = camera.intrinsicsVector();
    if (camera.modelName() == "ds")
        return p[0] / (1.0 + p[4]);
    return p[0];
}

// The pattern of the generated views: the simulator's default AprilGrid
// (6 × 6 tags of 0.088 m, spacing 0.3), corner ids as the target numbers them.
rigcal::CalibrationPattern aprilGrid() {
    return rigcal::CalibrationPattern(buildPatternDefinition("aprilgrid-6x6", 0.088f));
}

// The line guess fits circles, which is how a unified camera with α = 0.5
// images lines: for that camera every guess is within 5 % (the corners carry
// 0.3 px of noise and the true principal point is not the image centre the
// guess assumes); for the others it is a start, lowest for the lenses whose
// lines curve most at the edges.
TEST(IntrinsicsGuess, LineGuessOnGeneratedViews) {
    rigcal::CalibrationPattern pattern = aprilGrid();
    struct Case {
        const char* name;
        rigcal::CameraModelVariant lens;
        double medianBound;  // relative error
        double worstBound;
    };
    std::vector<Case> cases = {
        {"ucm alpha 0.5", makeCamera("ucm", {380.4, 380.4, 376.3, 240.2, 0.5}), 0.02, 0.05}};
    for (const char* name : {"kb4", "ds", "eucm", "ucm", "pinhole-radtan8"})
        for (const auto& c : calibration_test::modelCases())
            if (std::string(c.name) == name)
                cases.push_back({name, makeCamera(c), 0.2, 0.3});
    for (const Case& lensCase : cases) {
        const char* name = lensCase.name;
        const rigcal::CameraModelVariant& lens = lensCase.lens;
        test_support::SimulatedCornerOptions options = test_support::stereoCornerOptions(lens);
        options.views = 20;
        options.seed = 11;
        const test_support::SimulatedCorners corners = test_support::simulateCorners(options);
        ASSERT_EQ(corners.targetPoints.size(), pattern.corner_positions.size());
        const double truth = centralFocal(lens);
        std::vector<double> errors;
        std::size_t tried = 0;
        for (const auto& frame : corners.frames) {
            const rigcal::CornerObservations& o = frame.observed[0];
            if (o.corners.size() < 9)
                continue;
            ++tried;
            Eigen::Vector4d guess;
            if (!rigcal::initIntrinsicsFromLines(o.corners, o.corner_ids, pattern, 752, 480, guess,
                                                 9, nullptr, 3u))
                continue;
            EXPECT_EQ(guess[0], guess[1]);
            EXPECT_EQ(guess.tail<2>(), Eigen::Vector2d(375.5, 239.5));
            errors.push_back(std::abs(guess[0] - truth) / truth);
        }
        ASSERT_FALSE(errors.empty()) << name;
        std::vector<double> sorted = errors;
        std::sort(sorted.begin(), sorted.end());
        const double within =
            static_cast<double>(
                std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.05; })) /
            static_cast<double>(errors.size());
        std::printf(
            "[line guess %-15s] %zu/%zu images guessed; |fx - f| / f median %.2f %%, worst "
            "%.2f %%; %.0f %% within 5 %%\n",
            name, errors.size(), tried, 100.0 * sorted[sorted.size() / 2], 100.0 * sorted.back(),
            100.0 * within);
        EXPECT_LT(sorted[sorted.size() / 2], lensCase.medianBound) << name;
        EXPECT_LT(sorted.back(), lensCase.worstBound) << name;
    }
}

// The homography guess models a pinhole camera: for one it is within 1 %;
// the barrel distortion of the radial-tangential lens (k1 = −0.28) bends the
// target's image away from any homography, and the guess is only a start.
TEST(IntrinsicsGuess, HomographyGuessOnGeneratedViews) {
    rigcal::CalibrationPattern pattern = aprilGrid();
    const struct {
        const char* name;
        double bound;  // relative error of fx and fy
    } lenses[] = {{"pinhole", 0.01}, {"pinhole-radtan8", 0.1}};
    for (const auto& lens : lenses) {
        const char* name = lens.name;
        for (const auto& c : calibration_test::modelCases()) {
            if (std::string(c.name) != name)
                continue;
            test_support::SimulatedCornerOptions options =
                test_support::stereoCornerOptions(makeCamera(c));
            options.views = 20;
            options.seed = 12;
            const test_support::SimulatedCorners corners = test_support::simulateCorners(options);
            std::vector<const rigcal::CornerObservations*> images;
            for (const auto& frame : corners.frames)
                if (frame.observed[0].corners.size() >= 9)
                    images.push_back(&frame.observed[0]);
            Eigen::Vector4d guess;
            ASSERT_TRUE(rigcal::initPinholeFromHomographies(images, pattern, 752, 480, guess));
            const double fx = c.parameters[0], fy = c.parameters[1];
            std::printf(
                "[homography guess %-15s] %zu images: fx %.1f (truth %.1f, %.2f %%), fy "
                "%.1f (truth %.1f, %.2f %%)\n",
                name, images.size(), guess[0], fx, 100.0 * (guess[0] - fx) / fx, guess[1], fy,
                100.0 * (guess[1] - fy) / fy);
            EXPECT_LT(std::abs(guess[0] - fx) / fx, lens.bound) << name;
            EXPECT_LT(std::abs(guess[1] - fy) / fy, lens.bound) << name;
            EXPECT_EQ(guess.tail<2>(), Eigen::Vector2d(375.5, 239.5));
        }
    }
}

// One view of the whole AprilGrid by a unified camera with α = 0.5 (whose
// lines image as exact circles) 0.6 m in front of it, tilted.
struct FullView {
    rigcal::CalibrationPattern pattern = aprilGrid();
    rigcal::Pixels pixels;
};

void fillView(FullView& view) {
    const rigcal::CameraModelVariant camera = makeCamera("ucm", {380.0, 380.0, 376.0, 240.0, 0.5});
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    for (const Eigen::Vector4d& p : view.pattern.corner_positions)
        centre += p.head<3>();
    centre /= static_cast<double>(view.pattern.corner_positions.size());
    // Camera looking along +z of the target (its printed side faces −z of
    // the camera), turned a little about x and y.
    const rigcal::SO3 R = rigcal::SO3::exp(Eigen::Vector3d(0.25, -0.2, 0.1));
    const rigcal::SE3 T_w_c(R, centre - R * Eigen::Vector3d(0.0, 0.0, 0.6));
    std::vector<bool> valid;
    camera.projectPoints(view.pattern.corner_positions, T_w_c.inverse().matrix(), view.pixels,
                         valid);
    for (std::size_t i = 0; i < valid.size(); ++i) {
        EXPECT_TRUE(valid[i]);
        EXPECT_TRUE(view.pixels[i].x() > 0 && view.pixels[i].x() < 751 && view.pixels[i].y() > 0 &&
                    view.pixels[i].y() < 479);
    }
}

// The image holds `lineIds` of the first collinear group and the first six
// ids of every other group (never a candidate of their own).
void imageWith(const FullView& view, const std::vector<std::vector<int>>& groups,
               const std::vector<int>& lineIds, rigcal::Pixels& positions, std::vector<int>& ids) {
    positions.clear();
    ids.clear();
    for (int id : lineIds) {
        positions.push_back(view.pixels[id]);
        ids.push_back(id);
    }
    for (std::size_t g = 1; g < groups.size(); ++g) {
        for (std::size_t k = 0; k < 6; ++k) {
            positions.push_back(view.pixels[groups[g][k]]);
            ids.push_back(groups[g][k]);
        }
    }
}

TEST(IntrinsicsGuess, LineCandidatesPerPrefix) {
    FullView view;
    fillView(view);
    const auto groups = view.pattern.makeTarget()->collinearCornerGroups();
    const std::vector<int>& line = groups[0];
    ASSERT_EQ(line.size(), 12u);
    struct Case {
        const char* name;
        std::vector<int> lineIds;
        std::size_t candidates;
    } cases[] = {
        {"8 detected corners", std::vector<int>(line.end() - 8, line.end()), 0},
        {"10 detected corners: after the ninth and the tenth",
         std::vector<int>(line.end() - 10, line.end()), 2},
        {"10 detected, then two undetected ids re-evaluate the ten rows",
         std::vector<int>(line.begin(), line.begin() + 10), 4},
    };
    for (const Case& c : cases) {
        rigcal::Pixels positions;
        std::vector<int> ids;
        imageWith(view, groups, c.lineIds, positions, ids);
        rigcal::LineGuessReport report;
        Eigen::Vector4d guess(-1.0, -1.0, -1.0, -1.0);
        const bool found = rigcal::initIntrinsicsFromLines(positions, ids, view.pattern, 752, 480,
                                                           guess, 9, &report, 8u);
        ASSERT_EQ(report.candidates.size(), c.candidates) << c.name;
        for (const rigcal::LineCandidate& candidate : report.candidates) {
            EXPECT_EQ(candidate.group, 0u) << c.name;
            EXPECT_TRUE(candidate.accepted) << c.name;
        }
        EXPECT_EQ(found, c.candidates > 0) << c.name;
        if (!found) {
            EXPECT_EQ(guess, Eigen::Vector4d(-1.0, -1.0, -1.0, -1.0)) << "untouched";
            continue;
        }
        EXPECT_NEAR(guess[0], 380.0, 0.005 * 380.0) << c.name;
        EXPECT_EQ(guess[0], 0.5 * report.candidates[report.chosen].gamma);
    }

    // Equal errors keep the earlier candidate: the three evaluations of the
    // same ten rows (one RANSAC seed for all) score alike.
    rigcal::Pixels positions;
    std::vector<int> ids;
    imageWith(view, groups, std::vector<int>(line.begin(), line.begin() + 10), positions, ids);
    rigcal::LineGuessReport report;
    Eigen::Vector4d guess;
    ASSERT_TRUE(rigcal::initIntrinsicsFromLines(positions, ids, view.pattern, 752, 480, guess, 9,
                                                &report, 8u));
    ASSERT_EQ(report.candidates.size(), 4u);
    EXPECT_EQ(report.candidates[1].mean_error, report.candidates[2].mean_error);
    EXPECT_EQ(report.candidates[1].mean_error, report.candidates[3].mean_error);
    EXPECT_LE(report.chosen, 1);
}

TEST(IntrinsicsGuess, HomographyGuessFailures) {
    rigcal::CalibrationPattern pattern = aprilGrid();
    const rigcal::CameraModelVariant camera = makeCamera("pinhole", {460.0, 461.0, 376.0, 240.0});
    // Views of the target: the first fronto-parallel, the others tilted.
    std::vector<rigcal::CornerObservations> views;
    for (const Eigen::Vector3d& omega :
         {Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0.4, 0.1, 0), Eigen::Vector3d(-0.1, 0.45, 0.2),
          Eigen::Vector3d(0.3, -0.35, -0.1)}) {
        const rigcal::SO3 R = rigcal::SO3::exp(omega);
        const rigcal::SE3 T_w_c(R,
                                Eigen::Vector3d(0.34, 0.34, 0.0) - R * Eigen::Vector3d(0, 0, 1.2));
        rigcal::Pixels pixels;
        std::vector<bool> valid;
        camera.projectPoints(pattern.corner_positions, T_w_c.inverse().matrix(), pixels, valid);
        rigcal::CornerObservations o;
        for (std::size_t id = 0; id < pixels.size(); ++id) {
            if (!valid[id])
                continue;
            o.corners.push_back(pixels[id]);
            o.corner_ids.push_back(static_cast<int>(id));
        }
        views.push_back(o);
    }
    rigcal::CornerObservations three = views[1];
    three.corners.resize(3);
    three.corner_ids.resize(3);

    struct Case {
        const char* name;
        std::vector<const rigcal::CornerObservations*> images;
        bool succeeds;
    } cases[] = {
        {"no image", {}, false},
        {"one fronto-parallel view: fx and fy not determined", {&views[0]}, false},
        {"tilted views", {&views[1], &views[2], &views[3]}, true},
        {"tilted views and one without a homography",
         {&views[1], &views[2], &three, &views[3]},
         false},
    };
    for (const Case& c : cases) {
        Eigen::Vector4d guess(-1.0, -1.0, -1.0, -1.0);
        EXPECT_EQ(rigcal::initPinholeFromHomographies(c.images, pattern, 640, 480, guess),
                  c.succeeds)
            << c.name;
        if (!c.succeeds) {
            EXPECT_EQ(guess, Eigen::Vector4d(-1.0, -1.0, -1.0, -1.0)) << c.name;
        } else {
            // The principal point of the guess is the image centre, whatever the camera's.
            EXPECT_EQ(guess.tail<2>(), Eigen::Vector2d(319.5, 239.5));
            EXPECT_GT(guess[0], 0.0);
        }
    }
    EXPECT_EQ(rigcal::imageCentre(640, 480), Eigen::Vector2d(319.5, 239.5));
}

}  // namespace
