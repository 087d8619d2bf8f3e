#ifndef TAVIREL_TESTS_SLAM_MAPPING_MAPPING_FIXTURE_HPP
#define TAVIREL_TESTS_SLAM_MAPPING_MAPPING_FIXTURE_HPP

// Small hand-built SLAM maps for the runner components' tests: a field of
// world points, each with a random binary descriptor of its own, seen by key
// frames through one pinhole camera (640 × 480, f = 400). Every visit of
// the field gives its points map-point ids of its own (id base + point
// index), as a SLAM map gets them when it comes back to a place, with the
// point's descriptor observed from where the key frame stands.

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "parameters/parameters.hpp"
#include "slam/map.hpp"
#include "util/se3.hpp"

namespace mapping_test {

constexpr double kFocal = 400;
constexpr int kWidth = 640, kHeight = 480;
constexpr std::size_t kDescriptorBytes = 32;

using Descriptor = std::array<std::uint8_t, kDescriptorBytes>;

struct World {
    std::vector<Eigen::Vector3d> points;
    std::vector<Descriptor> descriptors;
};

// Points in a slab 4-7 m in front of the origin, looking along +z.
inline World makeWorld(int count, std::uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(-2.5, 2.5), y(-1.8, 1.8), z(4, 7);
    std::uniform_int_distribution<int> byte(0, 255);
    World w;
    for (int i = 0; i < count; ++i) {
        w.points.emplace_back(x(random), y(random), z(random));
        Descriptor d;
        for (std::uint8_t& b : d)
            b = static_cast<std::uint8_t>(byte(random));
        w.descriptors.push_back(d);
    }
    return w;
}

inline void addPinholeCamera(slam::Map& map, int id = 0,
                             const util::SE3& pose = util::SE3::identity()) {
    slam::Camera& camera = map.addCamera(id);
    camera.id = id;
    camera.pose = pose;
    const double values[4] = {kFocal, kFocal, kWidth / 2.0, kHeight / 2.0};
    camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, values, 4);
}

// A camera-to-world pose at `position` looking along +z (y down), turned by
// `yawDegrees` about the vertical y axis of the camera.
inline util::SE3 lookingForward(const Eigen::Vector3d& position, double yawDegrees = 0) {
    const Eigen::Quaterniond q(
        Eigen::AngleAxisd(yawDegrees * M_PI / 180, Eigen::Vector3d::UnitY()));
    return util::SE3(position, q);
}

// The pixel of world point `p` from camera 0 of a key frame at `pose`.
inline bool project(const slam::Map& map, const util::SE3& pose, const Eigen::Vector3d& p,
                    Eigen::Vector2f& pixel, double& distance) {
    const slam::Camera& camera = map.getCamera(0);
    const util::SE3 worldToCamera = util::SE3::compose(camera.pose, util::SE3::inverse(pose));
    const Eigen::Vector3d c = util::SE3::transformPoint(worldToCamera, p);
    if (c.z() < 0.5)
        return false;
    Eigen::Vector2d image;
    if (!camera.model->normalizedToPixel(Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()), image))
        return false;
    if (image.x() < 0 || image.y() < 0 || image.x() >= kWidth || image.y() >= kHeight)
        return false;
    pixel = image.cast<float>();
    distance = c.norm();
    return true;
}

inline void addDescriptor(slam::Map& map, int mapPointId, const Eigen::Vector3d& cameraCentre,
                          const Descriptor& d) {
    const Eigen::Vector3d diff = map.getMapPoint(mapPointId).position - cameraCentre;
    slam::DescriptorObservationBase k;
    k.direction = diff.normalized().cast<float>();
    k.scaleFactor = 1;
    k.logScale = static_cast<float>(std::log(diff.norm() / kFocal));
    map.addMapPointDescriptor(mapPointId, k, d.data(), d.size());
}

struct ObserveOptions {
    int idBase = 0;
    bool describe = true;
    bool depth = false;
    // Where the map believes the point is, when it is created: the truth
    // plus this offset.
    Eigen::Vector3d pointOffset = Eigen::Vector3d::Zero();
};

// Key frame (or candidate) `keyFrameId`, truly at `truePose`, observes the
// listed world points in camera 0; returns how many it saw.
inline int observe(slam::Map& map, int keyFrameId, const util::SE3& truePose, const World& w,
                   const std::vector<int>& indices, const ObserveOptions& o) {
    int seen = 0;
    for (const int i : indices) {
        Eigen::Vector2f pixel;
        double distance = 0;
        if (!project(map, truePose, w.points[static_cast<std::size_t>(i)], pixel, distance))
            continue;
        const int id = o.idBase + i;
        const bool created = !map.hasMapPoint(id);
        if (created)
            map.addMapPoint(id).position = w.points[static_cast<std::size_t>(i)] + o.pointOffset;
        slam::MapPointObservation& obs = map.addObservation(keyFrameId, id);
        obs.mapPointId = id;
        obs.keyPoints = {{0, pixel.x(), pixel.y()}};
        obs.depth = o.depth ? static_cast<float>(distance) : -1.0f;
        obs.useDepth = o.depth;
        if (o.describe)
            addDescriptor(map, id, truePose.translation,
                          w.descriptors[static_cast<std::size_t>(i)]);
        ++seen;
    }
    return seen;
}

inline std::vector<int> range(int first, int last) {
    std::vector<int> out;
    for (int i = first; i < last; ++i)
        out.push_back(i);
    return out;
}

// Weights of a relative-pose link, as the odometry hands them over.
inline slam::LinkStatistics linkStatistics(float rotation = 1e-4f, float position = 1e-3f) {
    slam::LinkStatistics s{};
    for (int i = 0; i < 3; ++i) {
        s[static_cast<std::size_t>(4 * i)] = rotation;
        s[static_cast<std::size_t>(9 + 4 * i)] = position;
    }
    return s;
}

// Key frame `id` at `pose` (its odometry pose too), chained to `previous`
// (0: none) with a link of the relative pose between the two.
inline slam::KeyFrame& addKeyFrame(slam::Map& map, int id, double time, const util::SE3& pose,
                                   int previous) {
    slam::KeyFrame& k = map.addKeyFrame(id);
    k.id = id;
    k.time = time;
    k.frameNumber = id;
    k.pose = pose;
    k.vioPose = pose;
    if (previous > 0) {
        map.setPreviousKeyFrame(id, previous);
        const slam::KeyFrame& p = map.getKeyFrame(previous, false);
        map.addOdometryLink(previous, id)
            .setRelativePose(util::SE3::compose(util::SE3::inverse(pose), p.pose),
                             linkStatistics());
    }
    return k;
}

inline slam::KeyFrame& addCandidate(slam::Map& map, int id, double time, const util::SE3& pose,
                                    int previous) {
    slam::KeyFrame& k = *map.createCandidateKeyFrame(id);
    k.id = id;
    k.time = time;
    k.frameNumber = id;
    k.pose = pose;
    k.vioPose = pose;
    if (previous > 0) {
        map.setPreviousKeyFrame(id, previous);
        const slam::KeyFrame& p = map.getKeyFrame(previous, false);
        map.addOdometryLink(previous, id)
            .setRelativePose(util::SE3::compose(util::SE3::inverse(pose), p.pose),
                             linkStatistics());
    }
    return k;
}

inline double angleDegrees(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
    return a.angularDistance(b) * 180 / M_PI;
}

}  // namespace mapping_test

#endif
