// Pooled colour and grey copies of frame bitmaps: what a frame keeps beyond
// the input call when it came in the caller's pixels. A pooled bitmap takes
// the size and type of each copy made into it, so one pool serves frames of
// any size. Idle pooled frame sets keep their last copies until they are
// reused, so a copy pool whose bitmaps are all held hands out a bitmap
// outside the pool (warned once) rather than failing every later frame.

#include <opencv2/imgproc.hpp>

#include "api/internal_api_implementation.hpp"
#include "util/error.hpp"

namespace api {

namespace {

std::unique_ptr<util::Allocator<util::Bitmap>> bitmapPool(const util::Bitmap& like, int channels,
                                                          const char* name) {
    const int width = like.getWidth();
    const int height = like.getHeight();
    return std::make_unique<util::Allocator<util::Bitmap>>(
        [width, height, channels] {
            return util::Bitmap::create(width, height, channels, util::DataType::UINT8);
        },
        name);
}

[[noreturn]] void unsupportedChannels(int channels) {
    util::throwError("unsuppored number of channels %d", channels);
}

}  // namespace

bool isBlueFirst(tavirel::ColorFormat colorFormat) {
    return colorFormat == tavirel::ColorFormat::BGR || colorFormat == tavirel::ColorFormat::BGRA;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsColorFrame(
    const util::Bitmap& bitmap, tavirel::ColorFormat colorFormat) {
    const int channels = bitmap.getChannelCount();
    if (channels != 1 && channels != 3 && channels != 4)
        unsupportedChannels(channels);
    if (!colorCopyPool)
        colorCopyPool = bitmapPool(bitmap, 3, "API copy as color frame");
    std::shared_ptr<util::Bitmap> copy = colorCopyPool->nextOrUnpooled();
    const cv::Mat& in = bitmap.getMat();
    cv::Mat& out = copy->getMat();
    if (channels == 1)
        cv::cvtColor(in, out, cv::COLOR_GRAY2RGB);
    else if (isBlueFirst(colorFormat))
        cv::cvtColor(in, out, channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGB);
    else
        in.copyTo(out);
    return copy;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsGrayFrame(
    const util::Bitmap& bitmap, tavirel::ColorFormat colorFormat) {
    const int channels = bitmap.getChannelCount();
    if (channels != 1 && channels != 3 && channels != 4)
        unsupportedChannels(channels);
    if (!grayCopyPool)
        grayCopyPool = bitmapPool(bitmap, 1, "API copy as gray frame");
    std::shared_ptr<util::Bitmap> copy = grayCopyPool->nextOrUnpooled();
    const cv::Mat& in = bitmap.getMat();
    cv::Mat& out = copy->getMat();
    if (channels == 1)
        in.copyTo(out);
    else if (isBlueFirst(colorFormat))
        cv::cvtColor(in, out, channels == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
    else
        cv::cvtColor(in, out, channels == 3 ? cv::COLOR_RGB2GRAY : cv::COLOR_RGBA2GRAY);
    return copy;
}

void copyInRedFirstOrder(const util::Bitmap& from, tavirel::ColorFormat colorFormat,
                         util::Bitmap& to) {
    const int channels = from.getChannelCount();
    if (isBlueFirst(colorFormat) && (channels == 3 || channels == 4))
        cv::cvtColor(from.getMat(), to.getMat(),
                     channels == 3 ? cv::COLOR_BGR2RGB : cv::COLOR_BGRA2RGBA);
    else
        from.getMat().copyTo(to.getMat());
}

}  // namespace api
