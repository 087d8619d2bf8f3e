#ifndef TAVIREL_TOOLS_SIM_RANDOM_HPP
#define TAVIREL_TOOLS_SIM_RANDOM_HPP

// Seeded random numbers that repeat exactly on every platform: the raw 64-bit
// Mersenne Twister output is turned into uniform and normal variates here rather
// than through the standard distributions, whose algorithms are left to each
// library.

#include <cmath>
#include <cstdint>
#include <random>

namespace sim {

class Random {
public:
    explicit Random(std::uint64_t seed) : engine(seed) {}

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(engine() >> 11) * 0x1.0p-53; }
    double uniform(double low, double high) { return low + (high - low) * uniform(); }
    // Uniform integer in [0, n).
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : engine() % n; }

    // Standard normal (Box-Muller, both values used).
    double normal() {
        if (hasSpare) {
            hasSpare = false;
            return spare;
        }
        double u1 = uniform();
        while (u1 <= 0.0)
            u1 = uniform();
        const double u2 = uniform();
        const double r = std::sqrt(-2.0 * std::log(u1));
        const double angle = 2.0 * M_PI * u2;
        spare = r * std::sin(angle);
        hasSpare = true;
        return r * std::cos(angle);
    }

private:
    std::mt19937_64 engine;
    double spare = 0.0;
    bool hasSpare = false;
};

// Derives independent seeds for the parts of one simulation from its seed.
inline std::uint64_t deriveSeed(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t z = seed + 0x9E3779B97F4A7C15ull * (stream + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace sim

#endif
