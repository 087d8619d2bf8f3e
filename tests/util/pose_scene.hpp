#ifndef TAVIREL_TESTS_UTIL_POSE_SCENE_HPP
#define TAVIREL_TESTS_UTIL_POSE_SCENE_HPP

// Random scenes seen by a calibrated camera, for the pose estimators and pose
// finding: exact 2-D/3-D correspondences, with a share of them made gross
// outliers by moving their image points.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "util/consensus/correspondences.hpp"
#include "util/consensus/parameters.hpp"
#include "util/consensus/random_generator.hpp"

namespace test_support {

// The tracker's consensus defaults with the given threshold and iteration cap
// (absolute pose 1e-4 and up to 500 iterations, two-view 5e-5 and up to 75),
// drawing from a seeded generator.
inline util::consensus::SampleConsensusParameters consensusParameters(double threshold,
                                                                      int maxIterations,
                                                                      std::uint32_t seed) {
    util::consensus::SampleConsensusParameters p;
    p.rng = std::make_shared<util::consensus::RandomGenerator>(seed);
    p.errorThreshold = threshold;
    p.failureProbability = 1e-4;
    p.minInlierRatio = 0.1;
    p.minIterations = 50;
    p.maxIterations = maxIterations;
    p.useMle = true;
    return p;
}

struct PoseScene {
    Eigen::Matrix3d rotation;  // world to camera
    Eigen::Vector3d position;  // camera centre
    std::vector<util::consensus::FeatureCorrespondence2D3D> correspondences;
    std::vector<Eigen::Vector3d> cameraPoints;  // the points in the camera frame
    std::vector<bool> outlier;

    // World to camera as a 4×4 matrix.
    Eigen::Matrix4d pose() const {
        Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
        t.topLeftCorner<3, 3>() = rotation;
        t.topRightCorner<3, 1>() = -rotation * position;
        return t;
    }
};

// Points 2 to 8 m in front of the camera; each outlier's image point moves by
// 0.05 to 0.3 normalised units (reprojection errors far above 0.01).
inline PoseScene makePoseScene(int count, double outlierShare, std::uint32_t seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    PoseScene scene;
    scene.rotation =
        Eigen::AngleAxisd(0.4 + 0.3 * unit(engine),
                          Eigen::Vector3d(unit(engine), unit(engine), 1.0).normalized())
            .toRotationMatrix();
    scene.position = Eigen::Vector3d(unit(engine), unit(engine), unit(engine));
    const int outliers = static_cast<int>(std::lround(outlierShare * count));
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d x(2.0 * unit(engine), 1.5 * unit(engine), 5.0 + 3.0 * unit(engine));
        util::consensus::FeatureCorrespondence2D3D c;
        c.feature = x.head<2>() / x.z();
        c.worldPoint = scene.rotation.transpose() * x + scene.position;
        // Spread the outliers over the list.
        const bool isOutlier =
            outliers > 0 && i % (count / outliers) == 0 && i / (count / outliers) < outliers;
        if (isOutlier) {
            const double angle = M_PI * unit(engine);
            const double size = 0.175 + 0.125 * unit(engine);
            c.feature += size * Eigen::Vector2d(std::cos(angle), std::sin(angle));
        }
        scene.correspondences.push_back(c);
        scene.cameraPoints.push_back(x);
        scene.outlier.push_back(isOutlier);
    }
    return scene;
}

}  // namespace test_support

#endif
