/*
 * Turns a stream of per-key-frame scores into a verdict held in one state variable. Each update
 * sizes the two windows from the current frame rate, pushes the score into both ring buffers, then
 * tries a promotion on the long mean and after it a demotion on the short mean. The getters only
 * translate the stored state and the last short mean, so their answers change only through update
 * or markLost.
 */
#include "odometry/pipeline/tracking_quality.hpp"

#include <algorithm>
#include <vector>

#include "parameters/parameters.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

constexpr int kInit = 0;
constexpr int kGood = 1;
constexpr int kDegraded = 2;
constexpr int kLost = 3;
constexpr std::size_t kWindowCapacity = 1000;

// The newest scores, overwriting the oldest.
class ScoreWindow {
public:
    ScoreWindow() : values(kWindowCapacity, 0.0f) {}

    void push(float value) {
        values[next] = value;
        next = (next + 1) % values.size();
        count = std::min(count + 1, values.size());
    }
    std::size_t size() const { return count; }
    // Mean of the newest min(length, size) scores; 0 when empty.
    float mean(std::size_t length) const {
        const std::size_t n = std::min(length, count);
        if (n == 0)
            return 0.0f;
        double sum = 0;
        // next is the slot to be overwritten next, so stepping back before each read visits the
        // newest score first and wraps from slot 0 to the last slot.
        std::size_t index = next;
        for (std::size_t i = 0; i < n; ++i) {
            index = index == 0 ? values.size() - 1 : index - 1;
            sum += values[index];
        }
        return static_cast<float>(sum / static_cast<double>(n));
    }

private:
    std::vector<float> values;
    std::size_t next = 0;
    std::size_t count = 0;
};

// Rounds down but returns at least 1, so that a mean covers at least the newest score: scale 2,
// offset 0.5 and rate 3 give 6.5 and thus 6, while a negative or NaN length gives 1.
std::size_t windowLength(double scale, double offset, double rate) {
    const double length = scale * rate + offset;
    const std::size_t truncated = length > 0 ? static_cast<std::size_t>(length) : 0;
    return truncated == 0 ? 1 : truncated;
}

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    explicit TrackingQualityEstimatorImpl(const Parameters& parameters) : o(parameters.odometry) {}

    int getTrackingLabel() const override {
        switch (state) {
            case kInit:
                return 0;
            case kGood:
            case kDegraded:
                return 2;
            case kLost:
                return 3;
            default:
                util::throwError("invalid state %d", state);
        }
    }

    bool isTrackingGood() const override { return state == kGood; }

    float getQuality() const override { return state == kLost ? 0.0f : quality; }

    void update(float score, double time, double frameRate) override {
        const double interval = o.keyFrameInterval > 0 ? o.keyFrameInterval : 1;
        const double rate = frameRate / interval;
        const std::size_t shortLength = windowLength(o.trackingQualityShortWindowScale,
                                                     o.trackingQualityShortWindowOffset, rate);
        const std::size_t longLength =
            windowLength(o.trackingQualityLongWindowScale, o.trackingQualityLongWindowOffset, rate);
        if (!started) {
            started = true;
            // The warm-up counts from the time of the first update, not from construction.
            readyTime = time + o.trackingQualityWarmUp;
        }
        shortWindow.push(score);
        longWindow.push(score);
        const float shortMean = shortWindow.mean(shortLength);
        quality = shortMean;

        const int before = state;
        // Degraded tracking is tested here too, against the recovery threshold, so a high long
        // mean can lift it before the short mean is looked at.
        if (state != kGood) {
            const float threshold = state == kInit ? o.trackingQualityInitThreshold
                                                   : o.trackingQualityRecoveryThreshold;
            const float filled = static_cast<float>(longWindow.size());
            if (filled >= static_cast<float>(longLength) * o.trackingQualityLongWindowFill &&
                longWindow.mean(longLength) >= threshold && time > readyTime)
                state = kGood;
        }
        // Demotion waits until the short window is more than half full: a length of 6 takes four
        // scores. It also judges a promotion made just above, in the same update.
        if ((state == kGood || state == kDegraded) &&
            static_cast<double>(shortWindow.size()) > static_cast<double>(shortLength) * 0.5) {
            if (shortMean < o.trackingQualityLostThreshold)
                state = kLost;
            else if (shortMean < o.trackingQualityDegradedThreshold)
                state = (before == kGood || before == kDegraded) ? kDegraded : before;
            else
                state = kGood;
        }
    }

    void markLost(double time) override {
        state = kLost;
        // Both windows keep their scores, so once this time has passed, a long mean that is still
        // high enough can promote on the next update.
        readyTime = time + std::max<double>(o.trackingQualityWarmUp, 0.5);
    }

    std::string statusText() const override {
        switch (state) {
            case kInit:
                return "INIT";
            case kGood:
                return "";
            case kDegraded:
                return "DEGRADED";
            case kLost:
                return "LOST";
            default:
                util::throwError("invalid state %d", state);
        }
    }

private:
    const ParametersOdometry& o;
    ScoreWindow shortWindow;
    ScoreWindow longWindow;
    int state = kInit;
    bool started = false;
    double readyTime = 0;
    float quality = 0;
};

}  // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::create(
    const Parameters& parameters) {
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

}  // namespace odometry
