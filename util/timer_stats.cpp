/*
 * Collects named measurements under a mutex and keeps one collector per area in a process-wide
 * registry. Enabling swaps a new set into the registry and disabling swaps in null pointers, both
 * under the registry's lock. Callers receive shared pointers, so a collector they still hold goes
 * on taking measurements after the registry has dropped it.
 */
#include "util/timer_stats.hpp"

#include <array>
#include <atomic>

namespace util {

TimerStats::TimerStats(std::string title, bool keepHistory)
    : keepHistory(keepHistory), title(std::move(title)) {}

void TimerStats::add(const std::string& name, double value) {
    std::lock_guard<std::mutex> lock(mutex);
    lastValues[name] = value;
    Total& total = totals[name];
    total.total += value;
    total.count += 1.0;
    if (keepHistory) {
        samples[name].push_back(value);
        auto frame = frameValues.find(name);
        // A name's list starts in the frame where it is first added, without zeros for earlier
        // frames: first added after two nextFrame calls, its element 0 belongs to the third frame.
        if (frame == frameValues.end())
            frame = frameValues.emplace(name, std::vector<double>{0.0}).first;
        // Values of one frame are summed: 2 and 3 give 5 here, while `samples` keeps both.
        frame->second.back() += value;
    }
}

void TimerStats::nextFrame() {
    std::lock_guard<std::mutex> lock(mutex);
    frameCount += 1.0;
    if (keepHistory) {
        // Opens a slot for each known name, so a frame without a measurement stays at 0.
        for (auto& entry : frameValues)
            entry.second.push_back(0.0);
    }
}

TimerStats::Snapshot TimerStats::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return Snapshot{title, frameCount, lastValues, totals, samples, frameValues};
}

namespace {

// The registry of the process-wide collectors. `enabled` lets the common case
// (timing off) skip the lock.
struct GlobalTimers {
    std::mutex mutex;
    std::atomic<bool> enabled{false};
    std::array<std::shared_ptr<TimerStats>, kTimerAreaCount> collectors;
};

GlobalTimers& globalTimers() {
    static GlobalTimers timers;
    return timers;
}

}  // namespace

const char* timerAreaTitle(TimerArea area) {
    // The order must follow the enumerators of TimerArea, whose values index this table and the
    // collectors.
    static const char* const kTitles[kTimerAreaCount] = {
        "VIO functions", "VIO total", "SLAM", "Reconstruction", "Auto exposure", "VPS",
    };
    return kTitles[static_cast<int>(area)];
}

std::shared_ptr<TimerStats> globalTimerStats(TimerArea area) {
    GlobalTimers& timers = globalTimers();
    // Relaxed order is enough because the pointer itself is read under the mutex. If timing is
    // switched off between the two steps, the result is simply null.
    if (!timers.enabled.load(std::memory_order_relaxed))
        return nullptr;
    std::lock_guard<std::mutex> lock(timers.mutex);
    return timers.collectors[static_cast<int>(area)];
}

void enableGlobalTimerStats(bool keepHistory) {
    GlobalTimers& timers = globalTimers();
    std::array<std::shared_ptr<TimerStats>, kTimerAreaCount> fresh;
    // Built before the lock is taken, so that other threads do not wait for the allocations.
    for (int i = 0; i < kTimerAreaCount; ++i) {
        fresh[i] =
            std::make_shared<TimerStats>(timerAreaTitle(static_cast<TimerArea>(i)), keepHistory);
    }
    {
        std::lock_guard<std::mutex> lock(timers.mutex);
        fresh.swap(timers.collectors);
        timers.enabled.store(true, std::memory_order_relaxed);
    }
    // The previous collectors are released here, outside the lock.
}

void disableGlobalTimerStats() {
    GlobalTimers& timers = globalTimers();
    std::array<std::shared_ptr<TimerStats>, kTimerAreaCount> old;
    {
        std::lock_guard<std::mutex> lock(timers.mutex);
        timers.enabled.store(false, std::memory_order_relaxed);
        // `old` outlives the locked block, so the registry's references are released after the
        // unlock.
        old.swap(timers.collectors);
    }
}

}  // namespace util
