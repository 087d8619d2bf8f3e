#ifndef TAVIREL_SLAM_MULTIWAY_REGISTRATION_HPP
#define TAVIREL_SLAM_MULTIWAY_REGISTRATION_HPP

// Tightens a map with dense geometry: cuts the key-frame chain into groups of
// consecutive key frames, fuses each group's point clouds into one, registers
// every pair of non-neighbouring groups whose clouds lie close together with
// ICP, turns each registration into a loop-closure link and re-optimises all
// key-frame poses with these links in a private copy of the map, which is
// merged back only when the solve did not fail.
//
// Owned by the SLAM runner and used on its thread; it owns its map optimiser,
// map search, ICP and scratch map.

#include <memory>
#include <vector>

#include "slam/map_records.hpp"

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;

class MultiwayRegistration {
public:
    virtual ~MultiwayRegistration();
    // True when links were found, the optimisation did not fail and the
    // result was merged into `map`.
    virtual bool registerGroups(Map& map) = 0;
    // The links of the last call (from = first key frame of the later group,
    // to = first key frame of the earlier one).
    virtual const std::vector<LoopClosureLink>& links() const = 0;
};

// The key-frame ids of each group, in ascending id (candidate excluded): the
// k-th key frame of N starts a new group when there is none yet or when the
// last one already holds `groupSize` key frames and N ≥ k + groupSize;
// otherwise it joins the last group, so the last group takes the remainder.
std::vector<std::vector<int>> groupKeyFrames(const Map& map, unsigned groupSize);

std::unique_ptr<MultiwayRegistration> createMultiwayRegistration(
    const odometry::Parameters& parameters);

}  // namespace slam

#endif
