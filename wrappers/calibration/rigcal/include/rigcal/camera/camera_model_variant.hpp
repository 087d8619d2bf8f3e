#ifndef TAVIREL_RIGCAL_CAMERA_CAMERA_MODEL_VARIANT_HPP
#define TAVIREL_RIGCAL_CAMERA_CAMERA_MODEL_VARIANT_HPP

// One camera of a calibration: exactly one of the seven camera models, with
// the number of leading parameters the visual calibration may change. The
// index order (eucm, ds, kb4, kb18, ucm, pinhole, pinhole-radtan8) is fixed:
// every per-model dispatch follows it. Values; any thread.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "rigcal/camera/double_sphere_camera.hpp"
#include "rigcal/camera/extended_camera.hpp"
#include "rigcal/camera/kannala_brandt_camera18.hpp"
#include "rigcal/camera/kannala_brandt_camera4.hpp"
#include "rigcal/camera/pinhole_camera.hpp"
#include "rigcal/camera/pinhole_radtan8_camera.hpp"
#include "rigcal/camera/unified_camera.hpp"
#include "rigcal/corner_observations.hpp"
#include "rigcal/pose_ransac.hpp"
#include "rigcal/se3.hpp"

namespace rigcal {

using CameraModel =
    std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                 KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                 PinholeCamera<double>, PinholeRadtan8Camera<double>>;

using HomogeneousPoints = std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>>;
using Pixels = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

struct CameraModelVariant {
    CameraModel variant;
    // The visual calibration optimises only the first L parameters when
    // 0 < L < parameter count; any other value (normally −1) means all.
    std::int32_t intrinsics_limit = -1;

    // From a type name or an alias ("fisheye", "kb3", "opencv", ...), all
    // parameters zero. Error "invalid camera type NAME" (calibration tool
    // convention) for anything else; case matters.
    static CameraModelVariant fromName(std::string name);

    // The held model's type name (never an alias).
    std::string modelName() const;
    // The held model's parameters in their table order (rpmax not included).
    Eigen::VectorXd intrinsicsVector() const;

    // The held model's project (camera point, w = 1) and unproject, without
    // Jacobians.
    bool project(const Eigen::Vector3d& point, Eigen::Vector2d& pixel) const;
    bool unproject(const Eigen::Vector2d& pixel, Eigen::Vector3d& bearing) const;

    // Adds one optimiser step to the held model's parameters, in parameter
    // order, then keeps them in the model's range (the unified models' α in
    // [0, 1], β ≥ 1e-5, the double sphere's ξ in [−1, 1]) and recomputes the
    // radial-tangential radius limit. An increment whose length is not the
    // parameter count is an internal consistency failure; nothing changes
    // then. The intrinsics limit is not consulted: the whole step is added.
    void applyIncrement(const Eigen::VectorXd& increment);

    // Projects target points (x, y, z, w; w = 0 for directions) seen through
    // `T_c_w` (target → camera, 4×4): pixels and flags get one entry per
    // point, flags[i] saying whether pixels[i] is a valid projection. The
    // 18-parameter model leaves the pixel of a point it cannot project as it
    // was, so callers read the flag first.
    void projectPoints(const HomogeneousPoints& points, const Eigen::Matrix4d& T_c_w,
                       Pixels& pixels, std::vector<bool>& flags) const;

    // Initial camera pose of one image from its detected corners
    // (rigcal::ransacFramePose of the held model); the number of RANSAC
    // inliers, 0 when no pose was found (pose then untouched).
    std::uint64_t ransacFramePose(const CornerObservations& corners,
                                  const HomogeneousPoints& targetPoints, SE3& pose,
                                  const RansacSeed& seed = {}) const;
};

bool operator==(const CameraModelVariant& a, const CameraModelVariant& b);

// The camera record of the library-style calibration file: "camera_type",
// "intrinsics_limit", "intrinsics" {parameter names..., and "rpmax" for the
// radial-tangential model}. `Archive` is a cereal JSON archive; the caller's
// archive has opened the record's object. Reading looks members up by name,
// takes any alias as "camera_type" and lets the stored limit win over the
// alias's; "rpmax" −1 is computed afresh.
template <class Archive>
void saveCameraRecord(Archive& archive, const CameraModelVariant& camera);
template <class Archive>
void loadCameraRecord(Archive& archive, CameraModelVariant& camera);

// The correspondences of one image's corners: each corner unprojected with
// the model, normalised, and paired with its target point. A corner the model
// cannot unproject, or whose id lies outside the target, is left out. Returns
// the number of pairs.
template <class Model>
std::size_t cornerBearings(const Model& model, const Pixels& corners,
                           const std::vector<int>& cornerIds, const HomogeneousPoints& targetPoints,
                           Bearings& bearings, Bearings& points) {
    bearings.clear();
    points.clear();
    const std::size_t n = std::min(corners.size(), cornerIds.size());
    bearings.reserve(n);
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int id = cornerIds[i];
        if (id < 0 || static_cast<std::size_t>(id) >= targetPoints.size())
            continue;
        Eigen::Vector3d ray;
        if (!model.unproject(corners[i], ray))
            continue;
        const double squaredLength = ray.squaredNorm();
        if (squaredLength > 0.0)
            ray /= std::sqrt(squaredLength);
        if (!ray.allFinite())
            continue;
        bearings.push_back(ray);
        points.push_back(targetPoints[static_cast<std::size_t>(id)].head<3>());
    }
    return bearings.size();
}

// The initial camera pose of one image (camera → target) from its corners,
// one member per camera model: the correspondences of cornerBearings handed
// to the absolute-pose RANSAC (rigcal/pose_ransac.hpp) with the threshold of
// the model's fx. The number of inliers, 0 when no pose was found (the pose
// is then untouched).
template <class Model>
std::uint64_t ransacFramePose(const Model& model, const Pixels& corners,
                              const std::vector<int>& cornerIds,
                              const HomogeneousPoints& targetPoints, SE3& pose,
                              const RansacSeed& seed = {}) {
    Bearings bearings, points;
    cornerBearings(model, corners, cornerIds, targetPoints, bearings, points);
    return absolutePoseRansac(bearings, points, ransacThreshold(model.getParam()[0]), pose, seed);
}

}  // namespace rigcal

#include "rigcal/camera/camera_record.hpp"

#endif
