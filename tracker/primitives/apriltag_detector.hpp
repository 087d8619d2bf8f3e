#ifndef TAVIREL_TRACKER_PRIMITIVES_APRILTAG_DETECTOR_HPP
#define TAVIREL_TRACKER_PRIMITIVES_APRILTAG_DETECTOR_HPP

// AprilTag detection on 8-bit grey images, over libapriltag's detector object
// with exactly one tag family. The SLAM markers use the library's own
// families; the calibration's AprilGrid uses tag36h11 widened to a black
// border of two code cells. A detector knows only its own family, so the two
// kinds of tag never decode as each other.
//
// A detector is owned and used by one thread at a time: the library keeps its
// scratch state in the detector object. Separate detectors run concurrently
// (each is single-threaded inside).

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace tracker {

// A tag family as libapriltag lays it out: the codes, most significant bit
// first, and the cell of the tag that each bit is printed in.
struct AprilTagFamily {
    std::string name;
    std::uint32_t bits = 0;
    std::uint32_t minHammingDistance = 0;
    std::vector<std::uint64_t> codes;
    // Cells across the outer edge of the black border, and across the whole
    // tag including the white ring around that edge.
    std::int32_t widthAtBorder = 0;
    std::int32_t totalWidth = 0;
    // White border inside a black ring instead of a black border (the newer
    // standard and circle families).
    bool reversedBorder = false;
    // (x, y) cell of each bit, counted from the border's outer corner at the
    // top left of the upright tag; cells outside the border are negative.
    std::vector<std::array<std::int32_t, 2>> bitCells;
};

// A copy of one of libapriltag's families: "tag36h11", "tag36h10", "tag25h9",
// "tag16h5", "tagStandard41h12", "tagStandard52h13", "tagCircle21h7",
// "tagCircle49h12" or "tagCustom48h12". Throws (engine error) on other names.
AprilTagFamily libraryAprilTagFamily(const std::string& name);

// Cells of black border between the outer edge and the code of a family whose
// square code sits inside a black border (tag36h11: 1). Throws for other layouts.
std::int32_t blackBorderCells(const AprilTagFamily& family);

// The same codes printed with a black border of `cells` code cells: the
// border's outer edge moves out and the code keeps its place inside it.
// Throws for families without a plain black border or for `cells` < 1.
AprilTagFamily withBlackBorder(const AprilTagFamily& family, std::int32_t cells);

struct AprilTagDetectorOptions {
    // Bit errors corrected when decoding. The library builds a decoding table
    // for every detector whose size grows steeply with this: 1 bit costs
    // 0.1 ms for tag36h11, 2 bits 0.2 s.
    int correctedBits = 1;
    float decimate = 1.0f;
    float blurSigma = 0.0f;
    bool refineEdges = true;
    // For prints on which a tag's corners touch other black squares (the
    // AprilGrid's squares between tags): the library's quad search follows the
    // outline of a connected black region, so it would see the whole grid as
    // one region. The search then runs on the image widened in white by a 2×2
    // maximum, which cuts such one-point joints, and every fitted edge is
    // moved back out by the amount the maximum moved it: exact for a straight
    // edge, whatever its blur.
    bool separateTouchingCorners = false;
};

struct AprilTagDetection {
    bool good = false;  // decoded within the corrected bits
    std::int32_t id = -1;
    std::int32_t hamming = 0;
    float decisionMargin = 0.0f;
    // The tag's corners in the tag's own orientation: lower left, lower right,
    // upper right, upper left of the upright tag (counter-clockwise on the
    // print). Pixel coordinates with the centre of the top-left pixel at
    // (0, 0), as OpenCV counts them.
    std::array<cv::Point2f, 4> corners;
    float perimeter = 0.0f;  // sum of the four sides, pixels
};

class AprilTagDetector {
public:
    virtual ~AprilTagDetector() = default;
    // Every tag of the family found in an 8-bit single-channel image, in the
    // library's order.
    virtual std::vector<AprilTagDetection> detect(const cv::Mat& grey) = 0;
};

// Throws (engine error) for a family the library cannot decode (no codes, more
// than 64 bits, a bit cell count that differs from the bit count).
std::unique_ptr<AprilTagDetector> createAprilTagDetector(
    const AprilTagFamily& family, const AprilTagDetectorOptions& options = {});

}  // namespace tracker

#endif
