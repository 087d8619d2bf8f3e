/*
 * Reads one pixel through the row pointer, so padded rows work too. The bounds test comes first: a
 * position outside the image returns 0 even when the image's format would be an error.
 */
#include "odometry/point_clouds/image_color.hpp"

#include <utility>

#include "util/error.hpp"

namespace odometry {

int sampleImageColor(const cv::Mat& image, int x, int y, std::uint8_t* out, bool swap) {
    if (x < 0 || y < 0 || x >= image.cols || y >= image.rows)
        return 0;
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        util::throwError("invalid number of channels");
    if (image.depth() != CV_8U)
        util::throwError("Point colours need an image of 8-bit channels.");
    const std::uint8_t* pixel = image.ptr<std::uint8_t>(y) + static_cast<std::size_t>(x) * channels;
    if (channels == 1) {
        out[0] = out[1] = out[2] = pixel[0];
    } else {
        for (int c = 0; c < channels; ++c)
            out[c] = pixel[c];
    }
    // Has no effect on grey values, whose three bytes are equal.
    if (swap)
        std::swap(out[0], out[2]);
    return channels;
}

}  // namespace odometry
