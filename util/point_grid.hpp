#ifndef TAVIREL_UTIL_POINT_GRID_HPP
#define TAVIREL_UTIL_POINT_GRID_HPP

// A small spatial index over one image: caller-given values (usually indices
// into a point list) sorted into a uniform grid of at most 20 x 20 cells. A
// query returns the values of the 2 x 2 cells around the grid corner nearest
// to a position, so every answer reaches at least half a cell in each
// direction.
//
// A plain value: owners keep one per image source and reset it for every
// image, which reuses its storage; the corner table is rebuilt only when the
// image size or the cell counts change. One thread at a time.

#include <array>
#include <cstdint>
#include <vector>

namespace util {

class PointGrid {
public:
    // Prepares an image of this size with a nominal cell size of
    // min(width, height) x fraction pixels (fraction > 0); empties all cells.
    void reset(int width, int height, float fraction);
    // Appends `value` to the cell holding (x, y), which must lie in the image,
    // and returns that cell's index; a position past the last cell is an
    // out-of-range error.
    int add(float x, float y, std::uint64_t value);
    // Flattens the cells; call after the last `add`, before `getNearby`.
    void build();
    // Values flattened by the last `build`.
    std::size_t size() const { return items.size(); }
    int cellCount() const { return columns * rows; }
    int columnCount() const { return columns; }
    int rowCount() const { return rows; }
    // Replaces `out` with the values of the cells around the grid corner
    // nearest to (x, y), in corner order; a position beyond the last corner is
    // an out-of-range error.
    void getNearby(float x, float y, std::vector<std::uint64_t>& out) const;

private:
    std::vector<std::uint64_t> cellStart;
    std::vector<std::uint64_t> items;
    int width = 0;
    int height = 0;
    int columns = 0;
    int rows = 0;
    // Per grid corner: cells (r-1, c-1), (r, c-1), (r-1, c), (r, c); -1 outside.
    std::vector<std::array<int, 4>> corners;
    std::vector<std::vector<std::uint64_t>> cells;
};

}  // namespace util

#endif
