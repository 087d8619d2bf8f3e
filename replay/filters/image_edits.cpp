/*
 * Scales brightness and converts to grey through OpenCV calls whose results go into separate
 * matrices, then wraps each result in a new bitmap for the caller to put into its sample.
 */
#include "replay/filters/image_edits.hpp"

#include <opencv2/imgproc.hpp>

namespace replay {

std::shared_ptr<util::Bitmap> scaledImage(const util::Bitmap& image, float factor) {
    cv::Mat out;
    image.getMat().convertTo(out, -1, factor);
    return std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(out));
}

void scaleImages(std::map<int, std::shared_ptr<util::Bitmap>>& images, float factor) {
    for (auto& entry : images) {
        if (entry.second && !entry.second->empty())
            entry.second = scaledImage(*entry.second, factor);
    }
}

std::shared_ptr<util::Bitmap> greyImage(const std::shared_ptr<util::Bitmap>& image) {
    const cv::Mat& in = image->getMat();
    if (in.type() == CV_8UC1)
        return image;
    cv::Mat source = in;
    // `source` shares the input's pixels until this conversion gives it its own. A 16-bit value of
    // 25600 becomes 100.
    if (in.depth() != CV_8U)
        in.convertTo(source, CV_8U, in.depth() == CV_16U ? 1.0 / 256.0 : 1.0);
    cv::Mat out;
    switch (source.channels()) {
        case 3:
            cv::cvtColor(source, out, cv::COLOR_BGR2GRAY);
            break;
        case 4:
            cv::cvtColor(source, out, cv::COLOR_BGRA2GRAY);
            break;
        default:
            // A single channel is cloned; other channel counts, such as two, leave `out` empty and
            // so fall through to taking channel 0.
            out = source.channels() == 1 ? source.clone() : cv::Mat();
            if (out.empty())
                cv::extractChannel(source, out, 0);
    }
    return std::shared_ptr<util::Bitmap>(util::Bitmap::createReference(out));
}

}  // namespace replay
