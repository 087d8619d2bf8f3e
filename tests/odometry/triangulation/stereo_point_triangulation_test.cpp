// The stereo-point method, run through the triangulator (stereo tracks with
// useStereoTrackTriangulation on).

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Eigenvalues>

#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::TrackTriangulator;
using odometry::TriangulatedPoint;
using test_support::addNoise;
using test_support::mount;
using test_support::PerturbableTrack;
using test_support::RecordingDebug;
using test_support::TrackData;

const Eigen::Vector3d kPoint(1.0, 2.0, 0.5);
// The first camera's mount is a rotation only, so that its records' positions
// are the filter positions (the method holds camera centres fixed).
const Eigen::Matrix4d kFirstMount = mount({0.3, -0.2, 0.1}, Eigen::Vector3d::Zero());
// The translation puts the second camera centre about 0.1 from the first when the first mount has
// none; this is the baseline of the stereo pairs. The rotations differ slightly, so secondToFirst
// is more than a shift.
const Eigen::Matrix4d kSecondMount = mount({0.31, -0.21, 0.12}, {-0.1, 0.002, 0.001});
// A first camera mounted away from the IMU.
const Eigen::Matrix4d kLeverArmMount = mount({0.3, -0.2, 0.1}, {0.04, -0.03, 0.06});

// A stereo track (both halves of the stereo layout) with the two-view stereo
// point of every frame stored in its first-camera record, as the trail intake
// stores it. The stereo fields are measurements: they stay fixed when the poses
// move, and a time shift moves the points by their Jacobian times the velocities.
struct StereoTrack {
    // With n frames, entries 0 to n − 1 are the first camera's and n to 2n − 1 the second's, so
    // entry f pairs with n + f.
    PerturbableTrack track;
    std::vector<odometry::TrackCameraPose> stereoFields;  // per entry

    explicit StereoTrack(int frames, double noise = 0, double radius = 2.5, double spread = 0.6,
                         const Eigen::Matrix4d& firstMount = kFirstMount) {
        track =
            test_support::stereoArcTrack(frames, kPoint, radius, spread, firstMount, kSecondMount);
        // Noise goes in before the two-view points are computed below, so that points and
        // coordinates describe the same noisy observations.
        if (noise > 0)
            addNoise(track, noise);
        // Second camera to IMU, then IMU to first camera.
        const Eigen::Matrix4d secondToFirst = firstMount * kSecondMount.inverse();
        stereoFields.resize(track.entries.size());
        for (int f = 0; f < frames; ++f) {
            odometry::TrackCameraPose& fields = stereoFields[f];
            fields.hasStereo = odometry::triangulateTwoView(
                track.coordinates[f], track.coordinates[frames + f], secondToFirst,
                fields.stereoPoint, &fields.stereoPointCovariance, &fields.stereoPointJacobian);
            // Not an ASSERT: that macro returns from the function, which a constructor does not
            // allow.
            EXPECT_TRUE(fields.hasStereo);
        }
    }

    std::size_t frameCount() const { return track.entries.size() / 2; }

    // Builds the track at the parameters x: the PerturbableTrack supplies the moved poses and
    // coordinates, then the stored stereo fields are copied in. The points are not triangulated
    // again, so finite differences see them as fixed measurements, displaced only by the time
    // shift in the last parameter.
    TrackData at(const Eigen::VectorXd& x) const {
        TrackData data = track.at(x);
        const double shift = x(x.size() - 1);
        const std::size_t n = frameCount();
        for (std::size_t i = 0; i < data.poses.size(); ++i) {
            const odometry::TrackCameraPose& fields = stereoFields[i];
            odometry::TrackCameraPose& record = data.poses[i];
            record.hasStereo = fields.hasStereo;
            record.stereoPointJacobian = fields.stereoPointJacobian;
            record.stereoPointCovariance = fields.stereoPointCovariance;
            record.stereoPoint = fields.stereoPoint;
            if (i < n) {
                // Coordinate velocities of the pair in the order of the Jacobian's four columns:
                // first camera x, y, then second camera x, y. The Jacobian turns them into the
                // point's rate, so a shift of 0.01 adds a hundredth of that rate.
                Eigen::Vector4d v;
                v << track.velocities[i], track.velocities[n + i];
                record.stereoPoint += shift * fields.stereoPointJacobian * v;
            }
        }
        return data;
    }

    TrackData data() const { return at(track.parameters()); }
};

// The first switch sends stereo tracks to the stereo-point method; the second decides whether the
// time-shift derivative is estimated.
odometry::Parameters stereoParameters(bool estimateTimeShift = true) {
    odometry::Parameters parameters;
    parameters.odometry.useStereoTrackTriangulation = true;
    parameters.odometry.estimateCameraTimeShift = estimateTimeShift;
    return parameters;
}

// World point of a record's stereo point.
Eigen::Vector3d stereoWorldPoint(const odometry::TrackCameraPose& record) {
    // stereoPoint is held in inverse-depth form (x/z, y/z, 1/z), a conversion that undoes itself:
    // (0.5, 1, 2) becomes (0.25, 0.5, 0.5) and back again. That gives the point in the camera
    // frame; the transposed rotation and the position take it to the world.
    return record.position + record.rotation.transpose() * util::toInverseDepth(record.stereoPoint);
}

TEST(StereoPointTriangulation, OnePairGivesItsStereoPoint) {
    const StereoTrack stereo(1, 0.002);
    const TrackData data = stereo.data();
    const odometry::Parameters parameters = stereoParameters();
    TrackTriangulator triangulator(parameters);
    TriangulatedPoint result;
    RecordingDebug debug;
    ASSERT_EQ(triangulator.triangulate(data.track(true, true, true), result, &debug),
              odometry::kTriangulationSuccess);
    EXPECT_LT((result.point - stereoWorldPoint(data.poses[0])).norm(), 1e-12);
    // The own and reference position columns cancel exactly.
    EXPECT_EQ(result.positionDerivatives.at(0), Eigen::Matrix3d::Identity());
    // The second camera's entry adds nothing here: the world point is placed by the first camera's
    // pose alone.
    EXPECT_EQ(result.positionDerivatives.at(1), Eigen::Matrix3d::Zero());
    EXPECT_EQ(result.orientationDerivatives.at(1), (Eigen::Matrix<double, 3, 4>::Zero()));
    EXPECT_EQ(debug.candidates.size(), 1u);
    ASSERT_EQ(debug.points.size(), 1u);
    EXPECT_EQ(debug.points[0], result.point.cast<float>());
}

// Stereo points that coincide in the world give that point, whatever their
// covariances.
TEST(StereoPointTriangulation, CoincidingStereoPointsGiveThatPoint) {
    StereoTrack stereo(2);
    // A hundredfold covariance changes how much frame 1 counts, but a weighted mean of equal
    // points is that point: with weights 1 and 0.01, (p + 0.01 p) / 1.01 = p.
    stereo.stereoFields[1].stereoPointCovariance *= 100;
    const TrackData data = stereo.data();
    const odometry::Parameters parameters = stereoParameters();
    TrackTriangulator triangulator(parameters);
    TriangulatedPoint result;
    ASSERT_EQ(triangulator.triangulate(data.track(true, true, true), result, nullptr),
              odometry::kTriangulationSuccess);
    EXPECT_LT((result.point - kPoint).norm(), 1e-9);
}

// Every derivative against central differences of the whole method in the
// filter positions and quaternions of the pairs' first entries (the camera
// centres moving with the orientation through the lever arms) and in the time
// shift; the second entries' matrices are zero.
TEST(StereoPointTriangulation, DerivativesMatchFiniteDifferences) {
    for (bool leverArm : {false, true}) {
        SCOPED_TRACE(leverArm ? "lever arm" : "rotation-only mount");
        const StereoTrack stereo =
            leverArm ? StereoTrack(3, 0.003, 2.5, 0.6, kLeverArmMount) : StereoTrack(3, 0.003);
        const TrackData data = stereo.data();
        const odometry::Parameters parameters = stereoParameters();
        TrackTriangulator triangulator(parameters);
        TriangulatedPoint result;
        ASSERT_EQ(triangulator.triangulate(data.track(true, true, true), result, nullptr),
                  odometry::kTriangulationSuccess);
        const Eigen::MatrixXd analytic = test_support::stackedDerivatives(result);
        const auto f = [&](const Eigen::VectorXd& x) -> Eigen::VectorXd {
            const TrackData perturbed = stereo.at(x);
            TriangulatedPoint p;
            // Checked at every perturbed track, since a failed call would leave a point unfit for
            // the difference quotient. EXPECT, as ASSERT cannot be used in a lambda that returns a
            // value.
            EXPECT_EQ(triangulator.triangulate(perturbed.track(false, false, true), p, nullptr),
                      odometry::kTriangulationSuccess);
            return p.point;
        };
        EXPECT_TRUE(
            test_support::jacobianMatches(analytic, f, stereo.track.parameters(), 1e-6, 1e-5));
        for (std::size_t i = stereo.frameCount(); i < data.poses.size(); ++i) {
            EXPECT_EQ(result.positionDerivatives[i], Eigen::Matrix3d::Zero());
            EXPECT_EQ(result.orientationDerivatives[i], (Eigen::Matrix<double, 3, 4>::Zero()));
        }
        // A zero column on both sides would also match, so this makes sure that the time shift has
        // a real effect on the track.
        EXPECT_NE(result.timeShiftDerivative, Eigen::Vector3d::Zero());
    }
}

TEST(StereoPointTriangulation, InterleavedCamerasGiveTheSameResult) {
    const StereoTrack stereo(3, 0.003);
    const TrackData halves = stereo.data();
    TrackData interleaved;
    const std::size_t n = stereo.frameCount();
    for (std::size_t f = 0; f < n; ++f) {
        // For three frames the entries are taken in the order 0, 3, 1, 4, 2, 5. Frames, poses,
        // coordinates and velocities move together, as index i must mean the same entry in all
        // four.
        for (std::size_t i : {f, n + f}) {
            interleaved.frames.push_back(halves.frames[i]);
            interleaved.poses.push_back(halves.poses[i]);
            interleaved.coordinates.push_back(halves.coordinates[i]);
            interleaved.velocities.push_back(halves.velocities[i]);
        }
    }
    const odometry::Parameters parameters = stereoParameters();
    TrackTriangulator triangulator(parameters);
    TriangulatedPoint a, b;
    ASSERT_EQ(triangulator.triangulate(halves.track(true, true, true), a, nullptr),
              odometry::kTriangulationSuccess);
    ASSERT_EQ(triangulator.triangulate(interleaved.track(true, true, true), b, nullptr),
              odometry::kTriangulationSuccess);
    EXPECT_LT((a.point - b.point).norm(), 1e-12);
    EXPECT_LT((a.timeShiftDerivative - b.timeShiftDerivative).norm(), 1e-9);
    for (std::size_t f = 0; f < n; ++f) {
        // Pairs are matched by frame index, not by place, so only the slots differ: frame f's
        // first-camera matrices are at f in one result and at 2f in the other.
        EXPECT_LT((a.positionDerivatives[f] - b.positionDerivatives[2 * f]).norm(), 1e-9);
        EXPECT_LT((a.orientationDerivatives[f] - b.orientationDerivatives[2 * f]).norm(), 1e-9);
    }
}

// Pairs that fail a test are dropped: the result is that of the other pairs.
TEST(StereoPointTriangulation, SkippedPairs) {
    struct Case {
        std::string name;
        std::function<void(TrackData&)> change;  // applied to frame 1's pair
        // Number of candidates the debug object must receive. A pair rejected before it becomes a
        // candidate leaves 2 of the 3; one rejected later is still counted, giving 3.
        std::size_t candidates;
    };
    const StereoTrack stereo(3, 0.003);
    const std::size_t n = stereo.frameCount();
    const std::vector<Case> cases = {
        {"no stereo data", [](TrackData& d) { d.poses[1].hasStereo = false; }, 2},
        {"stereo point at its camera",
         [](TrackData& d) { d.poses[1].stereoPoint = Eigen::Vector3d(0, 0, 1 / 0.00316); }, 2},
        {"stereo point at depth 0.009 in the reference camera",
         [](TrackData& d) {
             // A world point 9 mm in front of the reference camera.
             const odometry::TrackCameraPose& r = d.poses[0];
             const Eigen::Vector3d world =
                 r.position + r.rotation.transpose() * Eigen::Vector3d(0.001, 0.002, 0.009);
             // Taken into frame 1's own camera and then to inverse depth, because that is the form
             // and frame in which the record holds its point.
             const Eigen::Vector3d inOwn = d.poses[1].rotation * (world - d.poses[1].position);
             d.poses[1].stereoPoint = util::toInverseDepth(inOwn);
         },
         3},
        {"singular stereo covariance",
         [](TrackData& d) {
             // An outer product has rank one, so two of the three eigenvalues are zero and the
             // covariance has no inverse.
             const Eigen::Vector3d v(0.3, -0.2, 2.0);
             d.poses[1].stereoPointCovariance = v * v.transpose();
         },
         3},
        {"nearly singular stereo covariance",
         [](TrackData& d) {
             Eigen::Matrix3d& c = d.poses[1].stereoPointCovariance;
             const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(c);
             Eigen::Vector3d values = solver.eigenvalues();
             // Eigen sorts these eigenvalues in increasing order, so index 0 is the smallest. With
             // a largest of 1e-4 it becomes 1e-18: not zero, but too small beside the others for a
             // usable inverse.
             values(0) = 1e-14 * values(2);
             c = solver.eigenvectors() * values.asDiagonal() * solver.eigenvectors().transpose();
         },
         3},
    };
    const odometry::Parameters parameters = stereoParameters();
    TrackTriangulator triangulator(parameters);
    // The track without frame 1.
    TrackData without = stereo.data();
    // The later index goes first: with n = 3 that is 4, then 1. Erasing 1 first would move the
    // second camera's entry from 4 to 3, and the next erase would take frame 2's instead.
    for (std::size_t i : {n + 1, std::size_t{1}}) {
        without.frames.erase(without.frames.begin() + i);
        without.poses.erase(without.poses.begin() + i);
        without.coordinates.erase(without.coordinates.begin() + i);
        without.velocities.erase(without.velocities.begin() + i);
    }
    TriangulatedPoint expected;
    ASSERT_EQ(triangulator.triangulate(without.track(true, true, true), expected, nullptr),
              odometry::kTriangulationSuccess);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackData data = stereo.data();
        c.change(data);
        TriangulatedPoint result;
        RecordingDebug debug;
        ASSERT_EQ(triangulator.triangulate(data.track(true, true, true), result, &debug),
                  odometry::kTriangulationSuccess);
        EXPECT_EQ(debug.candidates.size(), c.candidates);
        EXPECT_LT((result.point - expected.point).norm(), 1e-12);
        // A dropped pair keeps its place with zero matrices, so later entries do not shift: frame
        // 2 is still at 2 here, while in the track without frame 1 it is at 1.
        EXPECT_EQ(result.positionDerivatives[1], Eigen::Matrix3d::Zero());
        EXPECT_EQ(result.orientationDerivatives[1], (Eigen::Matrix<double, 3, 4>::Zero()));
        EXPECT_LT((result.positionDerivatives[2] - expected.positionDerivatives[1]).norm(), 1e-9);
    }
}

TEST(StereoPointTriangulation, FailureStatuses) {
    const odometry::Parameters parameters = stereoParameters();
    TrackTriangulator triangulator(parameters);

    // Every pair skipped: status 4 and the point kept.
    TrackData noStereo = StereoTrack(2, 0.002).data();
    for (odometry::TrackCameraPose& record : noStereo.poses)
        record.hasStereo = false;
    TriangulatedPoint result;
    // Marker value: the first two calls must fail without writing the point, so it is expected
    // again after both.
    result.point = Eigen::Vector3d(7, 8, 9);
    EXPECT_EQ(triangulator.triangulate(noStereo.track(true, true, true), result, nullptr),
              odometry::kTriangulationPoorlyDetermined);
    EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));

    // Every pair's covariance singular: no information, the point kept.
    TrackData singular = StereoTrack(2, 0.002).data();
    for (odometry::TrackCameraPose& record : singular.poses)
        record.stereoPointCovariance = Eigen::Vector3d(0.1, 0.2, 0).asDiagonal();
    EXPECT_EQ(triangulator.triangulate(singular.track(true, true, true), result, nullptr),
              odometry::kTriangulationPoorlyDetermined);
    EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));

    // In front of every paired camera but behind an unpaired entry's camera.
    TrackData behind = StereoTrack(2, 0.002).data();
    odometry::TrackCameraPose away = behind.poses[0];
    // Negating the matrix flips all three camera axes, so a point at depth 2 gets depth −2 from
    // the same position.
    away.rotation = -away.rotation;
    // Frame 9 has no second-camera entry, so this one forms no pair, yet the depth test still
    // covers its camera.
    behind.frames.push_back({9, 0});
    behind.poses.push_back(away);
    behind.coordinates.push_back(Eigen::Vector2d::Zero());
    behind.velocities.push_back(Eigen::Vector2d::Zero());
    EXPECT_EQ(triangulator.triangulate(behind.track(true, true, true), result, nullptr),
              odometry::kTriangulationBehindCamera);

    // No pair at all breaks the track's invariants.
    TrackData unpaired = StereoTrack(2, 0.002).data();
    // Entries 2 and 3 are the second camera's for frames 0 and 1. With indices 5 and 6 they match
    // no first-camera entry, although the first-camera records still hold stereo points.
    unpaired.frames[2].frameIndex = 5;
    unpaired.frames[3].frameIndex = 6;
    try {
        triangulator.triangulate(unpaired.track(true, true, true), result, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "invalid vector subscript");
    }
}

// The method always fills the derivatives, and takes the time-shift switch from
// the parameters, not from the track.
TEST(StereoPointTriangulation, DerivativeFlagsOfTheTrackAreNotRead) {
    const TrackData data = StereoTrack(2, 0.002).data();
    for (bool estimate : {true, false}) {
        SCOPED_TRACE(estimate ? "time shift estimated" : "no time shift");
        const odometry::Parameters parameters = stereoParameters(estimate);
        TrackTriangulator triangulator(parameters);
        TriangulatedPoint result;
        // The track's time-shift flag is set opposite to the parameter, so the result shows which
        // one was read; the derivative flag is off in both passes.
        ASSERT_EQ(triangulator.triangulate(data.track(false, !estimate, true), result, nullptr),
                  odometry::kTriangulationSuccess);
        EXPECT_EQ(result.positionDerivatives.size(), data.poses.size());
        EXPECT_EQ(result.timeShiftDerivative == Eigen::Vector3d::Zero(), !estimate);
    }
}

}  // namespace
