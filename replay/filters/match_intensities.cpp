// Evens out image brightness over time or across a stereo pair.

#include "replay/filters/image_edits.hpp"
#include "replay/filters/input_filters.hpp"
#include "tracker/primitives/image_comparison.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// Mode 0 works along time and carries `reference` from one sample to the next; mode 1 works within
// one sample and keeps no state. Other modes, and mode 1 without exactly two images, pass the
// sample on unchanged.
class FilterMatchIntensities : public InputFilter {
public:
    FilterMatchIntensities(InputStage upstream, int mode, const ParametersTracker& tracker)
        : upstream(std::move(upstream)), mode(mode), weight(tracker.intensityMatchingWeight) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (!sample.hasImages || !sample.hasFrames)
            return true;
        if (mode == 0) {
            // A reference into the map, so assigning to it replaces the sample's entry while other
            // holders keep the old bitmap.
            std::shared_ptr<util::Bitmap>& image = util::mapAt(sample.images, 0);
            image = replay::greyImage(image);
            // The first image is matched against a copy of itself.
            if (reference.empty())
                reference = image->getMat().clone();
            image = matched(*image, reference, weight);
            util::at(sample.frames, 0).colorFormat = tavirel::ColorFormat::GRAY;
            // Stores the matched image, not the one that came in, so corrections carry on from
            // frame to frame. The copy has its own pixels, separate from the bitmap handed on.
            image->getMat().copyTo(reference);
        } else if (mode == 1 && sample.images.size() == 2) {
            std::shared_ptr<util::Bitmap>& first = util::mapAt(sample.images, 0);
            std::shared_ptr<util::Bitmap>& second = util::mapAt(sample.images, 1);
            first = replay::greyImage(first);
            second = replay::greyImage(second);
            // Uses full weight, not the tracker's setting, and changes only the second image.
            second = matched(*second, first->getMat(), 1.0);
            util::at(sample.frames, 0).colorFormat = tavirel::ColorFormat::GRAY;
            util::at(sample.frames, 1).colorFormat = tavirel::ColorFormat::GRAY;
        }
        return true;
    }

    void reset() override {}

private:
    static std::shared_ptr<util::Bitmap> matched(const util::Bitmap& image,
                                                 const cv::Mat& reference, double weight) {
        // `greyImage` may return the incoming bitmap itself, and the matching edits its target in
        // place, so it must work on a clone.
        cv::Mat out = image.getMat().clone();
        tracker::matchMeanIntensity(reference, out, weight);
        return std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(out));
    }

    InputStage upstream;
    int mode;
    cv::Mat reference;
    double weight;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterMatchIntensities(InputStage upstream, int mode,
                                                          const ParametersTracker& tracker) {
    return std::make_unique<FilterMatchIntensities>(std::move(upstream), mode, tracker);
}

}  // namespace odometry
