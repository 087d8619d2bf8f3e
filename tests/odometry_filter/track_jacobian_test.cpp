// The stacked track Jacobian: the predicted projections of a track's point as a
// function of the filter state, the point re-triangulated from the perturbed
// trail poses (and its observations moved along their velocities by the change
// of the camera time shift), against the analytic rows.

#include "odometry/filter/track_jacobian.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/filter/ekf.hpp"
#include "odometry/triangulation/track_triangulator.hpp"
#include "odometry/triangulation/two_view_triangulation.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
#include "tests/odometry_filter/visual_update_fixtures.hpp"
#include "tests/support/finite_difference.hpp"
#include "util/pose_math.hpp"

namespace {

using odometry::TrackFrameRef;
using odometry::TriangulatedPoint;
using test_support::FakeRig;
using test_support::mount;

const Eigen::Vector3d kPoint(1.0, 2.0, 0.5);
// Both cameras mounted away from the IMU, the second one a stereo baseline off.
const Eigen::Matrix4d kFirstMount = mount({0.3, -0.2, 0.1}, {0.04, -0.03, 0.06});
const Eigen::Matrix4d kSecondMount = mount({0.31, -0.21, 0.12}, {-0.06, -0.028, 0.061});

odometry::Parameters filterParameters(bool timeShift, int statePoints = 0) {
    odometry::Parameters p;
    p.odometry.cameraTrailLength = 6;
    p.odometry.estimateCameraTimeShift = timeShift;
    p.odometry.statePointCount = statePoints;
    p.odometry.useStereoTrackTriangulation = true;
    return p;
}

// A filter whose current pose and trail poses sit on an arc around kPoint, all
// cameras looking near it, with a non-zero time shift.
Eigen::VectorXd arcState(const odometry::EKF& ekf) {
    Eigen::VectorXd x = ekf.getState();
    const odometry::EkfStateLayout& l = ekf.getStateLayout();
    const test_support::PerturbableTrack arc =
        test_support::arcTrack(l.camPoseCount + 1, kPoint, 2.0, 0.8, kFirstMount);
    for (int pose = -1; pose < l.camPoseCount; ++pose) {
        const test_support::FilterPose& f = arc.entries[static_cast<std::size_t>(pose + 1)].pose;
        x.segment<3>(l.camPositionIndex(pose)) = f.position;
        x.segment<4>(l.camOrientationIndex(pose)) = f.orientation;
    }
    if (l.sft >= 0)
        x(l.sft) = 0.003;
    return x;
}

// One track over the filter's trail: its entries, observations and velocities.
struct Track {
    std::vector<TrackFrameRef> frames;
    std::vector<Eigen::Vector2d> coordinates;
    std::vector<Eigen::Vector2d> velocities;
    int layout = odometry::kTrackFramesSingle;
    bool stereo = false;  // the first-camera records carry two-view stereo points
    // Stereo data kept by a camera trail, one record per entry; empty: the
    // stereo points are triangulated from the coordinates.
    std::vector<odometry::TrackCameraPose> stored;
};

Track makeTrack(const odometry::EKF& ekf, const FakeRig& rig, int frameCount, bool twoCameras,
                bool stereoPoints) {
    Track track;
    track.layout = twoCameras ? odometry::kTrackFramesStereo : odometry::kTrackFramesSingle;
    track.stereo = stereoPoints;
    for (int camera = 0; camera < (twoCameras ? 2 : 1); ++camera) {
        for (int f = 0; f < frameCount; ++f)
            track.frames.push_back({f, static_cast<std::uint64_t>(camera)});
    }
    std::vector<odometry::TrackCameraPose> poses;
    odometry::computeCameraPoses(ekf, rig.frames(), track.frames, poses);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        const double s = 0.003 * (i % 2 == 0 ? 1 : -1);
        track.coordinates.push_back(test_support::project(poses[i], kPoint) +
                                    Eigen::Vector2d(s * std::cos(1.3 * i), s * std::sin(0.7 * i)));
        track.velocities.push_back(Eigen::Vector2d(0.3 * std::sin(2.0 * i), -0.2 + 0.1 * i));
    }
    return track;
}

// The poses of the entries from the filter, and for a stereo track the stereo
// points of the frames from the observations moved by `shift` along their
// velocities.
void posesAt(const odometry::EKF& ekf, const std::vector<tracker::Frame*>& frames,
             const Track& track, double shift, std::vector<Eigen::Vector2d>& coordinates,
             std::vector<odometry::TrackCameraPose>& poses) {
    odometry::computeCameraPoses(ekf, frames, track.frames, poses);
    coordinates.clear();
    for (std::size_t i = 0; i < track.coordinates.size(); ++i)
        coordinates.push_back(track.coordinates[i] + shift * track.velocities[i]);
    if (!track.stereo)
        return;
    const Eigen::Matrix4d secondToFirst = kFirstMount * kSecondMount.inverse();
    const std::size_t n = track.frames.size() / 2;
    for (std::size_t f = 0; f < n; ++f) {
        // The stored stereo data are those of the unshifted observations; a
        // shift moves the point by its Jacobian times the velocities.
        odometry::TrackCameraPose& record = poses[f];
        if (track.stored.empty()) {
            record.hasStereo = odometry::triangulateTwoView(
                track.coordinates[f], track.coordinates[n + f], secondToFirst, record.stereoPoint,
                &record.stereoPointCovariance, &record.stereoPointJacobian);
        } else {
            const odometry::TrackCameraPose& kept = track.stored[f];
            record.hasStereo = kept.hasStereo;
            record.stereoPoint = kept.stereoPoint;
            record.stereoPointJacobian = kept.stereoPointJacobian;
            record.stereoPointCovariance = kept.stereoPointCovariance;
        }
        Eigen::Vector4d v;
        v << track.velocities[f], track.velocities[n + f];
        record.stereoPoint += shift * record.stereoPointJacobian * v;
    }
}

// The track's rows for `point` seen from `poses` (dense, into `H` when given)
// and its predicted coordinates.
Eigen::VectorXd trackRows(const odometry::EKF& ekf, const TriangulatedPoint& point,
                          const Track& track, const std::vector<odometry::TrackCameraPose>& poses,
                          bool compact, int statePointIndex, bool timeShift, Eigen::MatrixXd* H) {
    odometry::TrackJacobianInput input;
    input.point = &point;
    input.velocities = &track.velocities;
    input.poses = &poses;
    input.frames = &track.frames;
    input.stateSize = ekf.getStateSize();
    input.compactColumns = compact;
    input.statePointIndex = statePointIndex;
    input.withTimeShift = timeShift;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd predicted;
    odometry::PairedJacobian rows;
    EXPECT_EQ(odometry::buildTrackJacobian(input, jacobian, predicted, ekf.getStateLayout(), rows),
              odometry::kTrackJacobianSuccess);
    if (H)
        *H = jacobian;
    return predicted;
}

// The track's rows at the filter's state against central differences of its
// predicted projections, the point re-triangulated at every perturbed state.
void expectRowsMatchFiniteDifferences(odometry::EKF& ekf,
                                      const std::vector<tracker::Frame*>& frames,
                                      const Track& track, const odometry::Parameters& parameters,
                                      bool compact) {
    const bool timeShift = parameters.odometry.estimateCameraTimeShift;
    const Eigen::VectorXd x0 = ekf.getState();
    odometry::TrackTriangulator triangulator(parameters);
    const odometry::EkfStateLayout& layout = ekf.getStateLayout();

    const auto project = [&](const Eigen::VectorXd& x, bool derivatives, Eigen::MatrixXd* H,
                             test_support::RecordingDebug* debug) -> Eigen::VectorXd {
        ekf.setState(x);
        const double shift = layout.sft >= 0 ? x(layout.sft) - x0(layout.sft) : 0.0;
        std::vector<Eigen::Vector2d> coordinates;
        std::vector<odometry::TrackCameraPose> poses;
        posesAt(ekf, frames, track, shift, coordinates, poses);
        odometry::TriangulationTrack t;
        t.frames = track.frames;
        t.coordinates = &coordinates;
        t.velocities = &track.velocities;
        t.poses = &poses;
        t.frameLayout = track.layout;
        t.hasStereo = track.stereo;
        t.computeDerivatives = derivatives;
        t.withTimeShift = derivatives && timeShift;
        TriangulatedPoint point;
        EXPECT_EQ(triangulator.triangulate(t, point, debug), odometry::kTriangulationSuccess);
        Eigen::VectorXd predicted = trackRows(ekf, point, track, poses, compact, -1, timeShift, H);
        // The prediction of the shifted measurement: the model of the
        // measured coordinates is π(X) − shift · velocity.
        for (std::size_t i = 0; i < track.velocities.size(); ++i)
            predicted.segment<2>(2 * i) -= shift * track.velocities[i];
        return predicted;
    };

    Eigen::MatrixXd H;
    test_support::RecordingDebug debug;
    project(x0, true, &H, &debug);
    const std::size_t steps = debug.candidates.size();
    const Eigen::Index columns = H.cols();
    if (compact) {
        int newest = 0;
        for (const TrackFrameRef& frame : track.frames)
            newest = std::max(newest, frame.frameIndex);
        EXPECT_EQ(columns, layout.camOrientationIndex(newest - 1) + 4);
    } else {
        EXPECT_EQ(columns, ekf.getStateSize());
    }
    if (timeShift) {
        EXPECT_FALSE(H.col(layout.sft).isZero(0.0));
    } else {
        EXPECT_EQ(layout.sft, -1);
    }
    const auto f = [&](const Eigen::VectorXd& head) -> Eigen::VectorXd {
        Eigen::VectorXd x = x0;
        x.head(columns) = head;
        test_support::RecordingDebug d;
        const Eigen::VectorXd z = project(x, false, nullptr, &d);
        // The iterative method must take the same number of steps.
        EXPECT_EQ(d.candidates.size(), steps);
        return z;
    };
    EXPECT_TRUE(test_support::jacobianMatches(H, f, x0.head(columns), 1e-6, 1e-5));
    ekf.setState(x0);
}

TEST(TrackJacobian, MatchesFiniteDifferencesOfTheProjectionsInTheFilterState) {
    struct Case {
        std::string name;
        bool twoCameras;
        bool stereoPoints;
        bool linear;
        bool timeShift;
        bool compact;
    };
    const std::vector<Case> cases = {
        {"inverse depth, one camera", false, false, false, true, false},
        {"inverse depth, stereo layout", true, false, false, true, true},
        {"stereo points", true, true, false, true, false},
        {"linear", false, false, true, true, true},
        {"without the time shift", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters = filterParameters(c.timeShift);
        parameters.odometry.useLinearTrackTriangulation = c.linear;
        const std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
        ekf->setState(arcState(*ekf));
        const FakeRig rig({kFirstMount, kSecondMount});
        // Frames 0 .. 3: the current pose and trail poses 0 .. 2.
        const Track track = makeTrack(*ekf, rig, 4, c.twoCameras, c.stereoPoints);
        expectRowsMatchFiniteDifferences(*ekf, rig.frames(), track, parameters, c.compact);
    }
}

// Tracks as the camera trail hands them over from rolling-shutter cameras:
// coordinates corrected to the middle of the exposure, velocities from the
// trail and, for two cameras, the stereo points triangulated at intake from the
// corrected coordinates.
TEST(TrackJacobian, RollingShutterTracksOfTheTrail) {
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "two cameras" : "one camera");
        visual_update_test::Scene scene(
            stereo,
            [](odometry::Parameters& p) {
                p.odometry.estimateCameraTimeShift = true;
                p.odometry.rollingShutterCorrection = true;
            },
            0.03);
        scene.addGrid(8);
        scene.fill(5);
        // The tracker output of the newest frame enters the trail.
        scene.enterFrame();
        const int id = 3;
        const odometry::CameraObservation& newest =
            scene.trail->getFrame(0)->observations.at(id).cameras[0];
        ASSERT_GT((newest.normalized - newest.measuredNormalized).norm(), 1e-4);

        Track track;
        std::mt19937 engine(0);
        int count = 0;
        track.layout = scene.trail->selectTrackFrames(
            id, track.frames, scene.parameters.odometry.trackFrameSelectionMode, engine, stereo,
            count);
        ASSERT_EQ(track.layout,
                  stereo ? odometry::kTrackFramesStereo : odometry::kTrackFramesSingle);
        Eigen::VectorXd measured;
        scene.trail->collectTrackObservations(id, track.frames, track.coordinates, track.velocities,
                                              measured);
        ASSERT_GE(track.frames.size(), 4u);
        if (stereo) {
            odometry::computeCameraPoses(*scene.ekf, scene.rig->frames(), track.frames,
                                         track.stored);
            track.stereo = scene.trail->copyTrackObservationData(id, track.frames, track.stored);
            ASSERT_TRUE(track.stereo);
        }
        expectRowsMatchFiniteDifferences(*scene.ekf, scene.rig->frames(), track, scene.parameters,
                                         !stereo);
    }
}

// A point held in the state: its three columns are J M, and nothing depends on
// the poses but through the projection.
TEST(TrackJacobian, StatePointColumns) {
    const odometry::Parameters parameters = filterParameters(true, 2);
    const std::unique_ptr<odometry::EKF> ekf = odometry::EKF::create(parameters);
    Eigen::VectorXd x0 = arcState(*ekf);
    const int statePoint = ekf->getStatePointIndex(1);
    x0.segment<3>(statePoint) = kPoint;
    ekf->setState(x0);
    const FakeRig rig({kFirstMount, kSecondMount});
    const Track track = makeTrack(*ekf, rig, 3, true, false);
    const odometry::EkfStateLayout& layout = ekf->getStateLayout();

    const auto project = [&](const Eigen::VectorXd& x, Eigen::MatrixXd* H) -> Eigen::VectorXd {
        ekf->setState(x);
        std::vector<odometry::TrackCameraPose> poses;
        odometry::computeCameraPoses(*ekf, rig.frames(), track.frames, poses);
        TriangulatedPoint point;
        point.point = x.segment<3>(statePoint);
        return trackRows(*ekf, point, track, poses, true, statePoint, true, H);
    };
    Eigen::MatrixXd H;
    project(x0, &H);
    ASSERT_EQ(H.cols(), statePoint + 3);
    // A point without derivatives gives no time-shift column.
    EXPECT_EQ(H.col(layout.sft), Eigen::VectorXd::Zero(H.rows()));
    const auto f = [&](const Eigen::VectorXd& head) -> Eigen::VectorXd {
        Eigen::VectorXd x = x0;
        x.head(H.cols()) = head;
        return project(x, nullptr);
    };
    EXPECT_TRUE(test_support::jacobianMatches(H, f, x0.head(H.cols()), 1e-7, 1e-6));
}

}  // namespace

namespace {

struct EdgeCase {
    std::unique_ptr<odometry::EKF> ekf;
    FakeRig rig{{kFirstMount, kSecondMount}};
    std::vector<odometry::TrackCameraPose> poses;
    std::vector<TrackFrameRef> frames;
    TriangulatedPoint point;

    explicit EdgeCase(const std::vector<TrackFrameRef>& entries, int statePoints = 0)
        : ekf(odometry::EKF::create(filterParameters(true, statePoints))), frames(entries) {
        ekf->setState(arcState(*ekf));
        odometry::computeCameraPoses(*ekf, rig.frames(), frames, poses);
        point.point = kPoint;
    }

    odometry::TrackJacobianInput input(bool compact = false, int statePointIndex = -1) const {
        odometry::TrackJacobianInput in;
        in.point = &point;
        in.velocities = &velocities;
        in.poses = &poses;
        in.frames = &frames;
        in.stateSize = ekf->getStateSize();
        in.compactColumns = compact;
        in.statePointIndex = statePointIndex;
        in.withTimeShift = true;
        return in;
    }

    std::vector<Eigen::Vector2d> velocities = std::vector<Eigen::Vector2d>(8, {0.1, -0.2});
};

}  // namespace

// A point on the image plane of the second entry stops there (code 1) with the
// first entry's rows filled and the rest zero; behind it gives 2, a point that
// is not a number 3.
TEST(TrackJacobian, FailureCodesKeepTheRowsBeforeTheFailingEntry) {
    EdgeCase c({{0, 0}, {1, 0}, {2, 0}});
    const odometry::TrackCameraPose& second = c.poses[1];
    const Eigen::Vector3d onPlane =
        second.position + second.rotation.transpose() * Eigen::Vector3d(0.3, 0.2, 0.0);
    struct Case {
        const char* name;
        Eigen::Vector3d point;
        odometry::TrackJacobianStatus expected;
        bool firstRowsFilled;
    };
    const Eigen::Vector3d behind =
        second.position + second.rotation.transpose() * Eigen::Vector3d(0.3, 0.2, -1.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"on the image plane", onPlane, odometry::kTrackJacobianOnImagePlane, true},
        {"behind", behind, odometry::kTrackJacobianBehindCamera, true},
        {"not a number", Eigen::Vector3d(nan, 0, 1), odometry::kTrackJacobianNotFinite, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        c.point.point = k.point;
        Eigen::MatrixXd H;
        Eigen::VectorXd z;
        odometry::PairedJacobian rows;
        ASSERT_EQ(odometry::buildTrackJacobian(c.input(), H, z, c.ekf->getStateLayout(), rows),
                  k.expected);
        const odometry::TrackCameraPose& first = c.poses[0];
        if (k.firstRowsFilled && first.rotation.row(2).dot(k.point - first.position) > 0) {
            EXPECT_FALSE(H.topRows(2).isZero(0.0));
            EXPECT_FALSE(z.head(2).isZero(0.0));
        }
        EXPECT_TRUE(H.bottomRows(4).isZero(0.0));
        EXPECT_TRUE(z.tail(4).isZero(0.0));
    }
}

TEST(TrackJacobian, ColumnsAndStructure) {
    const odometry::EkfStateLayout layout(filterParameters(true));
    struct Case {
        const char* name;
        std::vector<TrackFrameRef> frames;
        bool compact;
        int statePointIndex;
        bool derivatives;
        Eigen::Index columns;
    };
    const std::vector<Case> cases = {
        {"compact: trail poses 0 and 2", {{1, 0}, {3, 0}}, true, -1, true, layout.cam + 21},
        {"compact with a state point", {{1, 0}, {3, 0}}, true, 40, false, 43},
        {"full width", {{1, 0}, {3, 0}}, false, -1, true, layout.stateDim()},
        {"stereo entries of one frame",
         {{1, 0}, {1, 1}},
         true,
         -1,
         true,
         layout.camOrientationIndex(0) + 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EdgeCase c(k.frames, k.statePointIndex > 0 ? 10 : 0);
        if (k.derivatives) {
            c.point.positionDerivatives.assign(k.frames.size(), Eigen::Matrix3d::Identity());
            c.point.orientationDerivatives.assign(k.frames.size(),
                                                  Eigen::Matrix<double, 3, 4>::Constant(0.1));
            c.point.timeShiftDerivative = Eigen::Vector3d(0.2, 0.1, 0);
        }
        Eigen::MatrixXd H;
        Eigen::VectorXd z;
        odometry::PairedJacobian rows;
        ASSERT_EQ(odometry::buildTrackJacobian(c.input(k.compact, k.statePointIndex), H, z,
                                               c.ekf->getStateLayout(), rows),
                  odometry::kTrackJacobianSuccess);
        EXPECT_EQ(H.cols(), k.columns);
        const odometry::EkfStateLayout& l = c.ekf->getStateLayout();
        // The time-shift column only with the point's derivatives.
        EXPECT_EQ(H.col(l.sft).isZero(0.0), !k.derivatives);
        if (!k.derivatives) {
            // Each entry's rows touch its own pose and the state point only.
            const int a = l.camPositionIndex(k.frames[0].frameIndex - 1);
            Eigen::MatrixXd others = H.topRows(2);
            others.middleCols(a, 7).setZero();
            others.middleCols(k.statePointIndex, 3).setZero();
            EXPECT_TRUE(others.isZero(0.0));
        }
        if (k.frames[0].frameIndex == k.frames[1].frameIndex) {
            // Two cameras of one frame: the same pose columns in different rows.
            const int a = l.camPositionIndex(0);
            EXPECT_FALSE(H.block(0, a, 2, 7).isZero(0.0));
            EXPECT_FALSE(H.block(2, a, 2, 7).isZero(0.0));
            EXPECT_NE(H.block(0, a, 2, 7), H.block(2, a, 2, 7));
        }
    }
    // No entries: no rows, and no camera poses.
    EdgeCase empty({});
    EXPECT_TRUE(empty.poses.empty());
    Eigen::MatrixXd H;
    Eigen::VectorXd z;
    odometry::PairedJacobian rows;
    EXPECT_EQ(odometry::buildTrackJacobian(empty.input(), H, z, empty.ekf->getStateLayout(), rows),
              odometry::kTrackJacobianSuccess);
    EXPECT_EQ(H.rows(), 0);
}
