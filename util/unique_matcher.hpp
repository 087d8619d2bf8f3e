#ifndef TAVIREL_UTIL_UNIQUE_MATCHER_HPP
#define TAVIREL_UTIL_UNIQUE_MATCHER_HPP

// Turns scored candidate pairs into a one-to-one matching: candidates sorted
// by score, lowest first (ties in the order added), are taken greedily, each
// only when neither of its ends was taken before. Greedy, not an optimal
// assignment.
//
// Reused by its owner: clear, add the candidates of one problem, ask for the
// result, start over. Storage is kept between problems. One thread at a time.

#include <cstdint>
#include <memory>
#include <vector>

namespace util {

class UniqueMatcher {
public:
    struct Match {
        std::int32_t a = 0;    // index on the first side
        std::int32_t b = 0;    // index on the second side
        std::int32_t tag = 0;  // carried unchanged
        float score = 0.0f;    // lower is better
    };

    virtual void clear() = 0;
    virtual void add(const Match& match) = 0;
    // The one-to-one matching in ascending score order; valid until the next
    // call on the matcher.
    virtual const std::vector<Match>& unique() = 0;
    // Every candidate in ascending score order (stable).
    virtual const std::vector<Match>& sorted() = 0;
    virtual ~UniqueMatcher() = default;

    static std::unique_ptr<UniqueMatcher> create();
};

}  // namespace util

#endif
