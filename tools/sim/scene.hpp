#ifndef TAVIREL_TOOLS_SIM_SCENE_HPP
#define TAVIREL_TOOLS_SIM_SCENE_HPP

// The simulated world: a closed room (floor, ceiling and four walls seen from
// inside) with axis-aligned boxes standing in it, every face textured with a
// photograph. World frame z-up, metres; the floor is at roomMin.z.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace sim {

struct Box {
    Eigen::Vector3d min = Eigen::Vector3d::Zero();
    Eigen::Vector3d max = Eigen::Vector3d::Zero();
};

// The folder of Debian's opencv-doc example photographs.
extern const char* const kDefaultTextureFolder;

struct SceneConfig {
    Eigen::Vector3d roomMin{-5.0, -4.0, 0.0};
    Eigen::Vector3d roomMax{5.0, 4.0, 3.0};
    std::vector<Box> boxes = defaultBoxes();
    std::string textureFolder = kDefaultTextureFolder;
    std::vector<std::string> textureFiles = defaultTextureFiles();
    double textureSpan = 3.0;  // metres covered by the width of one photograph on the walls
    // Plain faces of one grey level (0..255), no photographs: fast and exact for tests.
    bool flatTextures = false;
    double flatLevel = 90.0;
    // White Gaussian marks on the surfaces (for locating points in images): a mark
    // at p adds weight exp(-|x - p|^2 / (2 spotSigma^2)) towards white.
    std::vector<Eigen::Vector3d> spots;
    double spotSigma = 0.01;  // metres
    std::uint64_t seed = 1;   // photo assignment and placement

    static std::vector<Box> defaultBoxes();
    static std::vector<std::string> defaultTextureFiles();
};

// One planar rectangle of the scene. Face coordinates (u, v) in metres run from
// `origin` along `uAxis` and `vAxis` (v points down on walls), over
// [0, uLength] x [0, vLength]; `normal` points to the side it is seen from.
struct SceneFace {
    Eigen::Vector3d origin = Eigen::Vector3d::Zero();
    Eigen::Vector3d uAxis = Eigen::Vector3d::UnitX();
    Eigen::Vector3d vAxis = Eigen::Vector3d::UnitY();
    Eigen::Vector3d normal = Eigen::Vector3d::UnitZ();
    double uLength = 0.0;
    double vLength = 0.0;
};

struct SurfaceHit {
    double distance = 0.0;  // along the unit direction
    int face = -1;
    Eigen::Vector3d point = Eigen::Vector3d::Zero();
};

// A batch of rays to shade, one output value (grey) or three (RGB, 0..255) per
// ray. `origins` holds one origin per ray, or a single shared one.
struct ShadeBatch {
    int count = 0;
    const Eigen::Vector3d* origins = nullptr;
    bool sharedOrigin = true;
    const Eigen::Vector3d* directions = nullptr;  // unit vectors, world frame
    const float* pixelAngles = nullptr;  // angular size of each pixel, radians (texture filtering)
    bool color = false;
    float* values = nullptr;     // count or 3 * count
    float* distances = nullptr;  // 0 where nothing is hit
};

// The scene. Immutable after creation and safe to use from several threads.
class Scene {
public:
    virtual ~Scene() = default;
    // First surface along the ray from `origin` in the unit `direction`.
    virtual bool intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                           SurfaceHit& hit) const = 0;
    virtual void shade(const ShadeBatch& batch) const = 0;
    virtual const std::vector<SceneFace>& faces() const = 0;
    // Whether the point lies inside a box (hidden) or outside the room.
    virtual bool isInsideSolid(const Eigen::Vector3d& point) const = 0;
    virtual const SceneConfig& config() const = 0;
};

// Loads the photographs (unless flat); throws with the path when one cannot be read.
std::unique_ptr<Scene> createScene(const SceneConfig& config);

}  // namespace sim

#endif
