/*
 * Builds the cameras, poses and descriptors of a synthetic scene and reads results back from the
 * map. A test typically projects a world point into a key frame, then stores that pixel with a
 * noisy copy of the point's descriptor. Key frame poses map body to world, camera poses map body
 * to camera. Random helpers draw from the caller's generator, so the order of calls decides the
 * values.
 */
#ifndef TAVIREL_TESTS_SLAM_MAP_POINTS_MAP_POINTS_FIXTURE_HPP
#define TAVIREL_TESTS_SLAM_MAP_POINTS_MAP_POINTS_FIXTURE_HPP

// Hand-made maps for the map-point tests: pinhole cameras of 640 × 480 with
// a 500-pixel focal length, key frames posed by hand, key points with 32-byte
// binary descriptors that are noisy copies of a per-point base descriptor.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "slam/camera.hpp"
#include "slam/descriptors/descriptor_source.hpp"
#include "slam/map.hpp"
#include "util/se3.hpp"

namespace map_points_test {

using Descriptor = std::array<std::uint8_t, 32>;

constexpr double kFocalLength = 500.0;
constexpr int kWidth = 640;
constexpr int kHeight = 480;

inline Descriptor randomDescriptor(std::mt19937& random) {
    Descriptor d;
    for (auto& b : d)
        b = static_cast<std::uint8_t>(random() & 0xff);
    return d;
}

// `bits` distinct bits of `base` flipped at random.
inline Descriptor noisy(const Descriptor& base, int bits, std::mt19937& random) {
    Descriptor d = base;
    std::vector<int> order(256);
    for (int i = 0; i < 256; ++i)
        order[static_cast<std::size_t>(i)] = i;
    // Shuffling all 256 indices keeps the chosen bits distinct, so the Hamming distance to `base`
    // is exactly `bits`, which must lie between 0 and 256.
    std::shuffle(order.begin(), order.end(), random);
    for (int i = 0; i < bits; ++i) {
        const int b = order[static_cast<std::size_t>(i)];
        // Bit 77 is bit 5 of byte 9.
        d[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
    return d;
}

inline slam::Camera& addPinholeCamera(slam::Map& map, int id, const util::SE3& pose,
                                      double f = kFocalLength) {
    slam::Camera& camera = map.addCamera(id);
    camera.pose = pose;
    // The principal point is the image centre: (0.4, 0, 2) in camera coordinates lands at x = 500
    // · 0.4 / 2 + 320 = 420.
    const double intrinsics[4] = {f, f, kWidth / 2.0, kHeight / 2.0};
    camera.model = slam::Camera::Model::create(slam::Camera::Model::kPinhole, intrinsics, 4);
    return camera;
}

inline util::SE3 pose(const Eigen::Vector3d& t, double angle = 0.0,
                      const Eigen::Vector3d& axis = Eigen::Vector3d::UnitY()) {
    // The angle is in radians; AngleAxis needs a unit axis, hence the normalisation.
    return util::SE3(t, Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis.normalized())));
}

// Where `camera` of a key frame at `keyFramePose` sees a world point.
inline bool project(const slam::Camera& camera, const util::SE3& keyFramePose,
                    const Eigen::Vector3d& world, Eigen::Vector2f& pixel) {
    const util::SE3 worldToCamera =
        util::SE3::compose(camera.pose, util::SE3::inverse(keyFramePose));
    // The bounds are tested after a successful projection; x = 640 is already outside.
    return camera.model->pointToImagePixel(util::SE3::transformPoint(worldToCamera, world),
                                           pixel) &&
           pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < kWidth && pixel.y() < kHeight;
}

inline void addKeyPoint(slam::SingleCameraDescriptorSource& source, float x, float y,
                        const Descriptor& d, int level = 0) {
    slam::DescriptorKeyPoint k;
    k.x = x;
    k.y = y;
    // Key point and descriptor are added in pairs so that their indices agree.
    source.addKeyPoint(k);
    source.addDescriptor(d.data(), d.size(), level);
}

// Copies 32 bytes, so descriptor `i` must exist and be at least that long.
inline Descriptor descriptorOf(const slam::Map& map, int mapPointId, std::size_t i = 0) {
    Descriptor d{};
    const slam::DescriptorObservationView v = map.mapPointDescriptors(mapPointId)[i];
    std::copy(v.descriptor(), v.descriptor() + d.size(), d.begin());
    return d;
}

}  // namespace map_points_test

#endif
