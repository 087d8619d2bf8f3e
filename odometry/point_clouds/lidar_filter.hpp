#ifndef TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_FILTER_HPP
#define TAVIREL_ODOMETRY_POINT_CLOUDS_LIDAR_FILTER_HPP

// Turns one lidar sweep into a point cloud in the coordinates of a camera
// pose: drops invalid, too near, too far and body-masked points, reads every
// n-th column, optionally gives each point a surface normal facing the sensor,
// and compensates the sensor's motion during the sweep by moving every point
// with the IMU pose interpolated at its own time from the odometry's trail.
//
// Free functions without state; the caller owns the scratch list and reuses
// it. Called on the odometry's processing thread.

#include <vector>

#include <Eigen/Core>

#include "util/lidar_sample.hpp"
#include "util/point_cloud.hpp"

namespace odometry {

class VioAdapter;
struct Parameters;

// The lidar model whose sweeps are laid out as columns of rings.
constexpr int kHesaiLidarModel = 2;
constexpr int kHesaiColumns = 2000;
constexpr int kHesaiRows = 32;

// The filter's settings, read from the parameters and checked once.
struct LidarFilterSettings {
    int columnStep = 4;
    float minRange = 0.2f;  // 0 or less: no limit
    float maxRange = 20.0f;
    // The zone, when set: centre direction in the lidar's x-y plane, the cosine
    // of its half angle and the squared radius.
    bool hasZone = false;
    Eigen::Vector2f zoneDirection = Eigen::Vector2f::UnitX();
    float zoneCosHalfAngle = 1.0f;
    float zoneRadius2 = 0.0f;
    bool normals = false;
    int normalWindow = 1;
    float normalRadius = 0.1f;
    bool intensityColors = false;

    // Refuses a column step below 1 and an exclusion zone that is neither
    // "no zone" (empty or one number) nor a start, end and radius.
    static LidarFilterSettings fromParameters(const Parameters& parameters);
};

// One point that passed the filter, before motion compensation.
struct FilteredLidarPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();  // lidar coordinates
    double time = 0;
    float intensity = 0;
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();  // zero without normals
};

// `cameraPose` maps world to camera coordinates; `imuToLidar` is the lidar's
// calibration. The output's positions (and normals, colours) are replaced;
// its centre is set to zero. Points older than the oldest trail pose are
// dropped; at the first point newer than the current pose the filtering ends
// with the warning "Lidar times past current pose time", keeping the points so
// far. Normals are only supported for the Hesai layout (an engine error
// otherwise).
void filterLidarSample(const util::LidarSample& sample, const Eigen::Matrix4d& cameraPose,
                       util::PointCloud& out, const Eigen::Matrix4d& imuToLidar,
                       const VioAdapter& adapter, const LidarFilterSettings& settings,
                       std::vector<FilteredLidarPoint>& scratch);

// The normal of `point` from its neighbours (the point included): the
// direction of least spread, turned to face the sensor at the origin and
// normalised. False with fewer than 5 points.
bool estimateLidarNormal(const Eigen::Vector3f& point, const std::vector<Eigen::Vector3f>& points,
                         Eigen::Vector3f& normal);

}  // namespace odometry

#endif
