#ifndef TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_STORE_HPP
#define TAVIREL_SLAM_DESCRIPTORS_DESCRIPTOR_STORE_HPP

// Observations of feature tracks with their binary descriptors: each
// observation has up to two entries (a track's first and second camera), each
// a key-point record and the descriptor bytes. The descriptor trackers write
// one per output track; map-point creation reads them.
//
// A plain record used by one thread at a time; `reset` keeps the storage.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace slam {

struct DescriptorStore {
    struct KeyPoint {
        std::uint64_t reserved = 0;
        std::int32_t octave = 0;
        float size = 1.0f;
        float angle = -1.0f;
    };

    // One entry of an observation as stored.
    struct Slot {
        bool present = false;
        std::uint64_t keyPointIndex = 0;
    };

    struct Observation {
        std::array<Slot, 2> slots;
    };

    // An entry to append, or an entry read back; the descriptor has the
    // store's descriptor length.
    struct Entry {
        bool present = false;
        KeyPoint keyPoint;
        const std::uint8_t* descriptor = nullptr;
    };

    std::size_t descriptorLength = 0;  // bytes per descriptor
    std::vector<KeyPoint> keyPoints;
    std::vector<std::uint8_t> descriptors;  // descriptorLength bytes per key point
    std::vector<Observation> observations;

    // Descriptor length 0 and every list emptied (storage kept).
    void reset();
    // Appends the present entries and one observation naming them; returns
    // the observation's index.
    std::size_t appendObservation(const std::array<Entry, 2>& entries, std::size_t length);
    // The two entries of observation `index`; an index past the observations
    // is an out-of-range error. The descriptor pointers stay valid until the
    // store changes.
    std::array<Entry, 2> readObservation(std::size_t index) const;
};

}  // namespace slam

#endif
