#ifndef TAVIREL_ODOMETRY_FILTER_EKF_IMPL_HPP
#define TAVIREL_ODOMETRY_FILTER_EKF_IMPL_HPP

// The one implementation of the filter interface, private to the filter
// library. Its operations are defined by concern:
//   ekf.cpp                construction
//   ekf_maintenance.cpp    initialisation, maintenance and state readers
//   ekf_propagation.cpp    IMU propagation and the stationary hand-over
//   ekf_update.cpp         update core and gates
//   ekf_motion_updates.cpp motion and stationary measurement updates
//   ekf_pose_updates.cpp   position, altitude, orientation and pose-list updates
//   ekf_magnetometer.cpp   magnetometer heading update
//   ekf_trail.cpp          pose trail, state points and re-anchoring

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "odometry/filter/ekf.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "odometry/filter/ekf_work_storage.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace ekf_detail {

using SparseMatrix = Eigen::SparseMatrix<double>;

class EKFImplementation : public EKF {
public:
    explicit EKFImplementation(const Parameters& parameters);

    void initializeWithVelocity(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                                const Eigen::Vector3d& velocity, bool uniformVariance) override;
    void initializeAtRest(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                          bool uniformVariance) override;
    void predict(double time, const Eigen::Vector3d& gyroscope,
                 const Eigen::Vector3d& accelerometer) override;

    Eigen::Vector3d getPosition() const override { return x.segment<3>(layout.pos); }
    Eigen::Vector3d getVelocity() const override { return x.segment<3>(layout.vel); }
    Eigen::Vector4d getOrientation() const override { return x.segment<4>(layout.ori); }
    Eigen::Vector3d getGyroscopeBias() const override { return x.segment<3>(layout.bga); }
    Eigen::Vector3d getAccelerometerBias() const override { return x.segment<3>(layout.baa); }
    Eigen::Vector3d getAccelerometerTransform() const override {
        return layout.bat >= 0 ? Eigen::Vector3d(x.segment<3>(layout.bat))
                               : Eigen::Vector3d::Ones();
    }
    Eigen::Vector3d getGyroscopeBiasVariance() const override { return diagonal3(layout.bga); }
    Eigen::Vector3d getAccelerometerBiasVariance() const override { return diagonal3(layout.baa); }
    Eigen::Vector3d getAccelerometerTransformVariance() const override {
        return layout.bat >= 0 ? diagonal3(layout.bat) : Eigen::Vector3d::Zero();
    }
    Eigen::Matrix3d getPositionCovariance() const override {
        return P.block<3, 3>(layout.pos, layout.pos);
    }
    Eigen::Matrix3d getVelocityCovariance() const override {
        return P.block<3, 3>(layout.vel, layout.vel);
    }
    int getCamPoseCount() const override { return camPoseCount; }
    Eigen::Vector3d getCamPosePosition(int poseIndex) const override {
        return x.segment<3>(layout.camPositionIndex(poseIndex));
    }
    Eigen::Vector4d getCamPoseOrientation(int poseIndex) const override {
        return x.segment<4>(layout.camOrientationIndex(poseIndex));
    }
    double getCamPoseTime(int poseIndex) const override;
    double getSpeed() const override { return getVelocity().norm(); }
    double getHorizontalSpeed() const override { return getVelocity().head<2>().norm(); }

    int testInnovation(const VectorRef& residual, const MatrixRef& jacobian,
                       double standardDeviation) override;
    void updateLinear(const VectorRef& measurement, const MatrixRef& jacobian,
                      const MatrixRef& noise) override;
    void update(const VectorRef& innovation, const MatrixRef& jacobian,
                const MatrixRef& noise) override;
    void updateMagnetometer(const Eigen::Vector3d& field, double declinationDegrees,
                            double variance, int poseIndex, double* diagnostics) override;

    void updateVelocity(const Eigen::Vector3d& velocity,
                        const Eigen::Matrix3d& covariance) override;
    void updateSpeed(double speed, double variance) override;
    void updateZeroVelocity(double variance) override;
    void applyStartupZeroVelocity() override;
    void updateStationaryGyro(const Eigen::Vector3d& gyroscope, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updatePosition(const Eigen::Vector3d& position, const Eigen::Matrix3d& covariance,
                        int poseIndex) override;
    void updatePositionWithVariance(const Eigen::Vector3d& position, double variance,
                                    int poseIndex) override;
    void updateHorizontalPosition(const Eigen::Vector2d& position,
                                  const Eigen::Matrix2d& covariance, int poseIndex) override;
    void updateAltitude(float altitude, double standardDeviation, int poseIndex) override;
    void updateVerticalVelocity(float verticalVelocity, double standardDeviation) override;
    void updateOrientation(const Eigen::Vector4d& orientation, double variance,
                           int poseIndex) override;
    void updatePoses(const std::vector<PoseMeasurement>& poses, double variance,
                     bool withOrientation) override;
    void updateRelativePoses(const std::vector<PoseMeasurement>& poses, double variance,
                             bool withOrientation) override;

    void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override;
    void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override;
    double getTimeShift() const override { return layout.sft >= 0 ? x(layout.sft) : 0.0; }
    void setPosition(const Eigen::Vector3d& position) override;
    void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                 int poseIndex) override;

    int testUpdate(const MatrixRef& jacobian, const VectorRef& predicted, const VectorRef& measured,
                   double standardDeviation, double rmseLimit) override;
    int testAndApplyUpdate(const PairedJacobian& jacobian, const VectorRef& predicted,
                           const VectorRef& measured, double gateDeviation, double rmseLimit,
                           bool apply, double updateDeviation) override;
    void applyUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                     const VectorRef& measured, double standardDeviation) override;

    void augmentPoseTrail(int dropIndex) override;
    void dropNewestTrailPose() override;
    Eigen::Vector3d getStatePoint(int pointIndex) const override;
    void resetStatePoint(int pointIndex, const Eigen::Vector3d& point) override;
    int getStatePointIndex(int pointIndex) const override;
    void conditionOnLastPose() override;
    void lockBiases() override;
    void normalizeQuaternions(bool currentOnly) override;
    void projectQuaternionCovariance(bool currentOnly) override;
    void setTime(double time) override;
    bool isPositiveSemiDefinite() override;
    void symmetrizeCovariance() override;
    void setState(const Eigen::VectorXd& state) override { x = state; }
    void setCovariance(const Eigen::MatrixXd& covariance) override { P = covariance; }
    bool getTime(double& time) const override {
        time = startTime + elapsedTime;
        return !notStarted;
    }
    int getPoseCount() const override { return static_cast<int>(trailTimeStamps.size()) + 1; }
    const Eigen::VectorXd& getState() const override { return x; }
    Eigen::MatrixXd copyCovariance() const override { return P; }
    const Eigen::MatrixXd& getCovariance() const override { return P; }
    Eigen::MatrixXd getAugmentationMatrix() const override;
    Eigen::MatrixXd getInertialTransition() const override {
        return inertial->getTransitionBlock();
    }
    std::string stateAsString() const override;
    int getStateSize() const override { return stateSize; }
    void setStationary(bool value) override { stationary = value; }
    bool isStationary() const override { return stationary; }
    const EkfStateLayout& getStateLayout() const override { return layout; }

private:
    Eigen::Vector3d diagonal3(int offset) const { return P.diagonal().segment<3>(offset); }

    void setOrientationEverywhere(const Eigen::Vector4d& orientation, bool uniformVariance);
    void updateTiltFromAccelerometer(const Eigen::Vector3d& meanAccelerometer, double variance);
    // Scalar update of the norm of the first `components` velocity entries.
    void updateVelocityNorm(int components, double speed, double variance);
    void buildTrailTransforms();
    // x ← A x and P ← A P Aᵀ for the selection matrix A whose row r is e(sources[r])
    // (or zero for −1), with the rounding of the sparse products: each entry
    // is the source entry plus zero.
    void applyTrailTransform(const std::vector<int>& sources);
    // -1 for any negative index; an index past the trail is
    // std::out_of_range ("invalid vector subscript").
    int checkedPoseIndex(int poseIndex) const;
    // Identity block of a single-pose measurement: `rows` rows of `value`
    // (or its negation) at `column`, into the pose-update work storage, as
    // wide as the last measured column.
    Eigen::Block<Eigen::MatrixXd> selectionJacobian(Index rows, Index column);
    // The measured quaternion or its negation, whichever lies nearer the
    // state quaternion of pose `poseIndex`.
    Eigen::Vector4d signAdjusted(const Eigen::Vector4d& measured, int poseIndex) const;
    // Stacks the rows of updatePoses or updateRelativePoses into the
    // pose-update work storage and applies them; `relative` measures the
    // differences of consecutive entries.
    void updatePoseList(const std::vector<PoseMeasurement>& poses, double variance,
                        bool withOrientation, bool relative);

    // HP = H P[0:c, :] and HPHᵀ = HP[:, 0:c] Hᵀ.
    void computeProjection(const MatrixRef& jacobian);
    void computeProjection(const PairedJacobian& jacobian);
    // S = HPHᵀ + R factorised.
    void factorizeInnovation(const MatrixRef& noise);
    void computeInnovationCovariance(const MatrixRef& jacobian, const MatrixRef& noise);
    // f vᵀ S⁻¹ v for S = H P Hᵀ + σ² f I, compared with the 0.95 quantile.
    int chiSquareGate(const VectorRef& residual, const MatrixRef& jacobian,
                      double standardDeviation, double quantile);
    // The RMSE gate; a negative limit never fails.
    static bool failsRmseLimit(const VectorRef& residual, double rmseLimit);
    // The same over the projection already computed.
    int chiSquareStatistic(const VectorRef& residual, double standardDeviation, double quantile);
    // K from the factorised S, x += K y and the covariance update.
    void kalmanUpdate(const MatrixRef& jacobian, const MatrixRef& noise,
                      const VectorRef& innovation, bool joseph);
    void applyGain(const MatrixRef& jacobian, const MatrixRef& noise, const VectorRef& innovation,
                   bool joseph);
    // The short form through the whitened projection, for a positive-definite
    // S: half the products of the plain short form, and the covariance stays
    // exactly symmetric (its upper triangle is taken from the lower one).
    void symmetricShortFormUpdate(const VectorRef& innovation);
    void updateCovariance(const MatrixRef& jacobian, const MatrixRef& noise, Index rows,
                          bool joseph);
    void normalizeCurrentQuaternion();
    // P's rows and columns of the quaternion at `index` through the Jacobian
    // of q / |q|.
    void projectQuaternionAt(int index);
    // Multiplies the 3- or 4-entry block at `offset` of x, and its rows and
    // columns of P, by `block` (x ← T x, P ← T P Tᵀ for a block-diagonal T).
    template <int Size>
    void transformBlock(int offset, const Eigen::Matrix<double, Size, Size>& block);

    std::unique_ptr<EKFInertial> inertial;
    double noiseScaleSquared;
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd x;
    Eigen::MatrixXd P;

    // Work storage; no meaning between calls.
    Eigen::MatrixXd workA, workB;
    Eigen::VectorXd workVector;
    Eigen::MatrixXd hpBuffer;     // H P, m × n
    Eigen::MatrixXd gainBuffer;   // K, n × m
    Eigen::MatrixXd solveBuffer;  // S⁻¹ H P and R Kᵀ, m × n
    Eigen::MatrixXd sBuffer;      // S, m × m
    Eigen::MatrixXd hphtBuffer;   // H P Hᵀ, m × m
    Eigen::MatrixXd noiseBuffer;  // R built by the gates and applyUpdate, m × m
    Eigen::VectorXd innovationBuffer;
    Eigen::VectorXd solveVector;
    // The nonzero columns of a sparse Jacobian, with the Jacobian, the rows of
    // P and the columns of H P restricted to them.
    std::vector<int> activeColumns;
    Eigen::MatrixXd compactJacobianBuffer;  // m × k
    Eigen::MatrixXd compactRowsBuffer;      // k × n
    Eigen::MatrixXd compactHpBuffer;        // m × k
    // Paired Jacobians: the column runs of V, V P (3 × n), (H P) Vᵀ (m × 3)
    // and the dense form for the covariance updates that need it.
    std::vector<std::pair<Index, Index>> pointRuns;
    Eigen::Matrix<double, 3, Eigen::Dynamic> pointProjection;
    Eigen::MatrixXd projectedPointBuffer;
    Eigen::MatrixXd denseJacobianBuffer;
    // The pose, pose-list and magnetometer updates: Jacobian, measurement
    // and noise (updateLinear reads them while it uses the buffers above).
    Eigen::MatrixXd poseJacobianBuffer;
    Eigen::VectorXd poseMeasurementBuffer;
    Eigen::MatrixXd poseNoiseBuffer;
    InnovationFactorization factorization;

    std::vector<SparseMatrix> augmentationMatrices;
    SparseMatrix augmentationNoise;
    SparseMatrix dropNewestMatrix;
    // The same transforms as row sources: every row of the matrices above
    // holds at most one entry 1, so x ← A x and P ← A P Aᵀ are gathers. Entry
    // r is the state index row r reads, −1 for a row of zeros.
    std::vector<std::vector<int>> augmentationSources;
    std::vector<int> dropNewestSources;
    Eigen::Vector3d magnetometerOffset = Eigen::Vector3d::Zero();

    const Parameters& parameters;
    EkfStateLayout layout;
    int camPoseCount;
    int pointDimension;
    int stateSize;
    std::vector<double> trailTimeStamps;
    double elapsedTime = 0.0;
    double lastStartupZeroVelocityTime = -1.0;
    bool stationary = false;
    bool wasStationary = false;
    bool zeroVelocityApplied = false;
    double stationaryWeight = 0.0;
    double lastTime = -1.0;
    double startTime = -1.0;
    bool notStarted = true;
    util::RepeatedWarning nonFiniteSampleWarning;
};

}  // namespace ekf_detail
}  // namespace odometry

#endif
