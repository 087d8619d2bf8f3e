#include "tracker/primitives/image_pyramid.hpp"

#include <opencv2/video/tracking.hpp>

#include "util/allocator.hpp"

namespace tracker {

namespace {

struct CpuImagePyramid : public ImagePyramid {
    std::vector<cv::Mat> pyramidLevels;

    const std::vector<cv::Mat>& levels() const override { return pyramidLevels; }
};

class CpuImagePyramidFactory : public ImagePyramid::Factory {
public:
    explicit CpuImagePyramidFactory(const ImagePyramid::Settings& settings)
        : settings(settings), pool("CPU image pyramid") {}

    std::shared_ptr<ImagePyramid> createFromMat(const cv::Mat& image) override {
        std::shared_ptr<CpuImagePyramid> pyramid = pool.next();
        cv::buildOpticalFlowPyramid(
            image, pyramid->pyramidLevels, cv::Size(settings.windowSize, settings.windowSize),
            settings.maxLevel, true, cv::BORDER_REFLECT_101, cv::BORDER_CONSTANT, true);
        return pyramid;
    }

    std::shared_ptr<ImagePyramid> createFromBitmap(const util::Bitmap& image) override {
        return createFromMat(image.getMat());
    }

    void draw(const ImagePyramid&, cv::Mat&) override {}

private:
    ImagePyramid::Settings settings;
    util::Allocator<CpuImagePyramid> pool;
};

}  // namespace

ImagePyramid::~ImagePyramid() = default;
ImagePyramid::Factory::~Factory() = default;

std::unique_ptr<ImagePyramid::Factory> ImagePyramid::Factory::create(const Settings& settings) {
    return std::make_unique<CpuImagePyramidFactory>(settings);
}

}  // namespace tracker
