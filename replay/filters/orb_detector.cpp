// ORB descriptors of every decoded image.

#include <cstring>

#include <opencv2/imgproc.hpp>

#include "replay/filters/input_filters.hpp"
#include "slam/descriptors/descriptors.hpp"
#include "util/error.hpp"

namespace odometry {

namespace {

// Each image is made grey, run through one detector shared by all cameras, and its results are
// copied into that camera's frame. Samples lacking frames or images pass through without
// detection.
class FilterOrbDetector : public InputFilter {
public:
    FilterOrbDetector(InputStage upstream, const Parameters& parameters)
        : upstream(std::move(upstream)),
          parameters(parameters),
          descriptors(slam::createDescriptors(parameters.slam)) {}

    bool read(InputSample& sample) override {
        if (!upstream->read(sample))
            return false;
        if (!sample.hasImages || !sample.hasFrames || sample.frames.empty())
            return true;
        for (std::size_t i = 0; i < sample.frames.size(); ++i) {
            // Images are looked up by the frame's position in `frames`, so each frame needs an
            // image under its own index.
            const std::shared_ptr<util::Bitmap>& image =
                util::mapAt(sample.images, static_cast<int>(i));
            const cv::Mat& pixels = image->getMat();
            if (pixels.channels() == 3)
                cv::cvtColor(pixels, grey, cv::COLOR_BGR2GRAY);
            else if (pixels.channels() == 4)
                cv::cvtColor(pixels, grey, cv::COLOR_BGRA2GRAY);
            else
                grey = pixels;
            // Created only now because the image size is not known earlier. The first image of the
            // first camera decides it, and the detector is not rebuilt for later sizes.
            if (!detector) {
                width = grey.cols;
                height = grey.rows;
                detector = descriptors->createDetector(
                    width, height, static_cast<int>(parameters.slam.maxOrbFeatures), parameters);
            }
            // Every camera uses slot 0 of the same scratch object, so the results have to be
            // copied out before the next image is processed.
            slam::SingleCameraDescriptorSource& found = scratch.addCamera(0);
            detector->detect(grey, found);
            std::vector<tracker::OrbDescriptorFeature>& out = sample.frames[i].orbFeatures;
            out.clear();
            for (std::size_t k = 0; k < found.size(); ++k) {
                const slam::DescriptorKeyPoint& point = found.keyPoint(k);
                // A key point can carry several descriptors. Each becomes a feature of its own
                // with the same position, so three descriptors at one point add three entries.
                for (const slam::DescriptorRef& d : found.get(k)) {
                    tracker::OrbDescriptorFeature feature;
                    feature.x = point.x;
                    feature.y = point.y;
                    // Copies no more than the feature can hold; a longer descriptor is cut off.
                    std::memcpy(
                        feature.descriptor, d.data,
                        d.size < sizeof(feature.descriptor) ? d.size : sizeof(feature.descriptor));
                    feature.attributes[0] = d.level;
                    feature.attributes[1] = d.angleBits;
                    out.push_back(feature);
                }
            }
        }
        return true;
    }

    void reset() override {}

private:
    InputStage upstream;
    // Held by reference and read again when the detector is created, so the parameters must
    // outlive the filter.
    const Parameters& parameters;
    int width = 0;
    int height = 0;
    // Declared before `detector`, which is created from it, so that the detector is destroyed
    // first.
    std::unique_ptr<slam::Descriptors> descriptors;
    std::unique_ptr<slam::Descriptors::Detector> detector;
    cv::Mat grey;
    slam::KeyFrameDescriptors scratch;
};

}  // namespace

std::unique_ptr<InputFilter> createFilterOrbDetector(InputStage upstream,
                                                     const Parameters& parameters) {
    return std::make_unique<FilterOrbDetector>(std::move(upstream), parameters);
}

}  // namespace odometry
