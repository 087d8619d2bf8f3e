#ifndef TAVIREL_UTIL_RING_BUFFER_HPP
#define TAVIREL_UTIL_RING_BUFFER_HPP

// Fixed-capacity ring of values (time stamps as a rule) that overwrites the
// oldest value, with the rate of the stored values.

#include <cstdint>
#include <vector>
#include "util/check_ids.hpp"

namespace util {

struct RingBuffer {
    explicit RingBuffer(std::uint64_t capacity);

    void push(double value);
    // (count − 1) / (newest − oldest) as float, values per unit of the stored
    // quantity (a frequency for time stamps in seconds); 0 when fewer than two
    // values are stored or the span is not positive.
    float rate() const;
    // Newest and oldest stored values; only meaningful when count > 0.
    double newest() const;
    double oldest() const;

    std::vector<double> storage;
    std::uint64_t writeIndex = 0;
    std::uint64_t count = 0;
    std::uint64_t capacity;
};

}  // namespace util

#endif
