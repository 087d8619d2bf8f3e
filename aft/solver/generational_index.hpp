#ifndef TAVIREL_AFT_SOLVER_GENERATIONAL_INDEX_HPP
#define TAVIREL_AFT_SOLVER_GENERATIONAL_INDEX_HPP

// A hash index from keys to positions that empties in constant time and keeps
// its table: `reset` starts a new generation, and entries of older generations
// count as absent. A solver that rebuilds the same block structure at every
// linearisation therefore neither rehashes nor allocates for its index. Keys of
// older generations are dropped once they outnumber the live ones by far.

#include <cstddef>
#include <cstdint>

#include <absl/container/flat_hash_map.h>

namespace aft {

template <class Key>
class GenerationalIndex {
public:
    // The position under `key` in the current generation, or -1.
    int find(Key key) const {
        auto it = map.find(key);
        if (it == map.end() || it->second.generation != generation)
            return -1;
        return it->second.position;
    }

    // The position under `key`; when the key is absent it is inserted with
    // `newPosition` and `inserted` is set.
    int findOrInsert(Key key, int newPosition, bool& inserted) {
        auto result = map.try_emplace(key, Slot{newPosition, generation});
        Slot& slot = result.first->second;
        inserted = result.second;
        if (!inserted && slot.generation != generation) {
            slot = Slot{newPosition, generation};
            inserted = true;
        }
        return slot.position;
    }

    // Empties the index; `liveCount` is the number of keys of the ending generation.
    void reset(std::size_t liveCount) {
        ++generation;
        if (generation == 0 || map.size() > 2 * liveCount + kStaleAllowance) {
            map.clear();
            generation = 1;
        }
    }

private:
    static constexpr std::size_t kStaleAllowance = 4096;
    struct Slot {
        int position;
        std::uint32_t generation;
    };
    absl::flat_hash_map<Key, Slot> map;
    std::uint32_t generation = 1;
};

}  // namespace aft

#endif
