#ifndef TAVIREL_UTIL_TIMER_STATS_HPP
#define TAVIREL_UTIL_TIMER_STATS_HPP

// Named timing measurements of one area of the engine, for profiling. Every
// operation holds the collector's mutex (a leaf lock), so any thread may add.
// The collector prints nothing; readers take a snapshot.
//
// Six process-wide collectors ("VIO functions", "VIO total", "SLAM",
// "Reconstruction", "Auto exposure", "VPS") exist only while timing statistics
// are enabled (the replay enables them); areas whose collector is absent do
// nothing, so normal runs pay one relaxed atomic load per step.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

class TimerStats {
public:
    struct Total {
        double total = 0;
        double count = 0;
    };

    // Everything the collector holds, copied under its mutex.
    struct Snapshot {
        std::string title;
        double frameCount = 0;
        std::unordered_map<std::string, double> lastValues;
        std::unordered_map<std::string, Total> totals;
        std::unordered_map<std::string, std::vector<double>> samples;
        std::unordered_map<std::string, std::vector<double>> frameValues;
    };

    TimerStats(std::string title, bool keepHistory);

    // One measurement under `name`, in the caller's unit.
    void add(const std::string& name, double value);
    // Starts a new frame.
    void nextFrame();

    Snapshot snapshot() const;
    const std::string& getTitle() const { return title; }

private:
    std::unordered_map<std::string, double> lastValues;
    std::unordered_map<std::string, Total> totals;
    std::unordered_map<std::string, std::vector<double>> samples;
    std::unordered_map<std::string, std::vector<double>> frameValues;
    double frameCount = 0;
    mutable std::mutex mutex;
    const bool keepHistory;
    const std::string title;
};

// The process-wide collectors.
enum class TimerArea { VioFunctions, VioTotal, Slam, Reconstruction, AutoExposure, Vps };
constexpr int kTimerAreaCount = 6;

// Title of an area's collector, e.g. "Auto exposure".
const char* timerAreaTitle(TimerArea area);

// The area's collector, or null while timing statistics are off.
std::shared_ptr<TimerStats> globalTimerStats(TimerArea area);

// Replaces all six collectors by new, empty ones. Holders of the previous ones
// keep them alive until they let go.
void enableGlobalTimerStats(bool keepHistory);

// Removes the six collectors.
void disableGlobalTimerStats();

}  // namespace util

#endif
