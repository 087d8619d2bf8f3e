#ifndef TAVIREL_SLAM_APRILTAG_DETECTOR_HPP
#define TAVIREL_SLAM_APRILTAG_DETECTOR_HPP

// A thin owner of the AprilTag 3 library's tag family and detector: the
// family made by its exact name, the detector with one family added (two
// corrected bits), detection in an 8-bit gray image into plain records, and
// the library's tag pose estimation. Nothing of the library leaks through
// this header.
//
// Owned by one component; one thread at a time. The detector runs its
// detection with the thread count it was made with.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

namespace slam {

struct AprilTagDetection {
    int id = 0;
    int hamming = 0;
    // Image pixels, the centre of the top-left pixel at (0, 0); corner k as
    // the library numbers it.
    std::array<Eigen::Vector2d, 4> corners;
    Eigen::Vector2d centre = Eigen::Vector2d::Zero();
    // Marker coordinates (±1 at the black border) to image pixels.
    Eigen::Matrix3d homography = Eigen::Matrix3d::Identity();
    // The library's own record, for pose estimation; valid until the next
    // detect call.
    const void* native = nullptr;
};

class AprilTagDetector {
public:
    virtual ~AprilTagDetector();

    // The detections of the image (library order). Engine error "April tag:
    // Unable to create the %d threads requested." when the library could not
    // start its threads.
    virtual const std::vector<AprilTagDetection>& detect(const std::uint8_t* gray, int width,
                                                         int height, int stride) = 0;
    // Camera-from-marker rotation and translation of a detection of the last
    // detect call, for a marker of side `size` metres and pinhole intrinsics.
    virtual void estimatePose(const AprilTagDetection& detection, double size, double fx, double fy,
                              double cx, double cy, Eigen::Matrix3d& rotation,
                              Eigen::Vector3d& translation) = 0;
    virtual const std::string& familyName() const = 0;
};

// Families "tag36h11", "tag25h9", "tag16h5", "tagCircle21h7", "tagCircle49h12",
// "tagStandard41h12", "tagStandard52h13", "tagCustom48h12"; any other name is
// the engine error "Unrecognized tag family name: %s.". Edge refinement on,
// debug off, the library's defaults otherwise.
std::unique_ptr<AprilTagDetector> createAprilTagDetector(const std::string& familyName,
                                                         int threads = 1);

// The library's rendering of a tag: total_width² pixels, 0 black, 255 white;
// `blackWidth` gets the side of the black border square in pixels. Tests and
// the simulator draw markers with it.
std::vector<std::uint8_t> renderAprilTag(const std::string& familyName, int id, int& width,
                                         int& blackWidth);

}  // namespace slam

#endif
