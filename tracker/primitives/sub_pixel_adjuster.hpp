#ifndef TAVIREL_TRACKER_SUB_PIXEL_ADJUSTER_HPP
#define TAVIREL_TRACKER_SUB_PIXEL_ADJUSTER_HPP

// Refines freshly detected points to sub-pixel corner positions; a point that
// the refinement would move out of the image keeps its detected position.
// Owned by one user; its scratch copy is reused.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.hpp"

namespace tracker {

class SubPixelAdjuster {
public:
    // The tracker parameters of the refinement. Users build an adjuster only
    // when maxIterations is 1 or more.
    struct Settings {
        int maxIterations = 0;
        int windowHalfSize = 7;  // pixels
        double epsilon = 0.03;
    };

    static std::unique_ptr<SubPixelAdjuster> create(const Settings& settings);

    virtual ~SubPixelAdjuster();
    // Refines `points` in place on an 8-bit grey image.
    virtual void refine(const cv::Mat& image, std::vector<Feature::Point>& points) = 0;
};

}  // namespace tracker

#endif
