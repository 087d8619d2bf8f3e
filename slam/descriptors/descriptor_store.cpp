/*
 * Packs the entries of each observation into shared key-point and descriptor lists, leaving absent
 * entries out, and records per slot where its entry went so that reading can rebuild the pair.
 */
#include "slam/descriptors/descriptor_store.hpp"

#include <stdexcept>

namespace slam {

void DescriptorStore::reset() {
    descriptorLength = 0;
    keyPoints.clear();
    descriptors.clear();
    observations.clear();
}

std::size_t DescriptorStore::appendObservation(const std::array<Entry, 2>& entries,
                                               std::size_t length) {
    // One length serves the whole store and reading computes offsets from it, so appends between
    // two resets must all pass the same length.
    descriptorLength = length;
    Observation observation;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].present)
            continue;
        // Taken before the push, so it is the new key point's own index.
        observation.slots[i] = {true, keyPoints.size()};
        keyPoints.push_back(entries[i].keyPoint);
        descriptors.insert(descriptors.end(), entries[i].descriptor,
                           entries[i].descriptor + length);
    }
    observations.push_back(observation);
    return observations.size() - 1;
}

std::array<DescriptorStore::Entry, 2> DescriptorStore::readObservation(std::size_t index) const {
    if (index >= observations.size())
        throw std::out_of_range("invalid vector subscript");
    std::array<Entry, 2> out;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Slot& slot = observations[index].slots[i];
        if (!slot.present)
            continue;
        out[i].present = true;
        out[i].keyPoint = keyPoints.at(slot.keyPointIndex);
        // Key point 3 with 32-byte descriptors starts at byte 96.
        out[i].descriptor = descriptors.data() + slot.keyPointIndex * descriptorLength;
    }
    return out;
}

}  // namespace slam
