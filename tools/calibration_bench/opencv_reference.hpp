#ifndef TAVIREL_TOOLS_CALIBRATION_BENCH_OPENCV_REFERENCE_HPP
#define TAVIREL_TOOLS_CALIBRATION_BENCH_OPENCV_REFERENCE_HPP

// Our calibrations of the opencv-doc chessboards side by side with OpenCV's
// on the same corners (those our run detected): the left camera against
// cv::calibrateCamera (four coefficients with k3 fixed, and the rational
// model), the pair against cv::stereoCalibrate with the intrinsics free,
// both RMS figures computed alike (root mean square of the residual norms),
// and the left camera beside opencv-doc's own left_intrinsics.yml.

#include <string>

#include "tools/calibration_bench/bench_runs.hpp"

namespace calibration_bench {

struct Comparison {
    bool passed = true;  // every target met
};

// `radtan4` and `radtan8`: runs on the left video; `pair`: the stereo run
// with four coefficients. Prints the comparison; `intrinsicsFile` is
// opencv-doc's left_intrinsics.yml (skipped when it cannot be read).
Comparison compareWithOpenCv(const RunResult& radtan4, const RunResult& radtan8,
                             const RunResult& pair, const std::string& intrinsicsFile);

}  // namespace calibration_bench

#endif
