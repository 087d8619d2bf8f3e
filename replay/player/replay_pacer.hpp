#ifndef TAVIREL_REPLAY_PLAYER_REPLAY_PACER_HPP
#define TAVIREL_REPLAY_PLAYER_REPLAY_PACER_HPP

// Real-time pacing of a replay's camera frames: each frames sample is held
// back until its data time, divided by the playback speed, has passed on the
// monotonic clock since the first paced sample. Lines without frames are not
// paced. Used by the replay queue's worker only.

#include <cstdint>

#include "replay/player/replay_builder_data.hpp"
#include "util/warning.hpp"

namespace replay {

class ReplayPacer {
public:
    // Gaps longer than this (in wall seconds) are not waited for.
    static constexpr double kLongGap = 1.0;

    explicit ReplayPacer(ReplayClock clock) : clock(std::move(clock)) {}

    // Waits until the sample at data time `time` is due at `speed` and
    // returns the wait in seconds (0 when none). A speed of 0 or less never
    // waits. A speed that differs from the previous sample's takes effect at
    // once, counted from the previous sample. A gap of more than kLongGap is
    // warned about and skipped: playing goes on from this sample.
    double pace(double time, double speed);

private:
    ReplayClock clock;
    bool started = false;
    double dataStart = 0.0;      // data time of the pacing anchor
    std::int64_t wallStart = 0;  // when the anchor was due, ns
    double anchorSpeed = 0.0;
    double lastTime = 0.0;      // the previous paced sample
    std::int64_t lastWall = 0;  // when it was released, ns
    util::RepeatedWarning longGaps;
};

}  // namespace replay

#endif
