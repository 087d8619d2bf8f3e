#ifndef TAVIREL_REPLAY_PLAYER_REPLAY_LATENCY_STATS_HPP
#define TAVIREL_REPLAY_PLAYER_REPLAY_LATENCY_STATS_HPP

// How long replayed inputs take to become outputs. The frame step numbers the
// frames and triggers it passes to the engine and records when it passed
// them; the output function finds the record of each output by its tag and
// adds the delay, in milliseconds, to the "Latency" timing statistics.
//
// Frame numbers count from 1 and trigger tags from kFirstTriggerTag, so a
// tag tells its input kind: below 1 gyroscope, then frames, then triggers.
// Each record queue has its own leaf mutex: the frame step (replay worker)
// adds, the output function (engine delivery thread) takes.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "util/timer_stats.hpp"

namespace replay {

class ReplayLatencyStats {
public:
    static constexpr int kFirstTriggerTag = 1073741823;

    explicit ReplayLatencyStats(bool keepHistory);

    // The next frame number, recorded as passed at `ns`.
    int recordFrame(std::int64_t ns);
    // The next trigger tag, recorded as passed at `ns`, remembering the
    // recorded tag it stands for.
    int recordTrigger(int recordedTag, std::int64_t ns);
    void recordGyro(double sampleTime, std::int64_t ns);

    // Adds the latency of an output with `tag` and pose time `poseTime`
    // delivered at `ns`; nothing when no record matches.
    void update(int tag, double poseTime, std::int64_t ns);

    // The recorded tag of a latency trigger tag; `tag` itself when unknown.
    int recordedTriggerTag(int tag) const;

    util::TimerStats& statistics() const { return *stats; }

private:
    template <class Key>
    static bool takeRecord(std::deque<std::pair<Key, std::int64_t>>& records, Key key,
                           std::int64_t& ns);

    std::mutex frameMutex;
    mutable std::mutex triggerMutex;
    std::mutex gyroMutex;
    std::deque<std::pair<int, std::int64_t>> frames;
    std::deque<std::pair<int, std::int64_t>> triggers;
    std::deque<std::pair<double, std::int64_t>> gyros;
    std::map<int, int> triggerTags;  // latency tag → recorded tag, under triggerMutex
    int nextFrame = 1;
    int nextTrigger = kFirstTriggerTag;
    std::unique_ptr<util::TimerStats> stats;
};

}  // namespace replay

#endif
