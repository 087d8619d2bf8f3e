#ifndef TAVIREL_TRACKER_IMAGE_PYRAMID_HPP
#define TAVIREL_TRACKER_IMAGE_PYRAMID_HPP

// Image pyramids with derivative images for pyramidal optical flow. The
// factory takes pyramid records from its own pool, so a steady stream of
// equally sized images reuses the same matrices. Pyramids are shared owners;
// a record returns to the pool when its last holder lets go, and pyramids
// still held live on after the factory is gone.
//
// A factory is used by one thread at a time.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "util/bitmap.hpp"

namespace tracker {

class ImagePyramid {
public:
    // The tracker parameters that shape a pyramid; the optical flow must use
    // the same two values.
    struct Settings {
        int maxLevel = 3;     // levels 0 to maxLevel are built
        int windowSize = 11;  // optical-flow window (square, pixels)
    };

    virtual ~ImagePyramid();

    // For each level from the finest to the coarsest, the image followed by
    // its derivative image, as cv::buildOpticalFlowPyramid lays them out.
    virtual const std::vector<cv::Mat>& levels() const = 0;

    class Factory {
    public:
        virtual ~Factory();
        virtual std::shared_ptr<ImagePyramid> createFromMat(const cv::Mat& image) = 0;
        virtual std::shared_ptr<ImagePyramid> createFromBitmap(const util::Bitmap& image) = 0;
        // Renders a pyramid for visualisation; the CPU factory draws nothing.
        virtual void draw(const ImagePyramid& pyramid, cv::Mat& out) = 0;

        // The CPU factory, with a pool named "CPU image pyramid" (at most 100
        // pyramids held at once).
        static std::unique_ptr<Factory> create(const Settings& settings);
    };
};

}  // namespace tracker

#endif
