/*
 * Builds the geometry of a calibration board and tells how dark a quadrilateral footprint on its
 * plane appears. The BoardPattern constructor validates the configuration, then fills the corner
 * list, the outline and, for AprilGrid, the cell and code tables that the queries read. Square
 * patterns are answered by exact clipping: blackRectangles lists candidates and blackFraction adds
 * up their clipped areas. Circle grids are sampled instead, and level maps the fraction to a grey
 * value. The free functions at the end parse a target name, write the board definition as JSON and
 * place a board in space.
 */
#include "tools/sim/board.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include <apriltag/apriltag.h>
#include <apriltag/common/image_u8.h>
#include <apriltag/tag36h11.h>
#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace sim {

namespace {

constexpr int kTagCells = 10;  // the widened tag: 6 data cells and 2 of black border each side
// A footprint cut by a circle's edge thus costs 16 x 16 = 256 samples.
constexpr int kSamples = 16;   // per side of a pixel's footprint at circle edges

using Quad = std::array<Eigen::Vector2d, 4>;

// A convex polygon of at most 8 vertices (a quadrilateral clipped by a
// rectangle), on the stack: this runs for every pixel on a board's edges.
struct Polygon {
    // Each of the four clips adds at most one vertex to a convex shape, so a quadrilateral ends
    // with 4 + 4 = 8 at most.
    std::array<Eigen::Vector2d, 8> points;
    int size = 0;
};

// Shoelace formula. The absolute value makes the winding irrelevant, and an empty polygon gives 0.
double polygonArea(const Polygon& p) {
    double twice = 0.0;
    for (int i = 0; i < p.size; ++i) {
        const Eigen::Vector2d& a = p.points[i];
        const Eigen::Vector2d& b = p.points[(i + 1) % p.size];
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return 0.5 * std::abs(twice);
}

// The corners must follow the outline in order, either way round; a crossed order would cancel
// area.
double quadArea(const Quad& q) {
    Polygon p;
    for (const Eigen::Vector2d& v : q)
        p.points[p.size++] = v;
    return polygonArea(p);
}

// Keeps the part of the polygon on one side of an edge of a rectangle: where
// coordinate `axis` is at least (greater) or at most `bound` (Sutherland-Hodgman).
void clipEdge(const Polygon& in, int axis, double bound, bool greater, Polygon& out) {
    // The output is emptied before the input is read, so `in` and `out` must be different
    // polygons.
    out.size = 0;
    const auto inside = [&](const Eigen::Vector2d& p) {
        return greater ? p[axis] >= bound : p[axis] <= bound;
    };
    for (int i = 0; i < in.size; ++i) {
        const Eigen::Vector2d& a = in.points[i];
        const Eigen::Vector2d& b = in.points[(i + 1) % in.size];
        const bool ia = inside(a), ib = inside(b);
        if (ia && out.size < 8)
            out.points[out.size++] = a;
        // Exactly one end is inside here, so the two coordinates differ and the division is
        // defined. From 0 to 4 with a bound of 1, t is 0.25. A vertex lying on the bound may be
        // emitted twice, which adds no area but takes a slot, hence the size checks.
        if (ia != ib && out.size < 8) {
            const double t = (bound - a[axis]) / (b[axis] - a[axis]);
            out.points[out.size++] = a + t * (b - a);
        }
    }
}

double clippedArea(const Quad& quad, const BoardRectangle& r) {
    Polygon a, b;
    for (const Eigen::Vector2d& v : quad)
        a.points[a.size++] = v;
    // Two buffers take turns as source and target, and after four clips the result is back in `a`.
    clipEdge(a, 0, r.x0, true, b);
    clipEdge(b, 0, r.x1, false, a);
    clipEdge(a, 1, r.y0, true, b);
    clipEdge(b, 1, r.y1, false, a);
    // With fewer than three vertices left the quadrilateral misses the rectangle or only touches
    // it.
    return a.size < 3 ? 0.0 : polygonArea(a);
}

BoardRectangle bounds(const Quad& quad) {
    BoardRectangle r{quad[0].x(), quad[0].y(), quad[0].x(), quad[0].y()};
    for (const Eigen::Vector2d& p : quad) {
        r.x0 = std::min(r.x0, p.x());
        r.y0 = std::min(r.y0, p.y());
        r.x1 = std::max(r.x1, p.x());
        r.y1 = std::max(r.y1, p.y());
    }
    return r;
}

bool overlaps(const BoardRectangle& a, const BoardRectangle& b) {
    // Strict comparisons: rectangles that merely share an edge have no common area and do not
    // count.
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

bool containsRectangle(const BoardRectangle& outer, const BoardRectangle& inner) {
    return inner.x0 >= outer.x0 && inner.x1 <= outer.x1 && inner.y0 >= outer.y0 &&
           inner.y1 <= outer.y1;
}

// Lets unique_ptr return the family through the library's own destroy function, also when the
// constructor throws halfway.
struct FamilyDeleter {
    void operator()(apriltag_family_t* family) const { tag36h11_destroy(family); }
};
struct ImageDeleter {
    void operator()(image_u8_t* image) const { image_u8_destroy(image); }
};

// Throws on the first broken rule. Comparisons are phrased so that NaN fails them, as in !(x >=
// 0), where x < 0 would let it through.
void checkDimensions(const BoardConfig& c) {
    const auto positive = [](double v) { return v > 0.0 && std::isfinite(v); };
    switch (c.kind) {
        case BoardKind::AprilGrid:
            if (c.tagRows < 1 || c.tagCols < 1 || !positive(c.tagSize) ||
                !(c.tagSpacing >= 0.0 && c.tagSpacing <= 2.0))
                util::throwError(
                    "AprilGrid needs tags in rows and columns, a positive tag size "
                    "and a spacing within 0 to 2");
            break;
        case BoardKind::Checkerboard:
            if (c.rows < 2 || c.cols < 2 || !positive(c.squareSize))
                util::throwError(
                    "checkerboard needs at least 2 x 2 inner corners and a positive square size");
            break;
        case BoardKind::CircleGrid:
            // The closest circle centres lie half a spacing apart in both directions, 0.707
            // spacings in all. A radius below 0.35 keeps two circles under 0.70, so they never
            // overlap and blackFraction may add their shares.
            if (c.rows < 2 || c.cols < 2 || !positive(c.pointDistance) ||
                !(c.circleRadius > 0.0 && c.circleRadius < 0.35))
                util::throwError(
                    "circle grid needs at least 2 x 2 points, a positive spacing and "
                    "a circle radius below 0.35 spacings");
            break;
    }
    // Applies to the counts of all kinds, whichever is chosen, and keeps the products rows x cols
    // at or below a million, well within int.
    if (c.rows > 1000 || c.cols > 1000 || c.tagRows > 1000 || c.tagCols > 1000)
        util::throwError("board dimensions above 1000 are not supported");
    if (!(c.margin >= 0.0) || !(c.blackLevel >= 0.0 && c.blackLevel <= 255.0) ||
        !(c.whiteLevel >= 0.0 && c.whiteLevel <= 255.0))
        util::throwError("board margin must not be negative and its levels must be within 0..255");
}

}  // namespace

BoardPattern::BoardPattern(const BoardConfig& config) : configuration(config) {
    // Has to come first: the code below multiplies the counts and relies on positive sizes.
    checkDimensions(config);
    const BoardConfig& c = config;
    double x0 = 0.0, y0 = 0.0, x1 = 0.0, y1 = 0.0;
    switch (c.kind) {
        case BoardKind::AprilGrid: {
            const std::unique_ptr<apriltag_family_t, FamilyDeleter> family(tag36h11_create());
            const int count = c.tagRows * c.tagCols;
            // A tag's place on the board is also its index into the family's codes, so the board
            // cannot hold more tags than there are codes.
            if (count > static_cast<int>(family->ncodes))
                util::throwError("AprilGrid of %d tags exceeds the %u codes of tag36h11", count,
                                 family->ncodes);
            // The library draws a white ring, a black ring and the data; the
            // white ring becomes black for the two-cell border. Its bit
            // positions count from inside the white ring.
            const int offset = (family->total_width - family->width_at_border) / 2;
            // The tables are fixed at 10 x 10 cells and the ring test below assumes a normal black
            // border, so another layout must stop here rather than yield wrong tags.
            if (family->total_width != kTagCells || family->reversed_border)
                util::throwError("unexpected tag36h11 layout from libapriltag");
            // Shifts the library's bit positions to count from the outer edge of the widened tag,
            // matching the indices of the cell tables.
            for (std::uint32_t i = 0; i < family->nbits; ++i)
                bitCells.push_back({static_cast<int>(family->bit_x[i]) + offset,
                                    static_cast<int>(family->bit_y[i]) + offset});
            for (int t = 0; t < count; ++t) {
                const std::unique_ptr<image_u8_t, ImageDeleter> image(
                    apriltag_to_image(family.get(), t));
                std::array<std::array<bool, kTagCells>, kTagCells> cells{};
                for (int row = 0; row < kTagCells; ++row) {
                    for (int column = 0; column < kTagCells; ++column) {
                        // Cells in the outer ring are forced black whatever the library drew
                        // there.
                        const bool ring = row < offset || column < offset ||
                                          row >= kTagCells - offset || column >= kTagCells - offset;
                        // The image has one pixel per cell, but its rows may be padded, so the row
                        // step is the stride and not the width.
                        cells[row][column] = ring || image->buf[row * image->stride + column] < 128;
                    }
                }
                tags.push_back(cells);
                codes.push_back(family->codes[t]);
            }
            // Tag side, gap and pitch: a 0.1 m tag with spacing 0.3 has a 0.03 m gap and repeats
            // every 0.13 m.
            const double s = c.tagSize, g = s * c.tagSpacing, p = s + g;
            for (int t = 0; t < count; ++t) {
                // Tags count along x first, then up in y, from the origin at the lower left corner
                // of tag 0. With 6 columns and a pitch of 0.13, tag 8 is in column 2, row 1, at
                // (0.26, 0.13).
                const double ox = (t % c.tagCols) * p, oy = (t / c.tagCols) * p;
                // Corners run counterclockwise from the lower left one, and four ids belong to
                // each tag: tag 8 has 32 to 35.
                const double dx[4] = {0.0, s, s, 0.0}, dy[4] = {0.0, 0.0, s, s};
                for (int k = 0; k < 4; ++k)
                    cornerList.push_back({4 * t + k, {ox + dx[k], oy + dy[k], 0.0}});
            }
            // Gap squares stick out by one gap on every side. For 6 columns of 0.1 m tags with
            // 0.03 m gaps, x spans -0.03 to 0.78 with them and 0 to 0.75 without.
            x0 = c.gapSquares ? -g : 0.0;
            y0 = x0;
            x1 = c.tagCols * p - (c.gapSquares ? 0.0 : g);
            y1 = c.tagRows * p - (c.gapSquares ? 0.0 : g);
            break;
        }
        case BoardKind::Checkerboard: {
            const double q = c.squareSize;
            // Only inner corners are listed, row by row, with the first at the origin.
            for (int i = 0; i < c.rows; ++i) {
                for (int j = 0; j < c.cols; ++j)
                    cornerList.push_back({j + i * c.cols, {j * q, i * q, 0.0}});
            }
            // One more square lies beyond the inner corners on each side: 3 corner columns span -q
            // to 3q, which is 4 squares.
            x0 = -q;
            y0 = -q;
            x1 = c.cols * q;
            y1 = c.rows * q;
            break;
        }
        case BoardKind::CircleGrid: {
            const double d = c.pointDistance, radius = c.circleRadius * d;
            // Columns are half a spacing apart and odd ones are raised by half a spacing. Ids run
            // up each column, so with 4 rows id 5 is column 1, row 1, at (d/2, 1.5d).
            // blackFraction indexes the list by this same order.
            for (int i = 0; i < c.cols; ++i) {
                for (int j = 0; j < c.rows; ++j)
                    cornerList.push_back(
                        {i * c.rows + j, {i * d / 2, j * d + (i % 2 == 1 ? d / 2 : 0.0), 0.0}});
            }
            x0 = -radius;
            y0 = -radius;
            x1 = (c.cols - 1) * d / 2 + radius;
            // The raised column only counts when there is a second one.
            y1 = (c.rows - 1) * d + (c.cols > 1 ? d / 2 : 0.0) + radius;
            break;
        }
    }
    outlineRectangle = {x0 - c.margin, y0 - c.margin, x1 + c.margin, y1 + c.margin};
}

// Throws for a tag out of range, and for any tag on the other board kinds, whose table stays
// empty. The reference points into the pattern and lives no longer than it.
const std::array<std::array<bool, 10>, 10>& BoardPattern::tagCells(int tag) const {
    if (tag < 0 || tag >= static_cast<int>(tags.size()))
        util::throwError("tag %d is not on the board", tag);
    return tags[tag];
}

std::uint64_t BoardPattern::tagCode(int tag) const {
    // Called for its range check alone; codes and tags are filled together and have the same
    // length.
    tagCells(tag);
    return codes[tag];
}

// The black squares (tag cells, gap squares, checkerboard squares) meeting the region.
void BoardPattern::blackRectangles(const BoardRectangle& region,
                                   std::vector<BoardRectangle>& out) const {
    // Clearing keeps the capacity, so a caller can pass the same vector again without a new
    // allocation. For a circle grid it stays empty.
    out.clear();
    const BoardConfig& c = configuration;
    if (c.kind == BoardKind::AprilGrid) {
        const double s = c.tagSize, g = s * c.tagSpacing, p = s + g, cell = s / kTagCells;
        // floor, not a cast, because coordinates left of the origin are negative and a cast would
        // round them towards tag 0. Clamping then leaves an empty range when the region is off the
        // tags.
        const int tx0 = std::max(0, static_cast<int>(std::floor(region.x0 / p)));
        const int tx1 = std::min(c.tagCols - 1, static_cast<int>(std::floor(region.x1 / p)));
        const int ty0 = std::max(0, static_cast<int>(std::floor(region.y0 / p)));
        const int ty1 = std::min(c.tagRows - 1, static_cast<int>(std::floor(region.y1 / p)));
        for (int ty = ty0; ty <= ty1; ++ty) {
            for (int tx = tx0; tx <= tx1; ++tx) {
                const double ox = tx * p, oy = ty * p;
                // The cell range is taken per tag, relative to its corner, and covers only the
                // part the region reaches.
                const int c0 = std::max(0, static_cast<int>(std::floor((region.x0 - ox) / cell)));
                const int c1 =
                    std::min(kTagCells - 1, static_cast<int>(std::floor((region.x1 - ox) / cell)));
                // Board y runs up; cell rows run down from the tag's top edge.
                const int r0 =
                    std::max(0, static_cast<int>(std::floor((oy + s - region.y1) / cell)));
                const int r1 = std::min(kTagCells - 1,
                                        static_cast<int>(std::floor((oy + s - region.y0) / cell)));
                const auto& cells = tags[ty * c.tagCols + tx];
                // Runs of black cells along a row as one rectangle each: fewer to clip.
                for (int row = r0; row <= r1; ++row) {
                    for (int column = c0; column <= c1; ++column) {
                        if (!cells[row][column])
                            continue;
                        const int first = column;
                        // Advances the loop's own counter, so the outer loop resumes after the
                        // run. Black cells 2, 3 and 4 become one rectangle from column 2 to the
                        // end of column 4; a run stops at c1 even if the black goes on.
                        while (column < c1 && cells[row][column + 1])
                            ++column;
                        out.push_back({ox + first * cell, oy + s - (row + 1) * cell,
                                       ox + (column + 1) * cell, oy + s - row * cell});
                    }
                }
            }
        }
        if (c.gapSquares && g > 0.0) {
            const int kx0 = std::max(0, static_cast<int>(std::floor(region.x0 / p)));
            // Square k spans k·p - g to k·p, so it begins a gap before the tag, hence the added g.
            // There is one more square than tags along each axis, so the limit is tagCols itself.
            // With p = 0.13 and g = 0.03, x1 = 0.11 reaches square 1, which starts at 0.10.
            const int kx1 = std::min(c.tagCols, static_cast<int>(std::floor((region.x1 + g) / p)));
            const int ky0 = std::max(0, static_cast<int>(std::floor(region.y0 / p)));
            const int ky1 = std::min(c.tagRows, static_cast<int>(std::floor((region.y1 + g) / p)));
            for (int ky = ky0; ky <= ky1; ++ky) {
                for (int kx = kx0; kx <= kx1; ++kx)
                    out.push_back({kx * p - g, ky * p - g, kx * p, ky * p});
            }
        }
    } else if (c.kind == BoardKind::Checkerboard) {
        const double q = c.squareSize;
        // Index -1 is the outer square before the first inner corner.
        const int a0 = std::max(-1, static_cast<int>(std::floor(region.x0 / q)));
        const int a1 = std::min(c.cols - 1, static_cast<int>(std::floor(region.x1 / q)));
        const int b0 = std::max(-1, static_cast<int>(std::floor(region.y0 / q)));
        const int b1 = std::min(c.rows - 1, static_cast<int>(std::floor(region.y1 / q)));
        for (int b = b0; b <= b1; ++b) {
            for (int a = a0; a <= a1; ++a) {
                // The remainder of a negative sum is negative in C++, so it is brought back to 0
                // or 1. Square (-1, 0) gives -1, then 1, and is white; (-1, -1) and (0, 0) give 0
                // and are black.
                if (((a + b) % 2 + 2) % 2 == 0)
                    out.push_back({a * q, b * q, (a + 1) * q, (b + 1) * q});
            }
        }
    }
}

// Answers for a single point by the pattern alone; everything beyond the outline counts as not
// black. Points on a circle's rim are black.
bool BoardPattern::isBlack(const Eigen::Vector2d& point) const {
    const BoardRectangle& o = outlineRectangle;
    if (point.x() < o.x0 || point.x() > o.x1 || point.y() < o.y0 || point.y() > o.y1)
        return false;
    if (configuration.kind == BoardKind::CircleGrid) {
        const double radius = configuration.circleRadius * configuration.pointDistance;
        for (const BoardCorner& corner : cornerList) {
            if ((point - corner.position.head<2>()).squaredNorm() <= radius * radius)
                return true;
        }
        return false;
    }
    std::vector<BoardRectangle> rectangles;
    blackRectangles({point.x(), point.y(), point.x(), point.y()}, rectangles);
    for (const BoardRectangle& r : rectangles) {
        if (point.x() >= r.x0 && point.x() < r.x1 && point.y() >= r.y0 && point.y() < r.y1)
            return true;
    }
    return false;
}

// Share of the footprint that is black, from 0 to 1. The corners must go round the quadrilateral
// in order, since the area, the clipping and the bilinear map all rely on it.
double BoardPattern::blackFraction(const Quad& quad) const {
    const double area = quadArea(quad);
    // A footprint collapsed to a line or point, or one whose area is NaN, has nothing to divide
    // by, so its mean point decides.
    if (!(area > 0.0))
        return isBlack(0.25 * (quad[0] + quad[1] + quad[2] + quad[3])) ? 1.0 : 0.0;
    const BoardRectangle box = bounds(quad);
    if (configuration.kind == BoardKind::CircleGrid) {
        const BoardConfig& c = configuration;
        const double d = c.pointDistance, radius = c.circleRadius * d;
        double black = 0.0;
        // Only the circles whose column and row can reach the footprint.
        const int i0 = std::max(0, static_cast<int>(std::floor((box.x0 - radius) / (d / 2))));
        const int i1 =
            std::min(c.cols - 1, static_cast<int>(std::ceil((box.x1 + radius) / (d / 2))));
        for (int i = i0; i <= i1; ++i) {
            // Must match the raise of odd columns in the constructor, or the row range would miss
            // circles.
            const double shift = i % 2 == 1 ? d / 2 : 0.0;
            const int j0 = std::max(0, static_cast<int>(std::floor((box.y0 - radius - shift) / d)));
            const int j1 =
                std::min(c.rows - 1, static_cast<int>(std::ceil((box.y1 + radius - shift) / d)));
            for (int j = j0; j <= j1; ++j) {
                const Eigen::Vector2d centre = cornerList[i * c.rows + j].position.head<2>();
                // The point of the bounding box closest to the centre; if even that is outside the
                // circle, no part of the footprint can be inside.
                const Eigen::Vector2d nearest(std::min(std::max(centre.x(), box.x0), box.x1),
                                              std::min(std::max(centre.y(), box.y0), box.y1));
                if ((nearest - centre).squaredNorm() > radius * radius)
                    continue;
                bool allInside = true;
                // A disc is convex, so four corners inside mean the whole quadrilateral is.
                for (const Eigen::Vector2d& p : quad)
                    allInside = allInside && (p - centre).squaredNorm() <= radius * radius;
                if (allInside) {
                    black += 1.0;
                    continue;
                }
                // Bilinear samples over the quadrilateral, each weighted by the
                // local area of the map.
                double inside = 0.0, weights = 0.0;
                // In these two loops i and j number the samples and hide the circle's column and
                // row, which are no longer needed because `centre` is already set.
                for (int i = 0; i < kSamples; ++i) {
                    // Samples sit in the middle of their cells, from 0.03125 to 0.96875, so none
                    // falls on the border shared with a neighbouring pixel.
                    const double v = (i + 0.5) / kSamples;
                    for (int j = 0; j < kSamples; ++j) {
                        const double u = (j + 0.5) / kSamples;
                        const Eigen::Vector2d du =
                            (1 - v) * (quad[1] - quad[0]) + v * (quad[2] - quad[3]);
                        const Eigen::Vector2d dv =
                            (1 - u) * (quad[3] - quad[0]) + u * (quad[2] - quad[1]);
                        // The Jacobian of the bilinear map. It is constant for a parallelogram,
                        // where 64 samples inside out of 256 give 0.25; under perspective it gives
                        // stretched parts their due weight.
                        const double w = std::abs(du.x() * dv.y() - du.y() * dv.x());
                        const Eigen::Vector2d p = (1 - u) * (1 - v) * quad[0] +
                                                  u * (1 - v) * quad[1] + u * v * quad[2] +
                                                  (1 - u) * v * quad[3];
                        weights += w;
                        if ((p - centre).squaredNorm() <= radius * radius)
                            inside += w;
                    }
                }
                black += weights > 0.0 ? inside / weights : 0.0;
            }
        }
        return std::min(black, 1.0);
    }
    // Kept between calls to avoid an allocation per pixel, and separate for each thread so that
    // several can render at once.
    thread_local std::vector<BoardRectangle> rectangles;
    blackRectangles(box, rectangles);
    double black = 0.0;
    for (const BoardRectangle& r : rectangles) {
        if (!overlaps(r, box))
            continue;
        // One black rectangle around the whole bounding box settles the answer without clipping,
        // the usual case inside a large black area.
        if (containsRectangle(r, box))
            return 1.0;
        // The listed rectangles do not overlap one another, so their clipped areas can simply be
        // added.
        black += clippedArea(quad, r);
    }
    // Rounding in the sum can push the ratio slightly above 1.
    return std::min(black / area, 1.0);
}

double BoardPattern::level(const Quad& quad) const {
    const double black = blackFraction(quad);
    // Linear mix of the two levels: with white 200, black 20 and a quarter black, 200 - 0.25 · 180
    // = 155. A footprint wholly off the board gets the white level, so only the outline tells
    // board from background.
    return configuration.whiteLevel + black * (configuration.blackLevel - configuration.whiteLevel);
}

const char* boardKindName(BoardKind kind) {
    switch (kind) {
        case BoardKind::AprilGrid:
            return "aprilgrid";
        case BoardKind::Checkerboard:
            return "checkerboard";
        case BoardKind::CircleGrid:
            return "circlegrid";
    }
    return "aprilgrid";
}

// Compares against boardKindName, so the two directions cannot drift apart. A new kind must also
// be added to this list to be recognised.
BoardKind boardKindFromName(const char* name) {
    for (BoardKind kind : {BoardKind::AprilGrid, BoardKind::Checkerboard, BoardKind::CircleGrid}) {
        if (std::strcmp(name, boardKindName(kind)) == 0)
            return kind;
    }
    util::throwError("unknown board kind `%s` (aprilgrid, checkerboard, circlegrid)", name);
}

BoardConfig boardFromTarget(const std::string& target) {
    // The last dash splits the name, so the kind itself could contain dashes.
    const std::size_t dash = target.rfind('-');
    int a = 0, b = 0;
    // Catches trailing text: `6x6` fills two values and passes, `6x6a` fills three and is refused.
    char rest = 0;
    if (dash == std::string::npos ||
        std::sscanf(target.c_str() + dash + 1, "%dx%d%c", &a, &b, &rest) != 2 || a < 1 || b < 1)
        util::throwError("target `%s` is not KIND-COLSxROWS (e.g. aprilgrid-6x6)", target.c_str());
    BoardConfig board;
    board.kind = boardKindFromName(target.substr(0, dash).c_str());
    switch (board.kind) {
        case BoardKind::AprilGrid:
            board.tagCols = a;
            board.tagRows = b;
            break;
        case BoardKind::Checkerboard:
            board.cols = a;
            board.rows = b;
            break;
        case BoardKind::CircleGrid:
            // For circle grids the first number is the row count, the reverse of the other kinds:
            // circlegrid-4x11 has 4 rows and 11 columns.
            board.rows = a;
            board.cols = b;
            break;
    }
    // Sizes keep their defaults, but the counts still need checking: checkerboard-1x5 gets past
    // the parser and is refused here.
    checkDimensions(board);
    return board;
}

// Writes only what is listed here; margin, grey levels, gap squares and circle radius are left
// out, so the JSON cannot restore a full BoardConfig.
std::string boardDefinitionJson(const BoardConfig& b) {
    nlohmann::json d;
    switch (b.kind) {
        case BoardKind::AprilGrid:
            d = {{"target_type", "aprilgrid"},
                 {"tagCols", b.tagCols},
                 {"tagRows", b.tagRows},
                 {"tagSize", b.tagSize},
                 {"tagSpacing", b.tagSpacing}};
            break;
        case BoardKind::Checkerboard:
            d = {{"target_type", "checkerboard"},
                 {"targetCols", b.cols},
                 {"targetRows", b.rows},
                 {"rowSpacingMeters", b.squareSize},
                 {"colSpacingMeters", b.squareSize}};
            break;
        case BoardKind::CircleGrid:
            d = {{"target_type", "circlegrid"},
                 {"rows", b.rows},
                 {"cols", b.cols},
                 {"pointDistanceMeters", b.pointDistance}};
            break;
    }
    return d.dump();
}

Eigen::Vector3d boardCentre(const BoardConfig& board) {
    // Builds the complete pattern just for its outline, drawing every tag of an AprilGrid, so keep
    // the result instead of calling this in a loop. The equal margin on all sides cancels out.
    const BoardPattern pattern(board);
    const BoardRectangle& o = pattern.outline();
    return {0.5 * (o.x0 + o.x1), 0.5 * (o.y0 + o.y1), 0.0};
}

// Returns the board-to-world pose with the board's z axis along `facing`, its y axis as close to
// world up as possible and its middle at `centre`. `facing` may have any length except zero.
Eigen::Isometry3d boardFacing(const BoardConfig& board, const Eigen::Vector3d& centre,
                              const Eigen::Vector3d& facing) {
    const Eigen::Vector3d z = facing.normalized();
    // Removes the part of world up that lies along z, leaving a direction in the board's plane.
    Eigen::Vector3d up = Eigen::Vector3d::UnitZ() - z.z() * z;
    // A board facing straight up or down has no such direction left, so world y takes its place.
    // Facing (0, 0, 1) then gives axes equal to the world's.
    if (up.norm() < 1e-6)
        up = Eigen::Vector3d::UnitY() - z.y() * z;
    const Eigen::Vector3d y = up.normalized();
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    // y × z keeps the frame right-handed: facing (1, 0, 0) gives y = (0, 0, 1) and x = (0, 1, 0).
    pose.linear().col(0) = y.cross(z);
    pose.linear().col(1) = y;
    pose.linear().col(2) = z;
    // The board's origin is a corner or circle, not its middle, so the rotated middle is
    // subtracted. The rotation must be complete before this line.
    pose.translation() = centre - pose.linear() * boardCentre(board);
    return pose;
}

}  // namespace sim
