/*
 * Runs TrackTriangulator on small synthetic tracks and checks which method answers, what reaches
 * the debug sink, how many entries fit and how malformed tracks are refused. Two helpers, for the
 * sign of the depth and for inverse depth, are tested on their own at the end. The tests place
 * cameras on an arc, turn the PerturbableTrack into a TrackData and pass triangulate() the view
 * made by track(). That view points into the TrackData, so the data stays in a local variable
 * during the call and its lists are edited before track() is called.
 */
#include "odometry/triangulation/track_triangulator.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "odometry/triangulation/linear_triangulation.hpp"
#include "odometry/triangulation/triangulation_track.hpp"
#include "parameters/parameters.hpp"
#include "tests/odometry/triangulation/triangulation_fixtures.hpp"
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
// Two nearly parallel cameras, offset by 0.05 to either side of the IMU, which gives a stereo pair
// a baseline of about 0.1.
const Eigen::Matrix4d kFirstMount = mount({0.3, -0.2, 0.1}, {0.05, 0, 0.01});
const Eigen::Matrix4d kSecondMount = mount({0.31, -0.21, 0.12}, {-0.05, 0, 0.01});

enum class Method { StereoPoints, InverseDepth, Linear };

// Which method ran, told apart by what each leaves behind: the stereo-point
// method returns the (displaced) stored stereo point and reports one candidate
// per pair, the linear method exactly the result of triangulateLinear and no
// candidate, the inverse-depth method a start point and one candidate per step.
TEST(TrackTriangulator, PicksTheMethodTheSwitchesAndTheStereoFlagCallFor) {
    struct Case {
        bool useStereo;
        bool useLinear;
        bool trackHasStereo;
        Method expected;
    };
    // Stereo points win when both the switch and the track's flag are on, even with the linear
    // switch set. If either is off, the linear switch alone picks between Linear and InverseDepth.
    const std::vector<Case> cases = {
        {true, false, true, Method::StereoPoints},   {true, true, true, Method::StereoPoints},
        {false, false, true, Method::InverseDepth},  {false, true, true, Method::Linear},
        {true, false, false, Method::InverseDepth},  {true, true, false, Method::Linear},
        {false, false, false, Method::InverseDepth},
    };
    PerturbableTrack track =
        test_support::stereoArcTrack(3, kPoint, 2.5, 0.6, kFirstMount, kSecondMount);
    addNoise(track, 0.002);
    TrackData data = track.data();
    // Stored stereo points of a point 10 cm away from the observed one.
    const Eigen::Vector3d stereoPoint = kPoint + Eigen::Vector3d(0.1, 0, 0);
    // The six entries are three first-camera ones followed by three second-camera ones, so indices
    // 0 to 2 are the first camera's record of each stereo pair.
    for (std::size_t f = 0; f < 3; ++f) {
        odometry::TrackCameraPose& record = data.poses[f];
        record.hasStereo = true;
        // record.rotation is world-to-camera, so the point is moved into that camera's frame
        // before conversion. All three records then describe one world point, and fusing them has
        // to give that point back, which allows the 1e-9 tolerance below.
        record.stereoPoint = util::toInverseDepth(
            Eigen::Vector3d(record.rotation * (stereoPoint - record.position)));
        record.stereoPointJacobian.setIdentity();
        record.stereoPointCovariance = Eigen::Matrix3d::Identity() * 1e-4;
    }
    TriangulatedPoint linear;
    ASSERT_EQ(odometry::triangulateLinear(data.track(), linear), odometry::kTriangulationSuccess);

    for (const Case& c : cases) {
        // Neither the frame layout nor the derivative flags play a part.
        for (bool flags : {true, false}) {
            SCOPED_TRACE(std::string("stereo ") + (c.useStereo ? "on" : "off") + ", linear " +
                         (c.useLinear ? "on" : "off") + ", track " +
                         (c.trackHasStereo ? "with" : "without") + " stereo, flags " +
                         (flags ? "on" : "off"));
            odometry::Parameters parameters;
            parameters.odometry.useStereoTrackTriangulation = c.useStereo;
            parameters.odometry.useLinearTrackTriangulation = c.useLinear;
            TrackTriangulator triangulator(parameters);
            TrackData variant = data;
            // track() copies the layout, so it has to be set before the call below.
            variant.frameLayout =
                flags ? odometry::kTrackFramesStereo : odometry::kTrackFramesSingle;
            TriangulatedPoint result;
            RecordingDebug debug;
            // The records keep hasStereo set in every case. With the track's own flag off they
            // must still be ignored, which is what the cases without stereo check.
            ASSERT_EQ(triangulator.triangulate(variant.track(flags, flags, c.trackHasStereo),
                                               result, &debug),
                      odometry::kTriangulationSuccess);
            ASSERT_EQ(debug.points.size(), 1u);
            switch (c.expected) {
                case Method::StereoPoints:
                    // The observations put the point near kPoint, 0.1 away, so a match this close
                    // can only come from the stored stereo points.
                    EXPECT_LT((result.point - stereoPoint).norm(), 1e-9);
                    EXPECT_EQ(debug.candidates.size(), 3u);
                    break;
                case Method::Linear:
                    // Exact equality is intended: the reference was computed with the default
                    // flags, so a flag that altered the point would show here.
                    EXPECT_EQ(result.point, linear.point);
                    EXPECT_TRUE(debug.candidates.empty());
                    break;
                case Method::InverseDepth:
                    // The bound is half the 0.1 displacement, so a result near the stored stereo
                    // point fails while the small observation noise passes.
                    EXPECT_LT((result.point - kPoint).norm(), 0.05);
                    EXPECT_GE(debug.candidates.size(), 2u);
                    break;
            }
        }
    }
}

// The linear method's final point reaches the debug sink whatever its status;
// a refused system leaves no point to report.
TEST(TrackTriangulator, LinearMethodReportsItsPointWhateverTheStatus) {
    odometry::Parameters parameters;
    parameters.odometry.useLinearTrackTriangulation = true;
    TrackTriangulator triangulator(parameters);

    PerturbableTrack away = test_support::arcTrack(3, kPoint, 2.0, 0.5);
    // Turning the camera about its own centre and observing again keeps the viewing lines through
    // kPoint. The linear system stays consistent, but the point has negative depth in camera 1.
    test_support::turnAway(away, 1, kPoint);
    const TrackData awayData = away.data();
    TriangulatedPoint result;
    RecordingDebug debug;
    EXPECT_EQ(triangulator.triangulate(awayData.track(), result, &debug),
              odometry::kTriangulationBehindCamera);
    ASSERT_EQ(debug.points.size(), 1u);
    // The sink receives floats, so the double result is cast before comparing. This also shows
    // that result is filled in although the status is not success.
    EXPECT_EQ(debug.points[0], result.point.cast<float>());

    // One observation gives two equations for three unknowns, which leaves the depth along the ray
    // open.
    const TrackData single = test_support::arcTrack(1, kPoint, 2.0, 0).data();
    RecordingDebug refused;
    EXPECT_EQ(triangulator.triangulate(single.track(), result, &refused),
              odometry::kTriangulationPoorlyDetermined);
    EXPECT_TRUE(refused.points.empty());
    EXPECT_EQ(triangulator.triangulate(awayData.track(), result, nullptr),
              odometry::kTriangulationBehindCamera);
}

// The scratch storage holds the 2n + 2 entries of a two-camera track over the
// whole trail (n = cameraTrailLength); one entry more is refused.
TEST(TrackTriangulator, LongestTrackFitsTheScratchStorage) {
    odometry::Parameters parameters;
    parameters.odometry.cameraTrailLength = 4;
    TrackTriangulator triangulator(parameters);
    // 2 * 4 + 2 = 10. The default of 42 below corresponds in the same way to a trail length of 20.
    EXPECT_EQ(triangulator.maxEntries(), 10u);
    EXPECT_EQ(TrackTriangulator(odometry::Parameters()).maxEntries(), 42u);

    // Five frames, one more than the trail length, seen by two cameras make exactly the 10 entries
    // allowed.
    PerturbableTrack track =
        test_support::stereoArcTrack(5, kPoint, 2.5, 0.6, kFirstMount, kSecondMount);
    addNoise(track, 0.002);
    const TrackData data = track.data();
    TriangulatedPoint result;
    ASSERT_EQ(triangulator.triangulate(data.track(), result, nullptr),
              odometry::kTriangulationSuccess);
    EXPECT_EQ(result.positionDerivatives.size(), 10u);

    TrackData tooLong = data;
    // All four lists grow together. Lists of unequal length throw the same exception type, so
    // extending just one would not test the capacity.
    tooLong.frames.push_back(data.frames.back());
    tooLong.poses.push_back(data.poses.back());
    tooLong.coordinates.push_back(data.coordinates.back());
    tooLong.velocities.push_back(data.velocities.back());
    EXPECT_THROW(triangulator.triangulate(tooLong.track(), result, nullptr), std::out_of_range);
}

// A track needs at least one entry, and its coordinates and velocities must be as long as its
// frames. Each broken track violates one of these rules.
TEST(TrackTriangulator, TracksBreakingTheInvariantsThrow) {
    odometry::Parameters parameters;
    TrackTriangulator triangulator(parameters);
    const TrackData data = test_support::arcTrack(3, kPoint, 2.0, 0.5).data();
    TrackData empty;
    TrackData shortVelocities = data;
    shortVelocities.velocities.pop_back();
    TrackData shortCoordinates = data;
    shortCoordinates.coordinates.pop_back();
    for (const TrackData* d : {&empty, &shortVelocities, &shortCoordinates}) {
        TriangulatedPoint result;
        // A marker value that must survive the call, showing that the exception comes before
        // anything is written to the point.
        result.point = Eigen::Vector3d(7, 8, 9);
        try {
            triangulator.triangulate(d->track(), result, nullptr);
            ADD_FAILURE() << "no exception";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "invalid vector subscript");
        }
        EXPECT_EQ(result.point, Eigen::Vector3d(7, 8, 9));
    }
}

TEST(TriangulationHelpers, IsBehindAnyCamera) {
    odometry::TrackCameraPose ahead;  // at the origin, looking along +z
    odometry::TrackCameraPose turned;
    turned.position = Eigen::Vector3d(0, 0, 4);
    // A half turn about x, so the depth in this camera is 4 - z.
    turned.rotation = Eigen::Vector3d(1, -1, -1).asDiagonal();  // looking along −z
    struct Case {
        std::string name;
        Eigen::Vector3d point;
        std::vector<odometry::TrackCameraPose> poses;
        bool behind;
    };
    // Depths are z in the first camera and 4 - z in the second. The point at z = 0 has depth 0 in
    // the first and does not count as behind, while z = 5 gives -1 in the second. Without cameras
    // the answer is false.
    const std::vector<Case> cases = {
        {"no cameras", {0, 0, -1}, {}, false},
        {"in front of both", {0.1, 0.2, 2}, {ahead, turned}, false},
        {"on the image plane", {0.5, 0.2, 0}, {ahead, turned}, false},
        {"behind the first", {0, 0, -1}, {ahead, turned}, true},
        {"behind the second", {0, 0, 5}, {ahead, turned}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(odometry::isBehindAnyCamera(c.point, c.poses), c.behind);
    }
}

TEST(TriangulationHelpers, InverseDepthToWorld) {
    odometry::TrackCameraPose pose;
    pose.position = Eigen::Vector3d(1, 2, 3);
    // With the default rotation, zero image coordinates and inverse depth 1 mean one unit along
    // the optical axis, so (1, 2, 3) becomes (1, 2, 4).
    EXPECT_EQ(odometry::inverseDepthToWorld({0, 0, 1}, pose), Eigen::Vector3f(1, 2, 4));
    pose.rotation = test_support::rotationFromVector({0.2, -0.4, 0.3});
    const Eigen::Vector3d X(0.5, -1.0, 2.5);
    // The depth here is about -1.05, so the round trip also covers a point behind the camera. The
    // result is in floats, hence the 1e-6 tolerance.
    const Eigen::Vector3d inCamera = pose.rotation * (X - pose.position);
    EXPECT_LT(
        (odometry::inverseDepthToWorld(util::toInverseDepth(inCamera), pose) - X.cast<float>())
            .norm(),
        1e-6);
}

}  // namespace
