#ifndef TAVIREL_ODOMETRY_POINT_CLOUDS_IMAGE_COLOR_HPP
#define TAVIREL_ODOMETRY_POINT_CLOUDS_IMAGE_COLOR_HPP

#include <cstdint>

#include <opencv2/core.hpp>

namespace odometry {

// The colour of pixel (x, y) of an 8-bit image into `out` (room for four
// bytes): a grey value three times, three bytes, or four bytes; with `swap`
// the first and third bytes are exchanged (BGR and RGB). Returns the image's
// channel count, or 0 (out untouched) outside the image. Another channel count
// is the engine error "invalid number of channels"; channels wider than 8 bits
// are an engine error too.
int sampleImageColor(const cv::Mat& image, int x, int y, std::uint8_t* out, bool swap);

}  // namespace odometry

#endif
