// The block copy of binary descriptors against a plain scan over the
// original bytes: the same first nearest position and distance for every
// range and number of queries, on the wide path (where the processor has it)
// and the portable one.

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "slam/descriptors/hamming_block.hpp"

namespace {

using Descriptor = std::array<std::uint8_t, slam::HammingBlock::kBytes>;

// Descriptors with `ones` random bits out of the first `span` bits: few
// distinct distances, so that ties are common.
std::vector<Descriptor> randomDescriptors(std::size_t count, int ones, int span,
                                          std::mt19937& random) {
    // Bits are drawn with replacement, so a descriptor ends up with at most `ones` set bits: a bit
    // drawn twice is simply set again. With span 16 only the first two bytes are ever non-zero.
    std::uniform_int_distribution<int> bit(0, span - 1);
    std::vector<Descriptor> out(count);
    for (Descriptor& d : out) {
        d.fill(0);
        for (int i = 0; i < ones; ++i) {
            const int b = bit(random);
            // Bit b lives in byte b / 8 at position b % 8: b = 13 sets bit 5 of byte 1.
            d[static_cast<std::size_t>(b / 8)] |= static_cast<std::uint8_t>(1u << (b % 8));
        }
    }
    return out;
}

// XOR leaves a one wherever the two bytes differ, and the popcounts add up to the Hamming
// distance. It goes byte by byte over the original arrays and uses nothing of the block, so the
// two results are independent.
int bitsBetween(const Descriptor& a, const Descriptor& b) {
    int bits = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        bits += __builtin_popcount(static_cast<unsigned>(a[i] ^ b[i]));
    return bits;
}

// Stands for "nothing found" and is also larger than any real distance, so in the plain scan the
// first candidate within the limit replaces it. As a limit it lets every candidate through.
constexpr int kNone = std::numeric_limits<int>::max();

// The reference result, one query at a time. With nothing in range or within the limit it returns
// position `last` and kNone bits, and the block has to report exactly that pair too.
slam::HammingBlock::Nearest plainScan(const std::vector<Descriptor>& candidates,
                                      const Descriptor& query, std::size_t first, std::size_t last,
                                      int maxBits) {
    slam::HammingBlock::Nearest best{last, kNone};
    for (std::size_t p = first; p < last; ++p) {
        const int bits = bitsBetween(query, candidates[p]);
        // The limit is inclusive, the comparison with the best so far is strict. A later candidate
        // at an equal distance therefore never replaces an earlier one, which is what makes the
        // first position win ties.
        if (bits <= maxBits && bits < best.bits)
            best = {p, bits};
    }
    return best;
}

TEST(HammingBlock, FirstNearestOfEveryRangeAsAPlainScan) {
    struct Case {
        const char* name;
        std::size_t count, first, last;
        int ones, span;
        int maxBits;
    };
    // The ranges are chosen around blocks of eight descriptors. For example 5 to 35 starts inside
    // the block of positions 0 to 7 and ends inside the one of 32 to 39, so lanes before the start
    // and from the end on must be left out. Small spans produce ties, and small limits leave few
    // or no candidates.
    const Case cases[] = {
        {"one descriptor", 1, 0, 1, 100, 256, 256},
        {"inside one block", 8, 2, 6, 10, 40, 256},
        {"one block, last lane only", 8, 7, 8, 10, 40, 256},
        {"a partial last block", 13, 0, 13, 10, 40, 256},
        {"from inside a block to inside another", 40, 5, 35, 8, 24, 256},
        {"many blocks, many ties", 1000, 0, 1000, 6, 16, 256},
        {"many blocks, spread distances", 1000, 3, 997, 128, 256, 256},
        {"a range ending at a block boundary", 64, 9, 56, 8, 24, 256},
        {"spread distances, few within the limit", 2000, 0, 2000, 128, 256, 100},
        {"ties at the limit", 500, 1, 500, 6, 16, 6},
        {"nothing within the limit", 100, 0, 100, 128, 256, 20},
        {"no limit", 50, 0, 50, 128, 256, kNone},
    };
    // One generator with a fixed seed runs through all the cases in order, so adding or moving a
    // case changes the data of those after it.
    std::mt19937 random(11);
    for (const Case& c : cases) {
        const std::vector<Descriptor> candidates =
            randomDescriptors(c.count, c.ones, c.span, random);
        // The queries used below reach index 2n - 1 for n queries at once, so nine descriptors are
        // enough for up to four. A larger kMaxQueries needs more of them here.
        const std::vector<Descriptor> queries = randomDescriptors(9, c.ones, c.span, random);
        for (const bool vectorised : {true, false}) {
            slam::HammingBlock block(vectorised);
            // Filled twice: clearing keeps nothing of the first filling.
            for (const Descriptor& d : queries)
                block.append(d.data());
            // The queries went in first, so anything left of them would shift the candidates'
            // positions or add to the size checked next.
            block.clear();
            for (const Descriptor& d : candidates)
                block.append(d.data());
            ASSERT_EQ(block.size(), c.count);
            // Every batch size is tried, since the queries of a batch share one pass over the
            // range and must not mix up their results.
            for (std::size_t n = 1; n <= slam::HammingBlock::kMaxQueries; ++n) {
                const std::string label = std::string(c.name) +
                                          (vectorised ? " wide " : " plain ") + std::to_string(n) +
                                          " queries";
                std::vector<const std::uint8_t*> pointers;
                // The window starts at n, so each batch size begins with another query: n = 2
                // takes queries 2 and 3, n = 3 takes 3, 4 and 5.
                for (std::size_t q = 0; q < n; ++q)
                    pointers.push_back(queries[q + n].data());
                slam::HammingBlock::Nearest found[slam::HammingBlock::kMaxQueries];
                block.nearest(pointers.data(), n, c.first, c.last, c.maxBits, found);
                for (std::size_t q = 0; q < n; ++q) {
                    const slam::HammingBlock::Nearest expected =
                        plainScan(candidates, queries[q + n], c.first, c.last, c.maxBits);
                    EXPECT_EQ(found[q].position, expected.position) << label << " query " << q;
                    EXPECT_EQ(found[q].bits, expected.bits) << label << " query " << q;
                }
            }
        }
    }
}

TEST(HammingBlock, EqualDistancesGoToTheFirstPosition) {
    // The same descriptor in every lane of three blocks: the range's first
    // position wins on every path.
    const Descriptor d = [] {
        Descriptor x{};
        // 0x5a is 01011010 in binary, four set bits, so the distance to the all-zero query is 4 in
        // every lane.
        x[3] = 0x5a;
        return x;
    }();
    const Descriptor query{};
    for (const bool vectorised : {true, false}) {
        slam::HammingBlock block(vectorised);
        for (int i = 0; i < 24; ++i)
            block.append(d.data());
        const std::uint8_t* q = query.data();
        // Starts at the beginning of the first block, inside it, at the beginning of the second
        // block and in the last lane of the third. Lanes before the start hold equally near
        // descriptors and must not win.
        for (const std::size_t first : {0u, 5u, 8u, 23u}) {
            slam::HammingBlock::Nearest found;
            block.nearest(&q, 1, first, 24, 256, &found);
            EXPECT_EQ(found.position, first) << vectorised;
            EXPECT_EQ(found.bits, 4) << vectorised;
        }
    }
}

TEST(HammingBlock, AnEmptyRangeOrANegativeLimitFindsNothing) {
    slam::HammingBlock block;
    const Descriptor d{};
    block.append(d.data());
    const std::uint8_t* q = d.data();
    // Only one descriptor is stored: the ranges are empty at its end, empty at its start, and
    // wholly past what was appended. Only the bits are compared here, not the position.
    for (const std::pair<std::size_t, std::size_t>& range :
         {std::pair<std::size_t, std::size_t>{1, 1}, {0, 0}, {3, 9}}) {
        slam::HammingBlock::Nearest found;
        block.nearest(&q, 1, range.first, range.second, 256, &found);
        EXPECT_EQ(found.bits, kNone);
    }
    slam::HammingBlock::Nearest found;
    // The query is the stored descriptor itself, at distance 0, so a limit of -1 has to exclude
    // even an exact match, while the limit of 0 below accepts it.
    block.nearest(&q, 1, 0, 1, -1, &found);
    EXPECT_EQ(found.bits, kNone);
    block.nearest(&q, 1, 0, 1, 0, &found);
    EXPECT_EQ(found.bits, 0);
}

}  // namespace
