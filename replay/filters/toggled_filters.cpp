// Filters that the host switches on and off while a replay runs.

#include <atomic>

#include "replay/filters/image_edits.hpp"
#include "replay/filters/input_filters.hpp"

namespace odometry {

namespace {

class InputFilterGnssPauseImpl : public InputFilterGnssPause {
public:
    explicit InputFilterGnssPauseImpl(InputStage upstream) : upstream(std::move(upstream)) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (active.load(std::memory_order_relaxed)) {
            sample.hasGnss = false;
            sample.hasExternalPose = false;
            sample.hasVelocity = false;
        }
        return true;
    }

    void reset() override {}

    bool toggle() override {
        const bool next = !active.load();
        active.store(next);
        return next;
    }

private:
    InputStage upstream;
    // Toggled by the host between replay steps, possibly from another thread
    // than the reading one; one toggler at a time.
    std::atomic<bool> active{false};
};

class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
public:
    InputFilterSimulatedOcclusionImpl(InputStage upstream, float factor)
        : upstream(std::move(upstream)), factor(factor) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (active.load(std::memory_order_relaxed) && sample.hasImages)
            replay::scaleImages(sample.images, factor);
        return true;
    }

    void reset() override {}

    bool toggle() override {
        const bool next = !active.load();
        active.store(next);
        return next;
    }

private:
    InputStage upstream;
    float factor;
    std::atomic<bool> active{false};
};

}  // namespace

std::unique_ptr<InputFilterGnssPause> InputFilterGnssPause::create(InputStage upstream) {
    return std::make_unique<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::unique_ptr<InputFilterSimulatedOcclusion> InputFilterSimulatedOcclusion::create(
    InputStage upstream, const Parameters& parameters) {
    return std::make_unique<InputFilterSimulatedOcclusionImpl>(std::move(upstream),
                                                               parameters.tracker.occlusionFactor);
}

}  // namespace odometry
