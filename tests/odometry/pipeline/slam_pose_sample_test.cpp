// Absolute measurements referenced to the odometry's poses for SLAM: the
// interpolation over the trail and the pose sample with and without
// orientation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "odometry/pipeline/slam_pose_sample.hpp"
#include "odometry/vio_adapter.hpp"
#include "parameters/parameters.hpp"
#include "tracker/frames/frame_set.hpp"

namespace {

// The device moves along x at 1 m/s without turning: the current pose at
// 3 s, trail poses at 2 s and 1 s.
class LineAdapter : public odometry::VioAdapter {
public:
    // The parameter hides the field of the same name inside the parentheses, so the move takes
    // from the argument. The list must hold at least the current time, or getTrailLength() would
    // come out as -1.
    explicit LineAdapter(std::vector<double> times) : times(std::move(times)) {}

    bool hasPose() const override { return true; }
    // The camera pose getters return identity whatever the time, so the offsets expected below
    // have to come from the trail positions.
    void getCurrentCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d&) const override {
        out.setIdentity();
    }
    void getPreviousCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d&) const override {
        out.setIdentity();
    }
    void getCurrentInverseCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d&) const override {
        out.setIdentity();
    }
    void getPreviousInverseCameraPose(Eigen::Matrix4d& out, const Eigen::Matrix4d&) const override {
        out.setIdentity();
    }
    bool getTrackPoint(int, bool, double, double, double, Eigen::Vector3d&) const override {
        return false;
    }
    // The current pose is not counted: {3.0, 2.0, 1.0} has a trail of length 2, and {3.0} one of
    // length 0.
    int getTrailLength() const override { return static_cast<int>(times.size()) - 1; }
    // x in metres equals the time in seconds, so an expected offset is simply a difference of two
    // times.
    Eigen::Vector3d getTrailPosePosition(int index) const override {
        return Eigen::Vector3d(getTrailPoseTime(index), 0, 0);
    }
    Eigen::Vector4d getTrailPoseOrientation(int) const override {
        return Eigen::Vector4d(1, 0, 0, 0);
    }
    // Index -1 is the current pose and 0 the newest trail pose, hence the shift by one. An index
    // past the oldest pose makes at() throw instead of reading outside the list.
    double getTrailPoseTime(int index) const override { return times.at(index + 1); }
    int getTrailFrameNumber(int index) const override { return 10 - index; }
    int findTrailIndex(double) const override { return 0; }

private:
    std::vector<double> times;  // current first
};

TEST(SlamPoseSample, InterpolationIsReferencedToTheNewerPose) {
    struct Case {
        double time;
        bool found;
        double referenceTime;
        double offset;  // x of the interpolated pose relative to the reference
    };
    // A time between two poses takes the newer one as reference: 2.5 lies between 3 and 2, so the
    // offset is 2.5 - 3.0 = -0.5. A time that hits a pose exactly is referenced to that pose with
    // offset 0. Times newer than 3 or older than 1 are not extrapolated.
    const Case cases[] = {
        {3.5, false, 0, 0},     {2.5, true, 3.0, -0.5}, {2.0, true, 2.0, 0.0},
        {1.5, true, 2.0, -0.5}, {0.5, false, 0, 0},
    };
    const LineAdapter adapter({3.0, 2.0, 1.0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        double reference = -1;
        util::SE3 relative;
        ASSERT_EQ(odometry::interpolateTrailPose(adapter, false, c.time, reference, &relative),
                  c.found);
        // The relative pose is an optional output: with a null pointer the call must still give
        // the same verdict and the same reference time.
        double referenceOnly = -1;
        EXPECT_EQ(odometry::interpolateTrailPose(adapter, false, c.time, referenceOnly, nullptr),
                  c.found);
        // Without a result the outputs carry no expectation, so only the return value is checked.
        if (!c.found)
            continue;
        EXPECT_DOUBLE_EQ(reference, c.referenceTime);
        EXPECT_DOUBLE_EQ(referenceOnly, c.referenceTime);
        EXPECT_LT((relative.translation - Eigen::Vector3d(c.offset, 0, 0)).norm(), 1e-12);
        EXPECT_NEAR(relative.rotation.angularDistance(Eigen::Quaterniond::Identity()), 0, 1e-12);
    }
    // With no trail there is no pair of poses to interpolate between, so even the exact time of
    // the current pose is refused.
    const LineAdapter empty({3.0});
    double reference = 0;
    EXPECT_FALSE(odometry::interpolateTrailPose(empty, false, 3.0, reference, nullptr));
}

TEST(SlamPoseSample, SampleWithAndWithoutOrientation) {
    const LineAdapter adapter({3.0, 2.0, 1.0});
    std::unique_ptr<tracker::Frame> frame = tracker::Frame::create();
    frame->setImuToCamera(Eigen::Matrix4d::Identity());
    // These are borrowed pointers; `frame` keeps ownership and has to outlive both conversions.
    const std::vector<tracker::Frame*> frames{frame.get()};
    odometry::Parameters p;
    odometry::ExternalPoseMeasurement m;
    m.time = 2.5;
    m.position = Eigen::Vector3d(10, 0, 0);
    m.positionCovariance = Eigen::Matrix3d::Identity();
    m.orientationVariance = 4.0;

    // An external pose: the external frame's pose of the reference (current)
    // pose, half a metre further on.
    const slam::SlamPoseSample pose = odometry::toSlamPoseSample(m, adapter, false, frames, p);
    ASSERT_TRUE(pose.valid);
    // The sample carries the time of the reference pose, not the 2.5 s of the measurement.
    EXPECT_DOUBLE_EQ(pose.time, 3.0);
    EXPECT_TRUE(pose.hasOrientation);
    // The device covers 0.5 m between 2.5 s and 3 s, so the measured x of 10 becomes 10.5 at the
    // reference pose.
    EXPECT_LT((pose.position - Eigen::Vector3d(10.5, 0, 0)).norm(), 1e-12);
    // Identity with the scalar last, whereas LineAdapter gives its orientations with the scalar
    // first.
    EXPECT_LT((pose.orientation - Eigen::Vector4d(0, 0, 0, 1)).norm(), 1e-12);
    // The squared parameter scales both uncertainties of the measurement: the unit position
    // covariance becomes a, and the orientation variance of 4 becomes 4a on the diagonal.
    const double a = std::pow(static_cast<double>(p.odometry.absolutePoseStd), 2);
    EXPECT_TRUE(pose.positionCovariance.isApprox(Eigen::Matrix3d::Identity() * a));
    EXPECT_TRUE(pose.orientationCovariance.isApprox(Eigen::Matrix3d::Identity() * 4.0 * a));

    // A GNSS fix: its position with an unknown orientation.
    const slam::SlamPoseSample fix = odometry::toSlamPoseSample(m, adapter, true, frames, p);
    ASSERT_TRUE(fix.valid);
    EXPECT_FALSE(fix.hasOrientation);
    // The fix keeps x = 10 exactly; the half metre added to the external pose is not applied here.
    EXPECT_EQ(fix.position, m.position);
    EXPECT_EQ(fix.orientation, Eigen::Vector4d(0, 0, 0, 1));
    // Infinite variance marks the orientation as unknown, so the identity above is only a
    // placeholder. The off-diagonal terms stay zero.
    EXPECT_TRUE(std::isinf(fix.orientationCovariance(0, 0)));
    EXPECT_EQ(fix.orientationCovariance(0, 1), 0.0);
    const double g = p.odometry.positionOnlyPoseStd * p.odometry.positionOnlyPoseStd;
    EXPECT_TRUE(fix.positionCovariance.isApprox(Eigen::Matrix3d::Identity() * g));

    // Outside the trail: no sample.
    m.time = 0.5;
    EXPECT_FALSE(odometry::toSlamPoseSample(m, adapter, false, frames, p).valid);
}

}  // namespace
