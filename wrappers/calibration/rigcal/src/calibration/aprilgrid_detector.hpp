#ifndef TAVIREL_RIGCAL_CALIBRATION_APRILGRID_DETECTOR_HPP
#define TAVIREL_RIGCAL_CALIBRATION_APRILGRID_DETECTOR_HPP

// AprilGrid corners of one image: the grid's tag36h11 tags (printed with a
// black border of two code cells) found by the tag detector, each tag's four
// corners refined to sub-pixel accuracy by OpenCV and numbered 4 × tag id + k,
// k = 0..3 at (0, 0), (s, 0), (s, s), (0, s) of the tag on the board (x right,
// y up the print).
//
// The AprilGrid target makes a detector for every image and drops it after
// the image: nothing is carried from one image to the next. A detector is
// used by one thread; detections on different detectors run concurrently.

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "tavirel/calibration/vio_dataset.hpp"
#include "tracker/primitives/apriltag_detector.hpp"

namespace rigcal {

// The tag36h11 codes (36 bits, minimum Hamming distance 11, 587 codes in the
// family's order), read once when the module loads.
const tracker::AprilTagFamily& aprilGridTagCodes();

struct AprilGridTagDetector {
    // A detector for a grid of `tagCount` tags (ids 0 .. tagCount − 1).
    explicit AprilGridTagDetector(std::int32_t tagCount);

    bool refineCorners = true;
    // Limit on how far the refinement may move a corner, pixels; 0: the
    // tag's radius alone limits it.
    double maxRefinementDisplacement = 0.0;
    // Fewer good grid tags than this give no corners at all.
    std::uint32_t minTagCount = 4;
    // Tags with a corner closer than this to the image edge are dropped, pixels.
    double minBorderDistance = 4.0;
    // Width of the printed tags' black border, in code cells.
    std::int32_t blackBorder = 2;
    tracker::AprilTagFamily tagCodes;
    // Finds the tags; tests may put a scripted one in its place.
    std::shared_ptr<tracker::AprilTagDetector> tagDetector;
    std::int32_t tagCount = 0;
};

using PixelPositions = std::vector<Eigen::Vector2d, Eigen::aligned_allocator<Eigen::Vector2d>>;

// Clears the six lists, then fills them: corners that the refinement moved by
// no more than the tag's radius (and maxRefinementDisplacement when set) go
// to the first three, the others, at their refined positions, to the
// rejected three; each with the id 4 × tag id + k and its tag's radius, in
// ascending tag id and corner order. No corners at all when fewer than
// minTagCount good grid tags lie inside the border margin, or when two tags
// carry the same id ("Wild Apriltag detected. Hide them!" on standard error).
// Throws (engine error) for an image whose pixel count is not its width ×
// height.
void detectAprilGridCorners(AprilGridTagDetector& detector,
                            const ManagedImage<std::uint16_t>& image, PixelPositions& corners,
                            std::vector<int>& cornerIds, std::vector<double>& radii,
                            PixelPositions& rejectedCorners, std::vector<int>& rejectedIds,
                            std::vector<double>& rejectedRadii);

// The radius of a tag of the given perimeter (pixels): 7.5 % of its mean side
// less a pixel, at least 2; and the half window its corners are refined in.
double aprilGridTagRadius(double perimeter);
int aprilGridRefinementHalfWindow(double radius);

}  // namespace rigcal

#endif
