#include "replay/player/replay_pacer.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "util/repeated_warning.hpp"
#include "util/warning.hpp"

namespace replay {

ReplayClock ReplayClock::steady() {
    ReplayClock clock;
    clock.now = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };
    clock.sleepUntil = [](std::int64_t ns) {
        std::this_thread::sleep_until(
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
    };
    return clock;
}

double ReplayPacer::pace(double time, double speed) {
    const std::int64_t now = clock.now();
    if (!started) {
        started = true;
        dataStart = time;
        wallStart = now;
        anchorSpeed = speed;
    } else if (speed != anchorSpeed) {
        // Re-anchored at the previous sample, so the new speed applies from
        // there instead of rescaling everything played so far.
        dataStart = lastTime;
        wallStart = lastWall;
        anchorSpeed = speed;
    }
    lastTime = time;
    lastWall = now;
    if (!(anchorSpeed > 0.0))
        return 0.0;

    const double ahead =
        (time - dataStart) / anchorSpeed - static_cast<double>(now - wallStart) * 1e-9;
    if (ahead > kLongGap) {
        util::warnRepeated(longGaps, "Long gap in the data: %f seconds", ahead);
        // The gap is skipped in data time: `ahead` wall seconds are
        // `ahead * speed` seconds of data.
        dataStart += ahead * anchorSpeed;
        return ahead;
    }
    if (ahead > 0.0) {
        const std::int64_t due = now + static_cast<std::int64_t>(std::llround(ahead * 1e9));
        clock.sleepUntil(due);
        lastWall = due;
        return ahead;
    }
    return 0.0;
}

}  // namespace replay
