#ifndef TAVIREL_TRACKER_IMAGE_COMPARISON_HPP
#define TAVIREL_TRACKER_IMAGE_COMPARISON_HPP

// Stateless helpers on OpenCV matrices: whether two frames differ, exact or
// tolerant equality of matrices, brightness matching to a reference, and
// rotation by quarter turns. Errors of the matrix library (mismatched element
// types) pass through.

#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

// Levels as a pyramid gives them (finest first, image and derivative per
// level). The last elements are compared at tolerance 2.0 first; only when
// they agree are the first elements compared at `tolerance`.
bool isDifferentImage(const std::vector<cv::Mat>& levelsA, const std::vector<cv::Mat>& levelsB,
                      double tolerance);

// Same size and: the same buffer; or, with tolerance <= 0, no element
// differs; or a mean absolute difference per pixel below `tolerance`.
bool isSameMat(const cv::Mat& a, const cv::Mat& b, double tolerance);

// Matches `image` (8-bit grey, in place) to the mean and deviation of the
// reference's first channel, blended by `factor` (0 unchanged, 1 fully).
void matchMeanIntensity(const cv::Mat& reference, cv::Mat& image, double factor);

// Gain and offset that move the source's deviation and mean towards the
// reference's by `factor`; results are rounded half away from zero and
// clamped to 0..255. A uniform source keeps gain 1 and only shifts its mean.
// Source and destination are 8-bit grey of one size and may be the same.
void applyIntensityMatch(const cv::Mat& source, cv::Mat& destination, double referenceMean,
                         double referenceStdDev, double factor);

// n mod 4 quarter turns: 1 clockwise, 2 half, 3 counter-clockwise, 0 a copy.
void rotateQuarterTurns(const cv::Mat& source, cv::Mat& destination, int n);

}  // namespace tracker

#endif
