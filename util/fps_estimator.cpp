/*
 * Keeps the latest positive frame intervals in a ring and derives the frame rate from their
 * median. addFrame writes the ring and invalidates the cached rate; getFps sorts a copy on the
 * next query, so the ring keeps its order of arrival.
 */
#include "util/fps_estimator.hpp"
#include "util/check_ids.hpp"

#include <algorithm>
#include <vector>

#include "util/error.hpp"

namespace util {

namespace {

class FpsEstimatorImpl : public FpsEstimator {
public:
    FpsEstimatorImpl(double defaultFps, std::size_t window)
        : intervals(window, 0.0), window(window), defaultFps(defaultFps) {
        sorted.reserve(window);
    }

    void addFrame(double time) override {
        cacheValid = false;
        if (hasLastTime) {
            const double dt = time - lastTime;
            if (dt > 0) {
                intervals[nextIndex] = dt;
                nextIndex = (nextIndex + 1) % window;
                if (count < window)
                    ++count;
            }
        }
        lastTime = time;
        hasLastTime = true;
    }

    double getFps() override {
        if (count <= 1)
            return defaultFps;
        if (cacheValid)
            return cachedFps;
        // Until the ring is full, the valid intervals are its first count slots; afterwards count
        // equals window and the range covers them all.
        sorted.assign(intervals.begin(), intervals.begin() + static_cast<std::ptrdiff_t>(count));
        std::sort(sorted.begin(), sorted.end());
        // An even count takes the upper of the two middle values: 0.03, 0.04, 0.05 and 0.1 give
        // 0.05, hence 20 frames per second.
        const double median = sorted[count / 2];
        if (median <= 0)
            return defaultFps;
        cachedFps = 1 / median;
        cacheValid = true;
        return cachedFps;
    }

private:
    std::vector<double> intervals;
    std::size_t nextIndex = 0;
    std::size_t count = 0;
    std::size_t window;
    double defaultFps;
    bool hasLastTime = false;
    double lastTime = 0;
    bool cacheValid = false;
    double cachedFps = 0;
    std::vector<double> sorted;
};

}  // namespace

std::unique_ptr<FpsEstimator> FpsEstimator::create(double defaultFps, std::size_t window) {
    check(window > 0, util::kCheckFpsWindow);
    return std::make_unique<FpsEstimatorImpl>(defaultFps, window);
}

}  // namespace util
