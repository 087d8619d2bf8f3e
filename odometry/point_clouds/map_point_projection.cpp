/*
 * Projects the SLAM map points into each tracker frame at the adapter's current pose, combining
 * that pose with the frame's own IMU-to-camera transform.
 */
#include <Eigen/Geometry>

#include "odometry/point_clouds/point_cloud_handler.hpp"

#include "odometry/vio_adapter.hpp"
#include "tracker/cameras/camera.hpp"
#include "tracker/frames/frame_set.hpp"

namespace odometry {

Eigen::Matrix4d frameImuToCamera(const tracker::Frame& frame) {
    return frame.cameraEntry ? frame.getImuToCamera() : frame.imuToCamera;
}

void projectSlamMapPoints(const VioAdapter& adapter, const PointCloudHandler::TrackerFrames& frames,
                          const std::vector<SlamPoint>& mapPoints,
                          std::vector<std::vector<Eigen::Vector2f>>& out) {
    out.resize(frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Clearing before the camera check leaves an empty list for a frame without a camera, so
        // `out` stays indexed like `frames`.
        out[i].clear();
        const tracker::Frame* frame = frames[i];
        if (!frame || !frame->camera)
            continue;
        Eigen::Matrix4d worldToCamera;
        adapter.getCurrentInverseCameraPose(worldToCamera, frameImuToCamera(*frame));
        for (const SlamPoint& point : mapPoints) {
            const Eigen::Vector3d p = (worldToCamera * point.position.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            // Every point adds one entry, projectable or not, so index k of a list belongs to map
            // point k.
            if (frame->camera->rayToPixel(p, pixel))
                out[i].push_back(pixel.cast<float>());
            else
                out[i].emplace_back(-1.0f, -1.0f);
        }
    }
}

}  // namespace odometry
