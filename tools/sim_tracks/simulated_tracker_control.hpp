#ifndef TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_TRACKER_CONTROL_HPP
#define TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_TRACKER_CONTROL_HPP

// A test and benchmark double of the tracker control: instead of tracking
// images it follows the simulator's ground-truth projections of the scene's
// landmarks. Each frame set (numbered by the simulator's frame index) gets the
// tracks a good optical-flow tracker would give: the exact projections with
// tracking noise that grows with the feature's image motion (the sequence's
// own feature noise should be 0), the sequence's drifting
// outlier tracks, tracks that are lost at random, wrong matches that jump to
// another landmark under the same id, and a budget of tracks refilled with
// newly seen landmarks. Stereo sequences add the second camera's view of the
// landmarks it also sees. The visual stationarity verdict follows the
// engine's rule (bearings unchanged against a reference view for long
// enough).
//
// Not the engine's tracker and never shipped as one; it shows what the back
// end does with realistic tracks, without the image processing.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "tools/sim/sequence.hpp"
#include "tracker/tracker_control.hpp"

namespace sim_tracks {

struct TrackerConfig {
    int maxTracks = 150;
    // Standard deviation of the tracking error per axis, pixels, at an image
    // motion of `fullNoiseMotion` pixels per frame set or more; slower
    // features are tracked better, down to `restNoiseShare` of it at rest
    // (an image tracker at rest sees almost the same picture).
    double pixelNoise = 0.5;
    double fullNoiseMotion = 1.0;
    double restNoiseShare = 0.1;
    // Per track and frame set: the chance that the track is lost, and the
    // chance that it jumps to another visible landmark.
    double dropRate = 0.01;
    double mismatchRate = 0.002;
    // Use the second camera's observations (stereo rigs).
    bool stereo = true;
    std::uint64_t seed = 1;
};

// What the double did, for tests and for taking its own cost out of timings.
struct TrackerStatistics {
    int frameSets = 0;
    int tracks = 0;
    int dropped = 0;
    int mismatched = 0;
    int removedByOdometry = 0;
    // Frame sets whose second camera gave a view, and requests to forget the
    // per-camera track lists.
    int secondCameraFrameSets = 0;
    int cameraTrackClears = 0;
    // Processor time of the calling thread spent in apply, seconds.
    double cpuSeconds = 0;
};

class SimulatedTrackerControl : public odometry::TrackerControl {
public:
    // The sequence must outlive the control; `parameters` gives the visual
    // stationarity rule and must outlive it too.
    SimulatedTrackerControl(const sim::Sequence& sequence, const odometry::Parameters& parameters,
                            const TrackerConfig& config);

    void apply(const odometry::VioAdapter& adapter, std::shared_ptr<tracker::FrameSet> frameSet,
               Output& output) override;
    void removeTrack(std::int32_t id) override;
    void resetReferenceView() override { reference.clear(); }
    void clearCameraTracks(int) override { ++stats.cameraTrackClears; }
    void connectDebugAPI(odometry::DebugAPI*) override {}

    // Read these on the thread that runs the double (the engine's processing
    // thread), or once it has stopped.
    const TrackerStatistics& statistics() const { return stats; }
    // Frame sets done and processor time spent so far, readable from any
    // thread while the double works.
    int processedFrameSets() const { return publishedFrameSets.load(std::memory_order_acquire); }
    double processedCpuSeconds() const {
        return publishedCpuSeconds.load(std::memory_order_acquire);
    }
    // The landmark a track id follows now (−1 unknown; outliers from
    // sim::kOutlierIdBase), and whether it ever followed a wrong one.
    int landmarkOf(std::int32_t id) const;
    bool isWrong(std::int32_t id) const;

private:
    using View = std::unordered_map<std::int32_t, Eigen::Vector3f>;
    void track(const sim::FrameTruth& truth, Output& output, bool secondCamera);
    void judgeStationarity(const tracker::FrameSet& frameSet, Output& output);
    bool sameView() const;

    const sim::Sequence& sequence;
    const odometry::Parameters& parameters;
    TrackerConfig config;
    std::mt19937_64 random;
    std::int32_t nextId = 1;
    std::map<int, std::int32_t> active;  // landmark → track id
    std::set<std::int32_t> removed;
    std::set<std::int32_t> wrong;
    std::unordered_map<std::int32_t, int> landmarks;
    // Exact pixel of each landmark in the previous frame set's first camera.
    std::unordered_map<int, Eigen::Vector2d> previousPixels;
    std::unordered_map<int, Eigen::Vector2d> pixels;
    View current;
    View reference;
    double referenceTime = 0;
    bool hasReference = false;
    bool first = true;
    double previousFrameTime = 0;
    TrackerStatistics stats;
    std::atomic<int> publishedFrameSets{0};
    std::atomic<double> publishedCpuSeconds{0};
};

// A factory for the back end: one double per session over the same sequence.
// `created`, when given, receives each double made (the newest last).
std::function<std::unique_ptr<odometry::TrackerControl>(const odometry::Parameters&)>
simulatedTrackerFactory(const sim::Sequence& sequence, const TrackerConfig& config,
                        std::vector<SimulatedTrackerControl*>* created = nullptr);

// The calling thread's processor time, seconds.
double threadCpuSeconds();

}  // namespace sim_tracks

#endif
