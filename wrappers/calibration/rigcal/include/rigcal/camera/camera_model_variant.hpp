#ifndef TAVIREL_RIGCAL_CAMERA_CAMERA_MODEL_VARIANT_HPP
#define TAVIREL_RIGCAL_CAMERA_CAMERA_MODEL_VARIANT_HPP

// One camera of a calibration: exactly one of the seven camera models, with
// the number of leading parameters the visual calibration may change. The
// index order (eucm, ds, kb4, kb18, ucm, pinhole, pinhole-radtan8) is fixed:
// every per-model dispatch follows it. Values; any thread.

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
#include "rigcal/se3.hpp"

namespace rigcal {

using CameraModel =
    std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                 KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                 PinholeCamera<double>, PinholeRadtan8Camera<double>>;

// The target's 3-D corner positions, indexed by corner id.
using TargetPoints = std::vector<Eigen::Vector3d, Eigen::aligned_allocator<Eigen::Vector3d>>;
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

    // Initial camera pose of one image from its detected corners; the number
    // of RANSAC inliers, 0 when no pose was found (pose then untouched).
    std::uint64_t ransacFramePose(const CornerObservations& corners,
                                  const TargetPoints& targetPoints, SE3& pose) const;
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

// The per-model initial pose routine of the visual calibration: bearings of the
// corners paired with the target's points, then absolute-pose RANSAC. Until
// that phase is built every model reports no pose (0).
template <class Model>
std::uint64_t ransacFramePose(
    const Model& model,
    const std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>& corners,
    const std::vector<int>& cornerIds, const TargetPoints& targetPoints, SE3& pose) {
    (void)model;
    (void)corners;
    (void)cornerIds;
    (void)targetPoints;
    (void)pose;
    return 0;
}

}  // namespace rigcal

#include "rigcal/camera/camera_record.hpp"

#endif
