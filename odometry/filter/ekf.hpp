#ifndef TAVIREL_ODOMETRY_FILTER_EKF_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_HPP

// The extended Kalman filter of the filter-based odometry: one state over the
// device's inertial state (position, velocity, orientation, biases, optional
// accelerometer scale and camera time shift), a trail of cloned camera poses
// and optional 3-D points, with one dense covariance over all of it (layout in
// ekf_state_layout.hpp).
//
// Owned by the odometry back end (a second one with a one-pose trail serves its
// output transform). All calls come from the back-end thread; the updates share
// work matrices owned by the filter, so calls on one filter are never
// concurrent.
//
// Conventions: quaternions are (w, x, y, z) and R(q) maps world coordinates to
// device coordinates; the world is z-up with gravity (0, 0, -gravityMagnitude).
// Pose index -1 is the current pose, 0 .. camPoseCount - 1 the trail poses,
// newest first. The covariance is held multiplied by noiseScale²: every
// variance the filter adds is scaled so, the gates scale their statistic back,
// and the getters return scaled values. Callers pass noise in physical units,
// except to updateLinear and update, whose noise matrix is already scaled.
//
// The output record reads the filter through EkfOutputSource and the
// triangulation through TrailPoseSource; their readers are among the
// operations below.

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf_output_source.hpp"
#include "odometry/filter/ekf_state_layout.hpp"
#include "odometry/filter/paired_jacobian.hpp"
#include "odometry/triangulation/trail_camera_poses.hpp"
#include "parameters/parameters.hpp"

namespace odometry {

class EKF : public EkfOutputSource, public TrailPoseSource {
public:
    // Gate results of testInnovation and testUpdate.
    static constexpr int kGateAccepted = 0;
    static constexpr int kGateRmseRejected = 2;
    static constexpr int kGateChiSquareRejected = 3;

    using MatrixRef = Eigen::Ref<const Eigen::MatrixXd>;
    using VectorRef = Eigen::Ref<const Eigen::VectorXd>;

    // One measured pose of the pose-list updates.
    struct PoseMeasurement {
        // World position of the pose.
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        // w, x, y, z, the state's convention (R(q) maps world to device).
        Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
        // -1 for the current pose, else a trail pose.
        int poseIndex = -1;
    };

    // The parameter record must outlive the filter. Throws for a configuration
    // the filter cannot run.
    static std::unique_ptr<EKF> create(const Parameters& parameters);

    virtual ~EKF() = default;

    // Set the current pose (moving the trail rigidly with it) and the
    // velocity; the orientation variance is reset, with a smaller fourth
    // component unless `uniformVariance`.
    virtual void initializeWithVelocity(const Eigen::Vector3d& position,
                                        const Eigen::Vector4d& orientation,
                                        const Eigen::Vector3d& velocity, bool uniformVariance) = 0;
    virtual void initializeAtRest(const Eigen::Vector3d& position,
                                  const Eigen::Vector4d& orientation, bool uniformVariance) = 0;

    // One IMU sample (time in seconds, rad/s, m/s², device frame). The first
    // sample starts the clock; a sample at or before the last accepted one and
    // a non-finite sample are dropped without changing anything.
    virtual void predict(double time, const Eigen::Vector3d& gyroscope,
                         const Eigen::Vector3d& accelerometer) = 0;

    // The state readers of EkfOutputSource. Without the BAT block the
    // accelerometer transform reads (1, 1, 1) and its variance zeros.

    // The configured trail length (not the number of filled poses).
    virtual int getCamPoseCount() const = 0;
    // Pose -1 or a trail pose; the index is not checked. Declared again here
    // because both interfaces name them.
    virtual Eigen::Vector3d getCamPosePosition(int poseIndex) const = 0;
    virtual Eigen::Vector4d getCamPoseOrientation(int poseIndex) const = 0;
    // Time of pose -1 (internal check 807 before the start) or of a filled
    // trail pose ("invalid vector subscript" otherwise).
    virtual double getCamPoseTime(int poseIndex) const = 0;
    virtual double getSpeed() const = 0;
    virtual double getHorizontalSpeed() const = 0;

    // Chi-square gate of residual r with R = σ² I: kGateAccepted or
    // kGateChiSquareRejected; more than 200 rows is std::out_of_range.
    virtual int testInnovation(const VectorRef& residual, const MatrixRef& jacobian,
                               double standardDeviation) = 0;
    // Kalman update with z = H x[0:c] + noise; H has c <= state size columns
    // (the rest are zero), R is in scaled units.
    virtual void updateLinear(const VectorRef& measurement, const MatrixRef& jacobian,
                              const MatrixRef& noise) = 0;
    // Kalman update with a caller-computed innovation; R in scaled units.
    virtual void update(const VectorRef& innovation, const MatrixRef& jacobian,
                        const MatrixRef& noise) = 0;
    // Heading of pose `poseIndex` from a magnetometer reading (device frame,
    // any unit): the horizontal direction of the offset-corrected field,
    // rotated into the world, is measured against magnetic north (world +y
    // turned towards +x by the declination in degrees). `variance` is across
    // that direction, in unit-vector units. `diagnostics`, when given,
    // receives the rotated field, even when no update follows (a reading
    // without horizontal component changes nothing).
    virtual void updateMagnetometer(const Eigen::Vector3d& field, double declinationDegrees,
                                    double variance, int poseIndex, double* diagnostics) = 0;

    // Velocity measurement with its covariance (physical units).
    virtual void updateVelocity(const Eigen::Vector3d& velocity,
                                const Eigen::Matrix3d& covariance) = 0;
    // Speed (norm of the velocity) measurement; skipped at near-zero velocity.
    virtual void updateSpeed(double speed, double variance) = 0;
    // Zero velocity; from the first call on, the start-up pseudo-measurement
    // stops.
    virtual void updateZeroVelocity(double variance) = 0;
    // Zero velocity during start-up, at most once per interval.
    virtual void applyStartupZeroVelocity() = 0;
    // At rest the gyroscope reads its bias.
    virtual void updateStationaryGyro(const Eigen::Vector3d& gyroscope, double variance) = 0;
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;

    // Absolute measurements of pose `poseIndex` (-1 or any negative value: the
    // current pose; an index past the trail is std::out_of_range), not gated.
    // Noise in physical units: variances, a covariance, and for the altitude a
    // standard deviation. The Jacobians end at the measured pose's last column.
    virtual void updatePosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance,
                                int poseIndex) = 0;
    virtual void updatePositionWithVariance(const Eigen::Vector3d& position, double variance,
                                            int poseIndex) = 0;
    virtual void updateHorizontalPosition(const Eigen::Vector2d& position,
                                          const Eigen::Matrix2d& covariance, int poseIndex) = 0;
    // The z component of the position.
    virtual void updateAltitude(float altitude, double standardDeviation, int poseIndex) = 0;
    virtual void updateVerticalVelocity(float verticalVelocity, double standardDeviation) = 0;
    // The quaternion components directly; the measurement's sign is chosen
    // against the measured pose's own quaternion (q and -q are the same
    // orientation).
    virtual void updateOrientation(const Eigen::Vector4d& orientation, double variance,
                                   int poseIndex) = 0;
    // One stacked update of every listed pose (positions, and with
    // `withOrientation` the sign-adjusted quaternions), R = variance I. An
    // empty list changes nothing.
    virtual void updatePoses(const std::vector<PoseMeasurement>& poses, double variance,
                             bool withOrientation) = 0;
    // The differences of consecutive list entries (newer minus older, of
    // positions and of sign-adjusted quaternions) measured against the same
    // differences of their state blocks. A pair naming one pose twice measures
    // nothing and is left out; fewer than two entries change nothing.
    virtual void updateRelativePoses(const std::vector<PoseMeasurement>& poses, double variance,
                                     bool withOrientation) = 0;

    // Copies of the inertial part of the state and covariance, and their
    // replacement (which also forgets the trail's time stamps).
    virtual void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const = 0;
    virtual void setInertialState(const Eigen::VectorXd& state,
                                  const Eigen::MatrixXd& covariance) = 0;
    // SFT, or 0 without it.
    virtual double getTimeShift() const = 0;
    // Moves every position (current, trail, state points) by position - POS.
    virtual void setPosition(const Eigen::Vector3d& position) = 0;
    // Moves and rotates the whole state rigidly so that pose `poseIndex` (any
    // negative value: the current pose) gets exactly (position, orientation).
    virtual void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                         int poseIndex) = 0;

    // RMSE gate (skipped for a negative limit), then chi-square gate (skipped
    // for a negative σ) of measured - predicted: kGateAccepted,
    // kGateRmseRejected or kGateChiSquareRejected.
    virtual int testUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                           const VectorRef& measured, double standardDeviation,
                           double rmseLimit) = 0;
    // Kalman update with R = σ² I (physical units); renormalises every
    // quaternion.
    virtual void applyUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                             const VectorRef& measured, double standardDeviation) = 0;
    // testUpdate of a Jacobian in paired form (paired_jacobian.hpp) with the
    // gate's σ and limit, then, when accepted and `apply` is set, applyUpdate
    // with `updateDeviation`. The products with H P are formed once, through
    // the factored form; the short-form covariance update keeps the covariance
    // exactly symmetric (its upper triangle is taken from the lower one).
    virtual int testAndApplyUpdate(const PairedJacobian& jacobian, const VectorRef& predicted,
                                   const VectorRef& measured, double gateDeviation,
                                   double rmseLimit, bool apply, double updateDeviation) = 0;

    // Clone the current pose into trail pose 0, dropping trail pose `dropIndex`
    // (-1: the oldest). Refused before the filter has started.
    virtual void augmentPoseTrail(int dropIndex) = 0;
    // Undo the clone of a frame that is not kept.
    virtual void dropNewestTrailPose() = 0;
    virtual Eigen::Vector3d getStatePoint(int pointIndex) const = 0;
    virtual void resetStatePoint(int pointIndex, const Eigen::Vector3d& point) = 0;
    // First state entry of a point; -1 for -1.
    virtual int getStatePointIndex(int pointIndex) const = 0;
    // Treat the oldest trail pose as exactly known, then free it.
    virtual void conditionOnLastPose() = 0;
    // Zero the covariance rows and columns of BGA, BAA and BAT.
    virtual void lockBiases() = 0;
    virtual void normalizeQuaternions(bool currentOnly) = 0;
    // Maps the covariance rows and columns of the current quaternion (and,
    // unless `currentOnly`, of every trail quaternion) through the Jacobian of
    // q / |q|, so that no variance is left along a quaternion's own direction.
    // The rotation Jacobians are those of the unnormalised quaternion: with
    // variance along its scale, updates explain residuals (a vertical velocity
    // at rest, say) by a scale that renormalising then drops, instead of by the
    // accelerometer bias, and the filter never learns that bias. Zero
    // quaternions are left alone; the state is not changed.
    virtual void projectQuaternionCovariance(bool currentOnly) = 0;
    // Starts the clock at `time`.
    virtual void setTime(double time) = 0;
    virtual bool isPositiveSemiDefinite() = 0;
    virtual void symmetrizeCovariance() = 0;
    // Replace the state / covariance; sizes are not checked.
    virtual void setState(const Eigen::VectorXd& state) = 0;
    virtual void setCovariance(const Eigen::MatrixXd& covariance) = 0;
    // Time of the last propagation; false before the filter has started.
    virtual bool getTime(double& time) const = 0;
    virtual const Eigen::VectorXd& getState() const = 0;
    virtual Eigen::MatrixXd copyCovariance() const = 0;
    virtual const Eigen::MatrixXd& getCovariance() const = 0;
    // The transform that clones the current pose and drops the oldest one.
    virtual Eigen::MatrixXd getAugmentationMatrix() const = 0;
    // The last propagation's transition Jacobian embedded in the identity.
    virtual Eigen::MatrixXd getInertialTransition() const = 0;
    // Two lines: the inertial blocks with their largest standard deviations,
    // then the time.
    virtual std::string stateAsString() const = 0;
    virtual int getStateSize() const = 0;
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EkfStateLayout& getStateLayout() const = 0;
};

}  // namespace odometry

#endif
