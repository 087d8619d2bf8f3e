// The camera trail's track slots: which track holds each of the filter's
// in-state points.

#include <algorithm>

#include "odometry/camera_trail.hpp"

namespace odometry {

void CameraTrail::clearTrackSlots() {
    std::fill(trackSlots.begin(), trackSlots.end(), -1);
}

int CameraTrail::assignTrackSlot(int trackId) {
    for (std::size_t slot = 0; slot < trackSlots.size(); ++slot) {
        if (trackSlots[slot] == -1) {
            trackSlots[slot] = trackId;
            return static_cast<int>(slot);
        }
    }
    return -1;
}

void CameraTrail::buildTrackSlotMap(std::map<int, int>& slotMap) const {
    slotMap.clear();
    for (std::size_t slot = 0; slot < trackSlots.size(); ++slot)
        slotMap[trackSlots[slot]] = static_cast<int>(slot);
}

}  // namespace odometry
