#ifndef TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_FRAME_SETS_HPP
#define TAVIREL_TOOLS_SIM_TRACKS_SIMULATED_FRAME_SETS_HPP

// The engine's frame sets of a simulated camera rig: one frame per camera
// with the engine's camera model of the simulated one, its mounting, shutter
// and image size, but no pixels (the simulated tracker control reads the
// simulator's truth instead). The frame set's number is the simulator's frame
// index, its time the frame's time stamp on the camera clock. With images
// (the simulator's rendered ones), the frame sets are what the real tracker
// control takes.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tools/sim/camera_rig.hpp"
#include "tracker/cameras/camera_definition.hpp"
#include "tracker/frames/frame_set.hpp"
#include "tracker/frames/frame_set_config.hpp"

namespace sim_tracks {

// The engine camera definition of a simulated camera model.
tracker::CameraDefinition cameraDefinition(const sim::CameraModel& model);

class SimulatedFrameSets {
public:
    explicit SimulatedFrameSets(const std::vector<sim::CameraConfig>& cameras);
    // With the frame-set settings the engine derives from its parameters.
    SimulatedFrameSets(const std::vector<sim::CameraConfig>& cameras,
                       const tracker::FrameSetConfig::Settings& settings);
    SimulatedFrameSets(const SimulatedFrameSets&) = delete;
    SimulatedFrameSets& operator=(const SimulatedFrameSets&) = delete;

    std::shared_ptr<tracker::FrameSet> make(int frame, double timestamp) const;
    // One grey image per camera (referenced, not copied: keep them alive).
    std::shared_ptr<tracker::FrameSet> make(int frame, double timestamp,
                                            const std::vector<cv::Mat>& images) const;
    std::size_t cameraCount() const { return cameras.size(); }

private:
    std::vector<sim::CameraConfig> cameras;
    std::vector<std::shared_ptr<const tracker::Camera>> models;
    std::shared_ptr<tracker::FrameSetConfig> config;
};

}  // namespace sim_tracks

#endif
