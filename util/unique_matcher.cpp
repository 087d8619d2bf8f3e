#include "util/unique_matcher.hpp"

#include <algorithm>

#include <unordered_set>

namespace util {

namespace {

class UniqueMatcherImpl : public UniqueMatcher {
public:
    void clear() override { candidates.clear(); }

    void add(const Match& match) override { candidates.push_back(match); }

    const std::vector<Match>& unique() override {
        sortByScore();
        usedA.clear();
        usedB.clear();
        std::size_t kept = 0;
        for (const Match& m : candidates) {
            if (usedB.count(m.b) != 0 || usedA.count(m.a) != 0)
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
    void sortByScore() {
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Match& x, const Match& y) { return x.score < y.score; });
    }

    std::unordered_set<std::int32_t> usedB;
    std::unordered_set<std::int32_t> usedA;
    std::vector<Match> candidates;
};

}  // namespace

std::unique_ptr<UniqueMatcher> UniqueMatcher::create() {
    return std::make_unique<UniqueMatcherImpl>();
}

}  // namespace util
