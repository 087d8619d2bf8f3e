/*
 * Paints calibration boards over already rendered rows. The constructor casts the camera's rays
 * through pixel corners and centres once, in the camera frame; each row then only rotates them
 * into a board's frame and meets them with the plane z = 0. The resulting footprint is weighed
 * against the outline and the print, and blended into the values. The distance buffer carries
 * occlusion between the scene and the boards, and also from one board to the next, as they are
 * drawn in list order.
 */
#include "tools/sim/board_shader.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

struct PlanePoint {
    Eigen::Vector2d point = Eigen::Vector2d::Zero();
    // In units of the ray direction's length, so metres along a unit ray.
    double distance = 0.0;
    bool hit = false;
};

// Where the ray meets the board plane z = 0, in board coordinates.
PlanePoint meetPlane(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction) {
    PlanePoint p;
    if (direction.z() == 0.0)
        return p;
    // An origin at z = 2 with a direction of z = -0.5 meets the plane at distance 4.
    p.distance = -origin.z() / direction.z();
    // The negated test drops planes behind or at the origin, and NaN as well.
    if (!(p.distance > 0.0))
        return p;
    p.point = (origin + p.distance * direction).head<2>();
    p.hit = true;
    return p;
}

// Shoelace formula; the absolute value makes the result independent of which way round the corners
// run, which differs with the viewing side.
double quadArea(const std::array<Eigen::Vector2d, 4>& q) {
    double twice = 0.0;
    for (int i = 0; i < 4; ++i) {
        const Eigen::Vector2d& a = q[i];
        const Eigen::Vector2d& b = q[(i + 1) % 4];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return 0.5 * std::abs(twice);
}

// Share of the quadrilateral inside the rectangle, by clipping.
double insideShare(const std::array<Eigen::Vector2d, 4>& q, const BoardRectangle& r) {
    double x0 = q[0].x(), x1 = x0, y0 = q[0].y(), y1 = y0;
    for (const Eigen::Vector2d& p : q) {
        x0 = std::min(x0, p.x());
        x1 = std::max(x1, p.x());
        y0 = std::min(y0, p.y());
        y1 = std::max(y1, p.y());
    }
    // The bounding box settles most of the board's interior without clipping, and returns exactly
    // 1, which the shortcut in `shade` compares against.
    if (x0 >= r.x0 && x1 <= r.x1 && y0 >= r.y0 && y1 <= r.y1)
        return 1.0;
    if (x1 <= r.x0 || x0 >= r.x1 || y1 <= r.y0 || y0 >= r.y1)
        return 0.0;
    // Clips the polygon against one side of the rectangle after another. The two buffers swap
    // roles at each pass, so after four passes the result is back in `a`.
    std::vector<Eigen::Vector2d> a(q.begin(), q.end()), b;
    const auto clip = [](const std::vector<Eigen::Vector2d>& in, int axis, double bound,
                         bool greater, std::vector<Eigen::Vector2d>& out) {
        out.clear();
        for (std::size_t i = 0; i < in.size(); ++i) {
            const Eigen::Vector2d& u = in[i];
            const Eigen::Vector2d& v = in[(i + 1) % in.size()];
            // Points on the bound count as inside. An edge adds its crossing point only when its
            // ends differ in this test, which means their coordinates differ and the division
            // below cannot be by zero.
            const bool iu = greater ? u[axis] >= bound : u[axis] <= bound;
            const bool iv = greater ? v[axis] >= bound : v[axis] <= bound;
            if (iu)
                out.push_back(u);
            if (iu != iv)
                out.push_back(u + (bound - u[axis]) / (v[axis] - u[axis]) * (v - u));
        }
    };
    clip(a, 0, r.x0, true, b);
    clip(b, 0, r.x1, false, a);
    clip(a, 1, r.y0, true, b);
    clip(b, 1, r.y1, false, a);
    // Fewer than three points enclose no area.
    if (a.size() < 3)
        return 0.0;
    double twice = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Eigen::Vector2d& u = a[i];
        const Eigen::Vector2d& v = a[(i + 1) % a.size()];
        twice += u.x() * v.y() - v.x() * u.y();
    }
    const double area = quadArea(q);
    // Rounding could put the ratio slightly above 1, hence the limit; a quadrilateral without area
    // gives 0 instead of a division by zero.
    return area > 0.0 ? std::min(0.5 * std::abs(twice) / area, 1.0) : 0.0;
}

}  // namespace

// Each board keeps the transposed rotation, which is its inverse, and its origin, so a world point
// p becomes R^T (p - t) in board coordinates.
BoardShader::BoardShader(const std::vector<BoardConfig>& boards, const CameraModel& model)
    : cameraModel(model) {
    for (const BoardConfig& b : boards) {
        boardList.push_back({BoardPattern(b), b.worldFromBoard.rotation().transpose(),
                             b.worldFromBoard.translation()});
    }
    const int w = model.width, h = model.height;
    // One more corner than pixels each way: neighbouring pixels share corners, so their footprints
    // meet without gap or overlap. Rays the model cannot unproject are marked invalid here and
    // skipped when shading.
    cornerRays.resize(static_cast<std::size_t>(w + 1) * (h + 1));
    cornerValid.resize(cornerRays.size(), 0);
    for (int j = 0; j <= h; ++j) {
        for (int i = 0; i <= w; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * (w + 1) + i;
            cornerValid[k] = model.unproject(Eigen::Vector2d(i - 0.5, j - 0.5), cornerRays[k]);
        }
    }
    centreRays.resize(static_cast<std::size_t>(w) * h);
    centreValid.resize(centreRays.size(), 0);
    for (int j = 0; j < h; ++j) {
        for (int i = 0; i < w; ++i) {
            const std::size_t k = static_cast<std::size_t>(j) * w + i;
            centreValid[k] = model.unproject(Eigen::Vector2d(i, j), centreRays[k]);
        }
    }
}

// Changes only the caller's buffers and the per-thread scratch. `values` is blended in place, so
// the scene must have been rendered into both buffers before.
void BoardShader::shade(int y, int x0, int x1, const Eigen::Matrix3d& rotation,
                        const Eigen::Vector3d& origin, bool color, float* values,
                        float* distances) const {
    const int w = cameraModel.width;
    const int channels = color ? 3 : 1;
    const int span = x1 - x0;
    // Kept between calls to spare allocations; every entry in use is overwritten for each board.
    thread_local std::vector<PlanePoint> top, bottom;
    for (const Board& board : boardList) {
        const BoardRectangle& outline = board.pattern.outline();
        const BoardConfig& config = board.pattern.config();
        // Takes camera rays straight to the board frame; `o` is the camera centre in that frame.
        const Eigen::Matrix3d toBoard = board.boardFromWorld * rotation;
        const Eigen::Vector3d o = board.boardFromWorld * (origin - board.worldOrigin);
        // Seen from behind, the board is its plain white back.
        const bool front = o.z() > 0.0;
        top.resize(span + 1);
        bottom.resize(span + 1);
        for (int i = 0; i <= span; ++i) {
            // Corner rows are w + 1 long: for w = 640, y = 2 and x0 = 0 the top corners start at
            // 1282 and the bottom ones at 1923.
            const std::size_t a = static_cast<std::size_t>(y) * (w + 1) + x0 + i;
            const std::size_t b = a + (w + 1);
            top[i] = cornerValid[a] ? meetPlane(o, toBoard * cornerRays[a]) : PlanePoint{};
            bottom[i] = cornerValid[b] ? meetPlane(o, toBoard * cornerRays[b]) : PlanePoint{};
        }
        for (int i = 0; i < span; ++i) {
            const int x = x0 + i;
            const std::size_t c = static_cast<std::size_t>(y) * w + x;
            if (!centreValid[c])
                continue;
            const PlanePoint centre = meetPlane(o, toBoard * centreRays[c]);
            if (!centre.hit)
                continue;
            // A distance of 0 means nothing was hit, so it must not count as being in front. The
            // pixel's centre alone decides, for the scene as for boards drawn earlier.
            if (distances[x] > 0.0f && distances[x] < centre.distance)
                continue;  // something stands in front of the board
            double cover = 0.0, black = 0.0;
            // Without all four corners on the plane, as near its horizon, there is no closed
            // footprint, and the centre point alone decides below.
            if (top[i].hit && top[i + 1].hit && bottom[i].hit && bottom[i + 1].hit) {
                const std::array<Eigen::Vector2d, 4> quad = {top[i].point, top[i + 1].point,
                                                             bottom[i + 1].point, bottom[i].point};
                // The lens blur: the same footprint grown about the pixel's
                // centre. Largest first: where it is all one colour, so are the
                // smaller ones inside it.
                const int footprints = config.lensBlur > 0.0 ? 3 : 1;
                // With a blur of 1 the scales are 2, 1.5 and 1.
                for (int k = footprints - 1; k >= 0; --k) {
                    const double scale = 1.0 + 0.5 * k * config.lensBlur;
                    std::array<Eigen::Vector2d, 4> grown;
                    for (int j = 0; j < 4; ++j)
                        grown[j] = centre.point + scale * (quad[j] - centre.point);
                    const double share = insideShare(grown, outline);
                    // Leaving the black share at 0 for the back makes all the covered area white.
                    const double print =
                        share > 0.0 && front ? board.pattern.blackFraction(grown) : 0.0;
                    if (k == footprints - 1 && (share == 0.0 || share == 1.0) &&
                        (print == 0.0 || print == 1.0)) {
                        // Stands for all the footprints at once; the multiplication cancels the
                        // division after the loop.
                        cover = share * footprints;
                        black = print * footprints;
                        break;
                    }
                    cover += share;
                    black += print;
                }
                cover /= footprints;
                black /= footprints;
            } else {
                const Eigen::Vector2d& p = centre.point;
                cover = p.x() >= outline.x0 && p.x() <= outline.x1 && p.y() >= outline.y0 &&
                                p.y() <= outline.y1
                            ? 1.0
                            : 0.0;
                if (cover > 0.0 && front)
                    black = board.pattern.isBlack(p) ? 1.0 : 0.0;
            }
            if (cover <= 0.0)
                continue;
            // The two shares are computed separately, so rounding could leave more black than
            // cover and make the white part negative.
            black = std::min(black, cover);
            // Already weighted by the cover: cover 0.5 and black 0.25 at levels 220 and 20 give
            // 60, to which half of the scene's value is added.
            const double print = (cover - black) * config.whiteLevel + black * config.blackLevel;
            for (int k = 0; k < channels; ++k) {
                float& v = values[static_cast<std::size_t>(x) * channels + k];
                v = static_cast<float>((1.0 - cover) * v + print);
            }
            // The board takes over the depth only where it fills at least half the pixel;
            // otherwise the previous distance goes on deciding what hides later boards.
            if (cover >= 0.5)
                distances[x] = static_cast<float>(centre.distance);
        }
    }
}

}  // namespace sim
