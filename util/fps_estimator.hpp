#ifndef TAVIREL_UTIL_FPS_ESTIMATOR_HPP
#define TAVIREL_UTIL_FPS_ESTIMATOR_HPP

// Camera frame rate from frame times: the reciprocal of the median of the most
// recent frame intervals, robust to dropped and duplicated frames. Owned by the
// odometry back end; one thread feeds and queries it.

#include <cstddef>
#include <memory>
#include "util/check_ids.hpp"

namespace util {

class FpsEstimator {
public:
    // `window` intervals are kept; `defaultFps` is answered until two exist.
    static std::unique_ptr<FpsEstimator> create(double defaultFps, std::size_t window);

    virtual ~FpsEstimator() = default;
    // Frame time in seconds. A time that does not advance adds no interval but
    // becomes the start of the next one.
    virtual void addFrame(double time) = 0;
    // Frames per second; the default while fewer than two intervals are known.
    virtual double getFps() = 0;
};

}  // namespace util

#endif
