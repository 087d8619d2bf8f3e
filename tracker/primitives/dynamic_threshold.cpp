/*
 * Feedback control of thresholds: a single implementation holds the running exponent, and the
 * factories differ only in the constants they pass, positionally in the order of the Constants
 * fields. Before the first update the threshold equals the scale, since the exponent starts at 0.
 * After that, only update() changes it.
 */
#include "tracker/primitives/dynamic_threshold.hpp"

#include <algorithm>
#include <cmath>

namespace tracker {

namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    explicit DynamicThresholdImpl(const Constants& constants) : c(constants) {}

    float update(float measured) override {
        // A measurement equal to the target counts as above it and raises the threshold.
        const float step = measured < c.target ? c.stepBelow : c.stepAtOrAbove;
        exponent = static_cast<float>(static_cast<double>(exponent) + static_cast<double>(step));
        // Clamping the stored exponent, not just the result, lets the first opposite measurement
        // move the threshold off a bound at once.
        if (exponent < c.minExponent)
            exponent = c.minExponent;
        if (exponent > c.maxExponent)
            exponent = c.maxExponent;
        return value();
    }

    float value() const override { return c.scale * std::pow(c.base, exponent); }

private:
    float exponent = 0.0f;
    Constants c;
};

}  // namespace

DynamicThreshold::~DynamicThreshold() = default;

std::unique_ptr<DynamicThreshold> DynamicThreshold::create(const Constants& constants) {
    return std::make_unique<DynamicThresholdImpl>(constants);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForVisualUpdate(
    double visualUpdateThreshold) {
    return create(
        {static_cast<float>(visualUpdateThreshold), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f, 1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForTracker(int width, int height,
                                                                     double spacingFraction,
                                                                     int maxTracks) {
    const double scale = static_cast<double>(std::min(width, height)) * spacingFraction;
    // Undoing one step down takes two steps up. A scale of 36 keeps the result between about 9.7
    // and 134 (36 * 1.3^±5).
    return create(
        {static_cast<float>(scale), static_cast<float>(maxTracks), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForFast(int fastThreshold, int maxTracks,
                                                                  float targetFactor) {
    // With a setting of 10 the result stays within about 5.5 to 18.1. The detector rounds it, so
    // three low counts in a row are needed to go from 10 to 9 (10 / 1.02^3 = 9.42).
    return create({static_cast<float>(fastThreshold), static_cast<float>(maxTracks) * targetFactor,
                   -1.0f, 1.0f, -30.0f, 30.0f, 1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::createForOpticalFlow(double minEigThreshold,
                                                                         float targetTrackedShare) {
    // The range is lopsided: down to about 0.15 times the setting, but up to nearly 13,800 times.
    return create({static_cast<float>(minEigThreshold), targetTrackedShare, -1.0f, 1.0f, -20.0f,
                   100.0f, 1.1f});
}

}  // namespace tracker
