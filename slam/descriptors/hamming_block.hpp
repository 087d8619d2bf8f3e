#ifndef TAVIREL_SLAM_DESCRIPTORS_HAMMING_BLOCK_HPP
#define TAVIREL_SLAM_DESCRIPTORS_HAMMING_BLOCK_HPP

// A contiguous copy of 32-byte binary descriptors for bulk nearest-neighbour
// scans by Hamming distance. The descriptors sit in blocks of eight, each
// block word-major, so that on processors with 512-bit bit counting one step
// compares a word of a query with that word of eight candidates, and a few
// queries share each load. Elsewhere the same layout is scanned word by word
// with the same results.
//
// A value owned by whoever matches, filled and scanned on its thread.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

class HammingBlock {
public:
    static constexpr std::size_t kBytes = 32;
    // How many queries one scan may take.
    static constexpr std::size_t kMaxQueries = 4;

    struct Nearest {
        std::size_t position = 0;
        int bits = 0;
    };

    // `vectorised` false: the portable scan even where the wide one runs
    // (the tests compare the two).
    explicit HammingBlock(bool vectorised = true);

    // Keeps the storage.
    void clear();
    // A copy of the `kBytes` bytes at `descriptor`, at position size().
    void append(const std::uint8_t* descriptor);
    std::size_t size() const { return count; }

    // For each of the `queryCount` (1 to kMaxQueries) queries of `kBytes`
    // bytes: the first position in [first, last) at the smallest distance,
    // with that distance, among the positions at most `maxBits` away (those
    // further off cost less, as most of their bits need not be counted).
    // `last` is taken at most size(). None in range: the distance INT_MAX at
    // position `last`.
    void nearest(const std::uint8_t* const* queries, std::size_t queryCount, std::size_t first,
                 std::size_t last, int maxBits, Nearest* out) const;

private:
    std::vector<std::uint64_t> words;
    std::size_t count = 0;
    bool wide = false;
};

}  // namespace slam

#endif
