#ifndef TAVIREL_RECONSTRUCTION_CELL_KEY_HPP
#define TAVIREL_RECONSTRUCTION_CELL_KEY_HPP

// Addresses of the reconstruction's sparse cell tree. The bounding cube is
// divided into 2^L cells per axis at level L; cell and corner coordinates are
// always carried in units of the finest level (kMaxCellLevel), so that a cell
// of any level and the corners of any level share one integer grid. A Morton
// code interleaves the three coordinates (x in bit 3j, y in 3j + 1, z in
// 3j + 2), which orders points so that every cell's points are one contiguous
// run and a cell's code is the smallest code of the finest cells inside it.

#include <absl/hash/hash.h>

#include <array>
#include <cstdint>

#include "reconstruction/iso_octree/octree.hpp"

namespace reconstruction {

// The finest level of the cell tree. The iso-surface octree is built along
// the refined cells, so the tree may go no deeper than the octree's keys
// address uniquely.
constexpr int kMaxCellLevel =
    20 < isoOctree::kMaxSupportedDepth ? 20 : isoOctree::kMaxSupportedDepth;
static_assert(3 * (kMaxCellLevel + 1) <= 63, "corner codes must fit in 63 bits");

// Finest cells per axis.
constexpr std::uint32_t kFinestCells = std::uint32_t{1} << kMaxCellLevel;

// Spreads the low 21 bits of v to every third bit.
inline std::uint64_t spreadBits(std::uint64_t v) {
    v &= 0x1fffffULL;
    v = (v | v << 32) & 0x1f00000000ffffULL;
    v = (v | v << 16) & 0x1f0000ff0000ffULL;
    v = (v | v << 8) & 0x100f00f00f00f00fULL;
    v = (v | v << 4) & 0x10c30c30c30c30c3ULL;
    v = (v | v << 2) & 0x1249249249249249ULL;
    return v;
}

// The inverse of spreadBits: gathers every third bit.
inline std::uint32_t gatherBits(std::uint64_t v) {
    v &= 0x1249249249249249ULL;
    v = (v ^ (v >> 2)) & 0x10c30c30c30c30c3ULL;
    v = (v ^ (v >> 4)) & 0x100f00f00f00f00fULL;
    v = (v ^ (v >> 8)) & 0x1f0000ff0000ffULL;
    v = (v ^ (v >> 16)) & 0x1f00000000ffffULL;
    v = (v ^ (v >> 32)) & 0x1fffffULL;
    return static_cast<std::uint32_t>(v);
}

// Coordinates in finest-level units: 0 ... 2^20 - 1 for cells, up to 2^20
// for corners.
struct GridPoint {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;

    std::uint32_t operator[](int axis) const { return axis == 0 ? x : (axis == 1 ? y : z); }
    std::uint32_t& operator[](int axis) { return axis == 0 ? x : (axis == 1 ? y : z); }
};

inline std::uint64_t mortonCode(const GridPoint& p) {
    return spreadBits(p.x) | spreadBits(p.y) << 1 | spreadBits(p.z) << 2;
}

inline GridPoint mortonDecode(std::uint64_t code) {
    return {gatherBits(code), gatherBits(code >> 1), gatherBits(code >> 2)};
}

// A cell: the Morton code of its lowest finest-level coordinates and its
// level. The root is code 0, level 0.
struct CellKey {
    std::uint64_t code = 0;
    std::int32_t level = 0;

    friend bool operator==(const CellKey& a, const CellKey& b) {
        return a.code == b.code && a.level == b.level;
    }
    friend bool operator!=(const CellKey& a, const CellKey& b) { return !(a == b); }
    // Hashed as one number: the cell's index among the cells of its level
    // (the code without its zero low bits) above a marker bit of the level.
    template <class H>
    friend H AbslHashValue(H h, const CellKey& key) {
        const int shift = 3 * (kMaxCellLevel - key.level);
        return H::combine(std::move(h),
                          (std::uint64_t{1} << (3 * key.level)) | (key.code >> shift));
    }
};

// Finest-level units per cell side at `level`.
inline std::uint32_t cellSpan(int level) {
    return std::uint32_t{1} << (kMaxCellLevel - level);
}

// The number of finest cells inside a cell of `level`: its Morton codes are
// [code, code + mortonSpan(level)).
inline std::uint64_t mortonSpan(int level) {
    return std::uint64_t{1} << (3 * (kMaxCellLevel - level));
}

// The cell of `level` that contains the finest cell (or corner inside the
// cube) at `code`: the Morton bits below the level cleared.
inline CellKey cellAtLevel(std::uint64_t code, int level) {
    return {code & ~(mortonSpan(level) - 1), level};
}

// Child i (bit 0 selects x, bit 1 y, bit 2 z) of a cell below the finest
// level.
inline CellKey childKey(const CellKey& key, int i) {
    const int shift = 3 * (kMaxCellLevel - 1 - key.level);
    return {(key.code & ~((std::uint64_t{1} << (shift + 3)) - 1)) |
                (static_cast<std::uint64_t>(i) << shift),
            key.level + 1};
}

// The parent of a cell above the root.
inline CellKey parentKey(const CellKey& key) {
    return cellAtLevel(key.code, key.level - 1);
}

// The same-level neighbours of a cell that lie inside the cube, the x offset
// varying fastest; returns how many were written.
int neighbourKeys(const CellKey& key, std::array<CellKey, 26>& neighbours);

// The corner codes of a cell, corner c = x + 2y + 4z at offsets (x, y, z).
std::array<std::uint64_t, 8> cornerCodes(const CellKey& key);

// The cells of `level` that share the corner `cornerCode` (which must lie on
// that level's grid), lowest coordinates first and x fastest; fewer than
// eight on the cube's faces, one at a cube corner. Returns how many.
int cellsAroundCorner(std::uint64_t cornerCode, int level, std::array<CellKey, 8>& cells);

}  // namespace reconstruction

#endif
