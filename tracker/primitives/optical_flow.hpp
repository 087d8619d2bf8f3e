#ifndef TAVIREL_TRACKER_OPTICAL_FLOW_HPP
#define TAVIREL_TRACKER_OPTICAL_FLOW_HPP

// Follows points from one image into another by pyramidal Lucas–Kanade
// optical flow over two pyramids of the same factory settings, and reports
// per point a status code: kStatusTracked, kStatusLost (the flow failed, or,
// with the forward-backward check on, the way back does not return to the
// start) or kStatusOutsideImage (followed to a position outside the target
// image). Grey pyramids of our factory are followed by our own pyramidal
// Lucas–Kanade (tracker/primitives/lucas_kanade.hpp), which gives the same
// positions as cv::calcOpticalFlowPyrLK; other pyramids by the library.
//
// Owned by one user; the result lists and the window scratch are reused from
// call to call, so a warmed-up flow allocates nothing.

#include <cstdint>
#include <memory>
#include <vector>

#include "tracker/frames/feature.hpp"
#include "tracker/primitives/image_pyramid.hpp"

namespace tracker {

class OpticalFlow {
public:
    // The tracker parameters of the flow. windowSize and maxLevel must match
    // those of the pyramids.
    struct Settings {
        int windowSize = 11;
        int maxLevel = 3;
        int maxIterations = 20;  // per level
        double epsilon = 0.03;
        double minEigThreshold = 0.001;
        // Adapt the minimum-eigenvalue threshold to the share of tracked points.
        bool adaptMinEigThreshold = false;
        float targetTrackedShare = 0.95f;
        // Forward-backward check: each followed point is followed back into
        // the source, starting at its source position, over levels 0 to
        // backwardMaxLevel, and marked lost when it comes back further than
        // backwardThreshold pixels (or the way back fails). A threshold of 0
        // or less turns the check off.
        float backwardThreshold = 0.0f;
        int backwardMaxLevel = 3;
        int backwardMaxIterations = 20;  // per level
    };

    static std::unique_ptr<OpticalFlow> create(const Settings& settings);

    virtual ~OpticalFlow();

    // Tracks `sourcePoints` from `source` into `target`. With `useInitial`,
    // `targetPoints` holds the starting guesses (one per source point);
    // otherwise the flow starts at the source positions. `statuses` gets one
    // code per point. An `iterationOverride` of 1 or more replaces the
    // iteration limit for this call.
    virtual void track(const ImagePyramid& source, const ImagePyramid& target,
                       const std::vector<Feature::Point>& sourcePoints,
                       std::vector<Feature::Point>& targetPoints,
                       std::vector<std::int32_t>& statuses, bool useInitial,
                       int iterationOverride = -1) = 0;

    // The minimum-eigenvalue threshold the next call uses.
    virtual double minEigThreshold() const = 0;
};

}  // namespace tracker

#endif
