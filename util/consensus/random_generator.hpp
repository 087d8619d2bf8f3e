#ifndef TAVIREL_UTIL_CONSENSUS_RANDOM_GENERATOR_HPP
#define TAVIREL_UTIL_CONSENSUS_RANDOM_GENERATOR_HPP

// The seeded random source of the sample-consensus kit. Every handle owns its
// own 32-bit Mersenne Twister, seeded when the handle is made, so that the
// samples of an estimation depend only on its seed and on the draws made
// through the same handle, never on what other components on the thread do.
// A handle belongs to its owner's thread; the owners share it (through the
// parameter set) between the estimations they run one after the other.

#include <cstdint>
#include <random>

namespace util {
namespace consensus {

class RandomGenerator {
public:
    explicit RandomGenerator(std::uint32_t seed) : engine(seed) {}

    // Restarts the sequence.
    void seed(std::uint32_t seed) { engine.seed(seed); }
    // The next 32-bit output.
    std::uint32_t next() { return static_cast<std::uint32_t>(engine()); }
    // Uniform in [0, n); 0 when n is 0.
    std::uint32_t below(std::uint32_t n) { return n == 0 ? 0 : next() % n; }
    // Uniform in [low, high).
    double uniform(double low, double high) {
        // 53 random bits from two outputs, as a double in [0, 1).
        const std::uint64_t a = next() >> 5, b = next() >> 6;
        const double unit = (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) *
                            (1.0 / 9007199254740992.0);
        return low + (high - low) * unit;
    }

private:
    std::mt19937 engine;
};

}  // namespace consensus
}  // namespace util

#endif
