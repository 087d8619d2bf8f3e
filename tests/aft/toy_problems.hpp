/*
 * Gives the solver a small problem with a known answer: exact synthetic observations, a shifted
 * starting estimate, and the cost, residuals and Jacobians that lead back. The scene functions
 * return the three lists that the problem's constructor takes. The problem owns the current
 * estimate: evaluating copies it into the solver's parameter vector, while a step starts from that
 * vector and overwrites the estimate, so the vector has to be filled before a step uses it.
 * Constant cameras and points still produce residuals but have no entries in the vector or the
 * step.
 */
#ifndef TAVIREL_TESTS_AFT_TOY_PROBLEMS_HPP
#define TAVIREL_TESTS_AFT_TOY_PROBLEMS_HPP

// Small optimisation problems behind the solver's problem interface: a
// bundle adjustment of pinhole cameras and map points with reprojection
// residuals in pixels. Cameras are a position and an orientation quaternion
// (x, y, z, w, rotating camera vectors into the world, updated q ⊗ exp(2δ));
// constant cameras fix the gauge. With every camera constant it is a point
// triangulation. Residuals are computed in double and handed over in T.

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include "aft/solver/optimization_problem.hpp"

namespace aft_test {

struct ToyCamera {
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;  // x, y, z, w
    bool constant = false;
};

struct ToyPoint {
    Eigen::Vector3d position;
    bool constant = false;
};

// Both indices count from 0 into the problem's camera and point lists and must lie inside them.
// The pixel is measured from the optical axis, since the projection adds no image centre.
struct ToyObservation {
    int camera;
    int point;
    Eigen::Vector2d pixel;
};

// In pixels: a point at (1, 0, 4) in camera coordinates projects to (100, 0).
constexpr double kFocalLength = 400;

// Eigen's constructor takes w first while the vectors here store it last. Nothing is normalised,
// so q must already have unit length.
inline Eigen::Quaterniond toQuaternion(const Eigen::Vector4d& q) {
    return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// skew(v) * u equals v × u.
inline Eigen::Matrix3d skew(const Eigen::Vector3d& v) {
    Eigen::Matrix3d m;
    m << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    return m;
}

template <class T>
class BundleAdjustmentProblem : public aft::OptimizationProblem<T> {
    using Base = aft::OptimizationProblem<T>;

public:
    // Lays out the free variables, cameras before points, with separate offsets for the parameter
    // vector and the step; -1 marks a constant. With one constant camera, two free ones and two
    // free points, the camera offsets are -1, 0, 7 with tangents -1, 0, 6, the points start at 14
    // and 17 with tangents 12 and 15, and the totals are 20 and 18.
    BundleAdjustmentProblem(std::vector<ToyCamera> cameraList, std::vector<ToyPoint> pointList,
                            std::vector<ToyObservation> observationList)
        : cameras(std::move(cameraList)),
          points(std::move(pointList)),
          observations(std::move(observationList)) {
        int offset = 0, tangent = 0;
        for (ToyCamera& camera : cameras) {
            cameraOffsets.push_back(camera.constant ? -1 : offset);
            cameraTangents.push_back(camera.constant ? -1 : tangent);
            if (!camera.constant) {
                offset += 7;
                tangent += 6;
            }
        }
        structure.state = 0;
        // Read before the point loop advances it, so this is the camera part alone: 12 for two
        // free cameras, 0 when all are constant.
        structure.leadingTangentSize = tangent;
        structure.groups.push_back({tangent, 0, -1, 0, 1});
        structure.finalized = structure.ordered = true;
        for (ToyPoint& point : points) {
            pointOffsets.push_back(point.constant ? -1 : offset);
            pointTangents.push_back(point.constant ? -1 : tangent);
            if (!point.constant) {
                offset += 3;
                tangent += 3;
            }
        }
        parameterCount = offset;
        tangentCount = tangent;
    }

    std::int32_t numResiduals() override {
        return 2 * static_cast<std::int32_t>(observations.size());
    }
    // A free camera adds 7 here but 6 below, because its four quaternion entries have three
    // degrees of freedom; a free point adds 3 to both.
    std::int32_t numParameters() override { return parameterCount; }
    std::int32_t numTangentParameters() override { return tangentCount; }
    typename Base::BlockStructure* blockStructure() override { return &structure; }

    // x is an output and must already have numParameters() entries. The cost is the plain sum of
    // squared residuals, without a factor of one half; with a null callback only x and the cost
    // are computed.
    T evaluate(aft::VectorX<double>& x, typename Base::ResidualBlockCallback* callback) override {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameraOffsets[i] < 0)
                continue;
            x.segment<3>(cameraOffsets[i]) = cameras[i].position;
            x.segment<4>(cameraOffsets[i] + 3) = cameras[i].orientation;
        }
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (pointOffsets[j] >= 0)
                x.segment<3>(pointOffsets[j]) = points[j].position;
        }
        double cost = 0;
        for (std::size_t k = 0; k < observations.size(); ++k) {
            const ToyObservation& o = observations[k];
            const ToyCamera& camera = cameras[static_cast<std::size_t>(o.camera)];
            const Eigen::Matrix3d Rt =
                toQuaternion(camera.orientation).toRotationMatrix().transpose();
            const Eigen::Vector3d pc =
                Rt * (points[static_cast<std::size_t>(o.point)].position - camera.position);
            const Eigen::Vector2d r = kFocalLength * pc.head<2>() / pc.z() - o.pixel;
            cost += r.squaredNorm();
            if (!callback)
                continue;
            Eigen::Matrix<double, 2, 3> dProjection;
            // Derivative of (x/z, y/z) by x, y and z. At pc = (1, 0, 4) the first row is (100, 0,
            // -25) once the focal length is applied.
            dProjection << 1 / pc.z(), 0, -pc.x() / (pc.z() * pc.z()), 0, 1 / pc.z(),
                -pc.y() / (pc.z() * pc.z());
            dProjection *= kFocalLength;
            const Eigen::Matrix<T, 2, 1> residual = r.cast<T>();
            // Observation k owns rows 2k and 2k + 1. The residual is a local of this iteration, so
            // its pointer stays valid through endBlock().
            callback->beginBlock({residual.data(), 2, static_cast<std::int32_t>(2 * k)});
            if (cameraTangents[static_cast<std::size_t>(o.camera)] >= 0) {
                const int t = cameraTangents[static_cast<std::size_t>(o.camera)];
                report(*callback, dProjection * -Rt, t);
                // Turning the camera by exp(2δ) on the right changes pc to pc − 2δ × pc to first
                // order, which is pc + 2 skew(pc) δ. The factor 2 has to match the step in plus().
                report(*callback, dProjection * 2 * skew(pc), t + 3);
            }
            if (pointTangents[static_cast<std::size_t>(o.point)] >= 0)
                report(*callback, dProjection * Rt,
                       pointTangents[static_cast<std::size_t>(o.point)]);
            callback->endBlock();
        }
        return static_cast<T>(cost);
    }

    // The base is x, not the stored estimate, so a second call with the same x replaces the first
    // step instead of adding to it.
    bool plus(const aft::VectorX<double>& x, const aft::VectorX<T>& step) override {
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameraOffsets[i] < 0)
                continue;
            const int o = cameraOffsets[i], t = cameraTangents[i];
            cameras[i].position =
                x.segment<3>(o) + step.template segment<3>(t).template cast<double>();
            const Eigen::Vector3d delta = step.template segment<3>(t + 3).template cast<double>();
            // delta is half the rotation vector, so its norm enters cos and sin directly: (0, 0,
            // 0.1) turns the camera by 0.2 rad. The small-angle branch avoids 0 / 0 and agrees
            // with the other one to double precision.
            const double angle = delta.norm();
            const Eigen::Quaterniond d =
                angle < 1e-12
                    ? Eigen::Quaterniond(1, delta.x(), delta.y(), delta.z())
                    : Eigen::Quaterniond(std::cos(angle), std::sin(angle) * delta.x() / angle,
                                         std::sin(angle) * delta.y() / angle,
                                         std::sin(angle) * delta.z() / angle);
            const Eigen::Quaterniond q = toQuaternion(x.segment<4>(o + 3)) * d;
            cameras[i].orientation << q.x(), q.y(), q.z(), q.w();
        }
        for (std::size_t j = 0; j < points.size(); ++j) {
            if (pointOffsets[j] >= 0) {
                points[j].position =
                    x.segment<3>(pointOffsets[j]) +
                    step.template segment<3>(pointTangents[j]).template cast<double>();
            }
        }
        return true;
    }

    // The current estimate. The constructor fixes the offsets once, so list sizes and constant
    // flags must not change afterwards.
    std::vector<ToyCamera> cameras;
    std::vector<ToyPoint> points;
    std::vector<ToyObservation> observations;

private:
    void report(typename Base::ResidualBlockCallback& callback,
                const Eigen::Matrix<double, 2, 3>& J, int tangentOffset) {
        // This row-major copy is local, so the pointer handed over is valid only until
        // addJacobian() returns.
        const Eigen::Matrix<T, 2, 3, Eigen::RowMajor> rowMajor = J.cast<T>();
        callback.addJacobian({rowMajor.data(), 2, 3, tangentOffset});
    }

    std::vector<int> cameraOffsets, cameraTangents, pointOffsets, pointTangents;
    int parameterCount = 0, tangentCount = 0;
    typename Base::BlockStructure structure;
};

// A scene of cameras on a circle looking at points near the origin, with exact
// observations of every point by every camera; the returned truth is the
// scene, the problem starts from a perturbed copy of its free variables.
struct ToyScene {
    std::vector<ToyCamera> cameras;
    std::vector<ToyPoint> points;
    std::vector<ToyObservation> observations;
};

inline ToyScene makeToyScene(int cameraCount, int constantCameras, int pointCount,
                             bool pointsConstant, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    ToyScene scene;
    for (int i = 0; i < cameraCount; ++i) {
        const double angle = 0.3 * (i - 0.5 * (cameraCount - 1));
        ToyCamera camera;
        // The camera stands 4 units from the y axis and faces it, so a point's depth is 4 plus its
        // coordinate along the horizontal view direction. For points in the cube from -1 to 1 that
        // is at least 4 − √2 ≈ 2.59, in front of every camera.
        camera.position =
            Eigen::Vector3d(4 * std::sin(angle), 0.2 * uniform(rng), -4 * std::cos(angle));
        // Looking along +z of the camera towards the origin: rotate about y.
        const Eigen::Quaterniond q(Eigen::AngleAxisd(-angle, Eigen::Vector3d::UnitY()));
        camera.orientation << q.x(), q.y(), q.z(), q.w();
        camera.constant = i < constantCameras;
        scene.cameras.push_back(camera);
    }
    for (int j = 0; j < pointCount; ++j)
        scene.points.push_back(
            {Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng)), pointsConstant});
    for (int i = 0; i < cameraCount; ++i) {
        const ToyCamera& camera = scene.cameras[static_cast<std::size_t>(i)];
        const Eigen::Matrix3d Rt = toQuaternion(camera.orientation).toRotationMatrix().transpose();
        for (int j = 0; j < pointCount; ++j) {
            const Eigen::Vector3d pc =
                Rt * (scene.points[static_cast<std::size_t>(j)].position - camera.position);
            // The same projection as in evaluate(), so the residuals of the returned scene are
            // zero up to rounding.
            scene.observations.push_back({i, j, kFocalLength * pc.head<2>() / pc.z()});
        }
    }
    return scene;
}

// The scene with its free variables moved by up to `size` (radians for orientations).
inline ToyScene perturbed(ToyScene scene, double size, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-size, size);
    for (ToyCamera& camera : scene.cameras) {
        // Constant entries draw no random numbers, so changing which ones are constant also
        // changes the shifts that later entries receive.
        if (camera.constant)
            continue;
        camera.position += Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
        const Eigen::Quaterniond q =
            toQuaternion(camera.orientation) *
            Eigen::Quaterniond(Eigen::AngleAxisd(uniform(rng), Eigen::Vector3d::UnitX())) *
            Eigen::Quaterniond(Eigen::AngleAxisd(uniform(rng), Eigen::Vector3d::UnitY()));
        camera.orientation << q.x(), q.y(), q.z(), q.w();
    }
    for (ToyPoint& point : scene.points) {
        if (!point.constant)
            point.position += Eigen::Vector3d(uniform(rng), uniform(rng), uniform(rng));
    }
    return scene;
}

}  // namespace aft_test

#endif
