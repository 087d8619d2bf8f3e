#ifndef TAVIREL_TRACKER_FAST_CORNERS_HPP
#define TAVIREL_TRACKER_FAST_CORNERS_HPP

// FAST corners: pixels with nine contiguous pixels of the 16-pixel circle of
// radius 3 all brighter, or all darker, than the centre by more than the
// threshold, kept where their score (the largest threshold at which they
// would still be corners) is above those of all 8 neighbours. The corners,
// responses and row-by-row order are those of cv::FAST with TYPE_9_16 and
// non-maximum suppression over the whole image, but a call examines only a
// region of it (and the ring of pixels its suppression needs) and keeps its
// buffers, so that detection stops allocating once they have grown.
//
// Owned by one detector and used by one thread.

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

class FastCorners {
public:
    // Appends to `out` the corners of the whole 8-bit grey `image` whose
    // pixel lies in `region` (clipped to the image), row by row, each at its
    // pixel with size 7 and its score as response. `threshold` is clamped to
    // 0..255. With a non-empty `allowed` (8-bit, the image's size) only the
    // corners at its nonzero pixels are reported; pixels with no allowed
    // pixel among themselves and their 8 neighbours cannot be reported nor
    // decide a reported corner's suppression, so they are not scored.
    void detect(const cv::Mat& image, const cv::Rect& region, int threshold,
                std::vector<cv::KeyPoint>& out, const cv::Mat& allowed = cv::Mat());

private:
    void scoreRow(const cv::Mat& image, int y, int x0, int x1, int threshold,
                  const std::uint8_t* needed, std::uint8_t* scoreRow);
    // needed[x − x0] = 0xff where `allowed` has a nonzero pixel within one
    // pixel of (x, y), else 0, for x0 <= x < x1; false when none has.
    bool neededRow(const cv::Mat& allowed, int y, int x0, int x1);

    std::vector<std::uint8_t> scores;      // scores of the region and a 1-pixel ring
    std::vector<std::uint8_t> candidates;  // one row of the quick four-pixel test
    std::vector<std::uint8_t> needed;      // one row of pixels worth scoring
    std::vector<std::uint8_t> columns;     // one row of allowed pixels in three rows
};

}  // namespace tracker

#endif
