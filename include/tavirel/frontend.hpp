#ifndef TAVIREL_FRONTEND_HPP
#define TAVIREL_FRONTEND_HPP

// A feature front end supplied by the host: it finds and follows feature
// points, while the engine keeps its own track bookkeeping, outlier rejection
// and estimation. The engine owns it from the moment it is handed over and
// calls it on the thread that runs the tracker, one call at a time.
//
// Images are 8-bit grey, `width` bytes per row, rows packed.

#include <cstdint>
#include <string>
#include <vector>

#include "tavirel/types.hpp"

namespace tavirel {

class Frontend {
public:
    virtual ~Frontend() = default;

    // The engine's configuration YAML text, given once when the engine is
    // built with one.
    virtual void configure(const std::string& /*configurationYaml*/) {}

    // Fills `out` with the positions of new features in the image.
    virtual void detect(int width, int height, const std::uint8_t* pixels,
                        std::vector<PixelCoordinates>& out) = 0;

    // Follows `previousPositions` from the previous image into the current
    // one: exactly one current position and one flag (true: tracked) per
    // previous position. With `usePrediction`, `currentPositions` holds
    // predicted positions on entry.
    virtual void track(int width, int height, const std::uint8_t* previousPixels,
                       const std::uint8_t* currentPixels,
                       const std::vector<PixelCoordinates>& previousPositions,
                       std::vector<PixelCoordinates>& currentPositions, std::vector<bool>& tracked,
                       bool usePrediction) = 0;
};

}  // namespace tavirel

#endif
