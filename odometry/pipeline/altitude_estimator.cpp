/*
 * Each new sample or reference replaces the last of its kind and tries to pair the two. A pairing
 * stores reference minus sample as the offset, which getEstimate adds to whatever sample is newest
 * by then.
 */
#include "odometry/pipeline/altitude_estimator.hpp"

#include <cmath>

#include "parameters/parameters.hpp"

namespace odometry {

namespace {

constexpr double kPairingWindow = 1.0;

class AltitudeEstimatorImpl : public AltitudeEstimator {
public:
    explicit AltitudeEstimatorImpl(const Parameters& parameters) : parameters(parameters) {}

    void addAltitude(double time, float altitude) override {
        hasSample = true;
        sampleTime = time;
        sampleAltitude = altitude;
        pair();
    }

    void addReference(float altitude, double time) override {
        hasReference = true;
        referenceTime = time;
        referenceAltitude = altitude;
        pair();
    }

    Estimate getEstimate() const override {
        Estimate e;
        if (!offsetValid || !hasSample)
            return e;
        e.valid = true;
        e.altitude = sampleAltitude + offset;
        e.variance = static_cast<float>(parameters.odometry.altitudeVariance);
        return e;
    }

    bool hasOffset() const override { return offsetValid; }

private:
    void pair() {
        // The negated comparison also refuses a NaN time difference.
        if (!hasReference || !hasSample ||
            !(std::abs(referenceTime - sampleTime) <= kPairingWindow))
            return;
        // A sample of 95 at 10.0 s and a reference of 120 at 10.4 s give 25, so a later sample of
        // 97 reads 122.
        offset = referenceAltitude - sampleAltitude;
        offsetValid = true;
        // The reference is used up, so a newer sample cannot pair with it again; the sample stays
        // for further references.
        hasReference = false;
    }

    const Parameters& parameters;
    bool hasReference = false;
    double referenceTime = 0;
    float referenceAltitude = 0;
    bool hasSample = false;
    double sampleTime = 0;
    float sampleAltitude = 0;
    bool offsetValid = false;
    float offset = 0;
};

}  // namespace

std::unique_ptr<AltitudeEstimator> AltitudeEstimator::create(const Parameters& parameters) {
    return std::make_unique<AltitudeEstimatorImpl>(parameters);
}

}  // namespace odometry
