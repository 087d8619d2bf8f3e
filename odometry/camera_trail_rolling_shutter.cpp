// The camera trail's rolling-shutter step: image velocities of a track in the
// two newest frames and the coordinates corrected to the middle of the
// exposure.

#include "odometry/camera_trail.hpp"

namespace odometry {

void CameraTrail::updateTrackVelocities(int trackId, double readoutTime,
                                        std::vector<VelocityDebugEntry>* debug) {
    if (frames.size() < 2 || !(frames[1].time < frames[0].time))
        return;
    TrackObservation* current = findObservation(0, trackId);
    TrackObservation* previous = findObservation(1, trackId);
    if (!current || !previous)
        return;
    const TrackObservation* older = findObservation(2, trackId);

    const bool correct = settings.rollingShutterCorrection && readoutTime > 0;
    // Velocity of block k between a newer and an older observation; false for a
    // time step that is not positive once the readout offset is added.
    auto velocityBetween = [&](const TrackObservation& a, double ta, const TrackObservation& b,
                               double tb, int k, Eigen::Vector2d& velocity) {
        double dt = ta - tb;
        if (correct)
            dt += (a.cameras[k].rowFraction - b.cameras[k].rowFraction) * readoutTime;
        if (!(dt > 0))
            return false;
        velocity = (a.cameras[k].measuredNormalized - b.cameras[k].measuredNormalized) / dt;
        return true;
    };

    // A time step that is not positive stops the whole operation; what was
    // written before stays.
    for (int k = 0; k < 2; ++k) {
        if (current->cameraIndex[k] < 0 || previous->cameraIndex[k] < 0)
            continue;
        Eigen::Vector2d v01;
        if (!velocityBetween(*current, frames[0].time, *previous, frames[1].time, k, v01))
            return;
        current->cameras[k].velocity = v01;
        Eigen::Vector2d v1 = v01;
        if (older && older->cameraIndex[k] >= 0 &&
            !velocityBetween(*current, frames[0].time, *older, frames[2].time, k, v1))
            return;
        previous->cameras[k].velocity = v1;
    }
    if (correct) {
        for (TrackObservation* observation : {current, previous}) {
            for (int k = 0; k < 2; ++k) {
                if (current->cameraIndex[k] < 0 || previous->cameraIndex[k] < 0)
                    continue;
                CameraObservation& camera = observation->cameras[k];
                camera.normalized = camera.measuredNormalized -
                                    (camera.rowFraction - 0.5) * readoutTime * camera.velocity;
            }
        }
    }
    if (debug && current->cameraIndex[0] >= 0) {
        const CameraObservation& camera = current->cameras[0];
        debug->push_back({camera.measuredNormalized, camera.normalized, camera.velocity});
    }
}

}  // namespace odometry
