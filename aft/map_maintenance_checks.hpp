#ifndef TAVIREL_AFT_MAP_MAINTENANCE_CHECKS_HPP
#define TAVIREL_AFT_MAP_MAINTENANCE_CHECKS_HPP

// Internal-check numbers of the optimisation path's map maintenance and its
// drivers ("Tavirel error: x:N"), fixed by the texts callers already know.
// They belong with the engine's table in util/check_ids.hpp and sit here only
// until that table is next rebuilt anyway.

namespace aft {

// A middle key frame whose links are neither two IMU factors nor include a
// VIO factor.
constexpr int kCheckMiddleLinkKind = 102;
// Features the optimisation path's drivers do not support.
constexpr int kCheckDriverLandmarks = 86;   // landmark mode
constexpr int kCheckDriverMapLoading = 87;  // a map to load
constexpr int kCheckDriverIcp = 88;         // ICP
// The VIO-to-SLAM channel.
constexpr int kCheckChannelNoSlots = 128;        // an asynchronous channel without slots
constexpr int kCheckChannelNothingPending = 56;  // a waiting receive with nothing sent

}  // namespace aft

#endif
