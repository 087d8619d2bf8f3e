#ifndef TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_PATTERN_HPP
#define TAVIREL_RIGCAL_CALIBRATION_CALIBRATION_PATTERN_HPP

// Calibration targets: the board the cameras film. `CalibrationPattern` holds
// every corner's position on the board (metres, indexed by corner id) and
// makes target objects from the pattern definition (a JSON text); a target
// finds its corners in one image and tells which corners share a straight
// line of the board. Five kinds: AprilGrid, checkerboard, asymmetric circle
// grid, and two whose detections come with the definition (a custom target
// and an external checkerboard).
//
// The pattern is shared by the calibration states and never copied. Targets
// are made one after the other on one thread; each target is then used by one
// thread only (corner detection gives every worker its own).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>
#include <opencv2/core.hpp>

#include "rigcal/corner_observations.hpp"
#include "tavirel/calibration/vio_dataset.hpp"

namespace rigcal {

class AbstractCalibrationPattern {
public:
    virtual ~AbstractCalibrationPattern() = default;
    // Clears both outputs, then fills them with the corners found in `image`.
    // The recorded timestamp (ns) and the camera index select the supplied
    // detections of the custom and external kinds; the others ignore them.
    virtual void detectCorners(const ManagedImage<std::uint16_t>& image,
                               CornerObservations& corners, CornerObservations& rejected,
                               std::int64_t recordedTimestamp, int cameraIndex) = 0;
    // Groups of corner ids that lie on one straight line of the board, for
    // initialising intrinsics without a base calibration. The circle grid and
    // the custom target have none and throw (calibration tool convention).
    virtual std::vector<std::vector<int>> collinearCornerGroups() const = 0;
};

class CalibrationPattern {
public:
    // Makes one target from the definition (and discards it), which fills
    // `corner_positions`. Errors: "Unknown calibration pattern type" when the
    // definition names no kind, a wrong "kind" of the supplied-detection
    // kinds, and the JSON archive's error for a definition that is not a JSON
    // object or lacks a member its kind needs.
    explicit CalibrationPattern(std::string definition);
    CalibrationPattern(const CalibrationPattern&) = delete;
    CalibrationPattern& operator=(const CalibrationPattern&) = delete;

    // A new target of the definition's kind. The kind is the definition's
    // "kind" member when it has one; otherwise the first of "checkerboard",
    // "custom", "ext_checker", "aprilgrid" (or "tagCols") and "circlegrid"
    // found anywhere in the text. Rewrites `corner_positions` (same values).
    std::unique_ptr<AbstractCalibrationPattern> makeTarget();

    const std::string& definitionText() const { return definition; }

    // (x, y, z, 1) per corner id; z = 0 except for custom targets.
    std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> corner_positions;

private:
    std::string definition;
};

// The grey image the OpenCV detections work on: the high byte of every pixel.
cv::Mat highByteImage(const ManagedImage<std::uint16_t>& image);

// Half window of the checkerboard's sub-pixel refinement: half the shortest
// distance between neighbouring corners, along the detected rows (of `cols`
// corners) and between rows, rounded, at most 8 (distances from 15 px on
// count as 15). A value of 1 or less means no refinement.
int checkerboardHalfWindow(const std::vector<cv::Point2f>& corners, int cols);

// Puts a detected asymmetric circle grid (w × h centres) into the board's id
// order: reverses the order of its rows when the detection runs the other way
// round (negative signed area of its first row and first column).
void orientCircleGrid(std::vector<cv::Point2f>& centres, int w, int h);

}  // namespace rigcal

#endif
