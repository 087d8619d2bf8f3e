#ifndef TAVIREL_SLAM_MAPPER_ALIGNER_HPP
#define TAVIREL_SLAM_MAPPER_ALIGNER_HPP

// Reprojects the depth images of one depth camera into one target camera, so
// that a host can read depth at the pixels of a colour or grey frame. The ray
// of every depth pixel is computed once per (depth camera, depth size) and kept;
// each alignment then only transforms and projects the valid samples.
//
// Immutable after construction: any number of threads may align through one
// aligner at once. Made and cached by the frame sets of one mapper.

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tavirel/camera.hpp"
#include "tavirel/mapping.hpp"

namespace slam {

class Aligner {
public:
    Aligner(std::shared_ptr<const tavirel::Camera> depthCamera, int depthWidth, int depthHeight,
            int targetWidth, int targetHeight);

    // Whether this aligner serves depth images and targets of these sizes.
    bool fits(int depthWidth, int depthHeight, int targetWidth, int targetHeight) const;

    // The depth image of `depth` (16-bit) as seen from `target`'s camera and
    // pose: every valid depth sample fills a block of the target around its
    // pixel (the spread), the nearest surface winning where blocks meet; 0
    // where nothing was seen. Samples in front of the target's camera only,
    // and only depths the 16-bit image can hold. The new frame has the
    // target's camera pose and the depth frame's depth scale.
    std::shared_ptr<tavirel::mapping::Frame> align(const tavirel::mapping::Frame& target,
                                                   const tavirel::mapping::Frame& depth) const;

    int getSpreadX() const { return spreadX; }
    int getSpreadY() const { return spreadY; }

private:
    std::shared_ptr<const tavirel::Camera> depthCamera;
    // Per depth pixel (row-major) the normalised coordinates (x/z, y/z) of its
    // ray; NaN for a pixel without a ray in front of the camera.
    std::vector<Eigen::Vector2d> rays;
    int targetWidth;
    int targetHeight;
    int depthWidth;
    int depthHeight;
    // Half width and half height of the block each depth sample fills.
    int spreadX;
    int spreadY;
};

}  // namespace slam

#endif
