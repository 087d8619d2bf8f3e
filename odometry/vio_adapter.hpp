#ifndef TAVIREL_ODOMETRY_VIO_ADAPTER_HPP
#define TAVIREL_ODOMETRY_VIO_ADAPTER_HPP

// A read-only view of the odometry state for the tracker, the point-cloud
// handling and the SLAM hand-over, so that they work the same on either back
// end: camera poses of the current and previous frame, 3-D points of tracks,
// and the trail of past poses with their times and frame numbers.
//
// Owned by the back end that answers it; used on its processing thread only,
// during the back end's own step.
//
// Pose index −1 is the current pose, 0 … getTrailLength() − 1 the trail poses,
// newest first. `imuToCamera` is a camera's 4x4 IMU-to-camera matrix;
// orientations are w first and map world to device coordinates.

#include <vector>

#include <Eigen/Core>

namespace tracker {
class Frame;
}

namespace odometry {

struct Parameters;

class VioAdapter {
public:
    virtual ~VioAdapter() = default;

    virtual bool hasPose() const = 0;
    // The name the tracker's point prediction asks by.
    bool isReady() const { return hasPose(); }
    // Camera to world at the current (previous) pose.
    virtual void getCurrentCameraPose(Eigen::Matrix4d& out,
                                      const Eigen::Matrix4d& imuToCamera) const = 0;
    virtual void getPreviousCameraPose(Eigen::Matrix4d& out,
                                       const Eigen::Matrix4d& imuToCamera) const = 0;
    // World to camera at the current (previous) pose.
    virtual void getCurrentInverseCameraPose(Eigen::Matrix4d& out,
                                             const Eigen::Matrix4d& imuToCamera) const = 0;
    virtual void getPreviousInverseCameraPose(Eigen::Matrix4d& out,
                                              const Eigen::Matrix4d& imuToCamera) const = 0;
    // The world point of a track: its stereo depth in the trail or, when
    // allowed, a two-frame triangulation at least `minTriangulationDistance`
    // away; refused outside [minDistance, maxDistance] (a bound of 0 or less is
    // not checked).
    virtual bool getTrackPoint(int trackId, bool allowTriangulation,
                               double minTriangulationDistance, double minDistance,
                               double maxDistance, Eigen::Vector3d& out) const = 0;
    virtual int getTrailLength() const = 0;
    virtual Eigen::Vector3d getTrailPosePosition(int index) const = 0;
    virtual Eigen::Vector4d getTrailPoseOrientation(int index) const = 0;
    virtual double getTrailPoseTime(int index) const = 0;
    virtual int getTrailFrameNumber(int index) const = 0;
    // The trail pose nearest in time; −1 for the current pose.
    virtual int findTrailIndex(double time) const = 0;

    // getTrackPoint with the odometry's distance limits: triangulation only
    // without stereo and without `noTriangulation`.
    bool getTrackPointWithLimits(int trackId, const Parameters& parameters, bool noTriangulation,
                                 Eigen::Vector3d& out) const;
};

}  // namespace odometry

#endif
