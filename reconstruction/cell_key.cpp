/*
 * Finds the cells and corners around a cell or corner by integer arithmetic on Morton codes. Codes
 * are decoded, moved by one cell span per axis and encoded again. The two functions that return
 * cells drop those outside the cube; a cell's own corners need no such test.
 */
#include "reconstruction/cell_key.hpp"

namespace reconstruction {

int neighbourKeys(const CellKey& key, std::array<CellKey, 26>& neighbours) {
    const GridPoint p = mortonDecode(key.code);
    const std::int64_t span = cellSpan(key.level);
    const std::int64_t limit = std::int64_t{1} << kMaxCellLevel;
    // Each axis's three coordinates spread once; a neighbour's code is the
    // OR of its three spread coordinates.
    std::uint64_t spread[3][3];
    bool inside[3][3];
    for (int a = 0; a < 3; ++a) {
        for (int d = 0; d < 3; ++d) {
            // Signed arithmetic lets a step below zero show as negative instead of wrapping. At
            // level 0 the span equals the limit, so neither step stays inside and the root gets no
            // neighbours.
            const std::int64_t c = static_cast<std::int64_t>(p[a]) + (d - 1) * span;
            inside[a][d] = c >= 0 && c < limit;
            spread[a][d] = inside[a][d] ? spreadBits(static_cast<std::uint64_t>(c)) << a : 0;
        }
    }
    int count = 0;
    for (int dz = 0; dz < 3; ++dz) {
        for (int dy = 0; dy < 3; ++dy) {
            for (int dx = 0; dx < 3; ++dx) {
                if ((dx == 1 && dy == 1 && dz == 1) || !inside[0][dx] || !inside[1][dy] ||
                    !inside[2][dz])
                    continue;
                neighbours[count++] = {spread[0][dx] | spread[1][dy] | spread[2][dz], key.level};
            }
        }
    }
    return count;
}

std::array<std::uint64_t, 8> cornerCodes(const CellKey& key) {
    const GridPoint p = mortonDecode(key.code);
    const std::uint32_t span = cellSpan(key.level);
    std::uint64_t spread[3][2];
    for (int a = 0; a < 3; ++a) {
        spread[a][0] = spreadBits(p[a]) << a;
        // The far corner can equal kFinestCells, one past the last cell; being at most 2^20, it
        // still fits the 21 bits spreadBits keeps.
        spread[a][1] = spreadBits(p[a] + span) << a;
    }
    std::array<std::uint64_t, 8> codes{};
    for (int c = 0; c < 8; ++c)
        codes[c] = spread[0][c & 1] | spread[1][(c >> 1) & 1] | spread[2][(c >> 2) & 1];
    return codes;
}

int cellsAroundCorner(std::uint64_t cornerCode, int level, std::array<CellKey, 8>& cells) {
    const GridPoint corner = mortonDecode(cornerCode);
    const std::uint32_t span = cellSpan(level);
    int count = 0;
    for (int i = 0; i < 8; ++i) {
        GridPoint cell;
        bool inside = true;
        for (int a = 0; a < 3 && inside; ++a) {
            const std::uint32_t c = corner[a];
            // Bit a of i picks the side: i = 5 (binary 101) starts at the corner on x and z and
            // one span below it on y.
            if (((i >> a) & 1) == 0) {
                // The cell below the corner along this axis.
                inside = c != 0;
                // This wraps when c is 0, but inside is then false and the cell is dropped.
                cell[a] = c - span;
            } else {
                // The cell starting at the corner.
                inside = c < kFinestCells;
                cell[a] = c;
            }
        }
        if (inside)
            cells[count++] = {mortonCode(cell), level};
    }
    return count;
}

}  // namespace reconstruction
