#ifndef TAVIREL_TESTS_AFT_MAINTENANCE_VIO_SUB_MAP_SCENE_HPP
#define TAVIREL_TESTS_AFT_MAINTENANCE_VIO_SUB_MAP_SCENE_HPP

// The sub-map scene of the VIO factor recoverer's tests and benchmark: three
// key frames P, K, N of a synthetic map, 100 map points seen in stereo, the
// states off the truth; P→K carries an IMU reading and K→N a VIO factor that
// is exact at the truth.

#include <Eigen/Core>

#include "aft/imu_factor_recovery.hpp"
#include "slam/map_slice.hpp"
#include "slam/optimization/vio_factor.hpp"
#include "tests/aft/imu_intervals.hpp"
#include "tests/support/synthetic_slam_map.hpp"

namespace vio_sub_map {

using imu_intervals::KeyFrameState;
namespace so = slam::optimization;

inline constexpr int kFirst = 1, kMiddle = 2, kLast = 3;

// The error functions of a VIO factor between two states (S = I, c = 0).
inline Eigen::Matrix<double, 26, 1> vioFunctions(so::VioFactor factor, const KeyFrameState& a,
                                                 const KeyFrameState& b) {
    factor.sqrtInformation.setIdentity();
    factor.residualOffset.setZero();
    const imu_intervals::FactorParameters p(a, b);
    Eigen::Matrix<double, 26, 1> e;
    so::VioFactor::evaluate<double>(factor, p.blocks, e.data(), nullptr);
    return e;
}

inline KeyFrameState stateIn(const slam::Map& map, int id) {
    KeyFrameState s;
    s.pose = map.getKeyFrame(id, true).pose;
    s.velocityBias = map.getVelocityBias(id).values;
    return s;
}

// Three key frames 0.1 s apart seeing 100 map points in stereo, their
// states off the truth; P→K carries an IMU reading and K→N a VIO factor
// that is exact at the truth, weighted by `vioWeight`.
struct SubMapScene {
    test_support::SyntheticMap synthetic;
    slam::MapSlice slice;

    explicit SubMapScene(double vioWeight = 30) {
        test_support::SyntheticMapOptions options;
        options.keyFrames = 3;
        options.mapPoints = 100;
        options.imuStates = true;
        options.seed = 56;
        synthetic = test_support::makeSyntheticMap(options);
        slam::Map& map = *synthetic.map;
        KeyFrameState k, n;
        k.pose = synthetic.truePoses[kMiddle];
        k.velocityBias = synthetic.trueVelocityBias[kMiddle];
        n.pose = synthetic.truePoses[kLast];
        n.velocityBias = synthetic.trueVelocityBias[kLast];
        so::VioFactor factor;
        factor.referenceRelativeOrientation =
            (k.pose.rotation.conjugate() * n.pose.rotation).coeffs();
        Eigen::Vector3d u, w;
        aft::gravityTiltBasis(k.pose.rotation.conjugate() * Eigen::Vector3d(0, 0, -1), u, w);
        factor.gravityTangentBasis << u, w;
        factor.sqrtInformation = vioWeight * Eigen::Matrix<double, 26, 26>::Identity();
        factor.residualOffset = -factor.sqrtInformation * vioFunctions(factor, k, n);
        map.getOdometryLink(kMiddle, kLast).setVioFactor(factor);
        slam::MapSlice::Builder builder;
        builder.reset(map).addKeyFrame(kFirst).addKeyFrame(kMiddle).addKeyFrame(kLast);
        builder.addFixedCameras();
        for (const int id : {kFirst, kMiddle, kLast})
            builder.addObservedMapPoints(id);
        builder.build(slice);
    }

    slam::Map& map() { return *synthetic.map; }
};

}  // namespace vio_sub_map

#endif
