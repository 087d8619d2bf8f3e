#ifndef TAVIREL_TRACKER_LUCAS_KANADE_HPP
#define TAVIREL_TRACKER_LUCAS_KANADE_HPP

// Pyramidal Lucas–Kanade flow (Bouguet's iterative scheme, coarse to fine)
// over pyramids of 8-bit grey levels, each followed by its 16-bit Scharr
// derivative image, with at least a window of border around every matrix:
// the pyramids our factory builds. The arithmetic is the fixed-point form of
// cv::calcOpticalFlowPyrLK (14-bit bilinear weights, images scaled by 32,
// float sums in the same lanes and order), so a point ends where the library
// puts it, to the bit.
//
// Owned by one user; the window scratch is kept from call to call, so a
// warmed-up flow allocates nothing.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.hpp"

namespace tracker {

class LucasKanade {
public:
    struct Settings {
        int windowSize = 11;
        int maxLevel = 3;        // highest level used (fewer when a pyramid has fewer)
        int maxIterations = 20;  // per level
        double epsilon = 0.03;   // stop once a step is at most this long (pixels)
        float minEigThreshold = 0.001f;
        bool useInitial = false;  // start from the given target positions
    };

    // Whether `source` and `target` have the form `track` follows points in
    // (grey levels, derivatives, borders of the window size, equal level
    // sizes); other pyramids are for the library to follow.
    static bool handles(const std::vector<cv::Mat>& source, const std::vector<cv::Mat>& target,
                        int windowSize);

    // Follows `count` points from `source` into `target`: `to` gets the
    // positions (read first as starting guesses with useInitial), `found`
    // one flag per point, 0 where the window's structure tensor is too weak
    // or the point leaves the finest level's bounds. `from` and `to` are
    // separate lists.
    void track(const std::vector<cv::Mat>& source, const std::vector<cv::Mat>& target,
               const Feature::Point* from, Feature::Point* to, unsigned char* found,
               std::size_t count, const Settings& settings);

private:
    struct Level;
    bool trackOnLevel(const Level& level, cv::Point2f prevPt, cv::Point2f& nextPt,
                      const Settings& settings, int maxIterations, double epsilon);

    // The source window of the current point and level: the image (scaled
    // by 32) and the derivatives (x, y interleaved), interpolated.
    std::vector<std::int16_t> window;
};

}  // namespace tracker

#endif
