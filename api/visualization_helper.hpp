#ifndef TAVIREL_API_VISUALIZATION_HELPER_HPP
#define TAVIREL_API_VISUALIZATION_HELPER_HPP

// Composes the camera images of a frame set into one picture that a host's
// visualisation draws into: a pair side by side or stacked (by
// `visualizationLayoutRotation`), a grid of up to 9 cells, or a depth image
// next to its camera images. Each call returns the frame set's
// visualisation record (the picture and where input image i sits); the last
// picture also fixes the size and type of the VIDEO render target.
//
// Owned by the engine object and called on the thread that feeds frames.
// Cells are W x H pixels, fixed at construction; an image of another size
// is drawn into the top-left of its cell, cut at the cell's edges.

#include <memory>

#include <opencv2/core.hpp>

#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_visualization.hpp"
#include "util/bitmap.hpp"

namespace odometry {
struct Parameters;
}

namespace api {

class VisualizationHelper {
public:
    // Keeps a reference to the parameters, which must outlive the helper.
    static std::unique_ptr<VisualizationHelper> create(int width, int height,
                                                       const odometry::Parameters& parameters);
    virtual ~VisualizationHelper() = default;

    // A new bitmap of the last picture's size and type. Engine error "The
    // VIDEO visualization render target must not be created before first
    // output from VIO API." before any picture.
    virtual std::unique_ptr<util::Bitmap> createVideoRenderTarget() = 0;
    // A copy of the image, one cell.
    virtual std::unique_ptr<tracker::FrameVisualization> visualizeFrame(
        const util::Bitmap& image) = 0;
    virtual std::unique_ptr<tracker::FrameVisualization> visualizeFramePair(
        const util::Bitmap& first, const util::Bitmap& second) = 0;
    // 1 to 9 frames (the range error "invalid vector subscript" otherwise):
    // each frame's colour copy, else its image, depth frames scaled to 8
    // bits.
    virtual std::unique_ptr<tracker::FrameVisualization> visualizeFrameSet(
        const tracker::FrameSet& frameSet) = 0;
    // The colour image and the depth (scaled to 8 bits) as a pair. Internal
    // check when depth visualisation is off or an image is empty.
    virtual std::unique_ptr<tracker::FrameVisualization> visualizeRgbd(const cv::Mat& colour,
                                                                       const cv::Mat& depth,
                                                                       double depthScale,
                                                                       bool aligned) = 0;
    // The depth (scaled to 8 bits, an unaligned or larger one cut to the
    // cell, warned once) beside a black cell; with SLAM on, a second row of
    // the two further images when both are given.
    virtual std::unique_ptr<tracker::FrameVisualization> visualizeDepth(
        const cv::Mat& depth, double depthScale, bool aligned, const util::Bitmap* first,
        const util::Bitmap* second) = 0;
};

// Depth as 8 bits: value * depthScale * 63.75, saturated (4 m gives 255).
cv::Mat depthTo8Bit(const cv::Mat& depth, double depthScale);

}  // namespace api

#endif
