#ifndef TAVIREL_RIGCAL_CALIBRATION_CAM_CALIB_STATE_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CAM_CALIB_STATE_HPP

// The state of the visual calibration phase: the options it needs, the
// dataset, the target, the corners found per frame and camera, their
// projections, the initial poses and the optimiser, with the phase's steps.
// The run reaches the steps through tavirel::calibration::CalibrationPhases
// and calls them in this order, each building on what the previous ones left
// (nothing checks that they ran):
//   attachDataset            the dataset, the optimiser, a cached calibration
//   loadOrDetectCorners      the corner cache, or detection (and the cache)
//   initCamIntrinsics        camera models and starting intrinsics
//   initFramePoses           one target pose per image (pose cache or RANSAC)
//   estimateInitialExtrinsics  camera-to-camera starting poses
//   initializeOptimization   frame poses and measurements into the optimiser
//   optimizeStep             one Levenberg–Marquardt iteration, repeatedly
// Progress and messages go to standard output, warnings to standard error;
// failures throw (calibration tool convention). One thread at a time (the
// run's); corner detection hands out images, never the state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/corner_observations.hpp"
#include "rigcal/se3.hpp"
#include "tavirel/calibration/args.hpp"
#include "wrappers/calibration/rigcal/src/calibration/calibration_pattern.hpp"

namespace rigcal {

class VioDataset;
// The visual phase's optimiser; it holds the calibration being estimated.
class PosesOptimization;

// One image of the dataset: the frame's image timestamp (ns, an entry of
// imageTimestamps) and the camera index. Ordered by time, then camera.
struct FrameCameraKey {
    std::int64_t frame_time = 0;
    std::uint64_t camera_index = 0;
};

inline bool operator==(const FrameCameraKey& a, const FrameCameraKey& b) {
    return a.frame_time == b.frame_time && a.camera_index == b.camera_index;
}
inline bool operator<(const FrameCameraKey& a, const FrameCameraKey& b) {
    return a.frame_time < b.frame_time ||
           (a.frame_time == b.frame_time && a.camera_index < b.camera_index);
}

struct FrameCameraKeyHash {
    std::size_t operator()(const FrameCameraKey& key) const {
        const std::size_t h = std::hash<std::int64_t>()(key.frame_time);
        return h ^ (std::hash<std::uint64_t>()(key.camera_index) + 0x9e3779b97f4a7c15ull +
                    (h << 6) + (h >> 2));
    }
};

using Points2d = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// Every target corner projected into one image by the current calibration, in
// corner-id order; both lists empty for a frame without a pose.
struct CornerProjections {
    Points2d points;
    std::vector<bool> valid;
};

// The initial pose of one image.
struct InitPose {
    SE3 T_w_c;  // camera → target
    std::uint64_t inlier_count = 0;
    Points2d projected_corners;  // every target corner, corner-id order
};

using CornerMap = std::unordered_map<FrameCameraKey, CornerObservations, FrameCameraKeyHash>;
using InitPoseMap = std::map<FrameCameraKey, InitPose>;

// What one visual step optimises and how: passed to the Levenberg–Marquardt
// step unchanged.
struct CamCalibStepOptions {
    bool opt_intrinsics = true;
    bool opt_extrinsics_translation = true;
    double huber_thresh = 4.0;  // pixels
    double stop_thresh = 1e-8;
};

// Least distance (metres) from the target of a plausible initial camera pose.
constexpr double kMinInitPoseDistance = 0.001;

struct CamCalibState {
    // Options copied from the arguments; `pattern` made from `pattern_definition`.
    explicit CamCalibState(const tavirel::calibration::Args& args);

    bool verbose = false;
    std::int32_t min_corners = 5;
    // Least number of corners, and of RANSAC inliers, of an image's initial pose.
    std::int64_t min_pose_corners = 9;
    std::shared_ptr<VioDataset> dataset;
    std::string cache_path;  // empty or an existing folder ending in "/"
    std::shared_ptr<CalibrationPattern> pattern;
    std::string cam_model;
    CornerMap detected_corners;
    CornerMap rejected_corners;
    std::map<FrameCameraKey, CornerProjections> projected_corners;
    std::map<FrameCameraKey, InitPose> initial_poses;
    std::shared_ptr<PosesOptimization> optimizer;

    // Takes the dataset, creates the optimiser when there is none and loads
    // CACHE/calibration.json into it when that file opens ("Loaded serialized
    // calibration from: "); empties projected_corners. A cached calibration
    // that cannot be read, or whose per-camera lists disagree, is an error.
    void attachDataset(std::shared_ptr<VioDataset> dataset);

    // The corners of every image, from CACHE/detected_corners.cereal when
    // that holds a cache that fits the dataset and the target, else detected
    // (and cached); the number of corner positions. 0 means nothing to
    // calibrate ("Failed to detect any corners." when detection found none;
    // no cache is written then). A cache that cannot be read, or holds an
    // image outside the dataset's frames × cameras or a corner id outside the
    // target, is ignored with a warning and replaced.
    std::uint64_t loadOrDetectCorners();

    // One camera model per camera, of the types of `cam_model`: copied or
    // replaced from the dataset's base calibration, or started from the target
    // (line guess, then the homography guess). A camera that no guess starts
    // fails, naming it. Resolutions become the dataset's image size.
    void initCamIntrinsics();

    // initial_poses from CACHE/init_poses.cereal when it fits the dataset and
    // the target (as the corner cache), else by RANSAC (and cached); poses
    // within kMinInitPoseDistance of the target removed either way.
    void initFramePoses();

    // T_imu_cam: the base calibration's, or camera-to-camera transforms
    // chained from images that two cameras share (camera 0 the identity). A
    // camera that the chain cannot reach keeps the identity and is named in a
    // warning.
    void estimateInitialExtrinsics();

    // One IMU-to-target pose per frame whose best image has at least
    // `min_corners` inliers, and every image of those frames as a
    // measurement; the optimiser's layout; projected_corners. Fails with
    // "Initializing optimization failed: Only invalid frames." when no image
    // remains. Runs once per state (it adds measurements to earlier ones).
    void initializeOptimization();

    // One Levenberg–Marquardt iteration and its report ("\r" + label + the
    // mean reprojection error, or the verbose report); refreshes
    // projected_corners. True when converged (or stalled, or without an
    // optimiser). With `statistics`: "energy_error", "num_points",
    // "mean_energy_error", "reprojection_error", "mean_reprojection_error".
    bool optimizeStep(const CamCalibStepOptions& options, bool verbose, const std::string& label,
                      std::map<std::string, double>* statistics = nullptr);

    // Every target corner projected into every frame and camera of the
    // calibration; empty lists for a frame without a pose.
    void computeProjections();
};

// The camera type names of a "," separated list, each checked by
// CameraModelVariant::fromName; one name stands for all `cameraCount`
// cameras. Errors: an unknown (or empty) name; "Number of cameras %zu does not
// match number of camera types %zu."
std::vector<std::string> parseCameraTypes(const std::string& text, std::uint64_t cameraCount);

// fx, fy, cx, cy, then the model's start values for every other parameter
// (the radial-tangential model's radius limit 0: none).
void setPinholeStartValues(const Eigen::Vector4d& pinhole, CameraModelVariant& camera);

// The held model's parameter count (6, 6, 8, 22, 5, 4 or 12 by index).
int intrinsicParameterCount(const CameraModelVariant& camera);

// Keeps the poses farther than kMinInitPoseDistance from the target;
// "Removed R/N invalid poses." when R > 0 went.
void removeInvalidPoses(InitPoseMap& poses);

// Replaces the optimiser's calibration by CACHE/calibration.json when that
// file opens (see attachDataset).
void loadCachedCalibration(PosesOptimization& optimizer, const std::string& cachePath);

// What an optimisation step reports when asked (both phases' optimizeStep):
// "energy_error", "num_points", "mean_energy_error", "reprojection_error",
// "mean_reprojection_error". Does nothing without `statistics`.
void reportStepStatistics(std::map<std::string, double>* statistics, double error, int points,
                          double reprojection);

}  // namespace rigcal

#endif
