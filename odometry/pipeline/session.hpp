#ifndef TAVIREL_ODOMETRY_PIPELINE_SESSION_HPP
#define TAVIREL_ODOMETRY_PIPELINE_SESSION_HPP

// The filter back end: a session owns the filter, the camera trail, the visual
// update, the tracker control, the tracking-quality estimator and the
// auxiliary estimators, and turns each synchronised sample into a filter step
// and, for frame sets, an output. The part that survives rebuilds (the
// initialisation, the East-North-Up origin, the debug hook, the pools and the
// tracker-control factory) is the session state, handed from each session to
// its successor.
//
// BackEnd::create uses the engine's image tracker; createSession takes any
// tracker control, for example one fed with simulated tracks.

#include <functional>
#include <memory>

#include "odometry/pipeline/back_end.hpp"
#include "odometry/pipeline/slam_handler.hpp"
#include "slam/slam_aft.hpp"
#include "tracker/tracker_control.hpp"

namespace odometry {

using TrackerControlFactory =
    std::function<std::unique_ptr<TrackerControl>(const Parameters& parameters)>;
// Makes the optimisation path's VIO driver; an empty result is "unsupported
// in the build".
using AftDriverFactory = std::function<std::unique_ptr<slam::SlamAft>(
    const Parameters& parameters, api::OutputProcessor* outputProcessor, DebugAPI* debugAPI)>;

// What a session runs beyond its parameters.
struct SessionOptions {
    // Run the stereo initialiser where the parameters ask for it
    // (`useEkfInitializer` and `useStereo`); false keeps it off regardless.
    bool stereoInitialiser = true;
    // The SLAM runner behind `useSlam` (the engine layer hands down
    // slam::createSlam); empty: the session runs without SLAM and says so.
    SlamFactory slamFactory;
    // The VIO driver of the optimisation path (`aftVio`); empty: the engine's.
    AftDriverFactory aftDriverFactory;
    // Keep the current quaternion's covariance free of its own scale after
    // each propagation. Tests switch it off to reproduce a filter that
    // diverges (its vertical accelerometer bias is never learned at rest).
    bool projectQuaternionCovariance = true;
    // Widen the visual measurement noise of tracks on weak texture (plain
    // walls, straight edges). Off, as configured: every track is measured
    // with the configured visual noise. The trajectory benchmark's
    // --texture-weighting runs switch it on to show what it gains.
    bool weightTracksByTexture = false;
    // Take the tracker's word that the device rests (its zero-velocity
    // update) only while the IMU reads as it did at rest (ImuRestCheck), so
    // that a start is not held back while the bearings have barely moved.
    // Off, as built: on, the position covariance matches the errors on the
    // simulated walks, but one case of the replay's fault table (a clock
    // jump) ends above its bound, and a mono room walk whose visual noise is
    // left at its default below the IMU's datasheet noise loses its scale.
    // The trajectory benchmark's --imu-rest-check runs switch it on.
    bool imuRestCheck = false;
};

// The parameter record must outlive every session built from it. Throws for
// an empty factory. With `aftVio` the optimisation-path session is built
// instead (aft_session.hpp).
std::unique_ptr<BackEnd> createSession(const Parameters& parameters,
                                       api::OutputProcessor* outputProcessor,
                                       TrackerControlFactory trackerControlFactory,
                                       const SessionOptions& options = {});

// Control's factory pair over createSession and BackEnd::createFrom.
BackEndFactory sessionFactory(TrackerControlFactory trackerControlFactory,
                              const SessionOptions& options = {});

}  // namespace odometry

#endif
