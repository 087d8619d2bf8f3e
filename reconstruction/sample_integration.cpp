#include "reconstruction/sample_integration.hpp"

#include <cmath>
#include <vector>

namespace reconstruction {

void integrateSurfaceSamples(CellTree& tree, const odometry::ParametersSlam& parameters,
                             std::mt19937& random) {
    const unsigned freeSamples = parameters.denseFreeSpaceSamples;
    const unsigned insideSamples = parameters.denseInsideSamples;
    const bool randomSpacing = parameters.denseRandomSampleSpacing;
    const float reach = 1.0f - parameters.denseFreeSpaceShare;
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const auto spacing = [&](unsigned i, unsigned n) {
        return randomSpacing ? uniform(random) : static_cast<float>(i) / static_cast<float>(n);
    };
    // Points go in Morton order, so that consecutive points sample the same
    // cells; each sample slot keeps a cursor on where its last sample
    // landed.
    std::vector<CellTree::SampleCursor> cursors(1 + freeSamples + insideSamples);
    for (const SurfacePoint& p : tree.points()) {
        // A point without a usable distance has no weight to give.
        if (!(p.distance > 0.0f) || !std::isfinite(p.distance))
            continue;
        const float h = 1.0f / p.distance;
        tree.integrateSample(p.position, 0.0f, h, cursors[0]);
        // The deepest cell of the point is the one its own sample took.
        const int level = cursors[0].level;
        if (level <= 0)
            continue;
        for (unsigned i = 1; i <= freeSamples; ++i) {
            const float b = spacing(i, freeSamples);
            const float m = reach * p.distance * b * b;
            tree.integrateSample(p.position - m * p.viewDirection, m,
                                 h / static_cast<float>(freeSamples), cursors[i]);
        }
        const float truncation = tree.cellSide(level) * parameters.denseTruncationFactor;
        for (unsigned i = 1; i <= insideSamples; ++i) {
            const float b = spacing(i, insideSamples);
            const float m = truncation * b * b;
            tree.integrateSample(p.position + m * p.normal, -m,
                                 h / static_cast<float>(insideSamples), cursors[freeSamples + i]);
        }
    }
}

}  // namespace reconstruction
