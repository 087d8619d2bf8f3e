#ifndef TAVIREL_TESTS_ODOMETRY_TRAIL_FIXTURES_HPP
#define TAVIREL_TESTS_ODOMETRY_TRAIL_FIXTURES_HPP

// Small builders for camera-trail tests.

#include <initializer_list>
#include <utility>

#include "odometry/camera_trail.hpp"
#include "parameters/parameters.hpp"

namespace trail_test {

// An observation made by camera `first` (block 0) and, when ≥ 0, camera
// `second` (block 1), with distinct coordinates in the two blocks.
inline odometry::TrackObservation observation(int first, int second = -1) {
    odometry::TrackObservation o;
    o.cameraIndex = {first, second};
    for (int block = 0; block < 2; ++block) {
        if (o.cameraIndex[block] < 0)
            continue;
        odometry::CameraObservation& c = o.cameras[block];
        c.pixel = Eigen::Vector2d(100 + 10 * block, 200 + 10 * block);
        c.normalized = Eigen::Vector2d(0.1 + block, 0.2 + block);
        c.measuredNormalized = c.normalized;
        c.rowFraction = 0.5;
    }
    return o;
}

// Puts `o` into frame `index` under `id`, replacing what was there.
inline odometry::TrackObservation& put(odometry::CameraTrail& trail, int index, int id,
                                       const odometry::TrackObservation& o) {
    odometry::TrackObservation& stored = trail.getFrame(index)->observations[id];
    stored = o;
    return stored;
}

// Adds frames numbered 1, 2, … at times 0.1, 0.2, … until the trail holds
// `count` frames; every frame (the first one included) gets an observation of
// track `id` unless `id` is negative.
inline void fill(odometry::CameraTrail& trail, int count, int id = 1) {
    if (id >= 0)
        put(trail, 0, id, observation(0));
    while (trail.getFrameCount() < count) {
        const int number = trail.getFrameNumber(0) + 1;
        trail.addFrame(number, 0.1 * number, 0.1 * number + 0.005);
        if (id >= 0)
            put(trail, 0, id, observation(0));
    }
}

}  // namespace trail_test

#endif
