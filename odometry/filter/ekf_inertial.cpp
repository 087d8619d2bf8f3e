#include "odometry/filter/ekf_inertial.hpp"

#include <cmath>

#include "util/error.hpp"
#include "util/pose_math.hpp"

namespace odometry {
namespace {

template <int N>
struct EKFInertialImpl : EKFInertial {
    using InertialVector = Eigen::Matrix<double, N, 1>;

    EKFInertialImpl(const Parameters& parameters, const Eigen::MatrixXd& covariance)
        : parameters(parameters),
          stateSize(static_cast<int>(covariance.rows())),
          noiseScaleSquared(parameters.odometry.noiseScale * parameters.odometry.noiseScale) {
        const ParametersOdometry& o = parameters.odometry;
        processNoise.setZero();
        processNoise.template block<3, 3>(0, 0) =
            o.accelerometerNoiseStd * o.accelerometerNoiseStd * Eigen::Matrix3d::Identity();
        processNoise.template block<3, 3>(3, 3) =
            o.gyroscopeNoiseStd * o.gyroscopeNoiseStd * Eigen::Matrix3d::Identity();
        processNoise *= noiseScaleSquared;
        transition.setZero();
        noiseJacobian.setZero();
    }

    // Variance added by one step of a bias random walk of standard deviation
    // sigma decaying at rate lambda: σ² (1 - e^(-2λdt)) / 2λ, which tends to
    // σ² dt as λ goes to 0, so a pure random walk (λ <= 0) grows as σ² dt.
    double biasWalkVariance(double sigma, double lambda, double dt) const {
        double variance = noiseScaleSquared * sigma * sigma;
        if (lambda > 0.0) {
            variance *= -std::expm1(-2.0 * lambda * dt) / (2.0 * lambda);
        } else {
            variance *= dt;
        }
        return variance;
    }

    void propagate(double dt, const Eigen::Vector3d& gyroscope,
                   const Eigen::Vector3d& accelerometer, bool stationary, Eigen::VectorXd& x,
                   Eigen::MatrixXd& covariance, const EkfStateLayout& layout) override {
        const ParametersOdometry& o = parameters.odometry;
        const int pos = layout.pos, vel = layout.vel, ori = layout.ori, bga = layout.bga,
                  baa = layout.baa, bat = layout.bat;
        const bool hasBat = bat >= 0;

        transition.setIdentity();
        noiseJacobian.setZero();

        if (o.gyroscopeBiasRandomWalkStd > 0.0) {
            processNoise.template block<3, 3>(6, 6) =
                biasWalkVariance(o.gyroscopeBiasRandomWalkStd, o.gyroscopeBiasDecayRate, dt) *
                Eigen::Matrix3d::Identity();
        }
        if (o.accelerometerBiasRandomWalkStd > 0.0) {
            processNoise.template block<3, 3>(9, 9) =
                biasWalkVariance(o.accelerometerBiasRandomWalkStd, o.accelerometerBiasDecayRate,
                                 dt) *
                Eigen::Matrix3d::Identity();
        }

        const bool moving = !(stationary && o.skipPropagationWhenStationary);
        if (moving) {
            const Eigen::Vector3d w = gyroscope - x.segment<3>(bga);
            const Eigen::Matrix4d e = util::quaternionStepMatrix(w, dt);
            const Eigen::Vector4d qOld = x.segment<4>(ori);
            const Eigen::Vector4d qNew = e * qOld;
            Eigen::Matrix<double, 9, 4> dR;
            const Eigen::Matrix3d r = util::quaternionToRotationMatrixWithDerivative(qNew, dR);
            const Eigen::Matrix3d rt = r.transpose();

            const Eigen::Vector3d accelerometerScaled =
                hasBat ? Eigen::Vector3d(accelerometer.cwiseProduct(x.segment<3>(bat)))
                       : accelerometer;
            const Eigen::Vector3d acc = accelerometerScaled - x.segment<3>(baa);
            const Eigen::Vector3d gravity(0.0, 0.0, -o.gravityMagnitude);

            x.segment<3>(pos) += x.segment<3>(vel) * dt;
            x.segment<3>(vel) += (rt * acc + gravity) * dt;
            x.segment<4>(ori) = qNew;
            if (o.accelerometerBiasRandomWalkStd > 0.0) {
                x.segment<3>(baa) *= std::exp(-o.accelerometerBiasDecayRate * dt);
            }
            if (o.gyroscopeBiasRandomWalkStd > 0.0) {
                x.segment<3>(bga) *= std::exp(-o.gyroscopeBiasDecayRate * dt);
            }

            transition.template block<3, 3>(pos, vel) = Eigen::Matrix3d::Identity() * dt;
            Eigen::Matrix<double, 3, 4> velOri;
            for (int c = 0; c < 4; ++c) {
                velOri.col(c) = util::rotationMatrixPartial(dR, c).transpose() * acc * dt;
            }
            velOri = velOri * e;
            transition.template block<3, 4>(vel, ori) = velOri;
            transition.template block<4, 4>(ori, ori) = e;

            noiseJacobian.template block<3, 3>(vel, 0) = rt * dt;
            const double h = 0.5 * dt;
            for (int k = 0; k < 3; ++k) {
                Eigen::Vector3d unit = Eigen::Vector3d::Zero();
                unit(k) = 1.0;
                // ∂A/∂ω_k = -dt/2 Ω(e_k).
                const Eigen::Matrix4d m = -h * util::quaternionRateMatrix(unit);
                noiseJacobian.template block<4, 1>(ori, 3 + k) = e * m * qOld;
            }
            noiseJacobian.template block<3, 3>(vel, 3) =
                velOri * noiseJacobian.template block<4, 3>(ori, 3);
            transition.template block<3, 3>(vel, bga) = -noiseJacobian.template block<3, 3>(vel, 3);
            transition.template block<4, 3>(ori, bga) = -noiseJacobian.template block<4, 3>(ori, 3);
            transition.template block<3, 3>(vel, baa) = -rt * dt;
            if (hasBat) {
                transition.template block<3, 3>(vel, bat) = rt * accelerometer.asDiagonal() * dt;
            }
        }
        noiseJacobian.template block<3, 3>(bga, 6).setIdentity();
        noiseJacobian.template block<3, 3>(baa, 9).setIdentity();

        if (moving)
            applyTransition(covariance, layout);
        addProcessNoise(covariance, layout, moving);
    }

    // P[0:N, 0:N] += G Q Gᵀ. Q is diagonal and G has only the blocks
    // G[VEL, accelerometer], G[VEL, gyroscope], G[ORI, gyroscope] and the
    // identities of the bias walks, so only those blocks are formed.
    void addProcessNoise(Eigen::MatrixXd& covariance, const EkfStateLayout& layout,
                         bool moving) const {
        const int vel = layout.vel, ori = layout.ori, bga = layout.bga, baa = layout.baa;
        const Eigen::Matrix<double, 12, 1> q = processNoise.diagonal();
        if (moving) {
            const Eigen::Matrix3d velAcc = noiseJacobian.template block<3, 3>(vel, 0);
            const Eigen::Matrix3d velGyro = noiseJacobian.template block<3, 3>(vel, 3);
            const Eigen::Matrix<double, 4, 3> oriGyro = noiseJacobian.template block<4, 3>(ori, 3);
            const auto qa = q.template segment<3>(0).asDiagonal();
            const auto qg = q.template segment<3>(3).asDiagonal();
            const Eigen::Matrix<double, 4, 3> oriGyroQ = oriGyro * qg;
            const Eigen::Matrix<double, 3, 4> velOri = velGyro * qg * oriGyro.transpose();
            covariance.block<3, 3>(vel, vel) +=
                velAcc * qa * velAcc.transpose() + velGyro * qg * velGyro.transpose();
            covariance.block<3, 4>(vel, ori) += velOri;
            covariance.block<4, 3>(ori, vel) += velOri.transpose();
            covariance.block<4, 4>(ori, ori) += oriGyroQ * oriGyro.transpose();
        }
        for (int k = 0; k < 3; ++k) {
            covariance(bga + k, bga + k) += q(6 + k);
            covariance(baa + k, baa + k) += q(9 + k);
        }
    }

    // P ← F P Fᵀ over the inertial rows and columns. F differs from the
    // identity only in the POS, VEL and ORI rows, so F·v changes 10 entries of
    // an inertial vector v and reads at most N. First the inertial part of
    // every column is multiplied by F (F P), then that of every row (P Fᵀ).
    // The trail and point block is never touched, and nothing is allocated.
    void applyTransition(Eigen::MatrixXd& covariance, const EkfStateLayout& layout) const {
        const Eigen::Index n = stateSize;
        const Eigen::Index stride = covariance.outerStride();
        double* data = covariance.data();
        // Columns: entries 1 apart, columns `stride` apart.
        applyToVectors(data, 1, stride, n, layout);
        // Rows: entries `stride` apart, rows next to each other, so that the
        // loop over rows runs along contiguous memory.
        applyToVectors(data, stride, 1, n, layout);
    }

    // v ← F v for `count` inertial vectors; entry k of vector i is at
    // data[i * vectorStride + k * entryStride].
    void applyToVectors(double* data, Eigen::Index entryStride, Eigen::Index vectorStride,
                        Eigen::Index count, const EkfStateLayout& layout) const {
        const int pos = layout.pos, vel = layout.vel, ori = layout.ori, bat = layout.bat;
        // ORI, BGA, BAA and BAT follow each other from `ori` on.
        const int last = bat >= 0 ? bat + 3 : layout.baa + 3;
        // The rows of F that differ from the identity, as plain arrays: VEL and
        // ORI read the entries ori .. last - 1 (ORI, BGA, BAA and BAT).
        constexpr int kMaxRead = 13;
        const int read = last - ori;
        double velRows[3][kMaxRead] = {};
        double oriRows[4][kMaxRead] = {};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < read; ++c)
                velRows[r][c] = transition(vel + r, ori + c);
        }
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 7; ++c)
                oriRows[r][c] = transition(ori + r, ori + c);
        }
        const double dt = transition(pos, vel);
        for (Eigen::Index i = 0; i < count; ++i) {
            double* v = data + i * vectorStride;
            double in[kMaxRead];
            for (int c = 0; c < read; ++c)
                in[c] = v[(ori + c) * entryStride];
            double newVel[3], newOri[4];
            for (int r = 0; r < 3; ++r) {
                double sum = v[(vel + r) * entryStride];
                for (int c = 0; c < read; ++c)
                    sum += velRows[r][c] * in[c];
                newVel[r] = sum;
            }
            for (int r = 0; r < 4; ++r) {
                double sum = 0.0;
                for (int c = 0; c < 7; ++c)
                    sum += oriRows[r][c] * in[c];
                newOri[r] = sum;
            }
            for (int r = 0; r < 3; ++r) {
                v[(pos + r) * entryStride] += dt * v[(vel + r) * entryStride];
                v[(vel + r) * entryStride] = newVel[r];
            }
            for (int r = 0; r < 4; ++r)
                v[(ori + r) * entryStride] = newOri[r];
        }
    }

    Eigen::MatrixXd getTransitionBlock() const override {
        Eigen::MatrixXd block = Eigen::MatrixXd::Identity(stateSize, stateSize);
        block.topLeftCorner<N, N>() = transition;
        return block;
    }

    Eigen::MatrixXd getNoiseJacobian() const override { return noiseJacobian; }

    const Parameters& parameters;
    int stateSize;
    double noiseScaleSquared;
    Eigen::Matrix<double, 12, 12> processNoise;
    Eigen::Matrix<double, N, N> transition;
    Eigen::Matrix<double, N, 12> noiseJacobian;
};

}  // namespace

std::unique_ptr<EKFInertial> createEKFInertial(int inertialSize, const Parameters& parameters,
                                               const Eigen::MatrixXd& covariance) {
    switch (inertialSize) {
        case 16:
            return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
        case 17:
            return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
        case 19:
            return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
        case 20:
            return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
        default:
            util::throwError("EKFInertial support not compiled for size %d.", inertialSize);
    }
}

}  // namespace odometry
