// The error minimisers, each with the covariance of its estimate:
// - "PointToPlaneWithCovErrorMinimizer": minimises the weighted squared
//   distances of the reading points to the tangent planes of their matches
//   (the reference needs normals), linearised in a rotation vector and a
//   translation; "force4DOF" 1 (default 0) keeps roll and pitch fixed and
//   solves for the rotation about z and the translation only.
// - "PointToPointWithCovErrorMinimizer": the closed-form weighted rigid
//   alignment of the matched points.
// Both work about the centroid of the matched reference points, so that the
// rotation does not leak into the translation through the distance of the
// cloud from its frame's origin. Their covariance follows Censi's estimate
// for an isotropic noise of "sensorStdDev" (default 0.01 m) on both clouds:
// with residuals linear in the parameters it reduces to 2 σ² H⁻¹ for the
// Gauss–Newton matrix H. Directions the pairs do not constrain (a corridor
// along its length) give H a vanishing eigenvalue: the step leaves them alone
// and the covariance grows very large there, which the caller's degeneracy
// test can see.

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "slam/registration/element_factories.hpp"
#include "slam/registration/parameter_reader.hpp"
#include "util/kabsch.hpp"

namespace registration {
namespace {

// Relative floor of the eigenvalues of H below which a direction counts as
// unconstrained.
constexpr double kEigenvalueFloor = 1e-12;

template <int N>
struct SymmetricSolve {
    using Matrix = Eigen::Matrix<double, N, N>;
    using Vector = Eigen::Matrix<double, N, 1>;

    // The step along the constrained directions of H.
    static Vector step(const Matrix& h, const Vector& g, Matrix& inverse) {
        Eigen::SelfAdjointEigenSolver<Matrix> solver(h);
        const Vector l = solver.eigenvalues();
        const double largest = l.maxCoeff();
        Vector inverseValues, stepValues;
        if (!(largest > 0)) {
            inverse = Matrix::Identity() * std::numeric_limits<double>::infinity();
            return Vector::Zero();
        }
        const double floor = largest * kEigenvalueFloor;
        for (int i = 0; i < N; ++i) {
            stepValues(i) = l(i) > floor ? 1.0 / l(i) : 0.0;
            inverseValues(i) = 1.0 / std::max(l(i), floor);
        }
        const Matrix& v = solver.eigenvectors();
        inverse = v * inverseValues.asDiagonal() * v.transpose();
        return v * stepValues.asDiagonal() * (v.transpose() * g);
    }
};

Eigen::Vector3d matchedCentroid(const Cloud& reference, const Matches& matches,
                                const Eigen::VectorXf& weights, double& weightSum) {
    Eigen::Vector3d c = Eigen::Vector3d::Zero();
    weightSum = 0;
    for (Eigen::Index i = 0; i < weights.size(); ++i) {
        if (!(weights(i) > 0) || matches.ids(i) < 0)
            continue;
        c += weights(i) * reference.points.col(matches.ids(i)).cast<double>();
        weightSum += weights(i);
    }
    if (!(weightSum > 0))
        throw ConvergenceError("no pair survived the outlier filters");
    return c / weightSum;
}

// The transform p ↦ R (p − c) + t + c as a 4 × 4 matrix.
Eigen::Matrix4f aboutCentre(const Eigen::Matrix3d& r, const Eigen::Vector3d& t,
                            const Eigen::Vector3d& c) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = r;
    m.topRightCorner<3, 1>() = t + c - r * c;
    return m.cast<float>();
}

Eigen::Matrix3d rotationFromVector(const Eigen::Vector3d& w) {
    const double angle = w.norm();
    if (!(angle > 0))
        return Eigen::Matrix3d::Identity();
    return Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

class PointToPlaneMinimizer : public ErrorMinimizer {
public:
    explicit PointToPlaneMinimizer(const Parameters& parameters) {
        ParameterReader reader("PointToPlaneWithCovErrorMinimizer", parameters);
        force4Dof = reader.flag("force4DOF", false);
        const double sigma = reader.number("sensorStdDev", 0.01);
        reader.finish();
        noiseScale = 2.0 * sigma * sigma;
    }

    Eigen::Matrix4f compute(const Cloud& reading, const Cloud& reference, const Matches& matches,
                            const Eigen::VectorXf& weights) override {
        if (!reference.hasNormals)
            throw InvalidField("PointToPlaneWithCovErrorMinimizer: the reference has no normals");
        double weightSum = 0;
        const Eigen::Vector3d c = matchedCentroid(reference, matches, weights, weightSum);
        Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
        Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
        for (Eigen::Index i = 0; i < weights.size(); ++i) {
            const int j = matches.ids(i);
            if (!(weights(i) > 0) || j < 0)
                continue;
            const Eigen::Vector3d p = reading.points.col(i).cast<double>() - c;
            const Eigen::Vector3d q = reference.points.col(j).cast<double>() - c;
            const Eigen::Vector3d n = reference.normals.col(j).cast<double>();
            Eigen::Matrix<double, 6, 1> a;
            a << p.cross(n), n;
            const double w = weights(i);
            h.noalias() += w * a * a.transpose();
            g.noalias() += w * a * n.dot(q - p);
        }
        covarianceMatrix.setZero();
        if (force4Dof) {
            // Parameters (rotation about z, translation): rows 2 to 5 of the full form.
            const Eigen::Matrix4d h4 = h.bottomRightCorner<4, 4>();
            const Eigen::Vector4d g4 = g.tail<4>();
            Eigen::Matrix4d inverse;
            const Eigen::Vector4d x = SymmetricSolve<4>::step(h4, g4, inverse);
            covarianceMatrix.bottomRightCorner<4, 4>() = noiseScale * inverse;
            const Eigen::Matrix3d r =
                Eigen::AngleAxisd(x(0), Eigen::Vector3d::UnitZ()).toRotationMatrix();
            return aboutCentre(r, x.tail<3>(), c);
        }
        Eigen::Matrix<double, 6, 6> inverse;
        const Eigen::Matrix<double, 6, 1> x = SymmetricSolve<6>::step(h, g, inverse);
        covarianceMatrix = noiseScale * inverse;
        return aboutCentre(rotationFromVector(x.head<3>()), x.tail<3>(), c);
    }

    Eigen::Matrix<double, 6, 6> covariance() const override { return covarianceMatrix; }

private:
    bool force4Dof = false;
    double noiseScale = 0;
    Eigen::Matrix<double, 6, 6> covarianceMatrix = Eigen::Matrix<double, 6, 6>::Zero();
};

class PointToPointMinimizer : public ErrorMinimizer {
public:
    explicit PointToPointMinimizer(const Parameters& parameters) {
        ParameterReader reader("PointToPointWithCovErrorMinimizer", parameters);
        const double sigma = reader.number("sensorStdDev", 0.01);
        reader.finish();
        noiseScale = 2.0 * sigma * sigma;
    }

    Eigen::Matrix4f compute(const Cloud& reading, const Cloud& reference, const Matches& matches,
                            const Eigen::VectorXf& weights) override {
        double weightSum = 0;
        const Eigen::Vector3d c = matchedCentroid(reference, matches, weights, weightSum);
        Eigen::Vector3d readingMean = Eigen::Vector3d::Zero();
        for (Eigen::Index i = 0; i < weights.size(); ++i)
            if (weights(i) > 0 && matches.ids(i) >= 0)
                readingMean += weights(i) * reading.points.col(i).cast<double>();
        readingMean /= weightSum;
        Eigen::Matrix3d cross = Eigen::Matrix3d::Zero();
        Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
        for (Eigen::Index i = 0; i < weights.size(); ++i) {
            const int j = matches.ids(i);
            if (!(weights(i) > 0) || j < 0)
                continue;
            const double w = weights(i);
            const Eigen::Vector3d p = reading.points.col(i).cast<double>();
            const Eigen::Vector3d q = reference.points.col(j).cast<double>();
            cross.noalias() += w * (p - readingMean) * (q - c).transpose();
            // d(R p + t)/d(rotation vector, translation) at the identity, about c.
            Eigen::Matrix<double, 3, 6> b;
            const Eigen::Vector3d pc = p - c;
            b << 0, pc.z(), -pc.y(), 1, 0, 0, -pc.z(), 0, pc.x(), 0, 1, 0, pc.y(), -pc.x(), 0, 0, 0,
                1;
            h.noalias() += w * b.transpose() * b;
        }
        const Eigen::Matrix3d r = util::kabschRotation<double>(cross);
        Eigen::Matrix<double, 6, 6> inverse;
        SymmetricSolve<6>::step(h, Eigen::Matrix<double, 6, 1>::Zero(), inverse);
        covarianceMatrix = noiseScale * inverse;
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        m.topLeftCorner<3, 3>() = r;
        m.topRightCorner<3, 1>() = c - r * readingMean;
        return m.cast<float>();
    }

    Eigen::Matrix<double, 6, 6> covariance() const override { return covarianceMatrix; }

private:
    double noiseScale = 0;
    Eigen::Matrix<double, 6, 6> covarianceMatrix = Eigen::Matrix<double, 6, 6>::Zero();
};

}  // namespace

std::unique_ptr<ErrorMinimizer> createPointToPlaneMinimizer(const Parameters& parameters) {
    return std::make_unique<PointToPlaneMinimizer>(parameters);
}

std::unique_ptr<ErrorMinimizer> createPointToPointMinimizer(const Parameters& parameters) {
    return std::make_unique<PointToPointMinimizer>(parameters);
}

}  // namespace registration
