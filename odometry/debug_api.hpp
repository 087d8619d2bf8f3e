#ifndef TAVIREL_ODOMETRY_DEBUG_API_HPP
#define TAVIREL_ODOMETRY_DEBUG_API_HPP

// Debug hooks of the odometry: a developer tool may implement them to watch
// intermediate results. The engine ships no implementation. Components keep a
// non-owning pointer (null by default) and call it, on their own thread, only
// when it is set; nothing they do depends on what the hooks do.
//
// Only the operations in use so far are declared; each has an empty default so
// that a sink overrides what it watches. The odometry pipeline adds the rest
// (selected and updated tracks before and after the two triangulation hooks,
// SLAM poses after them).

namespace odometry {

class DebugAPI {
public:
    virtual ~DebugAPI() = default;

    // An intermediate point of a triangulation, world coordinates.
    virtual void addTriangulationCandidate(float /*x*/, float /*y*/, float /*z*/) {}
    // The final point of a triangulation, world coordinates.
    virtual void addTriangulatedPoint(float /*x*/, float /*y*/, float /*z*/) {}
};

}  // namespace odometry

#endif
