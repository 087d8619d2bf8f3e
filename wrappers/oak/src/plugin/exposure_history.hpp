#ifndef TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_EXPOSURE_HISTORY_HPP
#define TAVIREL_WRAPPERS_OAK_SRC_PLUGIN_EXPOSURE_HISTORY_HPP

// Exposure time and gain of recent device frames, pushed by a session's frame
// step and taken by the engine's auto-exposure callback (two threads; one
// mutex guards all of it), and the exposure command made from a decision.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "tavirel/auto_exposure_output.hpp"

namespace tavirel {
namespace daiPlugin {

struct ExposureEntry {
    std::uint32_t exposureTime = 0;  // microseconds
    std::uint32_t gain = 0;          // sensitivity
    double time = 0;                 // frame time
};

class ExposureHistory {
public:
    explicit ExposureHistory(std::size_t capacity = 10) : capacity(capacity) {}

    // Appends; beyond the capacity the oldest entry goes.
    void push(std::uint32_t exposureTime, std::uint32_t gain, double time);
    // Drops the entries older than `time`; returns (and removes) the entry of
    // exactly that time, or warns and returns false.
    bool take(double time, ExposureEntry& entry);

private:
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<ExposureEntry> entries;
};

struct ExposureCommand {
    int exposureTime = 0;  // microseconds
    int gain = 0;
};

// The shortest exposure within the decision's limits whose predicted gain stays
// within the gain limits (the longest when none does), and that gain, for the
// frame `entry` was taken with. A negative target brightness is refused.
ExposureCommand exposureCommand(const ExposureEntry& entry, const AutoExposureOutput& decision);

}  // namespace daiPlugin
}  // namespace tavirel

#endif
