#ifndef TAVIREL_UTIL_CONSENSUS_SAMPLER_HPP
#define TAVIREL_UTIL_CONSENSUS_SAMPLER_HPP

// Samplers: where a consensus run takes its minimal samples from.
//   random      distinct uniform indices from the run's generator;
//   PROSAC      progressively from the front of the data, which the caller
//               orders best first: the first sample is the first s data, and
//               the pool grows towards the whole list as samples are drawn;
//   exhaustive  every combination of s indices once, in lexicographic order.
// A sampler belongs to one consensus object.

#include <cstdint>
#include <memory>
#include <vector>

#include "util/consensus/random_generator.hpp"

namespace util {
namespace consensus {

class Sampler {
public:
    virtual ~Sampler();
    // Starts over for `dataCount` data; false when they cannot fill a sample.
    virtual bool initialize(int dataCount) = 0;
    // Writes one sample of distinct indices; false when no further sample
    // exists (the exhaustive sampler after its last combination).
    virtual bool sample(std::vector<int>& indices) = 0;
};

std::unique_ptr<Sampler> createRandomSampler(std::shared_ptr<RandomGenerator> rng, int sampleSize);
// `growthLimit` is the number of samples after which the pool is the whole list.
std::unique_ptr<Sampler> createProsacSampler(std::shared_ptr<RandomGenerator> rng, int sampleSize,
                                             double growthLimit = 200000.0);
std::unique_ptr<Sampler> createExhaustiveSampler(int sampleSize);

}  // namespace consensus
}  // namespace util

#endif
