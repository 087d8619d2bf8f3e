/*
 * Implements three ways of choosing minimal samples as index lists, hidden behind factories that
 * return the common interface. A successful initialize must come before sampling, since it sets
 * the data count and guarantees enough distinct indices. The random and progressive samplers draw
 * from a shared generator that initialize does not rewind, so a later run continues its sequence;
 * the exhaustive one steps through combinations without it.
 */
#include "util/consensus/sampler.hpp"

#include <algorithm>
#include <cmath>

namespace util {
namespace consensus {

Sampler::~Sampler() = default;

namespace {

// Appends distinct indices from [0, poolSize) until `indices` holds `count`.
void drawDistinct(RandomGenerator& rng, int poolSize, std::size_t count,
                  std::vector<int>& indices) {
    // Indices already in the list count towards `count` and are never drawn again. The pool must
    // hold enough unused indices, or this loop would not end.
    while (indices.size() < count) {
        const int candidate = static_cast<int>(rng.below(static_cast<std::uint32_t>(poolSize)));
        if (std::find(indices.begin(), indices.end(), candidate) == indices.end())
            indices.push_back(candidate);
    }
}

class RandomSamplerImpl : public Sampler {
public:
    RandomSamplerImpl(std::shared_ptr<RandomGenerator> rng, int sampleSize)
        : rng(std::move(rng)), sampleSize(sampleSize) {}

    bool initialize(int count) override {
        dataCount = count;
        return sampleSize > 0 && count >= sampleSize;
    }

    bool sample(std::vector<int>& indices) override {
        indices.clear();
        drawDistinct(*rng, dataCount, static_cast<std::size_t>(sampleSize), indices);
        return true;
    }

private:
    std::shared_ptr<RandomGenerator> rng;
    int sampleSize;
    int dataCount = 0;
};

// Chum and Matas' progressive sampling: the pool of the best n data grows by
// one whenever the expected number of samples drawn from the pool of n − 1
// has been used.
class ProsacSamplerImpl : public Sampler {
public:
    ProsacSamplerImpl(std::shared_ptr<RandomGenerator> rng, int sampleSize, double growthLimit)
        : rng(std::move(rng)), sampleSize(sampleSize), growthLimit(growthLimit) {}

    bool initialize(int count) override {
        dataCount = count;
        if (sampleSize <= 0 || count < sampleSize)
            return false;
        drawn = 0;
        poolSize = sampleSize;
        // Expected number of the `growthLimit` samples that fall wholly within the first s data.
        // With s = 3 and 100 data: 200000 · (3/100)(2/99)(1/98) ≈ 1.24.
        expectedSamples = growthLimit;
        for (int i = 0; i < sampleSize; ++i)
            expectedSamples *= static_cast<double>(sampleSize - i) / (count - i);
        growthPoint = 1.0;
        return true;
    }

    bool sample(std::vector<int>& indices) override {
        ++drawn;
        // Continuing that example, the second sample raises the expectation to 1.24 · 4/1 ≈ 4.95.
        // The difference, 3.71, rounds up to 4, so the growth point moves from 1 to 5 and samples
        // 2 to 5 use a pool of four.
        if (drawn > growthPoint && poolSize < dataCount) {
            const double next = expectedSamples * (poolSize + 1) / (poolSize + 1 - sampleSize);
            growthPoint += std::ceil(next - expectedSamples);
            expectedSamples = next;
            ++poolSize;
        }
        indices.clear();
        // True only once the pool is the whole list, because each growth step moves the growth
        // point to at least `drawn`. From then on samples are uniform.
        if (growthPoint < drawn) {
            drawDistinct(*rng, poolSize, static_cast<std::size_t>(sampleSize), indices);
        } else {
            // The newest member of the pool with s − 1 older ones.
            indices.push_back(poolSize - 1);
            drawDistinct(*rng, poolSize - 1, static_cast<std::size_t>(sampleSize), indices);
        }
        return true;
    }

private:
    std::shared_ptr<RandomGenerator> rng;
    int sampleSize;
    double growthLimit;
    int dataCount = 0;
    double drawn = 0;
    int poolSize = 0;
    double expectedSamples = 0.0;
    double growthPoint = 1.0;
};

class ExhaustiveSamplerImpl : public Sampler {
public:
    explicit ExhaustiveSamplerImpl(int sampleSize) : sampleSize(sampleSize) {}

    bool initialize(int count) override {
        dataCount = count;
        current.clear();
        exhausted = sampleSize <= 0 || count < sampleSize;
        return !exhausted;
    }

    bool sample(std::vector<int>& indices) override {
        if (exhausted)
            return false;
        if (current.empty()) {
            for (int i = 0; i < sampleSize; ++i)
                current.push_back(i);
        } else {
            // Find the rightmost index that can still advance; position i tops out at dataCount −
            // s + i. For 5 data and s = 3, {0, 3, 4} has its last two at their limits, so the
            // first advances and the rest follow it: {1, 2, 3}.
            int i = sampleSize - 1;
            while (i >= 0 && current[i] == dataCount - sampleSize + i)
                --i;
            if (i < 0) {
                exhausted = true;
                return false;
            }
            ++current[i];
            for (int j = i + 1; j < sampleSize; ++j)
                current[j] = current[j - 1] + 1;
        }
        indices = current;
        return true;
    }

private:
    int sampleSize;
    int dataCount = 0;
    std::vector<int> current;
    // Starts true so that sampling before a successful initialize yields nothing.
    bool exhausted = true;
};

}  // namespace

std::unique_ptr<Sampler> createRandomSampler(std::shared_ptr<RandomGenerator> rng, int sampleSize) {
    return std::make_unique<RandomSamplerImpl>(std::move(rng), sampleSize);
}

std::unique_ptr<Sampler> createProsacSampler(std::shared_ptr<RandomGenerator> rng, int sampleSize,
                                             double growthLimit) {
    return std::make_unique<ProsacSamplerImpl>(std::move(rng), sampleSize, growthLimit);
}

std::unique_ptr<Sampler> createExhaustiveSampler(int sampleSize) {
    return std::make_unique<ExhaustiveSamplerImpl>(sampleSize);
}

}  // namespace consensus
}  // namespace util
