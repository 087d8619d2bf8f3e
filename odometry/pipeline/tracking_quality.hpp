#ifndef TAVIREL_ODOMETRY_PIPELINE_TRACKING_QUALITY_HPP
#define TAVIREL_ODOMETRY_PIPELINE_TRACKING_QUALITY_HPP

// Grades the odometry's own tracking from key frame to key frame: a per-frame
// score of 0 or 1 goes into a short and a long window, whose means move a
// four-state verdict (initialising, good, degraded, lost) with hysteresis.
// Window lengths follow the key-frame rate; thresholds come from the odometry
// parameters.
//
// Owned by a back end (a new back end starts again initialising); called on
// its processing thread only.

#include <memory>
#include <string>

namespace odometry {

struct Parameters;

class TrackingQualityEstimator {
public:
    // The parameter record must outlive the estimator.
    static std::unique_ptr<TrackingQualityEstimator> create(const Parameters& parameters);

    virtual ~TrackingQualityEstimator() = default;
    // 0 while initialising, 2 while tracking (good or degraded), 3 when lost.
    virtual int getTrackingLabel() const = 0;
    virtual bool isTrackingGood() const = 0;
    // The latest short-window mean; 0 when lost.
    virtual float getQuality() const = 0;
    // One key frame's score at `time` (s) with the frame rate (frames/s).
    virtual void update(float score, double time, double frameRate) = 0;
    // Lost from now on; no promotion before time + max(warm-up, 0.5 s).
    virtual void markLost(double time) = 0;
    // "INIT", "" (good), "DEGRADED" or "LOST".
    virtual std::string statusText() const = 0;
};

}  // namespace odometry

#endif
