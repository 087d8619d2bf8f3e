#include "util/unique_matcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace util {

namespace {

// A set of int32 values by open addressing in a table that only grows, so
// that filling it again after `reset` allocates nothing.
class IdSet {
public:
    // Empties the set, with room for `n` values.
    void reset(std::size_t n) {
        std::size_t capacity = 16;
        while (capacity < 2 * n)
            capacity *= 2;
        if (slots.size() < capacity)
            slots.resize(capacity);
        mask = slots.size() - 1;
        std::fill(slots.begin(), slots.end(), kEmpty);
    }
    bool contains(std::int32_t value) const {
        for (std::size_t i = hash(value);; i = (i + 1) & mask) {
            if (slots[i] == kEmpty)
                return false;
            if (slots[i] == value)
                return true;
        }
    }
    void insert(std::int32_t value) {
        std::size_t i = hash(value);
        while (slots[i] != kEmpty && slots[i] != value)
            i = (i + 1) & mask;
        slots[i] = value;
    }

private:
    static constexpr std::int64_t kEmpty = INT64_MIN;
    std::size_t hash(std::int32_t value) const {
        return static_cast<std::size_t>(static_cast<std::uint32_t>(value) * 2654435761u) & mask;
    }
    std::vector<std::int64_t> slots;
    std::size_t mask = 0;
};

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const Match& match) override { candidates.push_back(match); }

    const std::vector<Match>& unique() override {
        sortByScore();
        usedA.reset(candidates.size());
        usedB.reset(candidates.size());
        std::size_t kept = 0;
        for (const Match& m : candidates) {
            if (usedB.contains(m.b) || usedA.contains(m.a))
                continue;
            usedA.insert(m.a);
            usedB.insert(m.b);
            candidates[kept++] = m;
        }
        candidates.resize(kept);
        return candidates;
    }

    const std::vector<Match>& sorted() override {
        sortByScore();
        return candidates;
    }

private:
    // By score, ties in the order added: a stable sort without the buffer
    // std::stable_sort would allocate on every call. A NaN score sorts last,
    // so that the order stays strict.
    void sortByScore() {
        order.resize(candidates.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(), [this](std::uint32_t x, std::uint32_t y) {
            const float sx = candidates[x].score;
            const float sy = candidates[y].score;
            const bool nx = std::isnan(sx);
            const bool ny = std::isnan(sy);
            if (nx != ny)
                return ny;
            if (!nx && sx != sy)
                return sx < sy;
            return x < y;
        });
        reordered.clear();
        for (std::uint32_t i : order)
            reordered.push_back(candidates[i]);
        candidates.swap(reordered);
    }

    IdSet usedA;
    IdSet usedB;
    std::vector<Match> candidates;
    std::vector<Match> reordered;
    std::vector<std::uint32_t> order;
};

}  // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
    return std::make_unique<UniqueMatcherImpl>();
}

}  // namespace util
