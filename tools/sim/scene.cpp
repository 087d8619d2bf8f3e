#include "tools/sim/scene.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <Eigen/Geometry>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tools/sim/random.hpp"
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

std::vector<std::string> SceneConfig::defaultTextureFiles() {
    return {"building.jpg", "graf1.png",        "leuvenA.jpg",      "aero1.jpg",       "baboon.jpg",
            "fruits.jpg",   "starry_night.jpg", "box_in_scene.png", "board.jpg",       "home.jpg",
            "aloeL.jpg",    "rubberwhale1.png", "messi5.jpg",       "squirrel_cls.jpg"};
}

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr int kMinLevelSize = 8;

// One photograph with its mip levels (8-bit grey and RGB).
struct Texture {
    struct Level {
        cv::Mat grey;        // CV_8UC1
        cv::Mat rgb;         // CV_8UC3, red first
        double scale = 1.0;  // this level's width over the base width
    };
    std::vector<Level> levels;
};

Texture loadTexture(const std::string& path) {
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty())
        util::throwError("could not read texture image %s", path.c_str());
    Texture texture;
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    const double baseWidth = rgb.cols;
    while (true) {
        Texture::Level level;
        level.rgb = rgb;
        cv::cvtColor(rgb, level.grey, cv::COLOR_RGB2GRAY);
        level.scale = rgb.cols / baseWidth;
        texture.levels.push_back(level);
        if (rgb.cols / 2 < kMinLevelSize || rgb.rows / 2 < kMinLevelSize)
            break;
        cv::Mat next;
        cv::pyrDown(rgb, next);
        rgb = next;
    }
    return texture;
}

// log2 accurate to about 0.009, continuous and increasing: enough to choose
// mip levels, and much cheaper than std::log2 in the per-pixel path.
inline double fastLog2(double x) {
    int exponent = 0;
    const double m = 2.0 * std::frexp(x, &exponent);  // m in [1, 2)
    // Quadratic through (1, 0), (1.5, log2 1.5), (2, 1).
    const double u = m - 1.0;
    return (exponent - 1) + u * (1.3399 - 0.3399 * u);
}

// Mirrored repetition keeps tiled photographs continuous at their edges.
inline int mirror(int i, int n) {
    if (static_cast<unsigned>(i) < static_cast<unsigned>(n))
        return i;
    const int period = 2 * n;
    int m = i % period;
    if (m < 0)
        m += period;
    return m < n ? m : period - 1 - m;
}

// Bilinear sample at texel coordinates (x, y) of the base level, texel centres
// at half-integers.
template <int Channels>
void sampleLevel(const Texture::Level& level, double x, double y, float* out) {
    const cv::Mat& image = Channels == 1 ? level.grey : level.rgb;
    const double lx = x * level.scale - 0.5, ly = y * level.scale - 0.5;
    const double fx = std::floor(lx), fy = std::floor(ly);
    const float ax = static_cast<float>(lx - fx), ay = static_cast<float>(ly - fy);
    const int x0 = mirror(static_cast<int>(fx), image.cols),
              x1 = mirror(static_cast<int>(fx) + 1, image.cols);
    const int y0 = mirror(static_cast<int>(fy), image.rows),
              y1 = mirror(static_cast<int>(fy) + 1, image.rows);
    const std::uint8_t* r0 = image.ptr<std::uint8_t>(y0);
    const std::uint8_t* r1 = image.ptr<std::uint8_t>(y1);
    for (int c = 0; c < Channels; ++c) {
        const float top =
            r0[x0 * Channels + c] + ax * (r0[x1 * Channels + c] - r0[x0 * Channels + c]);
        const float bottom =
            r1[x0 * Channels + c] + ax * (r1[x1 * Channels + c] - r1[x0 * Channels + c]);
        out[c] = top + ay * (bottom - top);
    }
}

// Trilinear sample: blends the two mip levels around the footprint `lod`
// (log2 of base texels per pixel).
template <int Channels>
void sampleTexture(const Texture& texture, double x, double y, double lod, float* out) {
    const int last = static_cast<int>(texture.levels.size()) - 1;
    if (lod <= 0.0) {
        sampleLevel<Channels>(texture.levels[0], x, y, out);
        return;
    }
    const int l0 = std::min(static_cast<int>(lod), last);
    if (l0 >= last) {
        sampleLevel<Channels>(texture.levels[last], x, y, out);
        return;
    }
    const float w = static_cast<float>(lod - l0);
    float a[Channels], b[Channels];
    sampleLevel<Channels>(texture.levels[l0], x, y, a);
    sampleLevel<Channels>(texture.levels[l0 + 1], x, y, b);
    for (int c = 0; c < Channels; ++c)
        out[c] = a[c] + w * (b[c] - a[c]);
}

struct FaceMaterial {
    int texture = -1;
    double texelSize = 0.01;                           // metres per base texel
    Eigen::Vector2d offset = Eigen::Vector2d::Zero();  // texels
    float brightness = 1.0f;
};

// Spots of one face in a uniform grid of face coordinates; each spot is listed in
// every cell that its 4-sigma disc touches, so one cell answers a lookup.
struct SpotGrid {
    double cell = 1.0;
    std::unordered_map<std::uint64_t, std::vector<int>> cells;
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
        if (!((hi - lo).array() > 0.0).all())
            util::throwError("room bounds are empty");
        // Room faces 2 a + s: axis a, s = 0 the wall at the minimum (normal +a).
        for (int a = 0; a < 3; ++a) {
            for (int s = 0; s < 2; ++s) {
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
        setUpMaterials();
        setUpSpots();
    }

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
            float* out = batch.values + (batch.color ? 3 * i : i);
            int face = -1;
            const double t = trace(o, d, d.cwiseInverse(), face);
            if (face < 0) {
                for (int c = 0; c < (batch.color ? 3 : 1); ++c)
                    out[c] = 0.0f;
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
            if (m.texture < 0) {
                value[0] = value[1] = value[2] = static_cast<float>(configuration.flatLevel);
            } else {
                const double cosine = std::max(std::abs(d.dot(f.normal)), 0.05);
                const double footprint = t * batch.pixelAngles[i] / std::sqrt(cosine);
                const double lod = fastLog2(std::max(footprint / m.texelSize, 1e-9));
                const double tx = u / m.texelSize + m.offset.x(),
                             ty = v / m.texelSize + m.offset.y();
                if (batch.color) {
                    sampleTexture<3>(textures[m.texture], tx, ty, lod, value);
                } else {
                    sampleTexture<1>(textures[m.texture], tx, ty, lod, value);
                }
                for (float& c : value)
                    c *= m.brightness;
            }
            const float w = spotWeight(face, u, v, x);
            const int channels = batch.color ? 3 : 1;
            for (int c = 0; c < channels; ++c)
                out[c] = value[c] + w * (255.0f - value[c]);
        }
    }

    const std::vector<SceneFace>& faces() const override { return faceList; }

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
    void addFace(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, int axis, int side,
                 const Eigen::Vector3d& normal) {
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
        centre[axis] = side == 0 ? lo[axis] : hi[axis];
        f.uLength = (hi - lo).dot(f.uAxis.cwiseAbs());
        f.vLength = (hi - lo).dot(f.vAxis.cwiseAbs());
        f.origin = centre - 0.5 * f.uLength * f.uAxis - 0.5 * f.vLength * f.vAxis;
        faceList.push_back(f);
    }

    void setUpMaterials() {
        Random random(deriveSeed(configuration.seed, 21));
        materials.resize(faceList.size());
        if (!configuration.flatTextures) {
            if (configuration.textureFiles.empty())
                util::throwError("the scene has no texture files");
            for (const std::string& name : configuration.textureFiles) {
                textures.push_back(loadTexture(configuration.textureFolder + "/" + name));
            }
        }
        // Photos go round the faces in a seeded order, so neighbouring faces differ.
        std::vector<int> order(textures.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<int>(i);
        for (std::size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[random.below(i)]);
        for (std::size_t i = 0; i < faceList.size(); ++i) {
            FaceMaterial& m = materials[i];
            m.brightness = static_cast<float>(random.uniform(0.75, 1.1));
            if (textures.empty())
                continue;
            m.texture = order[i % order.size()];
            const double width = textures[m.texture].levels[0].grey.cols;
            const double span = std::min(configuration.textureSpan,
                                         std::max(faceList[i].uLength, faceList[i].vLength));
            m.texelSize = span / width;
            m.offset = {random.uniform(0.0, width),
                        random.uniform(0.0, textures[m.texture].levels[0].grey.rows)};
        }
    }

    void setUpSpots() {
        spotGrids.resize(faceList.size());
        if (configuration.spots.empty())
            return;
        const double sigma = configuration.spotSigma;
        if (!(sigma > 0.0))
            util::throwError("spot sigma must be positive, got %g", sigma);
        const double reach = 4.0 * sigma;
        for (std::size_t f = 0; f < faceList.size(); ++f) {
            SpotGrid& grid = spotGrids[f];
            grid.cell = reach;
            const SceneFace& face = faceList[f];
            for (std::size_t s = 0; s < configuration.spots.size(); ++s) {
                const Eigen::Vector3d rel = configuration.spots[s] - face.origin;
                if (std::abs(rel.dot(face.normal)) > reach)
                    continue;
                const double u = rel.dot(face.uAxis), v = rel.dot(face.vAxis);
                if (u < -reach || v < -reach || u > face.uLength + reach ||
                    v > face.vLength + reach)
                    continue;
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
        const auto it = grid.cells.find(SpotGrid::key(static_cast<int>(std::floor(u / grid.cell)),
                                                      static_cast<int>(std::floor(v / grid.cell))));
        if (it == grid.cells.end())
            return 0.0f;
        const double k = -0.5 / (configuration.spotSigma * configuration.spotSigma);
        double w = 0.0;
        for (int s : it->second)
            w += std::exp(k * (x - configuration.spots[s]).squaredNorm());
        return static_cast<float>(std::min(w, 1.0));
    }

    // Nearest surface: the room is seen from inside (exit planes), boxes from
    // outside (slab entry).
    double trace(const Eigen::Vector3d& o, const Eigen::Vector3d& d, const Eigen::Vector3d& inv,
                 int& face) const {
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
                const double t0 = (box.min[a] - o[a]) * inv[a];
                const double t1 = (box.max[a] - o[a]) * inv[a];
                const double lo = std::min(t0, t1), hi = std::max(t0, t1);
                if (lo > tNear) {
                    tNear = lo;
                    nearFace = 2 * a + (t0 < t1 ? 0 : 1);
                }
                tFar = std::min(tFar, hi);
            }
            if (tNear <= tFar && tNear > 0.0 && tNear < best && nearFace >= 0) {
                best = tNear;
                face = 6 + 6 * b + nearFace;
            }
        }
        if (!(best > 0.0) || best == kInfinity)
            face = -1;
        return best;
    }

    SceneConfig configuration;
    std::vector<SceneFace> faceList;
    std::vector<FaceMaterial> materials;
    std::vector<Texture> textures;
    std::vector<SpotGrid> spotGrids;
};

}  // namespace

std::unique_ptr<Scene> createScene(const SceneConfig& config) {
    return std::make_unique<SceneImpl>(config);
}

}  // namespace sim
