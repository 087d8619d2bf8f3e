#ifndef TAVIREL_ODOMETRY_PIPELINE_ALTITUDE_ESTIMATOR_HPP
#define TAVIREL_ODOMETRY_PIPELINE_ALTITUDE_ESTIMATOR_HPP

// Learns the offset of an altitude source (a barometer, say) by pairing each
// altitude sample with a reference altitude taken within a second of it (a
// GNSS altitude, a geodetic external pose, or the filter's own altitude while
// tracking is good), and gives offset-corrected altitudes for the filter's
// altitude update. Each pairing replaces the offset; nothing is averaged.
//
// Owned by the filter session and rebuilt with it; processing thread only.

#include <memory>

namespace odometry {

struct Parameters;

class AltitudeEstimator {
public:
    struct Estimate {
        bool valid = false;
        float altitude = 0;
        float variance = 0;
    };

    // `parameters` must outlive the estimator.
    static std::unique_ptr<AltitudeEstimator> create(const Parameters& parameters);

    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addReference(float altitude, double time) = 0;
    // The last sample plus the offset with the altitude variance parameter;
    // all zero before the first pairing.
    virtual Estimate getEstimate() const = 0;
    virtual bool hasOffset() const = 0;
    virtual ~AltitudeEstimator() = default;
};

}  // namespace odometry

#endif
