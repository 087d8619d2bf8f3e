#ifndef TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_RUN_HPP
#define TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_RUN_HPP

// A simulated sequence through the whole odometry pipeline: its gyroscope and
// accelerometer samples and its frame sets go into Control as an engine
// would hand them over, the filter session runs with the simulated tracker
// control in place of the image tracker, and every output Control delivers is
// kept with the processor time each frame set cost (the double's own work
// taken out). Runs on the calling thread (no "vio" thread), so that repeated
// runs give the same result.

#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "odometry/output.hpp"
#include "odometry/pipeline/control.hpp"
#include "odometry/pipeline/session.hpp"
#include "parameters/parameters.hpp"
#include "tools/sim/absolute_sensors.hpp"
#include "tools/sim/sequence.hpp"
#include "tools/sim_tracks/simulated_tracker_control.hpp"

namespace sim_tracks {

struct RunOutput {
    double time = 0;  // camera clock
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Quaterniond orientation = Eigen::Quaterniond::Identity();  // device to world
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    int label = 0;  // odometry::Output::statusLabel
    bool stationaryVisual = false;
    int tag = 0;
    // Camera-trail frame numbers of the pose trail, newest first.
    std::vector<int> trailFrameNumbers;
    // The output's global-reference flag, its ENU frame and its global pose.
    bool initialized = false;
    bool hasEnuFrame = false;
    util::EnuFrame enuFrame;
    bool hasGlobalPose = false;
    odometry::Output::GlobalPose globalPose;
    // The output's SLAM map points (point records of type 3).
    std::vector<odometry::PointFeature> slamPoints;
    // The output's other point records: the visual update's points, or the
    // frame's track points.
    std::vector<odometry::PointFeature> points;
};

// Absolute sensor streams to feed with a sequence (on the IMU clock).
struct AbsoluteStreams {
    std::vector<sim::GnssFix> gnss;
    std::vector<sim::MagnetometerReading> magnetometer;
    // Given to addWorldMagneticField before the first reading, when set.
    bool giveWorldField = false;
    Eigen::Vector3d worldField = Eigen::Vector3d::Zero();
    std::vector<sim::AltitudeReading> altitude;
    std::vector<sim::ExternalPose> poses;
};

struct RunHooks {
    // Before each IMU sample goes in (index into the sequence's samples); may
    // add other inputs.
    std::function<void(odometry::Control&, std::size_t)> beforeImu;
    // Added to the time of the IMU sample, and of the frame set, at a given
    // true time (jumps of the two clocks).
    std::function<double(double)> imuClockOffset;
    std::function<double(double)> frameClockOffset;
    // May change an IMU sample (true time, gyroscope, accelerometer) before
    // it goes in: a sensor fault.
    std::function<void(double, Eigen::Vector3d&, Eigen::Vector3d&)> corruptImu;
    // True for frames the camera drops.
    std::function<bool(int)> dropFrame;
    // Nothing at or after this IMU time goes in (a shortened run).
    double endTime = std::numeric_limits<double>::infinity();
    // May give a frame set (the simulator's frame index) pictures before it
    // goes in; simulated frame sets carry none.
    std::function<void(tracker::FrameSet&, int)> decorateFrames;
    odometry::SessionOptions session;
    // Image runs only: the images (one per camera) of a frame, in place of
    // rendering them; read outside the timing like the rendering.
    std::function<std::vector<cv::Mat>(int frame)> frameImages;
    // Called with each output as it is delivered and the back end Control
    // holds at that moment (on the thread that delivers outputs), so that a
    // test can look at the back end's state after the step.
    std::function<void(const odometry::BackEnd&, const RunOutput&)> afterOutput;
    // Image runs only: takes each back end's tracker control (the engine's
    // own) and returns the one the session uses, so that a test can watch it.
    std::function<std::unique_ptr<odometry::TrackerControl>(
        std::unique_ptr<odometry::TrackerControl>)>
        wrapTrackerControl;
};

struct RunResult {
    std::vector<RunOutput> outputs;
    // Processor time per frame set on the calling thread, the tracker double
    // taken out, seconds.
    std::vector<double> frameSetSeconds;
    // Image runs only: the image tracker's share (its `apply`) of each entry
    // of frameSetSeconds, seconds.
    std::vector<double> trackerSeconds;
    double processingSeconds = 0;
    TrackerStatistics tracker;  // summed over every session
    int sessions = 0;           // back ends built (rebuilds + 1)
    // IMU time (as fed) of the step that built each back end after the first.
    std::vector<double> rebuildTimes;
};

// The filter's IMU noise from the simulator's densities, as a user takes them
// from a datasheet; everything else stays at its default.
void configureImu(odometry::Parameters& parameters, const sim::ImuConfig& imu);

RunResult runSequence(const sim::Sequence& sequence, const odometry::Parameters& parameters,
                      const TrackerConfig& tracker, const RunHooks& hooks = {});

// The same run through the real visual front end: every frame set carries the
// simulator's rendered images (with the sequence's camera effects) and each
// back end is the engine's own (the session with the image tracker control
// and the hooks' session options). Rendering (or reading the hooks'
// frameImages) happens on the calling thread but is left out of the timing;
// `tracker` statistics stay empty.
RunResult runImageSequence(const sim::Sequence& sequence, const odometry::Parameters& parameters,
                           const RunHooks& hooks = {});

// A `beforeImu` hook that hands each sample of the streams to Control once
// the IMU has reached its time (the streams must outlive the hook).
std::function<void(odometry::Control&, std::size_t)> absoluteSensorFeeder(
    const sim::Sequence& sequence, const AbsoluteStreams& streams);

}  // namespace sim_tracks

#endif
