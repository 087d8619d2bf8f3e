// Filters that check or thin out the stream: frame-number checks and the
// subsampling of frames and IMU samples.

#include "replay/filters/input_filters.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/repeated_warning.hpp"
#include "util/warning.hpp"

namespace odometry {

namespace {

// Compares frame numbers against `last + 1` and only warns: the sample goes on unchanged whatever
// is found. Samples with a negative number pass without touching `first` or `last`, so they can
// sit between two consecutive frames.
class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(InputStage upstream) : upstream(std::move(upstream)) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        const int number = sample.frameNumber;
        if (number < 0)
            return true;
        if (first) {
            // A stream may start at 0 or 1 without a warning.
            if (number > 1)
                util::warn("First frame number is %d.", number);
            first = false;
        } else {
            const int expected = last + 1;
            // A recording with dropped frames has one gap per drop.
            if (number > expected)
                util::warnRepeated(gaps, "Frame metadata indices are not consecutive: %d -> %d",
                                   expected, number);
            else if (number < expected)
                util::warnRepeated(unordered, "missing / duplicate / out-of-order frame %d",
                                   number);
        }
        // Taken over even after a gap or a step back, so the check continues from the new number.
        // For 4, 7, 8 only the jump to 7 is reported.
        last = number;
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    bool first = true;
    int last = 0;
    util::RepeatedWarning gaps;
    util::RepeatedWarning unordered;
};

class FilterFrameSub : public InputFilter {
public:
    FilterFrameSub(InputStage upstream, int factor)
        : upstream(std::move(upstream)), factor(factor) {
        // `read` takes the frame number modulo `factor`, which must not be zero.
        util::check(factor >= 1, util::kCheckFrameSubFactor);
    }

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        // With factor 3, frames 0, 3 and 6 stay and 4 loses its frames and images. The sample
        // itself is still returned, because its other data must reach the next stage.
        if (sample.hasFrames && sample.frameNumber % factor != 0) {
            sample.hasFrames = false;
            sample.hasImages = false;
            sample.images.clear();
        }
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    int factor;
};

class FilterImuSub : public InputFilter {
public:
    FilterImuSub(InputStage upstream, int factor) : upstream(std::move(upstream)), factor(factor) {
        util::check(factor >= 1, util::kCheckImuSubFactor);
    }

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        // The `&&` advances the counter only for samples that carry accelerometer data, and the
        // post-increment lets count 0 through. With factor 3, the samples counted 0, 3 and 6 are
        // kept.
        if (sample.hasAccelerometer && accelerometerCount++ % factor != 0)
            sample.hasAccelerometer = false;
        if (sample.hasGyroscope && gyroscopeCount++ % factor != 0)
            sample.hasGyroscope = false;
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    int factor;
    // Counted apart from the gyroscope, so the two sensors may arrive at different rates or
    // interleaved and each is still thinned evenly.
    std::uint64_t accelerometerCount = 0;
    std::uint64_t gyroscopeCount = 0;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterConsecutiveCheck(InputStage upstream, bool) {
    return std::make_unique<FilterConsecutiveCheck>(std::move(upstream));
}

std::unique_ptr<InputFilter> createFilterFrameSub(InputStage upstream, int factor) {
    return std::make_unique<FilterFrameSub>(std::move(upstream), factor);
}

std::unique_ptr<InputFilter> createFilterImuSub(InputStage upstream, int factor) {
    return std::make_unique<FilterImuSub>(std::move(upstream), factor);
}

}  // namespace odometry
