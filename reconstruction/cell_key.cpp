#include "reconstruction/cell_key.hpp"

namespace reconstruction {

int neighbourKeys(const CellKey& key, std::array<CellKey, 26>& neighbours) {
    const GridPoint p = mortonDecode(key.code);
    const std::int64_t span = cellSpan(key.level);
    const std::int64_t limit = std::int64_t{1} << kMaxCellLevel;
    int count = 0;
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0)
                    continue;
                const std::int64_t x = p.x + dx * span;
                const std::int64_t y = p.y + dy * span;
                const std::int64_t z = p.z + dz * span;
                if (x < 0 || y < 0 || z < 0 || x >= limit || y >= limit || z >= limit)
                    continue;
                neighbours[count++] = {
                    mortonCode({static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                                static_cast<std::uint32_t>(z)}),
                    key.level};
            }
        }
    }
    return count;
}

std::array<std::uint64_t, 8> cornerCodes(const CellKey& key) {
    const GridPoint p = mortonDecode(key.code);
    const std::uint32_t span = cellSpan(key.level);
    std::array<std::uint64_t, 8> codes{};
    for (int c = 0; c < 8; ++c) {
        codes[c] = mortonCode(
            {p.x + (c & 1) * span, p.y + ((c >> 1) & 1) * span, p.z + ((c >> 2) & 1) * span});
    }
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
            if (((i >> a) & 1) == 0) {
                // The cell below the corner along this axis.
                inside = c != 0;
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
