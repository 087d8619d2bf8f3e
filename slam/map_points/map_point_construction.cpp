/*
 * Builds one map point from a key point whose place in the camera is already known. The point goes
 * through the camera-to-world transform first, because both the viewing direction and the stored
 * position depend on it; then one record per descriptor is stored, and the key frame's observation
 * is added last and returned unfinished. The caller's id counter is the only state carried from
 * call to call.
 */
#include "slam/map_points/map_point_construction.hpp"

#include <cmath>

namespace slam {

util::SE3 cameraToWorld(const KeyFrame& keyFrame, const Camera& camera) {
    // The camera pose takes body coordinates to camera coordinates, so its inverse comes first and
    // the key frame's pose then leads from body to world.
    return util::SE3::compose(keyFrame.pose, util::SE3::inverse(camera.pose));
}

DescriptorObservationBase descriptorRecord(const odometry::ParametersSlam& parameters,
                                           const Eigen::Vector3f& direction, int level,
                                           double distance, float focalLength) {
    DescriptorObservationBase record;
    record.direction = direction;
    record.scaleFactor = 0.0f;
    // With a scale factor of 1.2, level 2, distance 5 and focal length 500 this is ln(1.44 · 5 /
    // 500) = ln(0.0144) ≈ −4.24.
    record.logScale = static_cast<float>(
        std::log(std::pow(static_cast<double>(parameters.orbScaleFactor), level) * distance /
                 static_cast<double>(focalLength)));
    return record;
}

MapPointObservation& createMapPoint(Map& map, int* idCounter,
                                    const odometry::Parameters& parameters,
                                    const KeyFrame& keyFrame, const Camera& camera,
                                    const Eigen::Vector3d& pointInCamera,
                                    const SingleCameraDescriptorSource& keyPoints,
                                    std::size_t keyPoint, float focalLength) {
    // The counter moves on at once, so a caller that needs the id reads *idCounter before the
    // call.
    const int id = (*idCounter)++;
    MapPoint& mapPoint = map.addMapPoint(id);
    const util::SE3 toWorld = cameraToWorld(keyFrame, camera);
    mapPoint.position = util::SE3::transformPoint(toWorld, pointInCamera);

    // The translation of toWorld is the camera centre in the world. The length test keeps a point
    // at the centre from dividing by zero.
    Eigen::Vector3f direction = (mapPoint.position - toWorld.translation).cast<float>();
    const float length = direction.norm();
    if (length > 0.0f)
        direction /= length;
    // This is the straight-line distance, not the z coordinate: (3, 0, 4) gives 5.
    const double distance = pointInCamera.norm();
    const std::size_t first = keyPoints.firstDescriptorOf(keyPoint);
    const std::size_t count = keyPoints.descriptorCountOf(keyPoint);
    const std::size_t size = keyPoints.getDescriptorSize();
    for (std::size_t d = first; d < first + count; ++d) {
        const DescriptorObservationBase record = descriptorRecord(
            parameters.slam, direction, keyPoints.tag(d).level, distance, focalLength);
        map.addMapPointDescriptor(id, record, keyPoints.descriptorData(d), size);
    }
    return map.addObservation(keyFrame.id, id);
}

}  // namespace slam
