#ifndef TAVIREL_RIGCAL_CALIBRATION_CAM_CALIB_STATE_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CAM_CALIB_STATE_HPP

// The state of the visual calibration phase: the options it needs, the
// dataset, the target, the corners found per frame and camera, their
// projections, the initial poses and the optimiser. A plain record; the phase
// operations that fill it are reached through
// tavirel::calibration::CalibrationPhases. One thread at a time (the run's);
// corner detection hands out images, never the state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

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
};

}  // namespace rigcal

#endif
