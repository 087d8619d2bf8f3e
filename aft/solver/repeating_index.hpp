#ifndef TAVIREL_AFT_SOLVER_REPEATING_INDEX_HPP
#define TAVIREL_AFT_SOLVER_REPEATING_INDEX_HPP

// A hash index from keys to positions for accumulations that repeat: a solver
// rebuilds the same block structure, with the same sequence of insertions, at
// every linearisation. `reset` empties the index in constant time and keeps its
// table (entries of older generations count as absent). Each pass records the
// positions its insertions resolved to; while the next pass asks for the same
// keys in the same order, the recorded positions are taken without hashing at
// all. At the first difference the live keys are indexed and hashing resumes.
// Positions are handed out in insertion order, 0, 1, 2, ..., so the live keys
// of a pass are those at positions 0 to liveCount - 1.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_map.h>

namespace aft {

template <class Key>
class RepeatingIndex {
public:
    // The position under `key`; when the key is absent, it is inserted with
    // `newPosition` (the number of live keys) and `inserted` is set.
    // `liveKey`(p) is the key at live position p.
    template <class LiveKey>
    int findOrInsert(Key key, int newPosition, bool& inserted, LiveKey&& liveKey) {
        if (replaying && cursor < recorded.size() && recorded[cursor].key == key &&
            recorded[cursor].position <= newPosition) {
            // The recording already holds this step.
            const int position = recorded[cursor].position;
            inserted = position == newPosition;
            ++cursor;
            return position;
        }
        if (replaying)
            indexLiveKeys(newPosition, liveKey);
        const int position = findOrInsertHashed(key, newPosition, inserted);
        if (cursor < recorded.size())
            recorded[cursor] = {key, position};
        else
            recorded.push_back({key, position});
        ++cursor;
        return position;
    }

    // The position under `key`, or -1.
    template <class LiveKey>
    int find(Key key, int liveCount, LiveKey&& liveKey) {
        if (replaying)
            indexLiveKeys(liveCount, liveKey);
        auto it = map.find(key);
        if (it == map.end() || it->second.generation != generation)
            return -1;
        return it->second.position;
    }

    // Empties the index; `liveCount` is the number of keys of the ending pass.
    void reset(std::size_t liveCount) {
        newGeneration(liveCount);
        // A pass without insertions (a reset right after a reset) keeps the recording.
        if (cursor > 0)
            recorded.resize(cursor);
        cursor = 0;
        replaying = true;
    }

private:
    int findOrInsertHashed(Key key, int newPosition, bool& inserted) {
        auto result = map.try_emplace(key, Slot{newPosition, generation});
        Slot& slot = result.first->second;
        inserted = result.second;
        if (!inserted && slot.generation != generation) {
            slot = Slot{newPosition, generation};
            inserted = true;
        }
        return slot.position;
    }

    // The pass departs from the recorded one: index what it made live so far.
    template <class LiveKey>
    void indexLiveKeys(int liveCount, LiveKey& liveKey) {
        replaying = false;
        newGeneration(static_cast<std::size_t>(liveCount));
        bool inserted;
        for (int p = 0; p < liveCount; ++p)
            findOrInsertHashed(liveKey(p), p, inserted);
    }

    void newGeneration(std::size_t liveCount) {
        ++generation;
        // Keys of older generations are dropped once they outnumber the live ones by far.
        if (generation == 0 || map.size() > 2 * liveCount + kStaleAllowance) {
            map.clear();
            generation = 1;
        }
    }

    static constexpr std::size_t kStaleAllowance = 4096;
    struct Slot {
        int position;
        std::uint32_t generation;
    };
    struct Recorded {
        Key key;
        int position;
    };
    absl::flat_hash_map<Key, Slot> map;
    std::uint32_t generation = 1;
    std::vector<Recorded> recorded;
    std::size_t cursor = 0;
    bool replaying = false;
};

}  // namespace aft

#endif
