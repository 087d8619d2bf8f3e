#ifndef TAVIREL_TOOLS_SIM_SCENE_HPP
#define TAVIREL_TOOLS_SIM_SCENE_HPP

// The simulated world: a closed room (floor, ceiling and four walls seen from
// inside) with axis-aligned boxes standing in it, every face covered with
// photographs like posters: each face is cut into cells of one texture span,
// and each cell shows one upright photograph, scaled to cover it (no mirrored
// or repeated tiling within a cell). Regions of the world can be painted
// plain instead. World frame z-up, metres; the floor is at roomMin.z.
//
// The same machinery makes the three scene kinds: the textured room, the room
// with a low-texture half (plain painted walls, floor and boxes), and a large
// outdoor-like block (ground, buildings, distant facades and a plain bright sky).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "tools/sim/board.hpp"

namespace sim {

struct Box {
    Eigen::Vector3d min = Eigen::Vector3d::Zero();
    Eigen::Vector3d max = Eigen::Vector3d::Zero();

    bool contains(const Eigen::Vector3d& point) const {
        return (point.array() >= min.array()).all() && (point.array() <= max.array()).all();
    }
};

// Surfaces within `region` are painted one grey level (0..255), with a faint
// smooth shading across metres but no texture to track.
struct PlainRegion {
    Box region;
    double level = 160.0;
};

// The folder of Debian's opencv-doc example photographs.
extern const char* const kDefaultTextureFolder;

struct SceneConfig {
    Eigen::Vector3d roomMin{-5.0, -4.0, 0.0};
    Eigen::Vector3d roomMax{5.0, 4.0, 3.0};
    std::vector<Box> boxes = defaultBoxes();
    std::string textureFolder = kDefaultTextureFolder;
    std::vector<std::string> textureFiles = defaultTextureFiles();
    // Metres covered by the width of one photograph (one cell): on the room's
    // walls, its floor and ceiling (0: as the walls) and the boxes (0: as the
    // walls). A face smaller than a span gets one photograph over its length.
    double textureSpan = 3.0;
    double floorTextureSpan = 0.0;
    double boxTextureSpan = 0.0;
    // Texture filtering: the mip level follows the narrow side of a pixel's
    // footprint, with up to `maxAnisotropy` taps along its long side, plus this
    // bias in octaves (negative: sharper, as a camera without a strong optical
    // low-pass filter).
    double textureLodBias = -0.5;
    int maxAnisotropy = 2;
    std::vector<PlainRegion> plainRegions;
    // Plain faces of one grey level (0..255), no photographs: fast and exact for tests.
    bool flatTextures = false;
    double flatLevel = 90.0;
    // White Gaussian marks on the surfaces (for locating points in images): a mark
    // at p adds weight exp(-|x - p|^2 / (2 spotSigma^2)) towards white.
    std::vector<Eigen::Vector3d> spots;
    double spotSigma = 0.01;  // metres
    std::uint64_t seed = 1;   // photo assignment and placement
    // Calibration boards standing in the scene; the renderer draws them, the
    // scene's own ray tests do not see them.
    std::vector<BoardConfig> boards;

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

enum class SceneKind {
    Room,            // the 10 x 8 x 3 m textured room with its boxes
    LowTextureRoom,  // the same room with its +x half plain: walls, floor, ceiling, boxes
    Outdoor,         // 140 x 110 m block: ground, buildings around a road loop, sky
    // The room with one photograph tiled on every face (1.5 m cells): the
    // same texture wherever the camera looks.
    RepeatedTextureRoom,
};

// The scene configuration of a kind (photo order and placement from `seed`).
SceneConfig sceneConfig(SceneKind kind, std::uint64_t seed = 1);
// "room", "low-texture-room", "outdoor", "repeated-texture-room".
const char* sceneKindName(SceneKind kind);
// Accepts the names above; throws otherwise.
SceneKind sceneKindFromName(const char* name);

}  // namespace sim

#endif
