// Plays a recording several times as one continuous stream.

#include <algorithm>

#include "replay/filters/input_filters.hpp"

namespace odometry {

namespace {

// Joins the passes by shifting times and feature ids, so that a later pass continues after the
// previous one and its features are not taken for earlier ones.
class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(InputStage upstream, int repeatCount)
        : upstream(std::move(upstream)), repeatCount(repeatCount) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample)) {
            // Counts finished passes: with a count of 3, the third end of the upstream ends the
            // stream.
            if (++pass == repeatCount)
                return false;
            upstream->reset();
            if (!upstream->read(sample))
                return false;
            // `largestFeatureId` already includes earlier shifts, so the ids keep growing: after a
            // largest id of 500 the next pass starts from 501.
            featureIdOffset = largestFeatureId + 1;
            // Puts the new pass 0.0001 after the last delivered time. If that was 60.0 and the
            // pass begins at 0.5, the offset is 59.5001 and its first sample lands on 60.0001.
            timeOffset = lastTime - sample.time + 0.0001;
        }
        shift(sample);
        lastTime = sample.time;
        sample.triggerTag = -1;
        return true;
    }

    void reset() override {}

private:
    // Every time a later pass carries moves by the same offset, so that no
    // input of the stream goes back in time.
    void shift(InputSample& sample) {
        sample.time += timeOffset;
        if (sample.hasFrames) {
            for (InputSample::Frame& frame : sample.frames) {
                frame.time += timeOffset;
                for (tavirel::MonocularFeature& feature : frame.features) {
                    feature.id += featureIdOffset;
                    // Tracked in the first pass too, which is why the early return for a zero
                    // offset comes only after this loop.
                    largestFeatureId = std::max(largestFeatureId, feature.id);
                }
            }
        }
        if (timeOffset == 0.0)
            return;
        if (sample.hasGnss)
            sample.gnss.time += timeOffset;
        if (sample.hasExternalPose)
            sample.externalPose.pose.time += timeOffset;
        if (sample.hasLidar) {
            sample.lidar.time += timeOffset;
            sample.lidar.endTime += timeOffset;
            for (util::LidarSample::Point& point : sample.lidar.points)
                point.time += timeOffset;
        }
    }

    InputStage upstream;
    int repeatCount;
    int pass = 0;
    double lastTime = 0.0;
    double timeOffset = 0.0;
    int largestFeatureId = 0;
    int featureIdOffset = 0;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterRepeatInput(InputStage upstream, int repeatCount) {
    return std::make_unique<FilterRepeatInput>(std::move(upstream), repeatCount);
}

}  // namespace odometry
