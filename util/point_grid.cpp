/*
 * Sorts values into a uniform grid over an image and returns those around the grid corner nearest
 * to a position. Values first collect in one vector per cell, and building then copies them into
 * one flat array with a start offset per cell, which is what queries read. A corner table, kept
 * while the image size and cell counts stay the same, gives each query its cells. The order is
 * reset, add, build, query; values added after a build stay unseen until the next one.
 */
#include "util/point_grid.hpp"

#include <algorithm>
#include <stdexcept>

namespace util {

namespace {

// Limit per axis, so at most 400 cells and 441 corners.
constexpr int kMaxCells = 20;

[[noreturn]] void outOfRange() {
    throw std::out_of_range("invalid vector subscript");
}

}  // namespace

void PointGrid::reset(int w, int h, float fraction) {
    // For a 640 x 480 image and fraction 0.125, s is 60, which gives 11 columns and 9 rows. The
    // cells then divide the image evenly, about 58.2 x 53.3 pixels, so s itself is not the final
    // cell size.
    const float s = static_cast<float>(std::min(w, h)) * fraction;
    const int c = std::min(static_cast<int>(static_cast<float>(w) / s) + 1, kMaxCells);
    const int r = std::min(static_cast<int>(static_cast<float>(h) / s) + 1, kMaxCells);
    const std::size_t count = static_cast<std::size_t>(c) * static_cast<std::size_t>(r);
    cells.resize(count);
    for (std::vector<std::uint64_t>& cell : cells)
        cell.clear();
    // All zero, so that a query before the next `build` sees no values
    // instead of reading past the emptied items.
    cellStart.assign(count, 0);
    items.clear();
    if (w == width && h == height && c == columns && r == rows)
        return;
    // Set before the corner loop, because cellAt reads the new row and column counts from the
    // members.
    width = w;
    height = h;
    columns = c;
    rows = r;
    const auto cellAt = [this](int row, int column) {
        return row >= 0 && row < rows && column >= 0 && column < columns ? row * columns + column
                                                                         : -1;
    };
    corners.clear();
    for (int row = 0; row <= rows; ++row)
        for (int column = 0; column <= columns; ++column)
            corners.push_back({cellAt(row - 1, column - 1), cellAt(row, column - 1),
                               cellAt(row - 1, column), cellAt(row, column)});
}

int PointGrid::add(float x, float y, std::uint64_t value) {
    // With 11 x 9 cells on 640 x 480, the point (100, 200) falls in row 3, column 1, which is
    // index 34.
    const auto row =
        static_cast<std::uint64_t>(y / static_cast<float>(height) * static_cast<float>(rows));
    const auto column =
        static_cast<std::uint64_t>(x / static_cast<float>(width) * static_cast<float>(columns));
    const std::uint64_t index = row * static_cast<std::uint64_t>(columns) + column;
    if (index >= cells.size())
        outOfRange();
    cells[index].push_back(value);
    return static_cast<int>(index);
}

void PointGrid::build() {
    items.clear();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell's values end where the next cell's begin, so an empty cell has two equal offsets;
        // the last cell ends at the end of items.
        cellStart[i] = items.size();
        items.insert(items.end(), cells[i].begin(), cells[i].end());
    }
}

void PointGrid::getNearby(float x, float y, std::vector<std::uint64_t>& out) const {
    // Adding 0.5 before truncation rounds to the nearest corner. In the grid above, (100, 200)
    // gives 4.25 and 2.21, so corner row 4, column 2, whose cells are 34, 45, 35 and 46.
    const double rowf =
        static_cast<double>(y / static_cast<float>(height) * static_cast<float>(rows)) + 0.5;
    const double columnf =
        static_cast<double>(x / static_cast<float>(width) * static_cast<float>(columns)) + 0.5;
    // Negative positions wrap to huge indices, as unsigned truncation does,
    // and so fail the range test below.
    const auto row = rowf < 0.0 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(rowf);
    const auto column = columnf < 0.0 ? UINT64_MAX / 2 : static_cast<std::uint64_t>(columnf);
    const std::uint64_t stride = static_cast<std::uint64_t>(columns) + 1;
    // The first test bounds row so that the product cannot wrap, and the second keeps a large
    // column from reaching a corner of the next row. Since out is cleared only afterwards, a
    // failed query leaves it unchanged.
    if (row >= corners.size() || column >= stride || row * stride + column >= corners.size())
        outOfRange();
    out.clear();
    for (const int cell : corners[row * stride + column]) {
        if (cell < 0)
            continue;
        const auto begin = items.begin() + static_cast<std::ptrdiff_t>(cellStart[cell]);
        const auto end = static_cast<std::size_t>(cell) + 1 < cellStart.size()
                             ? items.begin() + static_cast<std::ptrdiff_t>(cellStart[cell + 1])
                             : items.end();
        out.insert(out.end(), begin, end);
    }
}

}  // namespace util
