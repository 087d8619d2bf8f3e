#ifndef TAVIREL_TOOLS_DENSE_EVAL_DENSE_SCENES_HPP
#define TAVIREL_TOOLS_DENSE_EVAL_DENSE_SCENES_HPP

// Scenes of known geometry for measuring dense reconstruction: a sphere, a
// box on a floor and a room with a column, made of exact primitives that can
// be ray-cast into depth and colour images, with the distance and normal of
// the true surface at any point and samples of it for completeness. Their
// colour is a smooth procedural texture of the position.

#include <cstdint>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace denseEval {

struct Primitive {
    enum class Kind {
        Sphere,     // seen from outside: centre a, radius
        Box,        // seen from outside: corners a (low), b (high)
        Room,       // a box seen from inside
        Rectangle,  // the floor z = a.z over a.x ... b.x, a.y ... b.y, seen from above
    };
    Kind kind = Kind::Sphere;
    Eigen::Vector3d a = Eigen::Vector3d::Zero();
    Eigen::Vector3d b = Eigen::Vector3d::Zero();
    double radius = 0.0;
    // A box whose top and bottom touch other surfaces (a column from floor to
    // ceiling): those faces are no surface of the scene.
    bool openEnds = false;
};

struct Hit {
    double t = 0.0;  // along the (unit) ray
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
    // Unit, towards the side the ray came from.
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
};

// A point of the true surface with its normal (towards the cameras' side).
struct SurfaceSample {
    Eigen::Vector3d point;
    Eigen::Vector3d normal;
};

struct Scene {
    std::string name;
    std::vector<Primitive> primitives;
    // Every surface is closed from the side the cameras see: no rim.
    bool closed = false;

    // The first hit along the unit direction, beyond `minimumT`.
    bool intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction, Hit& hit,
                   double minimumT = 1e-9) const;
    // Distance from p to the nearest true surface, and that surface's normal
    // there.
    double distance(const Eigen::Vector3d& p, Eigen::Vector3d* normal = nullptr) const;
    // Area-uniform samples on a grid of about `spacing`.
    std::vector<SurfaceSample> sampleSurface(double spacing) const;
};

// Red, green, blue in [0, 1]: a smooth gradient over the position.
Eigen::Vector3d textureColour(const Eigen::Vector3d& p);

// A sphere of radius 1 m, seen from all around.
Scene sphereScene();
// A 1.0 x 0.8 x 0.9 m box on a 5 x 5 m floor.
Scene boxOnPlaneScene();
// A 5 x 4 x 2.6 m room with a 0.4 x 0.4 m column from floor to ceiling near
// its middle.
Scene roomScene();

// `count` camera-to-world poses (x right, y down, z forward) looking at the
// scene, within the 0.5 ... 4 m reach of the reconstruction.
std::vector<Eigen::Matrix4d> scenePoses(const Scene& scene, int count);

struct Intrinsics {
    int width = 160;
    int height = 120;
    double fx = 128.0;
    double fy = 128.0;
    double cx = 79.5;
    double cy = 59.5;
};

struct Noise {
    double depthSigma = 0.0;    // metres, along the ray
    double outlierShare = 0.0;  // pixels given a depth uniform in the outlier range
    double outlierNear = 0.5;
    double outlierFar = 4.0;
    std::uint32_t seed = 1;
};

// One camera's view: z depth per pixel (0 where nothing is hit) and the
// colour of the true surface there, red first.
struct View {
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    std::vector<float> depth;
    std::vector<std::uint8_t> rgb;
};

View renderView(const Scene& scene, const Eigen::Matrix4d& cameraToWorld,
                const Intrinsics& intrinsics, const Noise& noise);

// A depth image as a camera-frame point cloud, with normals fitted to the
// 3 x 3 neighbourhood within 0.1 m and turned towards the camera (pixels
// without enough neighbours are left out), and the pixels' colours.
struct Cloud {
    std::vector<Eigen::Vector3f> positions;
    std::vector<Eigen::Vector3f> normals;
    std::vector<std::uint8_t> rgb;
};
Cloud viewCloud(const View& view, const Intrinsics& intrinsics);

// The true surface samples that some view sees directly, in its image and
// within [minimumDistance, maximumDistance] of its centre.
std::vector<SurfaceSample> seenSurface(const Scene& scene,
                                       const std::vector<Eigen::Matrix4d>& poses,
                                       const Intrinsics& intrinsics, double spacing,
                                       double minimumDistance, double maximumDistance);

}  // namespace denseEval

#endif
