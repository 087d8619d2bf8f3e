#include "odometry/filter/ekf.hpp"
#include "util/check_ids.hpp"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include <Eigen/SparseCore>

#include "odometry/filter/chi_square_quantile.hpp"
#include "odometry/filter/ekf_inertial.hpp"
#include "util/constant_tables.hpp"
#include "util/error.hpp"
#include "util/pose_math.hpp"
#include "util/warning.hpp"

namespace odometry {
namespace {

constexpr double kAugmentationNoise = 1e-12;
constexpr double kMinimumSpeed = 1e-7;

// Innovation covariances up to this many rows are factorised in storage that
// never reallocates; larger ones use a dynamic factorisation.
constexpr int kInlineRows = 128;
// Initial row capacity of the update work matrices (they only ever grow).
constexpr int kInitialRows = 32;
// Widest inertial part (POS .. SFT with BAT): bound of the auxiliary
// Jacobians, which end at an inertial column.
constexpr int kMaxInertialSize = 20;

using SparseMatrix = Eigen::SparseMatrix<double>;
using Triplet = Eigen::Triplet<double>;
using Index = Eigen::Index;
// Auxiliary-update Jacobians: at most 3 rows ending within the inertial part,
// in storage of fixed capacity.
using AuxiliaryJacobian =
    Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 3, kMaxInertialSize>;

// Grows `buffer` to at least rows × cols (never shrinks) and returns the
// top-left rows × cols view, so that updates of changing sizes reuse memory.
Eigen::Block<Eigen::MatrixXd> workView(Eigen::MatrixXd& buffer, Index rows, Index cols) {
    if (buffer.rows() < rows || buffer.cols() < cols) {
        buffer.resize(std::max(rows, buffer.rows()), std::max(cols, buffer.cols()));
    }
    return buffer.topLeftCorner(rows, cols);
}

Eigen::VectorBlock<Eigen::VectorXd> workView(Eigen::VectorXd& buffer, Index size) {
    if (buffer.size() < size)
        buffer.resize(size);
    return buffer.head(size);
}

// Even split of `size` into pieces of at most `limit`.
Index panelSize(Index size, Index limit) {
    const Index pieces = std::max<Index>(1, (size + limit - 1) / limit);
    return (size + pieces - 1) / pieces;
}

// dst += lhs · rhs (dst -= lhs · rhs with `subtract`), in panels small enough
// for Eigen to pack its operands on the stack: one product at the full state
// size would take its packing buffers from the heap.
template <class Dst, class Lhs, class Rhs>
void addProduct(Dst dst, const Lhs& lhs, const Rhs& rhs, bool subtract = false) {
    constexpr Index kPanelBytes = 112 * 1024;
    const Index depth = std::max<Index>(lhs.cols(), 1);
    const Index limit =
        std::max<Index>(8, kPanelBytes / (static_cast<Index>(sizeof(double)) * depth));
    const Index width = panelSize(dst.cols(), limit);
    const Index height = panelSize(dst.rows(), limit);
    for (Index j = 0; j < dst.cols(); j += width) {
        const Index w = std::min(width, dst.cols() - j);
        for (Index i = 0; i < dst.rows(); i += height) {
            const Index h = std::min(height, dst.rows() - i);
            if (subtract) {
                dst.block(i, j, h, w).noalias() -= lhs.middleRows(i, h) * rhs.middleCols(j, w);
            } else {
                dst.block(i, j, h, w).noalias() += lhs.middleRows(i, h) * rhs.middleCols(j, w);
            }
        }
    }
}

// LDLᵀ factorisation (with pivoting) of the innovation covariance.
class InnovationFactorization {
public:
    template <class Derived>
    void compute(const Eigen::MatrixBase<Derived>& s) {
        rows = s.rows();
        if (rows <= kInlineRows) {
            small.compute(s);
        } else {
            large.compute(s);
        }
    }

    // dst = S⁻¹ rhs.
    template <class Rhs, class Dst>
    void solve(const Rhs& rhs, Dst&& dst) const {
        if (rows <= kInlineRows) {
            dst = small.solve(rhs);
        } else {
            dst = large.solve(rhs);
        }
    }

private:
    using InlineMatrix =
        Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kInlineRows, kInlineRows>;
    Index rows = 0;
    Eigen::LDLT<InlineMatrix> small;
    Eigen::LDLT<Eigen::MatrixXd> large;
};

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

    void updateVelocity(const Eigen::Vector3d& velocity,
                        const Eigen::Matrix3d& covariance) override;
    void updateSpeed(double speed, double variance) override;
    void updateZeroVelocity(double variance) override;
    void applyStartupZeroVelocity() override;
    void updateStationaryGyro(const Eigen::Vector3d& gyroscope, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void updateVerticalVelocity(float verticalVelocity, double standardDeviation) override;

    void getInertialState(Eigen::VectorXd& state, Eigen::MatrixXd& covariance) const override;
    void setInertialState(const Eigen::VectorXd& state, const Eigen::MatrixXd& covariance) override;
    double getTimeShift() const override { return layout.sft >= 0 ? x(layout.sft) : 0.0; }
    void setPosition(const Eigen::Vector3d& position) override;
    void setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                 int poseIndex) override;

    int testUpdate(const MatrixRef& jacobian, const VectorRef& predicted, const VectorRef& measured,
                   double standardDeviation, double rmseLimit) override;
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

    // HP = H P[0:c, :] and S = HP[:, 0:c] Hᵀ + R, S factorised.
    void computeInnovationCovariance(const MatrixRef& jacobian, const MatrixRef& noise);
    // f vᵀ S⁻¹ v for S = H P Hᵀ + σ² f I, compared with the 0.95 quantile.
    int chiSquareGate(const VectorRef& residual, const MatrixRef& jacobian,
                      double standardDeviation, double quantile);
    // K from the factorised S, x += K y and the covariance update.
    void kalmanUpdate(const MatrixRef& jacobian, const MatrixRef& noise,
                      const VectorRef& innovation, bool joseph);
    void updateCovariance(const MatrixRef& jacobian, const MatrixRef& noise, Index rows,
                          bool joseph);
    void normalizeCurrentQuaternion();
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
    Eigen::MatrixXd noiseBuffer;  // R built by the gates and applyUpdate, m × m
    Eigen::VectorXd innovationBuffer;
    Eigen::VectorXd solveVector;
    // The nonzero columns of a sparse Jacobian, with the Jacobian, the rows of
    // P and the columns of H P restricted to them.
    std::vector<int> activeColumns;
    Eigen::MatrixXd compactJacobianBuffer;  // m × k
    Eigen::MatrixXd compactRowsBuffer;      // k × n
    Eigen::MatrixXd compactHpBuffer;        // m × k
    InnovationFactorization factorization;

    std::vector<SparseMatrix> augmentationMatrices;
    SparseMatrix augmentationNoise;
    SparseMatrix dropNewestMatrix;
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

bool hasThreeValues(const std::vector<double>& values) {
    return values.size() == 3;
}

Eigen::Vector3d vector3(const std::vector<double>& values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

EKFImplementation::EKFImplementation(const Parameters& parameters)
    : noiseScaleSquared(parameters.odometry.noiseScale * parameters.odometry.noiseScale),
      parameters(parameters),
      layout(parameters) {
    const ParametersOdometry& o = parameters.odometry;
    // Refuse what the filter cannot run before anything is built.
    if (o.cameraTrailLength < 0) {
        util::throwError("odometry.cameraTrailLength must not be negative, got %d.",
                         o.cameraTrailLength);
    }
    if (o.statePointCount < 0) {
        util::throwError("statePointCount must not be negative, got %d.", o.statePointCount);
    }
    if (o.accumulateStationarySamples && !o.skipPropagationWhenStationary) {
        util::throwError(
            "accumulateStationarySamples requires skipPropagationWhenStationary to be set.");
    }

    camPoseCount = static_cast<int>(layout.camPoseCount);
    pointDimension = static_cast<int>(3 * layout.statePointCount);
    stateSize = static_cast<int>(layout.stateDim());
    const int n = stateSize;
    trailTimeStamps.reserve(static_cast<std::size_t>(camPoseCount) + 1);

    x = Eigen::VectorXd::Zero(n);
    P = Eigen::MatrixXd::Zero(n, n);
    workA = Eigen::MatrixXd::Zero(n, n);
    workB = Eigen::MatrixXd::Zero(n, n);
    workVector = Eigen::VectorXd::Zero(n);
    hpBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    gainBuffer = Eigen::MatrixXd::Zero(n, kInitialRows);
    solveBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    sBuffer = Eigen::MatrixXd::Zero(kInitialRows, kInitialRows);
    noiseBuffer = Eigen::MatrixXd::Zero(kInitialRows, kInitialRows);
    innovationBuffer = Eigen::VectorXd::Zero(kInitialRows);
    solveVector = Eigen::VectorXd::Zero(kInitialRows);
    activeColumns.reserve(static_cast<std::size_t>(n));
    compactJacobianBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);
    compactRowsBuffer = Eigen::MatrixXd::Zero(n, n);
    compactHpBuffer = Eigen::MatrixXd::Zero(kInitialRows, n);

    const Eigen::Vector4d identity(1.0, 0.0, 0.0, 0.0);
    x.segment<4>(layout.ori) = identity;
    for (int i = 0; i < camPoseCount; ++i) {
        x.segment<4>(layout.camOrientationIndex(i)) = identity;
    }
    if (hasThreeValues(o.initialPosition))
        x.segment<3>(layout.pos) = vector3(o.initialPosition);
    if (hasThreeValues(o.initialVelocity))
        x.segment<3>(layout.vel) = vector3(o.initialVelocity);
    if (hasThreeValues(o.initialGyroscopeBias)) {
        x.segment<3>(layout.bga) = vector3(o.initialGyroscopeBias);
    }
    if (hasThreeValues(o.initialAccelerometerBias)) {
        x.segment<3>(layout.baa) = vector3(o.initialAccelerometerBias);
    }
    const auto setDiagonal = [&](int offset, int size, double standardDeviation) {
        P.diagonal().segment(offset, size).setConstant(standardDeviation * standardDeviation);
    };
    if (layout.bat >= 0) {
        x.segment<3>(layout.bat).setOnes();
        if (hasThreeValues(o.initialAccelerometerTransform)) {
            x.segment<3>(layout.bat) = vector3(o.initialAccelerometerTransform);
        }
        setDiagonal(layout.bat, 3, o.accelerometerTransformStd);
    }
    if (layout.sft >= 0)
        setDiagonal(layout.sft, 1, o.initialTimeShiftStd);
    if (hasThreeValues(o.magnetometerOffset))
        magnetometerOffset = vector3(o.magnetometerOffset);
    setDiagonal(layout.pos, 3, o.initialPositionStd);
    setDiagonal(layout.vel, 3, o.initialVelocityStd);
    setDiagonal(layout.ori, 4, 1.0);
    setDiagonal(layout.bga, 3, o.initialGyroscopeBiasStd);
    setDiagonal(layout.baa, 3, o.initialAccelerometerBiasStd);
    for (int i = 0; i < camPoseCount; ++i) {
        setDiagonal(layout.camPositionIndex(i), 3, o.initialTrailPositionStd);
        setDiagonal(layout.camOrientationIndex(i), 4, o.initialTrailOrientationStd);
    }
    P *= noiseScaleSquared;

    buildTrailTransforms();
    inertial = createEKFInertial(layout.cam, parameters, P);
}

void EKFImplementation::buildTrailTransforms() {
    const int n = stateSize;
    const int cam = layout.cam;
    std::vector<Triplet> triplets;
    triplets.reserve(static_cast<std::size_t>(n));
    augmentationMatrices.clear();
    augmentationMatrices.reserve(static_cast<std::size_t>(camPoseCount));
    for (int b = 0; b < camPoseCount; ++b) {
        triplets.clear();
        for (int k = 0; k < cam; ++k)
            triplets.emplace_back(k, k, 1.0);
        for (int r = 0; r < 3; ++r)
            triplets.emplace_back(cam + r, layout.pos + r, 1.0);
        for (int r = 0; r < 4; ++r)
            triplets.emplace_back(cam + 3 + r, layout.ori + r, 1.0);
        for (int k = cam; k < cam + 7 * b; ++k)
            triplets.emplace_back(k + 7, k, 1.0);
        for (int k = cam + 7 * b + 7; k < n; ++k)
            triplets.emplace_back(k, k, 1.0);
        SparseMatrix a(n, n);
        a.setFromTriplets(triplets.begin(), triplets.end());
        a.makeCompressed();
        augmentationMatrices.push_back(std::move(a));
    }

    triplets.clear();
    if (camPoseCount > 0) {
        for (int k = cam; k < cam + 7; ++k) {
            triplets.emplace_back(k, k, kAugmentationNoise * noiseScaleSquared);
        }
    }
    augmentationNoise.resize(n, n);
    augmentationNoise.setFromTriplets(triplets.begin(), triplets.end());
    augmentationNoise.makeCompressed();

    triplets.clear();
    const int m = n - pointDimension;
    for (int k = 0; k < cam; ++k)
        triplets.emplace_back(k, k, 1.0);
    for (int k = cam; k < m - 7; ++k)
        triplets.emplace_back(k, k + 7, 1.0);
    for (int k = m; k < n; ++k)
        triplets.emplace_back(k, k, 1.0);
    dropNewestMatrix.resize(n, n);
    dropNewestMatrix.setFromTriplets(triplets.begin(), triplets.end());
    dropNewestMatrix.makeCompressed();
}

// ---------------------------------------------------------------------------
// Initialisation and maintenance

void EKFImplementation::setOrientationEverywhere(const Eigen::Vector4d& orientation,
                                                 bool uniformVariance) {
    const ParametersOdometry& o = parameters.odometry;
    x.segment<4>(layout.ori) = orientation;
    for (int i = 0; i < camPoseCount; ++i) {
        x.segment<4>(layout.camOrientationIndex(i)) = orientation;
    }
    const double variance = o.orientationResetStd * o.orientationResetStd * noiseScaleSquared;
    const double zFactor = uniformVariance ? 1.0 : o.orientationResetZFactor;
    P.block<4, 4>(layout.ori, layout.ori) =
        Eigen::Vector4d(1.0, 1.0, 1.0, zFactor).asDiagonal() * variance;
}

void EKFImplementation::initializeWithVelocity(const Eigen::Vector3d& position,
                                               const Eigen::Vector4d& orientation,
                                               const Eigen::Vector3d& velocity,
                                               bool uniformVariance) {
    setOrientationEverywhere(orientation, uniformVariance);
    setPose(position, orientation, -1);
    x.segment<3>(layout.vel) = velocity;
}

void EKFImplementation::initializeAtRest(const Eigen::Vector3d& position,
                                         const Eigen::Vector4d& orientation, bool uniformVariance) {
    initializeWithVelocity(position, orientation, Eigen::Vector3d::Zero(), uniformVariance);
}

void EKFImplementation::lockBiases() {
    const auto zero = [&](int offset) {
        P.middleRows<3>(offset).setZero();
        P.middleCols<3>(offset).setZero();
    };
    zero(layout.bga);
    zero(layout.baa);
    if (layout.bat >= 0)
        zero(layout.bat);
}

void EKFImplementation::symmetrizeCovariance() {
    workA.noalias() = 0.5 * (P + P.transpose());
    P.swap(workA);
}

void EKFImplementation::normalizeCurrentQuaternion() {
    auto q = x.segment<4>(layout.ori);
    const double squaredNorm = q.squaredNorm();
    if (squaredNorm > 0.0)
        q /= std::sqrt(squaredNorm);
}

void EKFImplementation::normalizeQuaternions(bool currentOnly) {
    normalizeCurrentQuaternion();
    if (currentOnly)
        return;
    for (int i = 0; i < camPoseCount; ++i) {
        auto q = x.segment<4>(layout.camOrientationIndex(i));
        const double squaredNorm = q.squaredNorm();
        if (squaredNorm > 0.0)
            q /= std::sqrt(squaredNorm);
    }
}

void EKFImplementation::setTime(double time) {
    startTime = time;
    lastTime = time;
    elapsedTime = 0.0;
    notStarted = false;
}

bool EKFImplementation::isPositiveSemiDefinite() {
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(P, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return !(solver.eigenvalues().array() < 0.0).any();
}

void EKFImplementation::getInertialState(Eigen::VectorXd& state,
                                         Eigen::MatrixXd& covariance) const {
    const int cam = layout.cam;
    state = x.head(cam);
    covariance = P.topLeftCorner(cam, cam);
}

void EKFImplementation::setInertialState(const Eigen::VectorXd& state,
                                         const Eigen::MatrixXd& covariance) {
    const int cam = layout.cam;
    x.head(cam) = state.head(cam);
    P.topLeftCorner(cam, cam) = covariance.topLeftCorner(cam, cam);
    trailTimeStamps.clear();
}

std::string EKFImplementation::stateAsString() const {
    const Eigen::VectorXd variances = P.diagonal().head(layout.cam);
    std::stringstream text;
    const EkfVariable blocks[] = {EkfVariable::POS, EkfVariable::VEL, EkfVariable::ORI,
                                  EkfVariable::BGA, EkfVariable::BAA, EkfVariable::BAT,
                                  EkfVariable::SFT};
    for (const EkfVariable block : blocks) {
        const int offset = layout.index(block);
        if (offset < 0)
            continue;
        const int size = block == EkfVariable::ORI ? 4 : (block == EkfVariable::SFT ? 1 : 3);
        text << ekfVariableNames[static_cast<int>(block)] << " ";
        for (int k = 0; k < size; ++k) {
            text << std::setprecision(3) << x(offset + k) << " ";
        }
        const auto blockVariances = variances.segment(offset, size);
        if ((blockVariances.array() < 0.0).any())
            text << " [NEGATIVE VARIANCE] ";
        const double largest = blockVariances.maxCoeff();
        const double deviation =
            largest < 0.0 ? std::numeric_limits<double>::quiet_NaN() : std::sqrt(largest);
        text << " [" << std::setprecision(2) << deviation << "], ";
        if (block == EkfVariable::ORI)
            text << "\n ";
    }
    text << std::fixed << std::setprecision(3) << "t " << elapsedTime;
    if (stationary)
        text << " [stat.]";
    return text.str();
}

// ---------------------------------------------------------------------------
// Propagation

void EKFImplementation::predict(double time, const Eigen::Vector3d& gyroscope,
                                const Eigen::Vector3d& accelerometer) {
    if (!std::isfinite(time) || !gyroscope.allFinite() || !accelerometer.allFinite()) {
        if (nonFiniteSampleWarning.tick()) {
            util::warn("EKF: dropped a non-finite IMU sample (%zu so far).",
                       nonFiniteSampleWarning.count);
        }
        return;
    }
    if (notStarted) {
        startTime = time;
        lastTime = time;
        elapsedTime = 0.0;
        notStarted = false;
        return;
    }
    const double dt = time - lastTime;
    // A repeated or older time stamp is dropped and does not move the clock:
    // the next sample integrates from the last accepted one.
    if (!(dt > 0.0))
        return;
    lastTime = time;
    elapsedTime = time - startTime;

    const ParametersOdometry& o = parameters.odometry;
    if (stationary) {
        if (!wasStationary) {
            updateZeroVelocity(o.zeroVelocityVariance);
            if (o.stationaryGyroVariance > 0.0) {
                updateStationaryGyro(gyroscope, o.stationaryGyroVariance);
            }
            normalizeQuaternions(false);
        }
        // The constructor refused accumulation without the stationary skip.
        if (o.accumulateStationarySamples) {
            if (!wasStationary) {
                stationaryWeight = 0.0;
                stationaryGyroSum.setZero();
                stationaryAccSum.setZero();
            }
            stationaryWeight += dt;
            stationaryGyroSum += gyroscope * dt;
            stationaryAccSum += accelerometer * dt;
            const double decay = std::exp(-dt * o.gyroscopeBiasDecayRate);
            stationaryWeight *= decay;
            stationaryGyroSum *= decay;
            stationaryAccSum *= decay;
        }
    } else if (wasStationary && stationaryWeight > 0.0 && o.accumulateStationarySamples) {
        updateTiltFromAccelerometer(stationaryAccSum / stationaryWeight, o.zeroVelocityVariance);
        if (o.stationaryGyroVariance > 0.0) {
            updateStationaryGyro(stationaryGyroSum / stationaryWeight, o.stationaryGyroVariance);
        }
        updateZeroVelocity(o.zeroVelocityVariance);
        normalizeQuaternions(false);
    }
    wasStationary = stationary;
    inertial->propagate(dt, gyroscope, accelerometer, stationary, x, P, layout);
}

// ---------------------------------------------------------------------------
// Update core and gates

void EKFImplementation::computeInnovationCovariance(const MatrixRef& jacobian,
                                                    const MatrixRef& noise) {
    const Index m = jacobian.rows();
    const Index c = jacobian.cols();
    const Index n = stateSize;
    auto hp = workView(hpBuffer, m, n);
    auto s = workView(sBuffer, m, m);
    hp.setZero();
    s = noise;

    // A track's Jacobian reads only a few trail poses: when most of its
    // columns are zero, the products run over the others alone.
    activeColumns.clear();
    for (Index j = 0; j < c; ++j) {
        if (!jacobian.col(j).isZero(0.0))
            activeColumns.push_back(static_cast<int>(j));
    }
    const Index k = static_cast<Index>(activeColumns.size());
    if (2 * k > c) {
        addProduct(hp, jacobian, P.topRows(c));
        addProduct(s, hp.leftCols(c), jacobian.transpose());
    } else {
        auto compactJacobian = workView(compactJacobianBuffer, m, k);
        auto compactRows = workView(compactRowsBuffer, k, n);
        for (Index t = 0; t < k; ++t)
            compactJacobian.col(t) = jacobian.col(activeColumns[t]);
        for (Index j = 0; j < n; ++j) {
            for (Index t = 0; t < k; ++t)
                compactRows(t, j) = P(activeColumns[t], j);
        }
        addProduct(hp, compactJacobian, compactRows);
        auto compactHp = workView(compactHpBuffer, m, k);
        for (Index t = 0; t < k; ++t)
            compactHp.col(t) = hp.col(activeColumns[t]);
        addProduct(s, compactHp, compactJacobian.transpose());
    }
    factorization.compute(s);
}

int EKFImplementation::chiSquareGate(const VectorRef& residual, const MatrixRef& jacobian,
                                     double standardDeviation, double quantile) {
    const Index m = jacobian.rows();
    if (m == 0)
        return kGateAccepted;
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= standardDeviation * standardDeviation * noiseScaleSquared;
    computeInnovationCovariance(jacobian, noise);
    auto solved = workView(solveVector, m);
    factorization.solve(residual, solved);
    const double statistic = noiseScaleSquared * residual.dot(solved);
    // A statistic that is not a number is rejected.
    if (!(statistic <= quantile))
        return kGateChiSquareRejected;
    return kGateAccepted;
}

int EKFImplementation::testInnovation(const VectorRef& residual, const MatrixRef& jacobian,
                                      double standardDeviation) {
    // More than 200 rows: std::out_of_range before anything is computed.
    const double quantile = util::chiSquare95(static_cast<std::size_t>(jacobian.rows()));
    return chiSquareGate(residual, jacobian, standardDeviation, quantile);
}

int EKFImplementation::testUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                                  const VectorRef& measured, double standardDeviation,
                                  double rmseLimit) {
    const Index m = jacobian.rows();
    auto residual = workView(innovationBuffer, m);
    residual = measured - predicted;
    if (rmseLimit >= 0.0) {
        // With no rows the quotient is not a number and the test passes.
        const double rmse = std::sqrt(residual.squaredNorm() / static_cast<double>(m));
        if (rmse > rmseLimit)
            return kGateRmseRejected;
    }
    if (!(standardDeviation < 0.0)) {
        const double quantile = chiSquareQuantile95(m);
        if (chiSquareGate(residual, jacobian, standardDeviation, quantile) != kGateAccepted) {
            return kGateChiSquareRejected;
        }
    }
    return kGateAccepted;
}

void EKFImplementation::updateCovariance(const MatrixRef& jacobian, const MatrixRef& noise,
                                         Index rows, bool joseph) {
    const Index n = stateSize;
    auto gain = workView(gainBuffer, n, rows);
    auto hp = workView(hpBuffer, rows, n);
    if (!joseph) {
        addProduct(P.leftCols(n), gain, hp, true);
        return;
    }
    // (I - K H) P (I - K H)ᵀ + K R Kᵀ.
    const Index c = jacobian.cols();
    workA.setIdentity();
    addProduct(workA.leftCols(c), gain, jacobian, true);
    workB.setZero();
    addProduct(workB.leftCols(n), workA, P);
    P.setZero();
    addProduct(P.leftCols(n), workB, workA.transpose());
    auto noiseGainT = workView(solveBuffer, rows, n);
    noiseGainT.noalias() = noise * gain.transpose();
    addProduct(P.leftCols(n), gain, noiseGainT);
}

void EKFImplementation::kalmanUpdate(const MatrixRef& jacobian, const MatrixRef& noise,
                                     const VectorRef& innovation, bool joseph) {
    const Index m = jacobian.rows();
    const Index n = stateSize;
    computeInnovationCovariance(jacobian, noise);
    auto hp = workView(hpBuffer, m, n);
    auto solved = workView(solveBuffer, m, n);
    factorization.solve(hp, solved);
    auto gain = workView(gainBuffer, n, m);
    gain = solved.transpose();
    x.noalias() += gain * innovation;
    updateCovariance(jacobian, noise, m, joseph);
}

void EKFImplementation::updateLinear(const VectorRef& measurement, const MatrixRef& jacobian,
                                     const MatrixRef& noise) {
    const Index m = jacobian.rows();
    if (m == 0)
        return;
    auto innovation = workView(innovationBuffer, m);
    innovation = measurement;
    innovation.noalias() -= jacobian * x.head(jacobian.cols());
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeCurrentQuaternion();
}

void EKFImplementation::update(const VectorRef& innovation, const MatrixRef& jacobian,
                               const MatrixRef& noise) {
    if (jacobian.rows() == 0)
        return;
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeCurrentQuaternion();
}

void EKFImplementation::applyUpdate(const MatrixRef& jacobian, const VectorRef& predicted,
                                    const VectorRef& measured, double standardDeviation) {
    const Index m = jacobian.rows();
    if (m == 0)
        return;
    auto noise = workView(noiseBuffer, m, m);
    noise.setIdentity();
    noise *= standardDeviation * standardDeviation * noiseScaleSquared;
    auto innovation = workView(innovationBuffer, m);
    innovation = measured - predicted;
    kalmanUpdate(jacobian, noise, innovation, parameters.odometry.josephCovarianceUpdate);
    normalizeQuaternions(false);
}

// ---------------------------------------------------------------------------
// Motion and stationary updates

void EKFImplementation::updateVelocity(const Eigen::Vector3d& velocity,
                                       const Eigen::Matrix3d& covariance) {
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.vel + 3);
    h.block<3, 3>(0, layout.vel).setIdentity();
    const Eigen::Matrix3d noise = noiseScaleSquared * covariance;
    updateLinear(velocity, h, noise);
}

void EKFImplementation::updateZeroVelocity(double variance) {
    zeroVelocityApplied = true;
    updateVelocity(Eigen::Vector3d::Zero(), variance * Eigen::Matrix3d::Identity());
}

void EKFImplementation::applyStartupZeroVelocity() {
    const ParametersOdometry& o = parameters.odometry;
    if (zeroVelocityApplied)
        return;
    const double t = elapsedTime;
    if (t > o.startupZeroVelocityDuration)
        return;
    if (o.startupZeroVelocityInterval > t - lastStartupZeroVelocityTime)
        return;
    lastStartupZeroVelocityTime = t;
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.vel + 3);
    h.block<3, 3>(0, layout.vel).setIdentity();
    const double variance = std::exp(2.0 * t / o.startupZeroVelocityTimeConstant) *
                            noiseScaleSquared * o.startupZeroVelocityVariance;
    const Eigen::Matrix3d noise = variance * Eigen::Matrix3d::Identity();
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    updateLinear(zero, h, noise);
}

void EKFImplementation::updateStationaryGyro(const Eigen::Vector3d& gyroscope, double variance) {
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, layout.bga + 3);
    h.block<3, 3>(0, layout.bga).setIdentity();
    const Eigen::Matrix3d noise = noiseScaleSquared * variance * Eigen::Matrix3d::Identity();
    updateLinear(gyroscope, h, noise);
}

void EKFImplementation::updateVerticalVelocity(float verticalVelocity, double standardDeviation) {
    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(1, layout.vel + 3);
    h(0, layout.vel + 2) = 1.0;
    const Eigen::Matrix<double, 1, 1> measurement(static_cast<double>(verticalVelocity));
    const Eigen::Matrix<double, 1, 1> noise(noiseScaleSquared * standardDeviation *
                                            standardDeviation);
    updateLinear(measurement, h, noise);
    symmetrizeCovariance();
}

void EKFImplementation::updateSpeed(double speed, double variance) {
    updateVelocityNorm(3, speed, variance);
}

void EKFImplementation::updateHorizontalSpeed(double speed, double variance) {
    updateVelocityNorm(2, speed, variance);
}

void EKFImplementation::updateVelocityNorm(int components, double speed, double variance) {
    const int vel = layout.vel;
    const Eigen::Vector3d velocity = components == 3 ? Eigen::Vector3d(x.segment<3>(vel))
                                                     : Eigen::Vector3d(x(vel), x(vel + 1), 0.0);
    const double norm = velocity.norm();
    if (norm <= kMinimumSpeed)
        return;
    const Index c = vel + components;
    const Index n = stateSize;
    Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, kMaxInertialSize> h =
        Eigen::Matrix<double, 1, Eigen::Dynamic, Eigen::RowMajor, 1, kMaxInertialSize>::Zero(1, c);
    h.segment(vel, components) = velocity.head(components).transpose() / norm;
    auto hp = workView(hpBuffer, 1, n);
    hp.noalias() = h * P.topRows(c);
    const double predictedVariance = hp.row(0).head(c).dot(h);
    auto gain = workView(gainBuffer, n, 1);
    gain = hp.transpose() / (predictedVariance + variance * noiseScaleSquared);
    x.noalias() += (speed - norm) * gain;
    P.noalias() -= gain * hp;
    normalizeCurrentQuaternion();
}

void EKFImplementation::updateTiltFromAccelerometer(const Eigen::Vector3d& meanAccelerometer,
                                                    double variance) {
    const int baa = layout.baa, bat = layout.bat, ori = layout.ori;
    const Index c = std::max(baa, bat) + 3;
    const Index n = stateSize;
    Eigen::Matrix<double, 9, 4> dR;
    const Eigen::Matrix3d r =
        util::quaternionToRotationMatrixWithDerivative<double>(x.segment<4>(ori), dR);
    const Eigen::Vector3d gravity(0.0, 0.0, -parameters.odometry.gravityMagnitude);
    const Eigen::Vector3d measured =
        bat >= 0 ? Eigen::Vector3d(x.segment<3>(bat).cwiseProduct(meanAccelerometer))
                 : meanAccelerometer;
    const Eigen::Vector3d residual = measured - (x.segment<3>(baa) - r * gravity);

    AuxiliaryJacobian h = AuxiliaryJacobian::Zero(3, c);
    for (int j = 0; j < 4; ++j)
        h.col(ori + j) = -util::rotationMatrixPartial(dR, j) * gravity;
    h.block<3, 3>(0, baa).setIdentity();
    if (bat >= 0)
        h.block<3, 3>(0, bat) = -meanAccelerometer.asDiagonal().toDenseMatrix();
    const Eigen::Matrix3d noise = variance * noiseScaleSquared * Eigen::Matrix3d::Identity();

    computeInnovationCovariance(h, noise);
    auto hp = workView(hpBuffer, 3, n);
    auto solved = workView(solveBuffer, 3, n);
    factorization.solve(hp, solved);
    auto gain = workView(gainBuffer, n, 3);
    gain = solved.transpose();
    x.noalias() += gain * residual;
    addProduct(P.leftCols(stateSize), gain, hp, true);
}

// ---------------------------------------------------------------------------
// Trail, state points and re-anchoring

double EKFImplementation::getCamPoseTime(int poseIndex) const {
    if (poseIndex == -1) {
        double time = 0.0;
        util::check(getTime(time), util::kCheckCamPoseTimeBeforeStart);
        return time;
    }
    return util::at(trailTimeStamps, static_cast<std::size_t>(poseIndex));
}

void EKFImplementation::augmentPoseTrail(int dropIndex) {
    if (dropIndex == -1)
        dropIndex = camPoseCount - 1;
    if (dropIndex < 0 || dropIndex >= camPoseCount) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    // Refused before anything changes: the new pose would have no time.
    util::check(!notStarted, util::kCheckAugmentBeforeStart);
    const SparseMatrix& a = augmentationMatrices[static_cast<std::size_t>(dropIndex)];
    workVector.noalias() = a * x;
    x.swap(workVector);
    workA.noalias() = P * a.transpose();
    P.noalias() = a * workA;
    P += augmentationNoise;

    const double time = startTime + elapsedTime;
    if (static_cast<std::size_t>(dropIndex) < trailTimeStamps.size()) {
        trailTimeStamps.erase(trailTimeStamps.begin() + dropIndex);
    }
    trailTimeStamps.insert(trailTimeStamps.begin(), time);
}

void EKFImplementation::dropNewestTrailPose() {
    if (trailTimeStamps.empty())
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    workVector.noalias() = dropNewestMatrix * x;
    x.swap(workVector);
    workA.noalias() = P * dropNewestMatrix.transpose();
    P.noalias() = dropNewestMatrix * workA;
    trailTimeStamps.erase(trailTimeStamps.begin());
}

Eigen::MatrixXd EKFImplementation::getAugmentationMatrix() const {
    const SparseMatrix& a =
        util::at(augmentationMatrices, static_cast<std::size_t>(camPoseCount - 1));
    return Eigen::MatrixXd(a);
}

void EKFImplementation::conditionOnLastPose() {
    if (trailTimeStamps.size() < static_cast<std::size_t>(camPoseCount) || camPoseCount == 0) {
        util::warn("trailTimeStamps.size() < camPoseCount, skipping conditionOnLastPose");
        return;
    }
    trailTimeStamps.pop_back();
    const Index a = stateSize - pointDimension - 7;
    using Matrix7d = Eigen::Matrix<double, 7, 7>;
    const Matrix7d last = P.block<7, 7>(a, a);
    const Eigen::PartialPivLU<Matrix7d> lu(last);
    // W = L⁻¹ Bᵀ, then P[0:a, 0:a] -= B W.
    auto w = workA.topLeftCorner(7, a);
    w.noalias() = lu.solve(P.block(0, a, a, 7).transpose());
    P.topLeftCorner(a, a).noalias() -= P.block(0, a, a, 7) * w;
    P.block(0, a, a, 7).setZero();
    P.block(a, 0, 7, a).setZero();
    const double deviation = parameters.odometry.conditionedPoseStd;
    P.block<7, 7>(a, a) = deviation * deviation * noiseScaleSquared * Matrix7d::Identity();
}

int EKFImplementation::getStatePointIndex(int pointIndex) const {
    if (pointIndex == -1)
        return -1;
    return stateSize + 3 * pointIndex - pointDimension;
}

Eigen::Vector3d EKFImplementation::getStatePoint(int pointIndex) const {
    if (pointIndex < 0 || 3 * pointIndex >= pointDimension) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    return x.segment<3>(getStatePointIndex(pointIndex));
}

void EKFImplementation::resetStatePoint(int pointIndex, const Eigen::Vector3d& point) {
    if (pointIndex < 0 || 3 * pointIndex >= pointDimension) {
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    }
    const int k = getStatePointIndex(pointIndex);
    P.middleRows<3>(k).setZero();
    P.middleCols<3>(k).setZero();
    const double deviation = parameters.odometry.statePointStd;
    P.block<3, 3>(k, k) = deviation * deviation * noiseScaleSquared * Eigen::Matrix3d::Identity();
    x.segment<3>(k) = point;
}

void EKFImplementation::setPosition(const Eigen::Vector3d& position) {
    const Eigen::Vector3d delta = position - x.segment<3>(layout.pos);
    x.segment<3>(layout.pos) += delta;
    for (int i = 0; i < camPoseCount; ++i)
        x.segment<3>(layout.camPositionIndex(i)) += delta;
    // State points are world points too: they move with the trajectory.
    for (int j = 0; 3 * j < pointDimension; ++j)
        x.segment<3>(getStatePointIndex(j)) += delta;
}

template <int Size>
void EKFImplementation::transformBlock(int offset, const Eigen::Matrix<double, Size, Size>& block) {
    const Index n = stateSize;
    const Eigen::Matrix<double, Size, 1> value = block * x.segment<Size>(offset);
    x.segment<Size>(offset) = value;
    auto rows = workA.topLeftCorner(Size, n);
    rows.noalias() = block * P.middleRows<Size>(offset);
    P.middleRows<Size>(offset) = rows;
    auto cols = workA.topLeftCorner(n, Size);
    cols.noalias() = P.middleCols<Size>(offset) * block.transpose();
    P.middleCols<Size>(offset) = cols;
}

void EKFImplementation::setPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                                int poseIndex) {
    const int index = poseIndex < 0 ? -1 : poseIndex;
    // An index past the trail would read outside the state.
    if (index >= camPoseCount)
        util::throwOutOfRange(util::kVectorSubscriptMessage);
    const Eigen::Vector4d poseOrientation = getCamPoseOrientation(index);
    const Eigen::Vector3d posePosition = getCamPosePosition(index);
    const Eigen::Vector4d dq =
        util::quaternionMultiply(util::quaternionConjugate(poseOrientation), orientation);
    const double w = dq(0), qx = dq(1), qy = dq(2), qz = dq(3);
    Eigen::Matrix3d r;
    r << 1 - 2 * (qy * qy + qz * qz), 2 * (qx * qy - w * qz), 2 * (qx * qz + w * qy),  //
        2 * (qx * qy + w * qz), 1 - 2 * (qx * qx + qz * qz), 2 * (qy * qz - w * qx),   //
        2 * (qx * qz - w * qy), 2 * (qy * qz + w * qx), 1 - 2 * (qx * qx + qy * qy);
    const Eigen::Matrix3d c = r.transpose();
    // m · q' = q' ⊗ dq.
    Eigen::Matrix4d m;
    m << w, -qx, -qy, -qz,  //
        qx, w, qz, -qy,     //
        qy, -qz, w, qx,     //
        qz, qy, -qx, w;
    const Eigen::Vector3d offset = position - c * posePosition;

    // T is block diagonal, so x ← T x and P ← T P Tᵀ go block by block.
    transformBlock<3>(layout.pos, c);
    transformBlock<3>(layout.vel, c);
    transformBlock<4>(layout.ori, m);
    for (int i = 0; i < camPoseCount; ++i) {
        transformBlock<3>(layout.camPositionIndex(i), c);
        transformBlock<4>(layout.camOrientationIndex(i), m);
    }
    for (int j = 0; 3 * j < pointDimension; ++j)
        transformBlock<3>(getStatePointIndex(j), c);
    setPosition(x.segment<3>(layout.pos) + offset);
}

}  // namespace

std::unique_ptr<EKF> EKF::create(const Parameters& parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

}  // namespace odometry
