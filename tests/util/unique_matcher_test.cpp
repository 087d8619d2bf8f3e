/*
 * Feeds scored candidate pairs to the matcher and checks which ones survive, and in what order,
 * when each a and each b may be used once. Lower scores win, and ties keep the order of adding.
 */
#include <vector>

#include <gtest/gtest.h>

#include "util/unique_matcher.hpp"

namespace {

using Match = util::UniqueMatcher::Match;

// Leaves out the score, so expected results are compared by pair and tag and not by floating-point
// values.
struct Pair {
    int a, b, tag;
    bool operator==(const Pair& o) const { return a == o.a && b == o.b && tag == o.tag; }
};

std::vector<Pair> pairsOf(const std::vector<Match>& matches) {
    std::vector<Pair> out;
    for (const Match& m : matches)
        out.push_back({m.a, m.b, m.tag});
    return out;
}

TEST(UniqueMatcher, GreedyOneToOneMatchingByScore) {
    struct Case {
        const char* name;
        std::vector<Match> candidates;
        std::vector<Pair> expected;
    };
    // In the tagged case, (3, 2) at 0.05 goes first and blocks (1, 2); then (1, 4) at 0.2 is taken
    // and blocks (3, 4). In the greedy case, (0, 0) blocks both others, although those two could
    // have been matched together.
    const Case cases[] = {
        {"best first",
         {{0, 0, -1, 0.1f}, {0, 1, -1, 0.2f}, {1, 0, -1, 0.3f}, {1, 1, -1, 0.4f}},
         {{0, 0, -1}, {1, 1, -1}}},
        {"equal scores keep the order added", {{0, 5, -1, 0.2f}, {1, 5, -1, 0.2f}}, {{0, 5, -1}}},
        {"empty", {}, {}},
        {"tags carried, result sorted",
         {{3, 4, 17, 0.5f}, {1, 2, 9, 0.1f}, {3, 2, 5, 0.05f}, {1, 4, 3, 0.2f}},
         {{3, 2, 5}, {1, 4, 3}}},
        {"greedy, not optimal",
         {{0, 0, -1, 0.1f}, {0, 1, -1, 0.15f}, {1, 0, -1, 0.15f}},
         {{0, 0, -1}}},
    };
    const auto matcher = util::UniqueMatcher::create();
    for (const Case& c : cases) {
        // One matcher serves all cases, so leftovers from the previous case would show up here.
        matcher->clear();
        for (const Match& m : c.candidates)
            matcher->add(m);
        EXPECT_EQ(pairsOf(matcher->unique()), c.expected) << c.name;
        EXPECT_EQ(pairsOf(matcher->unique()), c.expected) << c.name << " (again)";
        // After unique() the rejected candidates are gone, so sorted() returns the same reduced
        // list.
        EXPECT_EQ(pairsOf(matcher->sorted()), c.expected) << c.name << " (sorted after unique)";
    }
}

TEST(UniqueMatcher, SortedKeepsEveryCandidateInStableScoreOrder) {
    const auto matcher = util::UniqueMatcher::create();
    for (const Match& m :
         std::vector<Match>{{0, 0, 1, 0.3f}, {0, 0, 2, 0.1f}, {1, 1, 3, 0.3f}, {2, 2, 4, 0.1f}})
        matcher->add(m);
    EXPECT_EQ(pairsOf(matcher->sorted()),
              (std::vector<Pair>{{0, 0, 2}, {2, 2, 4}, {0, 0, 1}, {1, 1, 3}}));
}

}  // namespace
