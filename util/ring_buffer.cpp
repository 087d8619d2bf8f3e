/*
 * Until the ring is full, values fill the slots from 0 upwards; after that the write index marks
 * the oldest value, which the next push overwrites.
 */
#include "util/ring_buffer.hpp"
#include "util/check_ids.hpp"

#include "util/error.hpp"

namespace util {

RingBuffer::RingBuffer(std::uint64_t capacity) : capacity(capacity) {
    check(capacity > 0, util::kCheckRingBufferCapacity);
    storage.assign(capacity, 0.0);
}

void RingBuffer::push(double value) {
    storage[writeIndex] = value;
    writeIndex = (writeIndex + 1) % capacity;
    if (count < capacity)
        ++count;
}

double RingBuffer::newest() const {
    // With the write index wrapped to 0, the newest value is in the last slot.
    return storage[(writeIndex == 0 ? capacity : writeIndex) - 1];
}

double RingBuffer::oldest() const {
    return count < capacity ? storage[0] : storage[writeIndex];
}

float RingBuffer::rate() const {
    if (count <= 1)
        return 0;
    const double span = newest() - oldest();
    if (span <= 0)
        return 0;
    // Stamps 0, 0.5 and 1 span two intervals, so the rate is 2 / 1 = 2.
    return static_cast<float>(static_cast<double>(count - 1) / span);
}

}  // namespace util
