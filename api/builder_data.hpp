#ifndef TAVIREL_API_BUILDER_DATA_HPP
#define TAVIREL_API_BUILDER_DATA_HPP

// The settings behind tavirel::Vio::Builder, shared by all copies of one
// builder. Written by the builder's setters and, for the fields marked below,
// directly by the system's own builders (replay, tests); read by build on the
// caller's thread.

#include <memory>
#include <string>
#include <vector>

#include "odometry/pipeline/back_end.hpp"
#include "parameters/command_line_parameters.hpp"
#include "tavirel/vio.hpp"

namespace api {

struct BuilderData : public tavirel::Vio::Builder::Data {
    std::string configurationYaml;
    std::string configurationJson;
    std::string calibrationJson;
    std::string recordingFolder;
    std::unique_ptr<tavirel::Frontend> frontend;
    // Used unchanged instead of parsing the configuration texts (replay).
    std::shared_ptr<CommandLineParameters> presetParameters;
    int targetImageWidth = -1;
    // Per camera: a scale factor (used when ≥ 0) and an image width to scale
    // to (used when ≥ 1); shorter lists leave the other cameras alone (replay).
    std::vector<double> cameraScaleOverrides;
    std::vector<int> cameraTargetWidths;
    bool recordingOnly = false;
    tavirel::Vio::MapperCallback mapperCallback;
    tavirel::Vio::AutoExposureCallback autoExposureCallback;
    // The odometry back ends of the engine; empty for the default ones
    // (odometry::defaultBackEndFactory with the engine's SLAM runner). Set by
    // tests.
    odometry::BackEndFactory backEndFactory;
};

// The settings of `builder`; the internal error util::kCheckBuilderWithoutData
// for a default-made builder.
BuilderData& builderData(const tavirel::Vio::Builder& builder);

// The per-camera image scale factors of an engine: camera i is scaled to
// `cameraTargetWidths[i]` when that and its calibrated width are set, else by
// `cameraScaleOverrides[i]` when that is set, else so that camera 0 gets
// `targetImageWidth` pixels across when that is set, else not at all.
// Engine error when a target width is set and camera 0 has no image width.
std::vector<double> cameraScales(const BuilderData& data,
                                 const std::vector<CameraCalibration>& cameras);

}  // namespace api

#endif
