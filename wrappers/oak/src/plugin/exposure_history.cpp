/*
 * Keeps the exposure settings of recent frames until the engine decides on one of them, then turns
 * that decision into new settings. push() adds at the back and take() looks at the front, so
 * frames must be pushed in time order. exposureCommand() needs the entry of the very frame the
 * decision was made on, because it scales from that frame's values.
 */
#include "wrappers/oak/src/plugin/exposure_history.hpp"

#include <algorithm>
#include <cmath>

#include "util/error.hpp"
#include "util/warning.hpp"

namespace tavirel {
namespace daiPlugin {
namespace {

// Gain offset of the sensor's response model.
constexpr float kGainOffset = 6.9099274f;

}  // namespace

void ExposureHistory::push(std::uint32_t exposureTime, std::uint32_t gain, double time) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.push_back({exposureTime, gain, time});
    if (entries.size() > capacity)
        entries.pop_front();
}

bool ExposureHistory::take(double time, ExposureEntry& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [time](const ExposureEntry& e) { return e.time < time; }),
                  entries.end());
    // The times must be equal to the last bit, so both sides have to use the same computed value.
    // Newer entries stay for later calls.
    if (!entries.empty() && entries.front().time == time) {
        entry = entries.front();
        entries.pop_front();
        return true;
    }
    util::warn("Could not get exposure time and gain for image with timestamp=%f", time);
    return false;
}

ExposureCommand exposureCommand(const ExposureEntry& entry, const AutoExposureOutput& decision) {
    const int target = static_cast<int>(decision.brightness) + decision.brightnessChange;
    if (target < 0) {
        util::throwHostError(
            "auto exposure: target brightness %d (brightness %d, change %d) is "
            "negative",
            target, static_cast<int>(decision.brightness), decision.brightnessChange);
    }
    const std::uint32_t x = entry.exposureTime;
    const std::uint32_t g = entry.gain;
    const std::uint32_t t = static_cast<std::uint32_t>(target);
    const std::uint32_t b = decision.brightness;
    // Gain needed at another exposure to reach the target. With gain 100, time 1000, brightness
    // 100 and target 120, an exposure of 1000 gives about 118.6, rounded to 119. The 0.1 keeps the
    // divisor above zero.
    auto predictedGain = [&](int exposure) {
        const std::uint32_t eb = static_cast<std::uint32_t>(exposure) * b;
        const float value = ((static_cast<float>(g) - kGainOffset) * static_cast<float>(x) *
                             static_cast<float>(t)) /
                                (static_cast<float>(eb) + 0.1f) +
                            kGainOffset;
        return static_cast<int>(std::roundf(value));
    };
    ExposureCommand command;
    if (decision.minExposureTime <= decision.maxExposureTime) {
        int lo = decision.minExposureTime;
        int hi = decision.maxExposureTime;
        // Bisects on the gain falling as exposure grows. In the example above, with a maximum gain
        // of 100 and times from 100 to 10000, lo ends at 1194.
        while (lo <= hi) {
            const int mid = lo + (hi - lo) / 2;
            const int gain = predictedGain(mid);
            if (gain < decision.minGain || gain <= decision.maxGain)
                hi = mid - 1;
            else
                lo = mid + 1;
        }
        // When no exposure fits, lo ends one past the maximum and is brought back.
        command.exposureTime = std::clamp(lo, decision.minExposureTime, decision.maxExposureTime);
    } else {
        // Crossed limits would break std::clamp, so the maximum is used directly.
        command.exposureTime = decision.maxExposureTime;
    }
    int gain = predictedGain(command.exposureTime);
    if (gain < decision.minGain)
        gain = decision.minGain;
    else if (gain > decision.maxGain)
        gain = decision.maxGain;
    command.gain = gain;
    return command;
}

}  // namespace daiPlugin
}  // namespace tavirel
