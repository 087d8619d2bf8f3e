// Filters that end or hold back the stream by time or frame count.

#include "replay/filters/input_filters.hpp"

namespace odometry {

namespace {

// Ends the stream at the first frames sample that lies `duration` or more after the start. With a
// start of 2 and a duration of 10, the frame at time 12 is the first one withheld. Samples without
// frames pass until then, whatever their time.
class FilterRunUntil : public InputFilter {
public:
    FilterRunUntil(InputStage upstream, double duration)
        : upstream(std::move(upstream)), duration(duration) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (!sample.hasFrames)
            return true;
        // A start of exactly 0 counts as unset: recordings whose first
        // frame has time 0 start at their first frame with a time.
        if (start == 0.0)
            start = sample.time;
        return !(duration <= sample.time - start);
    }

    void reset() override {}

private:
    InputStage upstream;
    double duration;
    double start = 0.0;
};

// Empties samples until a frame lies `duration` or more after the first one. With a start of 2 and
// a duration of 5, the frame at time 7 is the first to get through, and everything after it
// passes.
class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(InputStage upstream, double duration)
        : upstream(std::move(upstream)), duration(duration) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (skipping && sample.hasFrames) {
            if (start == 0.0)
                start = sample.time;
            if (duration <= sample.time - start)
                skipping = false;
        }
        // A skipped sample is cleared but still reported as read, because returning false would
        // end the stream.
        if (skipping)
            sample.clear();
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    double duration;
    double start = 0.0;
    bool skipping = true;
};

class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(InputStage upstream, std::size_t limit)
        : upstream(std::move(upstream)), limit(limit) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        // Only samples with frames are counted. A limit of 100 ends the stream at the 101st, so
        // other samples following the 100th still pass; a limit of 0 ends it at the first.
        if (sample.hasFrames && ++frames > limit)
            return false;
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    std::size_t limit;
    std::size_t frames = 0;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterRunUntil(InputStage upstream, double duration) {
    return std::make_unique<FilterRunUntil>(std::move(upstream), duration);
}

std::unique_ptr<InputFilter> createFilterSkipUntil(InputStage upstream, double duration) {
    return std::make_unique<FilterSkipUntil>(std::move(upstream), duration);
}

std::unique_ptr<InputFilter> createFilterMaxFrames(InputStage upstream, std::size_t limit) {
    return std::make_unique<FilterMaxFrames>(std::move(upstream), limit);
}

}  // namespace odometry
