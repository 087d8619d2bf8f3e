/*
 * Models a room and the boxes in it as a flat list of axis-aligned rectangular faces and answers
 * ray queries against them. Construction builds the faces first, then a material and a spot grid
 * for each, held in vectors that share the face's index. A query finds the nearest surface by
 * plane arithmetic and computes the face number directly, so the order in which faces are added
 * and the numbering in the tracer must agree. Shading then turns the hit into face coordinates,
 * picks a flat level, a plain level or filtered photographs, and blends bright spots on top. The
 * queries are const and only read what construction left behind.
 */
#include "tools/sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <Eigen/Geometry>

#include "tools/sim/random.hpp"
#include "tools/sim/texture.hpp"
#include "util/error.hpp"

namespace sim {

const char* const kDefaultTextureFolder = "/usr/share/doc/opencv-doc/examples/data";

std::vector<Box> SceneConfig::defaultBoxes() {
    // Along the walls and one low table in the middle, clear of the trajectories.
    return {
        {{-4.6, -3.6, 0.0}, {-3.6, -2.7, 1.0}}, {{3.2, 2.6, 0.0}, {4.6, 3.7, 0.8}},
        {{-1.2, 3.1, 0.0}, {0.1, 3.8, 1.7}},    {{1.4, -3.8, 0.0}, {2.4, -3.1, 0.6}},
        {{4.1, -1.6, 0.0}, {4.8, -0.2, 1.2}},   {{-0.6, -0.45, 0.0}, {0.6, 0.45, 0.7}},
    };
}

// Names are joined to the texture folder in setUpMaterials. Their number also enters the choice of
// photograph in each cell, so adding or removing one changes the look of a scene with the same
// seed.
std::vector<std::string> SceneConfig::defaultTextureFiles() {
    return {"building.jpg", "graf1.png",        "leuvenA.jpg",      "aero1.jpg",       "baboon.jpg",
            "fruits.jpg",   "starry_night.jpg", "box_in_scene.png", "board.jpg",       "home.jpg",
            "aloeL.jpg",    "rubberwhale1.png", "messi5.jpg",       "squirrel_cls.jpg"};
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One photograph fitted to the cells of a face: scaled to cover a cell,
// centred, aspect kept.
struct CellFit {
    double texelsPerMetre = 100.0;
    double offsetX = 0.0, offsetY = 0.0;  // texel coordinates at the cell's corner
};

struct FaceMaterial {
    float brightness = 1.0f;
    double cellWidth = 1.0, cellHeight = 1.0;  // metres along u and v
    int photoShift = 0;                        // rotates the photographs through the cells
    // Indexed by texture number, that is by the value taken from photoOrder, not by the position
    // in it.
    std::vector<CellFit> fits;                 // per texture
    // Set once per face so that shade can skip the search through the plain regions at hits on
    // faces that touch none.
    bool meetsPlainRegion = false;
};

// A smooth shading of painted surfaces (and the sky), a few percent over tens
// of metres: no structure to track even far away.
inline float paintShading(const Eigen::Vector3d& x) {
    // The amplitudes add up to 0.035, so the factor stays between 0.965 and 1.035.
    return static_cast<float>(1.0 +
                              0.02 * std::sin(0.21 * x.x() + 1.3) * std::cos(0.17 * x.y() - 0.7) +
                              0.015 * std::sin(0.13 * x.z() + 0.23 * x.y()));
}

// The % operator keeps the sign of the dividend: -3 % 14 is -3, which becomes 11 here. Cells left
// of or above a face's origin have negative indices, and n must be positive.
inline int positiveModulo(int i, int n) {
    const int m = i % n;
    return m < 0 ? m + n : m;
}

// Spots of one face in a uniform grid of face coordinates; each spot is listed in
// every cell that its 4-sigma disc touches, so one cell answers a lookup.
struct SpotGrid {
    double cell = 1.0;
    std::unordered_map<std::uint64_t, std::vector<int>> cells;
    // The casts through 32 bits keep negative indices apart: a negative j widened directly would
    // fill the upper half with ones and overwrite i.
    static std::uint64_t key(int i, int j) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(i)) << 32) |
               static_cast<std::uint32_t>(j);
    }
};

class SceneImpl : public Scene {
public:
    explicit SceneImpl(const SceneConfig& config) : configuration(config) {
        const Eigen::Vector3d& lo = config.roomMin;
        const Eigen::Vector3d& hi = config.roomMax;
        // Written as a negation so that NaN bounds are rejected too, since every comparison with
        // NaN is false.
        if (!((hi - lo).array() > 0.0).all())
            util::throwError("room bounds are empty");
        // Room faces 2 a + s: axis a, s = 0 the wall at the minimum (normal +a).
        for (int a = 0; a < 3; ++a) {
            for (int s = 0; s < 2; ++s) {
                // Room normals point into the room, and those of the boxes below point out of the
                // box, so both face the side from which they are seen.
                Eigen::Vector3d normal = Eigen::Vector3d::Zero();
                normal[a] = s == 0 ? 1.0 : -1.0;
                addFace(lo, hi, a, s, normal);
            }
        }
        for (const Box& box : config.boxes) {
            if (!((box.max - box.min).array() > 0.0).all())
                util::throwError("a box has empty bounds");
            for (int a = 0; a < 3; ++a) {
                for (int s = 0; s < 2; ++s) {
                    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
                    normal[a] = s == 0 ? -1.0 : 1.0;
                    addFace(box.min, box.max, a, s, normal);
                }
            }
        }
        // Both steps size their tables from faceList, so all the faces must have been added by
        // now.
        setUpMaterials();
        setUpSpots();
    }

    // On a miss the hit is left untouched. The distance counts in lengths of the direction vector,
    // so it is in metres only for a unit direction.
    bool intersect(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction,
                   SurfaceHit& hit) const override {
        const Eigen::Vector3d inverse = direction.cwiseInverse();
        int face = -1;
        const double t = trace(origin, direction, inverse, face);
        if (face < 0)
            return false;
        hit.distance = t;
        hit.face = face;
        hit.point = origin + t * direction;
        return true;
    }

    void shade(const ShadeBatch& batch) const override {
        for (int i = 0; i < batch.count; ++i) {
            const Eigen::Vector3d& o = batch.origins[batch.sharedOrigin ? 0 : i];
            const Eigen::Vector3d& d = batch.directions[i];
            // Colour values are packed in threes: ray 5 writes elements 15 to 17.
            float* out = batch.values + (batch.color ? 3 * i : i);
            int face = -1;
            const double t = trace(o, d, d.cwiseInverse(), face);
            if (face < 0) {
                for (int c = 0; c < (batch.color ? 3 : 1); ++c)
                    out[c] = 0.0f;
                // Zero marks a miss; it cannot be confused with a hit, because trace reports a
                // face only for a distance above zero.
                batch.distances[i] = 0.0f;
                continue;
            }
            batch.distances[i] = static_cast<float>(t);
            const Eigen::Vector3d x = o + t * d;
            const SceneFace& f = faceList[face];
            const Eigen::Vector3d rel = x - f.origin;
            const double u = rel.dot(f.uAxis), v = rel.dot(f.vAxis);
            const FaceMaterial& m = materials[face];
            float value[3] = {0.0f, 0.0f, 0.0f};
            double plainLevel = 0.0;
            // This test must come first: without textures, sampleCell would take a remainder by
            // zero.
            if (textures.empty()) {
                value[0] = value[1] = value[2] = static_cast<float>(configuration.flatLevel);
            } else if (m.meetsPlainRegion && plainLevelAt(x, plainLevel)) {
                value[0] = value[1] = value[2] =
                    static_cast<float>(plainLevel) * m.brightness * paintShading(x);
            } else {
                // Distance times the pixel's angle gives its width at the hit: 0.002 rad at 4 m
                // spans 8 mm.
                shadeTextured(m, f, d, u, v, t * batch.pixelAngles[i], batch.color, value);
            }
            // Spots lie over all three kinds of surface and pull the value towards 255: a level of
            // 100 with weight 0.5 becomes 177.5.
            const float w = spotWeight(face, u, v, x);
            const int channels = batch.color ? 3 : 1;
            for (int c = 0; c < channels; ++c)
                out[c] = value[c] + w * (255.0f - value[c]);
        }
    }

    const std::vector<SceneFace>& faces() const override { return faceList; }

    // Everything outside the room counts as solid. The tolerance makes touching free in both
    // tests: a point on a wall or on the surface of a box is not inside.
    bool isInsideSolid(const Eigen::Vector3d& p) const override {
        constexpr double eps = 1e-9;
        if ((p.array() < configuration.roomMin.array() - eps).any() ||
            (p.array() > configuration.roomMax.array() + eps).any()) {
            return true;
        }
        for (const Box& b : configuration.boxes) {
            if ((p.array() > b.min.array() + eps).all() && (p.array() < b.max.array() - eps).all())
                return true;
        }
        return false;
    }

    const SceneConfig& config() const override { return configuration; }

private:
    // Footprint-filtered photograph at face coordinates (u, v) for a ray along
    // `d` whose pixel spans `footprint` metres across at the hit: taps spread
    // along the footprint's long side (the view direction on the face), each
    // filtered at the footprint's width.
    void shadeTextured(const FaceMaterial& m, const SceneFace& f, const Eigen::Vector3d& d,
                       double u, double v, double footprint, bool color, float* value) const {
        // The floor of 0.05 limits the stretch to 20 at grazing views, where the footprint would
        // otherwise grow without bound.
        const double cosine = std::max(std::abs(d.dot(f.normal)), 0.05);
        const double du = d.dot(f.uAxis), dv = d.dot(f.vAxis);
        const double along = std::sqrt(du * du + dv * dv);
        const double stretch = 1.0 / cosine;
        int taps = 1;
        // Seen head-on, the view has no direction on the face, so a single tap is taken. The small
        // subtraction keeps rounding noise just above a stretch of 1 from costing a second tap.
        if (along > 1e-9)
            taps =
                std::min(configuration.maxAnisotropy, static_cast<int>(std::ceil(stretch - 1e-6)));
        taps = std::max(taps, 1);
        const double length = footprint * stretch;
        // When the tap limit bites, the taps widen instead of leaving gaps. A footprint of 0.01 m
        // at cosine 0.25 is 0.04 m long: four taps are 0.01 m wide, but a limit of two makes them
        // 0.02 m.
        const double width = std::max(footprint, length / taps);
        const double ku = along > 1e-9 ? du / along : 0.0, kv = along > 1e-9 ? dv / along : 0.0;
        const int channels = color ? 3 : 1;
        for (int k = 0; k < taps; ++k) {
            // Offsets are symmetric about the hit: four taps over 0.04 m fall at -0.015, -0.005,
            // 0.005 and 0.015 m.
            const double s = taps == 1 ? 0.0 : ((k + 0.5) / taps - 0.5) * length;
            float tap[3];
            sampleCell(m, u + s * ku, v + s * kv, width, color, tap);
            for (int c = 0; c < channels; ++c)
                value[c] += tap[c];
        }
        // The taps were summed into value, which the caller must pass in as zeros; this turns the
        // sum into a mean.
        for (int c = 0; c < channels; ++c)
            value[c] *= m.brightness / taps;
    }

    void sampleCell(const FaceMaterial& m, double u, double v, double width, bool color,
                    float* out) const {
        // The cell is looked up per tap, so a footprint across a border mixes both photographs.
        // Floor, unlike truncation, keeps the position within the cell non-negative when a tap
        // falls off the face to negative u or v.
        const double ci = std::floor(u / m.cellWidth), cj = std::floor(v / m.cellHeight);
        const int count = static_cast<int>(textures.size());
        // One cell right moves one place through the photo order, one cell down moves five. With
        // 14 textures and shift 3, cell (-1, -1) gives 3 - 1 - 5 = -3, hence place 11.
        const int photo = photoOrder[positiveModulo(
            m.photoShift + static_cast<int>(ci) + 5 * static_cast<int>(cj), count)];
        const CellFit& fit = m.fits[photo];
        const double tx = (u - ci * m.cellWidth) * fit.texelsPerMetre + fit.offsetX;
        const double ty = (v - cj * m.cellHeight) * fit.texelsPerMetre + fit.offsetY;
        // The level is the base-2 logarithm of the texels under one tap: 0.01 m at 800 texels per
        // metre covers 8 texels, about level 3 before the bias. The lower bound keeps the
        // logarithm away from zero.
        const double lod =
            fastLog2(std::max(width * fit.texelsPerMetre, 1e-9)) + configuration.textureLodBias;
        if (color) {
            sampleTexture<3>(textures[photo], tx, ty, lod, out);
        } else {
            sampleTexture<1>(textures[photo], tx, ty, lod, out);
        }
    }

    bool plainLevelAt(const Eigen::Vector3d& x, double& level) const {
        // Where regions overlap, the first in the configuration wins.
        for (const PlainRegion& p : configuration.plainRegions) {
            if (p.region.contains(x)) {
                level = p.level;
                return true;
            }
        }
        return false;
    }

    void addFace(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, int axis, int side,
                 const Eigen::Vector3d& normal) {
        // On each face the cross product of uAxis and vAxis is the reversed normal, which keeps
        // photographs from appearing mirrored. A wall with normal +x, for example, gets u along +y
        // and v along -z.
        SceneFace f;
        f.normal = normal;
        if (axis == 2) {
            // Floors and box tops are seen from above, ceilings and box bottoms from below.
            f.uAxis = Eigen::Vector3d(normal.z() > 0.0 ? 1.0 : -1.0, 0.0, 0.0);
            f.vAxis = -Eigen::Vector3d::UnitY();
        } else {
            // Walls: u to the right of a viewer facing the wall, v down.
            f.uAxis = (-normal).cross(Eigen::Vector3d::UnitZ());
            f.vAxis = -Eigen::Vector3d::UnitZ();
        }
        Eigen::Vector3d centre = 0.5 * (lo + hi);
        // Moves the centre of the box onto the plane of this face.
        centre[axis] = side == 0 ? lo[axis] : hi[axis];
        f.uLength = (hi - lo).dot(f.uAxis.cwiseAbs());
        f.vLength = (hi - lo).dot(f.vAxis.cwiseAbs());
        // The corner where u and v are both zero; going back half a length along each signed axis
        // finds it whichever way the axes point.
        f.origin = centre - 0.5 * f.uLength * f.uAxis - 0.5 * f.vLength * f.vAxis;
        faceList.push_back(f);
    }

    void setUpMaterials() {
        // The draws are consumed in a fixed sequence, first the shuffle and then brightness and
        // shift face by face, so an extra draw anywhere changes everything after it for the same
        // seed.
        Random random(deriveSeed(configuration.seed, 21));
        materials.resize(faceList.size());
        // With flat textures the list stays empty, which is what shade tests for.
        if (!configuration.flatTextures) {
            if (configuration.textureFiles.empty())
                util::throwError("the scene has no texture files");
            for (const std::string& name : configuration.textureFiles) {
                textures.push_back(loadTexture(configuration.textureFolder + "/" + name));
            }
        }
        if (!(configuration.textureSpan > 0.0))
            util::throwError("texture span must be positive, got %g", configuration.textureSpan);
        if (configuration.maxAnisotropy < 1)
            util::throwError("maximum anisotropy must be at least 1");
        // Photos go round the cells in a seeded order, so neighbouring cells differ.
        photoOrder.resize(textures.size());
        for (std::size_t i = 0; i < photoOrder.size(); ++i)
            photoOrder[i] = static_cast<int>(i);
        // A Fisher-Yates shuffle: each place from the last down swaps with one at or before it.
        for (std::size_t i = photoOrder.size(); i > 1; --i)
            std::swap(photoOrder[i - 1], photoOrder[random.below(i)]);
        for (std::size_t i = 0; i < faceList.size(); ++i) {
            FaceMaterial& m = materials[i];
            const SceneFace& face = faceList[i];
            m.brightness = static_cast<float>(random.uniform(0.75, 1.1));
            m.photoShift =
                static_cast<int>(random.below(std::max<std::size_t>(textures.size(), 1)));
            // Limiting the span to the longer side fits the cell to small faces: a side of 1.2 m
            // by 0.7 m with a span of 3 m gets one cell 1.2 m wide and 0.9 m high.
            const double span =
                std::min(spanOf(static_cast<int>(i)), std::max(face.uLength, face.vLength));
            m.cellWidth = span;
            m.cellHeight = 0.75 * span;
            for (const PlainRegion& p : configuration.plainRegions)
                m.meetsPlainRegion = m.meetsPlainRegion || faceMeetsBox(face, p.region);
            for (const Texture& texture : textures) {
                CellFit fit;
                // The smaller ratio makes the photograph cover the cell both ways. For 800 by 400
                // texels on a cell of 2 m by 1.5 m it is 266.7, so the cell uses 533.3 texels
                // across, starting at 133.3, and the full height.
                fit.texelsPerMetre =
                    std::min(texture.width() / m.cellWidth, texture.height() / m.cellHeight);
                fit.offsetX = 0.5 * (texture.width() - m.cellWidth * fit.texelsPerMetre);
                fit.offsetY = 0.5 * (texture.height() - m.cellHeight * fit.texelsPerMetre);
                m.fits.push_back(fit);
            }
        }
    }

    // Faces 0-5 are the room's (4 and 5 floor and ceiling), the rest the boxes'.
    double spanOf(int face) const {
        const SceneConfig& c = configuration;
        // Boxes must be tested before the floor and ceiling, as their numbers also pass the second
        // test. An override that is not positive falls back to textureSpan.
        if (face >= 6)
            return c.boxTextureSpan > 0.0 ? c.boxTextureSpan : c.textureSpan;
        if (face >= 4)
            return c.floorTextureSpan > 0.0 ? c.floorTextureSpan : c.textureSpan;
        return c.textureSpan;
    }

    static bool faceMeetsBox(const SceneFace& f, const Box& box) {
        const Eigen::Vector3d a = f.origin;
        const Eigen::Vector3d b = f.origin + f.uLength * f.uAxis + f.vLength * f.vAxis;
        // The axes may point in negative directions, so the corners need sorting. The face has no
        // thickness, and the inclusive comparison lets a region that ends exactly on its plane
        // count.
        const Eigen::Vector3d lo = a.cwiseMin(b), hi = a.cwiseMax(b);
        return (lo.array() <= box.max.array()).all() && (hi.array() >= box.min.array()).all();
    }

    void setUpSpots() {
        // Done before the early return because spotWeight indexes this table for every hit, even
        // with no spots.
        spotGrids.resize(faceList.size());
        if (configuration.spots.empty())
            return;
        const double sigma = configuration.spotSigma;
        if (!(sigma > 0.0))
            util::throwError("spot sigma must be positive, got %g", sigma);
        // At four sigma the weight has dropped to exp(-8), about 0.0003, so cutting there leaves
        // no visible edge.
        const double reach = 4.0 * sigma;
        for (std::size_t f = 0; f < faceList.size(); ++f) {
            SpotGrid& grid = spotGrids[f];
            grid.cell = reach;
            const SceneFace& face = faceList[f];
            for (std::size_t s = 0; s < configuration.spots.size(); ++s) {
                const Eigen::Vector3d rel = configuration.spots[s] - face.origin;
                // Spots a little off the plane or past the edge are kept, since the weight uses
                // distance in space: one near a corner of the room lights the adjoining walls too.
                if (std::abs(rel.dot(face.normal)) > reach)
                    continue;
                const double u = rel.dot(face.uAxis), v = rel.dot(face.vAxis);
                if (u < -reach || v < -reach || u > face.uLength + reach ||
                    v > face.vLength + reach)
                    continue;
                // With cells as wide as the reach, a disc touches three per direction: u = 0.5 and
                // reach 0.2 give cells 1 to 3.
                const int i0 = static_cast<int>(std::floor((u - reach) / grid.cell));
                const int i1 = static_cast<int>(std::floor((u + reach) / grid.cell));
                const int j0 = static_cast<int>(std::floor((v - reach) / grid.cell));
                const int j1 = static_cast<int>(std::floor((v + reach) / grid.cell));
                for (int i = i0; i <= i1; ++i) {
                    for (int j = j0; j <= j1; ++j)
                        grid.cells[SpotGrid::key(i, j)].push_back(static_cast<int>(s));
                }
            }
        }
    }

    float spotWeight(int face, double u, double v, const Eigen::Vector3d& x) const {
        const SpotGrid& grid = spotGrids[face];
        if (grid.cells.empty())
            return 0.0f;
        // Must floor and divide exactly as setUpSpots does, or spots near the border of a cell
        // would be missed.
        const auto it = grid.cells.find(SpotGrid::key(static_cast<int>(std::floor(u / grid.cell)),
                                                      static_cast<int>(std::floor(v / grid.cell))));
        if (it == grid.cells.end())
            return 0.0f;
        const double k = -0.5 / (configuration.spotSigma * configuration.spotSigma);
        double w = 0.0;
        for (int s : it->second)
            w += std::exp(k * (x - configuration.spots[s]).squaredNorm());
        // Overlapping spots add up, and the limit of 1 keeps the blend in shade from passing 255.
        return static_cast<float>(std::min(w, 1.0));
    }

    // Nearest surface: the room is seen from inside (exit planes), boxes from
    // outside (slab entry).
    double trace(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& inv,
                 int& face) const {
        // The nearest exit plane is where a ray from inside leaves the room. Axes along which the
        // ray does not move are skipped, as their planes are never reached.
        double best = kInfinity;
        face = -1;
        for (int a = 0; a < 3; ++a) {
            if (d[a] > 0.0) {
                const double t = (configuration.roomMax[a] - o[a]) * inv[a];
                if (t < best) {
                    best = t;
                    face = 2 * a + 1;
                }
            } else if (d[a] < 0.0) {
                const double t = (configuration.roomMin[a] - o[a]) * inv[a];
                if (t < best) {
                    best = t;
                    face = 2 * a;
                }
            }
        }
        const int boxCount = static_cast<int>(configuration.boxes.size());
        for (int b = 0; b < boxCount; ++b) {
            const Box& box = configuration.boxes[b];
            double tNear = -kInfinity, tFar = kInfinity;
            int nearFace = -1;
            for (int a = 0; a < 3; ++a) {
                // The ray is inside the box from the latest entry to the earliest exit over the
                // three axes. For a zero direction component the inverse is infinite: an origin
                // between the two planes gives an unbounded interval, one beyond them an interval
                // that fails the test below.
                const double t0 = (box.min[a] - o[a]) * inv[a];
                const double t1 = (box.max[a] - o[a]) * inv[a];
                const double lo = std::min(t0, t1), hi = std::max(t0, t1);
                if (lo > tNear) {
                    tNear = lo;
                    // If the minimum plane is met first, the ray moves up the axis and enters
                    // through side 0, otherwise through side 1.
                    nearFace = 2 * a + (t0 < t1 ? 0 : 1);
                }
                tFar = std::min(tFar, hi);
            }
            // A positive entry distance rules out boxes behind the origin and a box that contains
            // it.
            if (tNear <= tFar && tNear > 0.0 && tNear < best && nearFace >= 0) {
                best = tNear;
                // Follows the order of the addFace calls: side 3 of box 2 is face 6 + 12 + 3 = 21.
                face = 6 + 6 * b + nearFace;
            }
        }
        // An origin on or beyond its exit wall gives no positive distance, and a zero direction
        // leaves it infinite. Callers must test the face, not the returned distance.
        if (!(best > 0.0) || best == kInfinity)
            face = -1;
        return best;
    }

    // Kept as a copy, so the boxes that trace numbers stay those from which the faces were built.
    SceneConfig configuration;
    std::vector<SceneFace> faceList;
    std::vector<FaceMaterial> materials;
    std::vector<Texture> textures;
    std::vector<int> photoOrder;
    std::vector<SpotGrid> spotGrids;
};

}  // namespace

// Invalid settings surface here as errors thrown by the constructor, so a returned scene has all
// its tables built.
std::unique_ptr<Scene> createScene(const SceneConfig& config) {
    return std::make_unique<SceneImpl>(config);
}

}  // namespace sim
