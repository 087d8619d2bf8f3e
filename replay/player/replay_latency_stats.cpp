/*
 * Matches each engine output to the time its input was passed in, and adds the difference to the
 * statistics. The record methods append to one queue per input kind; update picks the queue from
 * the tag and consumes the matching record, so an input is measured at most once.
 */
#include "replay/player/replay_latency_stats.hpp"

namespace replay {

namespace {

// Recorded tags are kept for this many triggers back.
constexpr std::size_t kTriggerTagMemory = 1000;

double milliseconds(std::int64_t from, std::int64_t to) {
    return static_cast<double>(to - from) / 1e6;
}

}  // namespace

ReplayLatencyStats::ReplayLatencyStats(bool keepHistory)
    : stats(std::make_unique<util::TimerStats>("Latency", keepHistory)) {}

int ReplayLatencyStats::recordFrame(std::int64_t ns) {
    // Numbering and appending share one lock, which keeps the queue in ascending order as
    // takeRecord requires.
    std::lock_guard<std::mutex> lock(frameMutex);
    const int number = nextFrame++;
    frames.emplace_back(number, ns);
    return number;
}

int ReplayLatencyStats::recordTrigger(int recordedTag, std::int64_t ns) {
    std::lock_guard<std::mutex> lock(triggerMutex);
    const int tag = nextTrigger++;
    triggers.emplace_back(tag, ns);
    // Kept apart from the queue because update has already taken the record when
    // recordedTriggerTag is asked.
    triggerTags[tag] = recordedTag;
    // Tags only grow, so the map's first entry is the oldest: adding 1073742823 as the 1001st
    // drops 1073741823.
    while (triggerTags.size() > kTriggerTagMemory)
        triggerTags.erase(triggerTags.begin());
    return tag;
}

void ReplayLatencyStats::recordGyro(double sampleTime, std::int64_t ns) {
    std::lock_guard<std::mutex> lock(gyroMutex);
    gyros.emplace_back(sampleTime, ns);
}

int ReplayLatencyStats::recordedTriggerTag(int tag) const {
    std::lock_guard<std::mutex> lock(triggerMutex);
    auto it = triggerTags.find(tag);
    return it == triggerTags.end() ? tag : it->second;
}

// The caller holds the queue's mutex. With keys 3, 4 and 6, asking for 5 discards 3 and 4, leaves
// 6 and returns false.
template <class Key>
bool ReplayLatencyStats::takeRecord(std::deque<std::pair<Key, std::int64_t>>& records, Key key,
                                    std::int64_t& ns) {
    while (!records.empty() && records.front().first < key)
        records.pop_front();
    if (records.empty() || !(records.front().first == key))
        return false;
    ns = records.front().second;
    records.pop_front();
    return true;
}

void ReplayLatencyStats::update(int tag, double poseTime, std::int64_t ns) {
    std::int64_t passed = 0;
    if (tag < 1) {
        bool found;
        {
            // The lock ends before the statistics are touched, so recording threads wait only for
            // the queue search.
            std::lock_guard<std::mutex> lock(gyroMutex);
            found = takeRecord(gyros, poseTime, passed);
        }
        if (found)
            stats->add("gyro->output latency", milliseconds(passed, ns));
    } else if (tag < kFirstTriggerTag) {
        bool found;
        {
            std::lock_guard<std::mutex> lock(frameMutex);
            found = takeRecord(frames, tag, passed);
        }
        if (found)
            stats->add("frame->output latency", milliseconds(passed, ns));
    } else {
        bool found;
        {
            std::lock_guard<std::mutex> lock(triggerMutex);
            found = takeRecord(triggers, tag, passed);
        }
        if (found)
            stats->add("trigger->output latency", milliseconds(passed, ns));
    }
}

}  // namespace replay
