#ifndef TAVIREL_DAI_PIPELINE_HPP
#define TAVIREL_DAI_PIPELINE_HPP

// The DepthAI device graph the engine needs (cameras, stereo depth, feature
// tracker, IMU, image conversion, key-frame scripts, encoders and the XLink
// streams), built on a pipeline object of the DepthAI Python package. Every
// DepthAI access is a Python call made with the interpreter lock held; the
// record keeps a handle to each node it created so that the host can still
// adjust them, and a session can open the matching device queues.

#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tavirel/dai_configuration.hpp"
#include "tavirel/dai_session.hpp"
#include "tavirel/mapping.hpp"

namespace tavirel {
namespace daiPlugin {

// Every XLink stream is this prefix followed by its suffix ("imu", "primary",
// "secondary", "depth", "trackedFeatures", "primaryScript", "secondaryScript",
// "control").
extern const char* const kStreamPrefix;

// One DepthAI node: absent until created; its ports are fetched at creation.
struct NodeHandle {
    bool present = false;
    pybind11::object node;
    std::map<std::string, pybind11::object> ports;

    // The port of that name; a null object when the handle is absent.
    pybind11::object port(const std::string& name) const;
};

// The `inputs` or `outputs` object of a Script node, with its ports cached.
struct ScriptPorts {
    pybind11::object object;
    std::map<std::string, pybind11::object> cache;

    pybind11::object operator[](const std::string& name);
};

struct ScriptHandle : NodeHandle {
    ScriptPorts inputs;
    ScriptPorts outputs;
};

// Host callbacks for raw device data; empty objects until set from Python.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

struct Pipeline {
    using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

    // Builds the graph on `daiPipeline` (a depthai.Pipeline). Every refusal of
    // an option combination, resolution or key-frame interval happens before
    // the first node is added; DepthAI errors pass as Python errors.
    explicit Pipeline(pybind11::object daiPipeline);
    Pipeline(pybind11::object daiPipeline, const Configuration& configuration);
    Pipeline(pybind11::object daiPipeline, const Configuration& configuration,
             const MapperCallback& mapperCallback);

    Configuration configuration;
    NodeHandle imu;
    NodeHandle monoLeft, monoRight, monoPrimary, monoSecondary;
    NodeHandle colorLeft, colorRight, colorPrimary, colorSecondary;
    NodeHandle color;
    NodeHandle imageManip;
    NodeHandle stereo;
    NodeHandle featureTracker;
    ScriptHandle scriptPrimary, scriptSecondary;
    NodeHandle videoEncoderLeft, videoEncoderRight;
    NodeHandle xinControl;
    NodeHandle xoutImu;
    NodeHandle xoutLeft, xoutRight;
    NodeHandle xoutPrimaryScript, xoutSecondaryScript;
    NodeHandle xoutPrimary, xoutSecondary;
    NodeHandle xoutFeatures;
    NodeHandle xoutDepth;
    // IMU-to-left-camera override; used only when its bottom-right element is non-zero.
    std::array<std::array<double, 4>, 4> imuToCameraLeft{};
    std::string tavirelConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;

    // A session on `device` (a depthai.Device running this pipeline's graph).
    // Any failure is raised here and leaves nothing running. Refused with
    // useVioAutoExposure when the pipeline has no control stream.
    std::unique_ptr<Session> startSession(pybind11::object device) const;
};

}  // namespace daiPlugin
}  // namespace tavirel

#endif
