// Filters that the host switches on and off while a replay runs.

#include <atomic>

#include "replay/filters/image_edits.hpp"
#include "replay/filters/input_filters.hpp"

namespace odometry {

namespace {

// The upstream, the active flag and its toggle; `apply` edits the samples
// read while active.
template <class Interface>
class ToggledFilter : public Interface {
public:
    explicit ToggledFilter(InputStage upstream) : upstream(std::move(upstream)) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (active.load(std::memory_order_relaxed))
            apply(sample);
        return true;
    }

    void reset() override {}

    bool toggle() override {
        const bool next = !active.load();
        active.store(next);
        return next;
    }

private:
    virtual void apply(InputSample& sample) = 0;

    InputStage upstream;
    // Toggled by the host between replay steps, possibly from another thread
    // than the reading one; one toggler at a time.
    std::atomic<bool> active{false};
};

class InputFilterGnssPauseImpl : public ToggledFilter<InputFilterGnssPause> {
public:
    using ToggledFilter::ToggledFilter;

private:
    void apply(InputSample& sample) override {
        sample.hasGnss = false;
        sample.hasExternalPose = false;
        sample.hasVelocity = false;
    }
};

class InputFilterSimulatedOcclusionImpl : public ToggledFilter<InputFilterSimulatedOcclusion> {
public:
    InputFilterSimulatedOcclusionImpl(InputStage upstream, float factor)
        : ToggledFilter(std::move(upstream)), factor(factor) {}

private:
    void apply(InputSample& sample) override {
        if (sample.hasImages)
            replay::scaleImages(sample.images, factor);
    }

    float factor;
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
