// The default (inverse-depth Gauss–Newton) method, run through the
// triangulator with the stereo-point and linear methods switched off.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/triangulation/sim_tracks.hpp"
#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/support/finite_difference.hpp"

namespace {

using odometry::TrackTriangulator;
using odometry::TriangulatedPoint;
using odometry::TriangulationStatus;
using test_support::addNoise;
using test_support::arcTrack;
using test_support::mount;
using test_support::PerturbableTrack;
using test_support::RecordingDebug;
using test_support::stereoArcTrack;
using test_support::TrackData;

const Eigen::Vector3d kPoint(1.0, 2.0, 0.5);

// Mounts with a lever arm, so that the camera centres move with the orientation.
const Eigen::Matrix4d kFirstMount = mount({0.3, -0.2, 0.1}, {0.05, -0.02, 0.03});
const Eigen::Matrix4d kSecondMount = mount({0.31, -0.22, 0.12}, {-0.03, -0.02, 0.03});

odometry::Parameters defaultMethodParameters() {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTrackTriangulation = false;
    parameters.odometry.useLinearTrackTriangulation = false;
    return parameters;
}

// The start point in the anchor camera: the two-frame triangulation of entry 0
// and the partner.
Eigen::Vector3d startPoint(const TrackData& data, std::size_t partner) {
    // The input only points into the track data, so the data has to outlive the call.
    odometry::TwoFrameTriangulationInput input;
    input.firstPose = &data.poses[0];
    input.secondPose = &data.poses[partner];
    input.firstCoordinates = &data.coordinates[0];
    input.secondCoordinates = &data.coordinates[partner];
    Eigen::Vector3d point;
    // A non-fatal check, since the fatal form cannot be used in a function that returns a value.
    EXPECT_TRUE(odometry::triangulateTwoFrames(input, point));
    return point;
}

// Noise-free tracks converge (an exact fit ends the iteration) to their point.
TEST(InverseDepthTriangulation, RecoversNoiseFreePoints) {
    struct Case {
        std::string name;
        PerturbableTrack track;
    };
    const std::vector<Case> cases = {
        {"two frames", arcTrack(2, kPoint, 3.0, 0.3, kFirstMount)},
        {"six frames", arcTrack(6, kPoint, 2.0, 0.8, kFirstMount)},
        {"narrow baseline", arcTrack(4, kPoint, 8.0, 0.02, kFirstMount)},
        {"stereo layout", stereoArcTrack(3, kPoint, 2.5, 0.5, kFirstMount, kSecondMount)},
    };
    const odometry::Parameters parameters = defaultMethodParameters();
    // One triangulator serves tracks of different lengths and layouts in turn, so anything carried
    // over from the previous track would show up here.
    TrackTriangulator triangulator(parameters);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackData data = c.track.data();
        TriangulatedPoint result;
        RecordingDebug debug;
        // Fatal, because the checks below read results that exist only after success. It ends the
        // whole test, not just this case.
        ASSERT_EQ(triangulator.triangulate(data.track(), result, &debug),
                  odometry::kTriangulationSuccess);
        // Rounding only, amplified by the narrow baseline: 1 µm.
        EXPECT_LT((result.point - kPoint).norm(), 1e-6);
        // One derivative per entry. The stereo track counts an entry for each camera, so three
        // positions give six.
        EXPECT_EQ(result.positionDerivatives.size(), data.poses.size());
        // The start point, one candidate per step, then the final point.
        EXPECT_GE(debug.candidates.size(), 2u);
        EXPECT_LE(debug.candidates.size(),
                  1u + parameters.odometry.trackTriangulationMaxIterations);
        ASSERT_EQ(debug.points.size(), 1u);
        // The final point is exactly the last candidate: nothing is changed between the last step
        // and the report.
        EXPECT_EQ(debug.points[0], debug.candidates.back());
    }
}

// The Cramér–Rao bound of a track's point: the root of the trace of
// σ² (Σ JᵢᵀJᵢ)⁻¹, Jᵢ the derivative of entry i's projection at the true point.
double errorBound(const TrackData& data, const Eigen::Vector3d& truth, double sigma) {
    Eigen::Matrix3d information = Eigen::Matrix3d::Zero();
    for (const odometry::TrackCameraPose& pose : data.poses) {
        // World to camera: the camera centre is subtracted first, then the rotation is applied.
        const Eigen::Vector3d p = pose.rotation * (truth - pose.position);
        Eigen::Matrix<double, 2, 3> J;
        // The derivative of (x/z, y/z) in camera coordinates. For p = (1, 2, 4) the rows are
        // (0.25, 0, -0.0625) and (0, 0.25, -0.125). Multiplying by the rotation turns it into a
        // derivative in world coordinates.
        J << 1 / p(2), 0, -p(0) / (p(2) * p(2)), 0, 1 / p(2), -p(1) / (p(2) * p(2));
        const Eigen::Matrix<double, 2, 3> JM = J * pose.rotation;
        information += JM.transpose() * JM;
    }
    // One view adds a matrix of rank two, so the sum can be inverted only when views from
    // different centres come together. The noise must be in normalized image units, because the
    // projections above are.
    return sigma * std::sqrt(information.inverse().trace());
}

// Tracks of the simulator with 1 px noise: the estimate reaches the accuracy
// the observations allow. For an efficient estimate the error over its
// Cramér–Rao bound has a median of 0.7 to 0.9 and a 90th percentile of 1.4 to
// 1.7 (from a one- to a three-dimensional normal error).
TEST(InverseDepthTriangulation, NoisySimulatedTracksConvergeNearTheTruth) {
    test_support::SimTrackConfig config;
    config.frames = 6;
    config.frameInterval = 0.12;
    config.pixelNoise = 1.0;
    config.landmarks = 1500;
    const test_support::SimTracks sim = test_support::simulateTracks(config);
    // The percentiles below mean little on a handful of tracks, so a minimum is required before
    // they are taken.
    ASSERT_GE(sim.tracks.size(), 50u);
    // Pixels divided by the focal length give the noise in normalized coordinates, the unit of the
    // bound.
    const double sigma = config.pixelNoise / sim.focalLength;
    const odometry::Parameters parameters = defaultMethodParameters();
    TrackTriangulator triangulator(parameters);
    for (bool stereoLayout : {false, true}) {
        SCOPED_TRACE(stereoLayout ? "stereo layout" : "one camera");
        std::vector<double> errors;
        for (const test_support::SimTrack& track : sim.tracks) {
            const TrackData& data = stereoLayout ? track.stereo : track.mono;
            TriangulatedPoint result;
            // Tracks without success are left out of the statistics. The count check after the
            // loop limits how many may go that way.
            if (triangulator.triangulate(data.track(), result, nullptr) !=
                odometry::kTriangulationSuccess)
                continue;
            errors.push_back((result.point - track.truth).norm() /
                             errorBound(data, track.truth, sigma));
        }
        // Without this limit, dropping the hard tracks would improve both percentiles. Integer
        // division rounds down: 50 tracks require 47 successes. It also keeps the list from being
        // empty when it is indexed below.
        EXPECT_GE(errors.size(), sim.tracks.size() * 95 / 100);
        std::sort(errors.begin(), errors.end());
        const double median = errors[errors.size() / 2];
        const double p90 = errors[errors.size() * 9 / 10];
        // Both limits lie above the ranges of an efficient estimate given above, 0.9 for the
        // median and 1.7 for the 90th percentile, which leaves a margin for the tracks drawn.
        EXPECT_LT(median, 1.3) << "median error over its bound";
        EXPECT_LT(p90, 2.2) << "90th percentile of the error over its bound";
    }
}

TEST(InverseDepthTriangulation, StatusesOfFailingTracks) {
    struct Case {
        std::string name;
        PerturbableTrack track;
        std::function<void(odometry::ParametersOdometry&)> configure;
        TriangulationStatus expected;
        int candidates;  // −1: not checked
        // Checks of the result; `data` is the track as triangulated.
        std::function<void(const TrackData& data, const TriangulatedPoint& result)> check;
    };
    // The noise is needed: an exact fit would end the iteration at once, and the cases that must
    // run out of steps or miss a threshold of 0 would converge instead.
    PerturbableTrack noisy = arcTrack(5, kPoint, 2.0, 0.6, kFirstMount);
    addNoise(noisy, 0.004);
    PerturbableTrack away = arcTrack(5, kPoint, 2.0, 0.6, kFirstMount);
    // Entry 2 of five is neither the first nor the last, so the start point is still found and the
    // failure shows only once the solution is compared with the cameras.
    test_support::turnAway(away, 2, kPoint);  // neither the anchor nor the partner
    const auto keepsStartPoint = [](const TrackData& data, const TriangulatedPoint& result) {
        // Without convergence, or with a poorly determined solution, the result holds the start
        // point from the first and the last entry and not the last candidate. The derivative lists
        // stay empty as constructed.
        EXPECT_LT((result.point - startPoint(data, data.poses.size() - 1)).norm(), 1e-12);
        EXPECT_TRUE(result.positionDerivatives.empty());
        EXPECT_TRUE(result.orientationDerivatives.empty());
    };
    const auto nothing = [](odometry::ParametersOdometry&) {};
    // The candidate counts follow from the start point plus one per step: 0 allowed steps give 1,
    // 4 give 5, and a failed start gives 0. A reciprocal condition number is at most 1, so a
    // minimum of 2 rejects a solution that has converged.
    const std::vector<Case> cases = {
        {"no steps allowed", noisy,
         [](odometry::ParametersOdometry& p) { p.trackTriangulationMaxIterations = 0; },
         odometry::kTriangulationNoConvergence, 1, keepsStartPoint},
        {"relative threshold 0 never passes", noisy,
         [](odometry::ParametersOdometry& p) {
             p.trackTriangulationConvergenceThreshold = 0;
             p.trackTriangulationMaxIterations = 4;
         },
         odometry::kTriangulationNoConvergence, 5, keepsStartPoint},
        {"one step is not enough", noisy,
         [](odometry::ParametersOdometry& p) { p.trackTriangulationMaxIterations = 1; },
         odometry::kTriangulationNoConvergence, 2, keepsStartPoint},
        {"ill-conditioned at convergence", noisy,
         [](odometry::ParametersOdometry& p) { p.trackTriangulationMinReciprocalCondition = 2; },
         odometry::kTriangulationPoorlyDetermined, -1, keepsStartPoint},
        {"one entry", arcTrack(1, kPoint, 2.0, 0.0, kFirstMount), nothing,
         odometry::kTriangulationStartFailed, 0, nullptr},
        {"stereo layout with two entries",
         stereoArcTrack(1, kPoint, 2.0, 0.0, kFirstMount, kSecondMount), nothing,
         odometry::kTriangulationStartFailed, 0, nullptr},
        {"camera facing away", away, nothing, odometry::kTriangulationBehindCamera, -1,
         [](const TrackData& data, const TriangulatedPoint& result) {
             // Here the point and its derivatives are complete although the status is a failure,
             // so a caller has to look at the status and cannot tell from the filled fields.
             EXPECT_LT((result.point - kPoint).norm(), 1e-6);
             EXPECT_EQ(result.positionDerivatives.size(), data.poses.size());
             EXPECT_EQ(result.orientationDerivatives.size(), data.poses.size());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = defaultMethodParameters();
        c.configure(parameters.odometry);
        // Built after the case has changed the parameters, so that the changed values are the ones
        // in force.
        TrackTriangulator triangulator(parameters);
        const TrackData data = c.track.data();
        TriangulatedPoint result;
        RecordingDebug debug;
        EXPECT_EQ(triangulator.triangulate(data.track(), result, &debug), c.expected);
        if (c.candidates >= 0) {
            EXPECT_EQ(debug.candidates.size(), static_cast<std::size_t>(c.candidates));
        }
        // A final point is reported on success only, so this holds for the camera facing away as
        // well, although its point was computed.
        EXPECT_TRUE(debug.points.empty());
        // The cases with nullptr hold an empty function, and calling that would throw.
        if (c.check)
            c.check(data, result);
    }
}

// A stereo layout of three entries also partners its anchor; with four the
// partner is entry 1, the last first-camera entry.
TEST(InverseDepthTriangulation, PartnerOfTheStereoLayout) {
    const odometry::Parameters parameters = defaultMethodParameters();
    TrackTriangulator triangulator(parameters);
    PerturbableTrack three = stereoArcTrack(2, kPoint, 2.0, 0.5, kFirstMount, kSecondMount);
    // The three lists run in parallel, so each loses its last element. What remains is two entries
    // of the first camera and one of the second.
    three.entries.pop_back();
    three.coordinates.pop_back();
    three.velocities.pop_back();
    const TrackData threeData = three.data();
    TriangulatedPoint result;
    // The anchor paired with itself has no baseline, so no start point can be found.
    EXPECT_EQ(triangulator.triangulate(threeData.track(), result, nullptr),
              odometry::kTriangulationStartFailed);

    odometry::Parameters noSteps = parameters;
    // With no steps allowed the result keeps the start point, which makes the choice of partner
    // visible from outside.
    noSteps.odometry.trackTriangulationMaxIterations = 0;
    TrackTriangulator startOnly(noSteps);
    PerturbableTrack four = stereoArcTrack(2, kPoint, 2.0, 0.5, kFirstMount, kSecondMount);
    // Without noise any partner would give the true point, and a wrong choice would go unnoticed.
    addNoise(four, 0.003);
    const TrackData fourData = four.data();
    EXPECT_EQ(startOnly.triangulate(fourData.track(), result, nullptr),
              odometry::kTriangulationNoConvergence);
    // Entry 1 is the last one of the first camera. The rule for a single camera would have taken
    // entry 3, which belongs to the second camera here.
    EXPECT_EQ(result.point, startPoint(fourData, 1));
}

// Derivatives of the whole method (same number of steps) in every entry's filter
// pose and in the time shift, every camera centre moving with its orientation
// through the lever arm of its mount.
TEST(InverseDepthTriangulation, DerivativesMatchFiniteDifferencesOfTheWholeMethod) {
    struct Case {
        std::string name;
        PerturbableTrack track;
        bool withTimeShift;
    };
    PerturbableTrack mono = arcTrack(4, kPoint, 2.0, 0.7, kFirstMount);
    addNoise(mono, 0.004);
    PerturbableTrack stereo = stereoArcTrack(3, kPoint, 2.5, 0.6, kFirstMount, kSecondMount);
    addNoise(stereo, 0.003);
    const std::vector<Case> cases = {
        {"one camera", mono, true},
        {"stereo layout", stereo, true},
        {"without the time shift", mono, false},
    };
    const odometry::Parameters parameters = defaultMethodParameters();
    TrackTriangulator triangulator(parameters);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TrackData data = c.track.data();
        TriangulatedPoint result;
        RecordingDebug debug;
        // The first argument asks for derivatives, the second for the one in the time shift.
        ASSERT_EQ(triangulator.triangulate(data.track(true, c.withTimeShift), result, &debug),
                  odometry::kTriangulationSuccess);
        // The first candidate is the start point, so the steps are one fewer than the candidates.
        const std::size_t steps = debug.candidates.size() - 1;
        const Eigen::MatrixXd analytic = test_support::stackedDerivatives(result);
        // Triangulates the track rebuilt from shifted parameters, without derivatives, so that the
        // differences rest on the computed points alone.
        const auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            const TrackData perturbed = c.track.at(x);
            TriangulatedPoint p;
            RecordingDebug d;
            EXPECT_EQ(triangulator.triangulate(perturbed.track(false, false), p, &d),
                      odometry::kTriangulationSuccess);
            // The derivatives are those of a fixed number of steps. A perturbed run that stopped
            // one step earlier or later would add a jump to the difference, and the comparison
            // would mean nothing.
            EXPECT_EQ(d.candidates.size() - 1, steps);
            return p.point;
        };
        const Eigen::VectorXd x = c.track.parameters();
        if (c.withTimeShift) {
            EXPECT_TRUE(test_support::jacobianMatches(analytic, f, x, 1e-6, 1e-5));
        } else {
            // When the time shift is not requested, its derivative keeps the zero it was
            // constructed with.
            EXPECT_EQ(result.timeShiftDerivative, Eigen::Vector3d::Zero());
            const Eigen::MatrixXd numeric = test_support::numericJacobian(f, x);
            // The last parameter is the time shift. The numeric columns still include its effect
            // while the analytic one is zero, so that column is left out of the comparison.
            const Eigen::Index poseColumns = x.size() - 1;
            EXPECT_LT((analytic.leftCols(poseColumns) - numeric.leftCols(poseColumns))
                          .cwiseAbs()
                          .maxCoeff(),
                      1e-5);
        }
    }
}

TEST(InverseDepthTriangulation, WithoutDerivativesTheFieldsStayAsTheyWere) {
    const odometry::Parameters parameters = defaultMethodParameters();
    TrackTriangulator triangulator(parameters);
    PerturbableTrack track = arcTrack(4, kPoint, 2.0, 0.7, kFirstMount);
    addNoise(track, 0.002);
    const TrackData data = track.data();
    TriangulatedPoint result;
    // Nine entries do not fit a track of four, so a resize or a write would show in the size.
    result.positionDerivatives.assign(9, Eigen::Matrix3d::Constant(2));
    result.timeShiftDerivative = Eigen::Vector3d::Constant(3);
    // The time shift is requested but derivatives as a whole are not, and the second request has
    // no effect without the first. The point is still computed.
    ASSERT_EQ(triangulator.triangulate(data.track(false, true), result, nullptr),
              odometry::kTriangulationSuccess);
    EXPECT_EQ(result.positionDerivatives.size(), 9u);
    EXPECT_TRUE(result.orientationDerivatives.empty());
    EXPECT_EQ(result.timeShiftDerivative, Eigen::Vector3d::Constant(3));
}

}  // namespace
