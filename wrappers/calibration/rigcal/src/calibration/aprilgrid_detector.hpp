#ifndef TAVIREL_RIGCAL_CALIBRATION_APRILGRID_DETECTOR_HPP
#define TAVIREL_RIGCAL_CALIBRATION_APRILGRID_DETECTOR_HPP

// AprilGrid corners of one image: the tag36h11 tags of a grid (black border of
// two code cells) found by libapriltag, each tag's four corners refined by
// OpenCV and numbered 4 × tag id + k, k = 0..3 at (0, 0), (s, 0), (s, s),
// (0, s) of the tag on the board (x right, y up the print).
//
// This is the tool's interim AprilGrid detector; the calibration's own
// detector takes its place under the same names. A detector is made for one
// image and used by one thread; concurrent calls on different detectors are
// independent.

#include <cstdint>
#include <memory>

#include "rigcal/corner_observations.hpp"
#include "tavirel/calibration/vio_dataset.hpp"

namespace rigcal {

class AprilGridTagDetector {
public:
    // A detector for a grid of `tagCount` tags (ids 0 .. tagCount − 1).
    explicit AprilGridTagDetector(std::int32_t tagCount);
    ~AprilGridTagDetector();
    AprilGridTagDetector(const AprilGridTagDetector&) = delete;
    AprilGridTagDetector& operator=(const AprilGridTagDetector&) = delete;

    bool refineCorners = true;
    // Fewer good grid tags than this give no corners at all.
    std::uint32_t minTagCount = 4;
    // Tags with a corner closer than this to the image edge are dropped (px).
    double minBorderDistance = 4.0;
    std::int32_t tagCount = 0;

    struct Kit;
    std::unique_ptr<Kit> kit;
};

// Clears both outputs, then fills them: corners that the refinement moved by
// no more than the tag's radius are accepted, the others rejected (with
// their refined positions). Tags outside the grid are dropped; two tags with
// the same id ("Wild Apriltag detected. Hide them!") end the image with no
// corners.
void detectAprilGridCorners(AprilGridTagDetector& detector,
                            const ManagedImage<std::uint16_t>& image, CornerObservations& corners,
                            CornerObservations& rejected);

}  // namespace rigcal

#endif
