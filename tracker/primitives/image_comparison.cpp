/*
 * Compares matrices by their element differences, and matches brightness with one linear map per
 * image, gain times pixel plus shift. isDifferentImage tries isSameMat on the last matrices first,
 * so frames that differ there skip the comparison of the first ones. matchMeanIntensity measures
 * the reference, then applyIntensityMatch measures the source and writes the pixels.
 */
#include "tracker/primitives/image_comparison.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

namespace tracker {

bool isSameMat(const cv::Mat& a, const cv::Mat& b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols)
        return false;
    // Two empty matrices of equal size also end here, both having null data.
    if (a.data == b.data)
        return true;
    if (tolerance <= 0.0) {
        cv::Mat differs;
        cv::compare(a, b, differs, cv::CMP_NE);
        // Differing elements are 255 in the comparison result, so a zero sum in each channel means
        // equality.
        const cv::Scalar sum = cv::sum(differs);
        return sum[0] == 0.0 && sum[1] == 0.0 && sum[2] == 0.0 && sum[3] == 0.0;
    }
    const double l1 = cv::norm(a, b, cv::NORM_L1);
    // At tolerance 2.0, a 4 x 5 image passes while its summed difference stays below 40.
    return l1 < static_cast<double>(a.rows) * static_cast<double>(a.cols) * tolerance;
}

bool isDifferentImage(const std::vector<cv::Mat>& levelsA, const std::vector<cv::Mat>& levelsB,
                      double tolerance) {
    if (!isSameMat(levelsA.back(), levelsB.back(), 2.0))
        return true;
    return !isSameMat(levelsA.front(), levelsB.front(), tolerance);
}

void matchMeanIntensity(const cv::Mat& reference, cv::Mat& image, double factor) {
    cv::Scalar mean, stdDev;
    cv::meanStdDev(reference, mean, stdDev);
    applyIntensityMatch(image, image, mean[0], stdDev[0], factor);
}

void applyIntensityMatch(const cv::Mat& source, cv::Mat& destination, double referenceMean,
                         double referenceStdDev, double factor) {
    cv::Scalar mean, stdDev;
    cv::meanStdDev(source, mean, stdDev);
    const double sigma = stdDev[0];
    // A uniform image has no deviation to scale: keep its contrast and move
    // only its mean.
    const double gain = sigma > 0.0 ? (sigma + factor * (referenceStdDev - sigma)) / sigma : 1.0;
    const double sum = cv::sum(source)[0];
    // Mean after the gain. Source mean 100 and deviation 20, reference 120 and 40, factor 0.5:
    // gain 1.5, m 150, offset 135, shift -15.
    const double m = sum * gain / (static_cast<double>(source.rows) * source.cols);
    const double offset = m + factor * (referenceMean - m);
    const double shift = offset - m;
    if (destination.data != source.data)
        destination.create(source.rows, source.cols, CV_8UC1);
    for (int r = 0; r < source.rows; ++r) {
        const std::uint8_t* in = source.ptr<std::uint8_t>(r);
        std::uint8_t* out = destination.ptr<std::uint8_t>(r);
        for (int c = 0; c < source.cols; ++c) {
            const double v = std::round(gain * in[c] + shift);
            out[c] = static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0));
        }
    }
}

void rotateQuarterTurns(const cv::Mat& source, cv::Mat& destination, int n) {
    // C++ remainders keep the sign, so n = -1 gives -1 + 4 = 3, counter-clockwise.
    const int k = ((n % 4) + 4) % 4;
    if (k == 0) {
        if (source.data != destination.data)
            source.copyTo(destination);
        return;
    }
    // Rotating in place would overwrite pixels before they are read.
    const cv::Mat input = source.data == destination.data ? source.clone() : source;
    const int code = k == 1   ? cv::ROTATE_90_CLOCKWISE
                     : k == 2 ? cv::ROTATE_180
                              : cv::ROTATE_90_COUNTERCLOCKWISE;
    cv::rotate(input, destination, code);
}

}  // namespace tracker
