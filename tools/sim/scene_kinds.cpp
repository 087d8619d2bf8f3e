// The scene kinds: configurations of the one scene machinery.

#include <cmath>
#include <cstring>

#include "tools/sim/random.hpp"
#include "tools/sim/scene.hpp"
#include "util/error.hpp"

namespace sim {

namespace {

// Buildings round the road loop of the outdoor scene (the road trajectory's
// loop, about 50 x 32 m, see trajectory.cpp): a ring outside it and four blocks
// inside, all clear of the road by several metres.
std::vector<Box> outdoorBuildings(std::uint64_t seed) {
    Random random(deriveSeed(seed, 31));
    std::vector<Box> boxes;
    constexpr int ring = 16;
    for (int k = 0; k < ring; ++k) {
        const double angle = 2.0 * M_PI * (k + random.uniform(-0.15, 0.15)) / ring;
        const Eigen::Vector2d centre(41.0 * std::cos(angle), 29.0 * std::sin(angle));
        const double halfX = random.uniform(3.0, 6.0), halfY = random.uniform(3.0, 6.0);
        const double height = random.uniform(5.0, 16.0);
        boxes.push_back({{centre.x() - halfX, centre.y() - halfY, 0.0},
                         {centre.x() + halfX, centre.y() + halfY, height}});
    }
    for (double x : {-8.5, 8.5}) {
        for (double y : {-3.5, 3.5}) {
            const double height = random.uniform(4.0, 10.0);
            boxes.push_back({{x - 4.0, y - 2.5, 0.0}, {x + 4.0, y + 2.5, height}});
        }
    }
    // Low parked-car sized boxes along the outside of the straights.
    for (int k = 0; k < 6; ++k) {
        const double x = -18.0 + 7.2 * k + random.uniform(-1.0, 1.0);
        const double side = k % 2 == 0 ? 1.0 : -1.0;
        boxes.push_back({{x - 2.2, side * 21.5 - 0.9, 0.0}, {x + 2.2, side * 21.5 + 0.9, 1.5}});
    }
    return boxes;
}

struct KindName {
    SceneKind kind;
    const char* name;
};
const KindName kKindNames[] = {
    {SceneKind::Room, "room"},
    {SceneKind::LowTextureRoom, "low-texture-room"},
    {SceneKind::Outdoor, "outdoor"},
    {SceneKind::RepeatedTextureRoom, "repeated-texture-room"},
};

}  // namespace

SceneConfig sceneConfig(SceneKind kind, std::uint64_t seed) {
    SceneConfig c;
    c.seed = seed;
    switch (kind) {
        case SceneKind::Room:
            break;
        case SceneKind::LowTextureRoom: {
            // Everything beyond x = 0.8 m painted: looking that way from the
            // walking loop shows no texture at all.
            PlainRegion paint;
            paint.region = {{0.8, c.roomMin.y() - 1.0, c.roomMin.z() - 1.0},
                            {c.roomMax.x() + 1.0, c.roomMax.y() + 1.0, c.roomMax.z() + 1.0}};
            paint.level = 165.0;
            c.plainRegions = {paint};
            break;
        }
        case SceneKind::RepeatedTextureRoom:
            c.textureFiles = {c.textureFiles.front()};
            c.textureSpan = 1.5;
            break;
        case SceneKind::Outdoor: {
            c.roomMin = {-70.0, -55.0, 0.0};
            c.roomMax = {70.0, 55.0, 30.0};
            c.boxes = outdoorBuildings(seed);
            c.textureSpan = 24.0;  // distant facades
            c.floorTextureSpan = 5.0;
            c.boxTextureSpan = 7.0;
            PlainRegion sky;
            sky.region = {{c.roomMin.x() - 1.0, c.roomMin.y() - 1.0, c.roomMax.z() - 1e-6},
                          {c.roomMax.x() + 1.0, c.roomMax.y() + 1.0, c.roomMax.z() + 1.0}};
            sky.level = 245.0;
            c.plainRegions = {sky};
            break;
        }
    }
    return c;
}

const char* sceneKindName(SceneKind kind) {
    for (const KindName& k : kKindNames) {
        if (k.kind == kind)
            return k.name;
    }
    return "unknown";
}

SceneKind sceneKindFromName(const char* name) {
    for (const KindName& k : kKindNames) {
        if (std::strcmp(k.name, name) == 0)
            return k.kind;
    }
    util::throwError("unknown scene `%s` (room, low-texture-room, outdoor, repeated-texture-room)",
                     name);
}

}  // namespace sim
