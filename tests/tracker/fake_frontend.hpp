#ifndef TAVIREL_TESTS_TRACKER_FAKE_FRONTEND_HPP
#define TAVIREL_TESTS_TRACKER_FAKE_FRONTEND_HPP

// A host front end for tests: detection answers fixed positions, tracking
// moves every point one pixel right and marks every other one lost. It can be
// told to answer lists of the wrong length, and records what it was given.

#include <vector>

#include "tavirel/frontend.hpp"

namespace test_support {

class FakeFrontend : public tavirel::Frontend {
public:
    struct Log {
        int detectCalls = 0;
        int trackCalls = 0;
        const std::uint8_t* lastPixels = nullptr;
        bool destroyed = false;
    };

    explicit FakeFrontend(Log& log) : log(log) {}
    ~FakeFrontend() override { log.destroyed = true; }

    void detect(int, int, const std::uint8_t* pixels,
                std::vector<tavirel::PixelCoordinates>& out) override {
        ++log.detectCalls;
        log.lastPixels = pixels;
        out = {{10, 20}, {30, 40}, {50, 60}};
    }

    void track(int, int, const std::uint8_t*, const std::uint8_t* current,
               const std::vector<tavirel::PixelCoordinates>& previous,
               std::vector<tavirel::PixelCoordinates>& out, std::vector<bool>& tracked,
               bool) override {
        ++log.trackCalls;
        log.lastPixels = current;
        out.clear();
        tracked.clear();
        for (std::size_t i = 0; i < previous.size(); ++i) {
            out.push_back({previous[i].x + 1, previous[i].y});
            tracked.push_back(i % 2 == 0);
        }
        if (extraPositions > 0)
            out.resize(out.size() + extraPositions);
        if (missingFlags > 0)
            tracked.resize(tracked.size() - missingFlags);
    }

    std::size_t extraPositions = 0;
    std::size_t missingFlags = 0;

private:
    Log& log;
};

}  // namespace test_support

#endif
