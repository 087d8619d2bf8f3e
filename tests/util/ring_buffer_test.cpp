/*
 * Checks a fixed-capacity buffer of doubles: what it still holds once pushes exceed the capacity,
 * and the rate it derives from the values held.
 */
#include "util/ring_buffer.hpp"

#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RingBuffer, OverwritesTheOldestAndReportsTheRate) {
    struct Case {
        std::uint64_t capacity;
        std::vector<double> pushed;
        std::uint64_t count;
        double oldest, newest;
        float rate;
    };
    // Fourth row: seven pushes into five slots drop 0.0 and 0.1, so 0.2 to 0.6 remain, and four
    // intervals over a span of 0.4 give 10.
    const Case cases[] = {
        {3, {1, 2, 3, 4}, 3, 2, 4, 1.0f},
        {3, {5}, 1, 5, 5, 0.0f},
        {4, {0.0, 0.1, 0.2}, 3, 0.0, 0.2, 10.0f},
        {5, {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 5, 0.2, 0.6, 10.0f},
        {3, {2, 2, 2}, 3, 2, 2, 0.0f},  // no span
        {3, {3, 2, 1}, 3, 3, 1, 0.0f},  // going backwards
    };
    for (const Case& c : cases) {
        util::RingBuffer ring(c.capacity);
        for (double v : c.pushed)
            ring.push(v);
        EXPECT_EQ(ring.count, c.count);
        EXPECT_EQ(ring.oldest(), c.oldest);
        EXPECT_EQ(ring.newest(), c.newest);
        EXPECT_FLOAT_EQ(ring.rate(), c.rate) << "capacity " << c.capacity;
    }
}

TEST(RingBuffer, ZeroCapacityIsAnInternalCheck) {
    EXPECT_THROW(util::RingBuffer(0), std::runtime_error);
}

}  // namespace
