#ifndef TAVIREL_TESTS_RECONSTRUCTION_SCENES_HPP
#define TAVIREL_TESTS_RECONSTRUCTION_SCENES_HPP

// Surface points of simple shapes as cameras would see them: each point
// carries the view direction from the camera that saw it, its distance, and
// a normal pointing away from that camera (into the surface).

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "reconstruction/cell_tree.hpp"

namespace reconstructionTest {

using reconstruction::SurfacePoint;

inline SurfacePoint seenFrom(const Eigen::Vector3f& position, const Eigen::Vector3f& outward,
                             const Eigen::Vector3f& camera) {
    SurfacePoint p;
    p.position = position;
    p.normal = -outward.normalized();
    const Eigen::Vector3f d = position - camera;
    p.distance = d.norm();
    p.viewDirection = d / p.distance;
    return p;
}

// A square patch |x - cx|, |y - cy| < half of the plane
// z = height + slope (x - cx), seen from cameras on a grid below it at
// z = height - depth.
struct PlaneScene {
    Eigen::Vector2f centre{0.0f, 0.0f};
    float half = 0.5f;
    float height = 0.2f;
    float slope = 0.0f;
    float depth = 1.0f;

    float z(float x) const { return height + slope * (x - centre.x()); }
    // Signed distance, positive on the cameras' side.
    float distance(const Eigen::Vector3f& p) const {
        return (z(p.x()) - p.z()) / std::sqrt(1.0f + slope * slope);
    }
};

inline std::vector<SurfacePoint> planePoints(const PlaneScene& scene, int count,
                                             std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-scene.half, scene.half);
    std::vector<SurfacePoint> points;
    for (int i = 0; i < count; ++i) {
        const float x = scene.centre.x() + u(rng);
        const Eigen::Vector3f p(x, scene.centre.y() + u(rng), scene.z(x));
        // The camera of the nearest grid node below.
        const Eigen::Vector3f camera(std::round(p.x() * 2.0f) / 2.0f,
                                     std::round(p.y() * 2.0f) / 2.0f, scene.height - scene.depth);
        points.push_back(seenFrom(p, Eigen::Vector3f(scene.slope, 0, -1), camera));
    }
    return points;
}

struct SphereScene {
    Eigen::Vector3f centre{0.1f, -0.2f, 0.3f};
    float radius = 0.5f;
    float cameraDistance = 1.5f;  // from the centre
    int cameras = 26;
};

inline std::vector<Eigen::Vector3f> sphereCameras(const SphereScene& scene) {
    std::vector<Eigen::Vector3f> cameras;
    const float golden = static_cast<float>(M_PI * (3.0 - std::sqrt(5.0)));
    for (int i = 0; i < scene.cameras; ++i) {
        const float z = 1.0f - 2.0f * (static_cast<float>(i) + 0.5f) / scene.cameras;
        const float r = std::sqrt(1.0f - z * z);
        cameras.push_back(scene.centre +
                          scene.cameraDistance * Eigen::Vector3f(std::cos(golden * i) * r,
                                                                 std::sin(golden * i) * r, z));
    }
    return cameras;
}

// Uniform points on the sphere, each seen by the camera that faces it most
// directly.
inline std::vector<SurfacePoint> spherePoints(const SphereScene& scene, int count,
                                              std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    const std::vector<Eigen::Vector3f> cameras = sphereCameras(scene);
    std::vector<SurfacePoint> points;
    for (int i = 0; i < count; ++i) {
        Eigen::Vector3f outward(n(rng), n(rng), n(rng));
        outward.normalize();
        const Eigen::Vector3f p = scene.centre + scene.radius * outward;
        const Eigen::Vector3f* best = &cameras[0];
        float bestDot = -2.0f;
        for (const Eigen::Vector3f& c : cameras) {
            const float d = outward.dot((c - p).normalized());
            if (d > bestDot) {
                bestDot = d;
                best = &c;
            }
        }
        points.push_back(seenFrom(p, outward, *best));
    }
    return points;
}

}  // namespace reconstructionTest

#endif
