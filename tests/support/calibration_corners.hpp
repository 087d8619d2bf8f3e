#ifndef TAVIREL_TESTS_SUPPORT_CALIBRATION_CORNERS_HPP
#define TAVIREL_TESTS_SUPPORT_CALIBRATION_CORNERS_HPP

// Target corners as a two-camera rig would detect them, with their truth: the
// input of the calibration tests, without images or corner detection.
//
// The target is one of the simulator's boards (an AprilGrid by default, its
// corner ids as the calibration's targets number them); its frame is the world
// frame. The simulator's seeded static views place camera 0; every other
// camera follows through the rig's extrinsics, so all cameras see the board at
// the same frame times. Each corner is projected through the calibration
// camera model of its camera; it is observed when the projection is valid,
// the corner lies in front of the camera, the board faces it and the pixel
// lies inside the image, `border`
// pixels from its edges. Observed positions carry seeded Gaussian noise
// (independent in u and v); the exact ones are kept beside them.
//
// Header-only; users link tavirel_sim and tavirel_rigcal.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>

#include "rigcal/calibration.hpp"
#include "rigcal/camera/camera_model_variant.hpp"
#include "rigcal/corner_observations.hpp"
#include "rigcal/se3.hpp"
#include "tools/sim/board.hpp"
#include "tools/sim/excitation.hpp"
#include "tools/sim/random.hpp"
#include "util/error.hpp"

namespace test_support {

struct SimulatedCornerOptions {
    // One entry per camera, all three lists of the same length.
    std::vector<rigcal::CameraModelVariant> cameras;
    std::vector<std::pair<std::int32_t, std::int32_t>> resolution;  // width, height
    std::vector<rigcal::SE3> T_imu_cam;                             // camera → IMU
    sim::BoardConfig board;
    int views = 40;
    sim::StaticViewRange viewRange;
    double noiseStd = 0.3;  // pixels, per coordinate
    double border = 2.0;    // pixels kept free at the image edges
    std::uint64_t seed = 1;
    std::int64_t firstTimeNs = 1'000'000'000;
    std::int64_t frameIntervalNs = 100'000'000;
};

struct SimulatedCornerFrame {
    std::int64_t time_ns = 0;
    rigcal::SE3 T_w_i;  // IMU → target (world)
    // Per camera: the observed (noisy) corners and the same corners exactly.
    std::vector<rigcal::CornerObservations> observed;
    std::vector<rigcal::CornerObservations> truth;
};

struct SimulatedCorners {
    // The truth: cameras, resolutions and extrinsics (the other fields default).
    rigcal::Calibration<double> calibration;
    // Target corner positions in the target frame, by corner id (w = 1).
    rigcal::HomogeneousPoints targetPoints;
    std::vector<SimulatedCornerFrame> frames;
};

// Camera → IMU transforms of a forward-looking stereo pair `baseline` metres
// apart along the IMU's y axis (camera 0 on the left), with small mounting
// rotations: IMU axes x forward, y left, z up; camera axes x right, y down,
// z forward.
inline std::vector<rigcal::SE3> stereoExtrinsics(double baseline = 0.08) {
    Eigen::Matrix3d cameraToImu;
    cameraToImu << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    const rigcal::SO3 axes = rigcal::SO3::fromMatrix(cameraToImu);
    const rigcal::SE3 left(axes * rigcal::SO3::exp(Eigen::Vector3d(0.010, -0.007, 0.005)),
                           Eigen::Vector3d(0.03, 0.5 * baseline, 0.015));
    const rigcal::SE3 right(axes * rigcal::SO3::exp(Eigen::Vector3d(0.005, -0.012, 0.009)),
                            Eigen::Vector3d(0.031, -0.5 * baseline, 0.014));
    return {left, right};
}

// Options for a stereo pair of two equal cameras of the given model.
inline SimulatedCornerOptions stereoCornerOptions(const rigcal::CameraModelVariant& camera,
                                                  std::int32_t width = 752,
                                                  std::int32_t height = 480) {
    SimulatedCornerOptions options;
    options.cameras = {camera, camera};
    options.resolution = {{width, height}, {width, height}};
    options.T_imu_cam = stereoExtrinsics();
    return options;
}

inline SimulatedCorners simulateCorners(const SimulatedCornerOptions& options) {
    const std::size_t cameraCount = options.cameras.size();
    if (cameraCount == 0 || options.resolution.size() != cameraCount ||
        options.T_imu_cam.size() != cameraCount || options.views < 0 || !(options.noiseStd >= 0.0))
        util::throwError("simulated corners need cameras, resolutions and extrinsics alike");
    SimulatedCorners result;
    result.calibration.intrinsics = options.cameras;
    result.calibration.resolution = options.resolution;
    result.calibration.T_imu_cam = options.T_imu_cam;

    sim::BoardConfig board = options.board;
    board.worldFromBoard = Eigen::Isometry3d::Identity();
    const sim::BoardPattern pattern(board);
    for (const sim::BoardCorner& corner : pattern.corners())
        result.targetPoints.emplace_back(corner.position.x(), corner.position.y(),
                                         corner.position.z(), 1.0);

    const std::vector<Eigen::Isometry3d> views =
        sim::staticBoardViews(board, options.views, options.seed, options.viewRange);
    sim::Random noise(sim::deriveSeed(options.seed, 1009));
    rigcal::Pixels pixels;
    std::vector<bool> valid;
    for (std::size_t v = 0; v < views.size(); ++v) {
        SimulatedCornerFrame frame;
        frame.time_ns =
            options.firstTimeNs + static_cast<std::int64_t>(v) * options.frameIntervalNs;
        const rigcal::SE3 T_w_c0 = rigcal::SE3::fromMatrix(views[v].matrix());
        frame.T_w_i = T_w_c0 * options.T_imu_cam[0].inverse();
        for (std::size_t c = 0; c < cameraCount; ++c) {
            const rigcal::SE3 T_w_c = frame.T_w_i * options.T_imu_cam[c];
            const rigcal::SE3 T_c_w = T_w_c.inverse();
            rigcal::CornerObservations observed, truth;
            // The printed side faces +z of the board, which is the world frame.
            if (T_w_c.translation().z() > 0.0) {
                options.cameras[c].projectPoints(result.targetPoints, T_c_w.matrix(), pixels,
                                                 valid);
                const double width = options.resolution[c].first;
                const double height = options.resolution[c].second;
                const Eigen::RowVector4d depthRow = T_c_w.matrix().row(2);
                for (std::size_t id = 0; id < pixels.size(); ++id) {
                    const Eigen::Vector2d& p = pixels[id];
                    // Wide-angle models project points behind the camera too;
                    // no lens of these rigs sees them.
                    if (!valid[id] || !(depthRow.dot(result.targetPoints[id]) > 0.0) ||
                        !(p.x() >= options.border) || !(p.x() <= width - 1.0 - options.border) ||
                        !(p.y() >= options.border) || !(p.y() <= height - 1.0 - options.border))
                        continue;
                    truth.corners.push_back(p);
                    truth.corner_ids.push_back(static_cast<int>(id));
                    observed.corners.emplace_back(p.x() + options.noiseStd * noise.normal(),
                                                  p.y() + options.noiseStd * noise.normal());
                    observed.corner_ids.push_back(static_cast<int>(id));
                }
            }
            frame.observed.push_back(std::move(observed));
            frame.truth.push_back(std::move(truth));
        }
        result.frames.push_back(std::move(frame));
    }
    return result;
}

}  // namespace test_support

#endif
