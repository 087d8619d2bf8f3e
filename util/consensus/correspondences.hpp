#ifndef TAVIREL_UTIL_CONSENSUS_CORRESPONDENCES_HPP
#define TAVIREL_UTIL_CONSENSUS_CORRESPONDENCES_HPP

// The data and models of the calibrated pose estimators. Image points are
// normalised: (x/z, y/z) of the ray in the camera frame (x right, y down,
// z forward).

#include <Eigen/Core>

namespace util {
namespace consensus {

// One point seen in two views.
struct FeatureCorrespondence {
    Eigen::Vector2d feature1 = Eigen::Vector2d::Zero();  // first (reference) view
    Eigen::Vector2d feature2 = Eigen::Vector2d::Zero();  // second (current) view
};

// One image point with the known position of its scene point.
struct FeatureCorrespondence2D3D {
    Eigen::Vector2d feature = Eigen::Vector2d::Zero();
    Eigen::Vector3d worldPoint = Eigen::Vector3d::Zero();
};

// A camera pose: camera coordinates are rotation · (world − position).
struct CalibratedAbsolutePose {
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  // world to camera
    Eigen::Vector3d position = Eigen::Vector3d::Zero();      // camera centre, world frame
};

// The second view relative to the first: second-view coordinates are
// rotation · (first-view coordinates − position); the essential matrix E
// satisfies x2ᵀ E x1 = 0 for homogeneous normalised points.
struct RelativePose {
    Eigen::Matrix3d essentialMatrix = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
    Eigen::Vector3d position = Eigen::Vector3d::Zero();  // second centre, unit length
};

}  // namespace consensus
}  // namespace util

#endif
