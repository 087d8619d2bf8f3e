#ifndef TAVIREL_TRACKER_DYNAMIC_THRESHOLD_HPP
#define TAVIREL_TRACKER_DYNAMIC_THRESHOLD_HPP

// A feedback controller that turns a measurement into a threshold: each
// measurement moves an exponent one step down (below the target) or up (at or
// above it), within fixed bounds, and the threshold is scale * base^exponent.
// Owned by its user; the exponent persists for the owner's life.

#include <memory>

namespace tracker {

class DynamicThreshold {
public:
    virtual ~DynamicThreshold();
    // Moves the exponent by the measurement and returns the new threshold.
    virtual float update(float measured) = 0;
    // The current threshold.
    virtual float value() const = 0;

    // The constants of one controller.
    struct Constants {
        float scale;
        float target;
        float stepBelow;
        float stepAtOrAbove;
        float minExponent;
        float maxExponent;
        float base;
    };
    static std::unique_ptr<DynamicThreshold> create(const Constants& constants);

    // Visual update: scale = its threshold setting, target 1, ±1, [−50, 20], 1.02.
    static std::unique_ptr<DynamicThreshold> createForVisualUpdate(double visualUpdateThreshold);
    // Tracker feature spacing: scale = min(width, height) * spacing fraction,
    // target = maximum track count, −1 / +0.5, [−5, 5], 1.3.
    static std::unique_ptr<DynamicThreshold> createForTracker(int width, int height,
                                                              double spacingFraction,
                                                              int maxTracks);
    // FAST threshold: scale = FAST threshold setting, target = maximum track
    // count * target factor, ±1, [−30, 30], 1.02.
    static std::unique_ptr<DynamicThreshold> createForFast(int fastThreshold, int maxTracks,
                                                           float targetFactor);
    // Optical-flow minimum eigenvalue: scale = its setting, target = share of
    // tracked points, ±1, [−20, 100], 1.1.
    static std::unique_ptr<DynamicThreshold> createForOpticalFlow(double minEigThreshold,
                                                                  float targetTrackedShare);
};

}  // namespace tracker

#endif
