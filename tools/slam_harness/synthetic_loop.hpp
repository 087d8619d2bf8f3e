#ifndef TAVIREL_TOOLS_SLAM_HARNESS_SYNTHETIC_LOOP_HPP
#define TAVIREL_TOOLS_SLAM_HARNESS_SYNTHETIC_LOOP_HPP

// SLAM inputs without images: a stereo pinhole rig (640 × 480, 10 cm
// baseline) walks laps of a circle inside a round room whose wall carries
// points, each with a binary descriptor of its own, and looks out at the wall.
// Every input is one key-frame candidate: the odometry's pose trail (the
// truth with a drift that grows along the walk), the visible wall points as
// tracks seen by both cameras with their depth, and their descriptors (a few
// bits flipped per view). Tracks live for at most one lap, so the next lap
// makes new map points of the same wall: a loop for re-recognition to find.
//
// For tests and benchmarks of the SLAM harness; deterministic for a seed.

#include <cstdint>
#include <memory>
#include <vector>

#include "parameters/parameters.hpp"
#include "slam/slam.hpp"
#include "tracker/frames/frame_set.hpp"
#include "util/se3.hpp"

namespace sim_tracks {
class SimulatedFrameSets;
}

namespace slam_harness {

struct SyntheticLoopOptions {
    int keyFramesPerLap = 100;
    int laps = 2;
    double walkRadius = 2.0;  // m, at 1.5 m height
    double wallRadius = 6.0;  // m, points from 0.2 to 2.8 m high
    int wallPoints = 3000;
    // Odometry drift per key frame: heading (radians) and a position error
    // along the walking direction (m).
    double yawDrift = 2e-4;
    double positionDrift = 1e-3;
    int flippedBits = 6;  // of 256 per view
    // Key frames a track lasts (each point's tracks start at a phase of
    // its own); 0: a whole lap. Each track makes a map point of its own, as
    // an image tracker that loses and finds points again.
    int trackLength = 0;
    double frameInterval = 0.25;  // s between inputs
    // Added to every time (s): a walk that starts later on the same clock.
    double timeOffset = 0;
    std::uint64_t seed = 1;
    // Where on the circle input 0 stands (radians about the room's axis), so
    // that a second walk can start elsewhere in the same room.
    double startAngle = 0;
    // The walking radius grows by this much per lap (m): a spiral whose laps
    // lie far enough apart for the key-frame decision to keep every lap's key
    // frames, so that the map grows with the walk.
    double lapRadiusStep = 0;
    // Where the odometry's world lies in the room: a point's odometry
    // coordinates are odometryFrame applied to its room coordinates. With
    // the identity the odometry starts at the truth.
    util::SE3 odometryFrame;
};

class SyntheticLoop {
public:
    explicit SyntheticLoop(const SyntheticLoopOptions& options = {});
    ~SyntheticLoop();

    int inputCount() const;
    // Input i (0-based): frame number 8 (i + 1).
    std::shared_ptr<const slam::Slam::Input> input(int i) const;
    // Camera 0 to world, the truth (room coordinates) and the odometry's
    // pose (odometry coordinates).
    util::SE3 truth(int i) const;
    util::SE3 odometry(int i) const;
    const tracker::FrameSet& firstFrameSet() const;
    // The engine parameters the inputs suit: no key-point detector
    // of SLAM's own (the tracks bring their descriptors).
    static odometry::Parameters parameters();

private:
    SyntheticLoopOptions options;
    std::unique_ptr<sim_tracks::SimulatedFrameSets> sets;
    std::shared_ptr<tracker::FrameSet> first;
    std::vector<Eigen::Vector3d> points;
    std::vector<std::vector<std::uint8_t>> descriptors;
};

}  // namespace slam_harness

#endif
