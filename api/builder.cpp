/*
 * Collects an engine's settings through the chained setters of Vio::Builder and turns them into an
 * engine in build(). The setters write to one BuilderData, reached through api::builderData(),
 * that a builder shares with its copies. build() parses the configuration first and the
 * calibration second, derives one image scale per camera, and hands the result to
 * createInternalAPI() together with the front end and a back-end factory. The recording folder is
 * not touched during these steps; build() only stores a callback that prepares it.
 */
#include <sstream>

#include "api/builder_data.hpp"
#include "api/internal_api.hpp"
#include "api/internal_api_implementation.hpp"
#include "odometry/pipeline/default_back_end.hpp"
#include "recorder/recorder.hpp"
#include "recorder/recording_folder.hpp"
#include "slam/slam_runner.hpp"
#include "util/check_ids.hpp"
#include "util/error.hpp"
#include "util/file_utils.hpp"

namespace tavirel {

// The BuilderData is made here, which is what lets the setters and build() find it through
// builderData().
Vio::Builder Vio::builder() {
    return Builder(std::make_shared<api::BuilderData>());
}

Vio::Builder::Builder(std::shared_ptr<Data> data) : settings(std::move(data)) {}

// Const because it changes the shared BuilderData and not the builder: the returned copy and this
// builder see the same settings, so ignoring the return value loses nothing.
Vio::Builder Vio::Builder::setConfigurationYAML(const std::string& yaml) const {
    api::builderData(*this).configurationYaml = yaml;
    return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string& json) const {
    api::builderData(*this).configurationJson = json;
    return *this;
}

Vio::Builder Vio::Builder::setCalibrationJSON(const std::string& calibration) const {
    api::builderData(*this).calibrationJson = calibration;
    return *this;
}

// The height is ignored: cameraScales() derives a single factor from the width. A width below 1
// leaves this scaling off.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string& calibration, int width,
                                                    int /*height*/) const {
    api::BuilderData& data = api::builderData(*this);
    data.calibrationJson = calibration;
    data.targetImageWidth = width;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string& folder) const {
    api::builderData(*this).recordingFolder = folder;
    return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) const {
    api::builderData(*this).recordingOnly = recordingOnly;
    return *this;
}

// The front end waits in the shared data, owned by it, until a build() moves it out.
Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) const {
    api::builderData(*this).frontend = std::move(frontend);
    return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback& callback) const {
    api::builderData(*this).mapperCallback = callback;
    return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback& callback) const {
    api::builderData(*this).autoExposureCallback = callback;
    return *this;
}

namespace {

// The parameter holder of an engine: the preset one, or a new one configured
// from the builder's texts. The front end receives the YAML text.
std::shared_ptr<CommandLineParameters> configure(const api::BuilderData& data,
                                                 tavirel::Frontend* frontend) {
    // A preset holder wins over both texts, which are then not parsed here. The holder itself is
    // returned, not a copy, so what build() writes into it is seen by its other owners.
    std::shared_ptr<CommandLineParameters> holder = data.presetParameters;
    const std::string& yaml = data.configurationYaml;
    const std::string& json = data.configurationJson;
    if (!holder) {
        holder = std::make_shared<CommandLineParameters>(0, nullptr, true);
        if (!yaml.empty()) {
            std::istringstream stream(yaml);
            odometry::parseParametersYaml(holder->parameters, stream);
            if (!json.empty())
                util::throwError("must have either calibration YAML or JSON");
        } else if (!json.empty()) {
            std::istringstream stream(json);
            odometry::parseParametersJson(holder->parameters, stream);
        }
    }
    // Reached with a preset holder too, so a YAML text still goes to the front end then. JSON
    // alone is refused, and with neither text configure() is not called on it.
    if (frontend) {
        if (!yaml.empty())
            frontend->configure(yaml);
        else if (!json.empty())
            util::throwError("must use YAML config with frontend");
    }
    return holder;
}

// A new recording in `folder`: an earlier one there is removed, then the
// configuration texts are copied in. The engine's recorder writes data.jsonl.
struct RecordingCopies {
    std::string folder;
    std::string container;
    std::string calibrationJson;
    std::string configurationYaml;
    std::string configurationJson;
};

void prepareRecording(const RecordingCopies& r) {
    // Has to come before the writes below, since it clears away what an earlier recording left in
    // the folder.
    recorder::prepareRecordingFolder(r.folder, r.container);
    recorder::writeTextFile(util::joinPath(r.folder, recorder::kCalibrationFileName),
                            r.calibrationJson);
    // With a preset holder, or on defaults, both texts may be empty and no configuration copy is
    // written. The calibration needs no such test because build() refuses an empty one.
    if (!r.configurationYaml.empty())
        recorder::writeTextFile(util::joinPath(r.folder, recorder::kVioConfigFileName),
                                r.configurationYaml);
    if (!r.configurationJson.empty())
        recorder::writeTextFile(util::joinPath(r.folder, recorder::kConfigurationFileName),
                                r.configurationJson);
}

}  // namespace

std::unique_ptr<Vio> Vio::Builder::build() const {
    api::BuilderData& data = api::builderData(*this);
    // Moved out of the shared data, so one setFrontend() serves one build(): a later build() from
    // this builder or a copy of it gets null here, even if this one fails further down.
    std::unique_ptr<Frontend> frontend = std::move(data.frontend);
    std::shared_ptr<CommandLineParameters> holder = configure(data, frontend.get());

    if (data.calibrationJson.empty())
        util::throwError("no calibration JSON data");
    {
        std::istringstream stream(data.calibrationJson);
        CommandLineParameters::parseCalibration(*holder, stream);
    }
    // Stored before the parameters are assigned to the record below, so that the calibration text
    // travels with them.
    holder->parameters.calibrationJson = data.calibrationJson;

    api::InternalAPI::DebugParameters record;
    record.parameters = holder->parameters;
    // Checked ahead of cameraScales(), which for an empty list would either complain about missing
    // image dimensions or return no scales at all.
    if (holder->cameras.empty())
        util::throwError("No cameras defined in calibration file.");
    record.cameraScales = api::cameraScales(data, holder->cameras);
    record.recordingOnly = data.recordingOnly;
    record.recordingFolder = data.recordingFolder;
    if (!record.recordingFolder.empty()) {
        // The earlier recording goes only once the engine has been built up
        // to its recorder: a build that fails keeps it.
        const RecordingCopies copies{
            record.recordingFolder, record.parameters.odometry.recordContainer,
            data.calibrationJson, data.configurationYaml, data.configurationJson};
        // The copies are captured by value because the callback can run after this block has ended
        // and after the builder's settings have changed.
        record.prepareRecordingFolder = [copies] { prepareRecording(copies); };
    }

    record.mapperCallback = data.mapperCallback;
    // A mapper callback overrides the configuration: these three settings are forced whatever the
    // texts or the preset holder say. They are set on the record, after its parameters were
    // assigned, or that assignment would undo them.
    if (record.mapperCallback) {
        record.parameters.slam.useSlam = true;
        record.parameters.slam.keepColorCopies = true;
        record.parameters.odometry.rebuildWhenLost = false;
    }
    record.autoExposureCallback = data.autoExposureCallback;
    // The odometry sits below the SLAM runner: the engine hands it down.
    odometry::BackEndFactory backEnds = data.backEndFactory.create
                                            ? data.backEndFactory
                                            : odometry::defaultBackEndFactory(&slam::createSlam);
    return api::createInternalAPI(record, std::move(frontend), holder->cameras,
                                  std::move(backEnds));
}

}  // namespace tavirel

namespace api {

BuilderData& builderData(const tavirel::Vio::Builder& builder) {
    // The cast gives null both for a builder without data and for data of another type, so the
    // check covers both.
    BuilderData* data = dynamic_cast<BuilderData*>(builder.data().get());
    util::check(data != nullptr, util::kCheckBuilderWithoutData);
    return *data;
}

std::vector<double> cameraScales(const BuilderData& data,
                                 const std::vector<CameraCalibration>& cameras) {
    // Negative means that no common factor applies; the loop below tests for that.
    double globalScale = -1.0;
    if (data.targetImageWidth >= 1) {
        // Camera 0 alone sets the common factor. With widths 1280 and 1920 and a target of 640 the
        // factor is 640 / 1280 = 0.5, so the second camera ends up 960 wide, not 640.
        const int width = cameras.empty() ? -1 : cameras.front().imageWidth;
        if (width < 1)
            util::throwError(
                "setCalibrationJSONScaled() requires image dimensions to be specified in the "
                "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": "
                "1080, \"imageWidth\": 1920");
        globalScale = static_cast<double>(data.targetImageWidth) / width;
    }
    std::vector<double> scales(cameras.size(), 1.0);
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // A list shorter than the camera list reads as −1, which is "not set" for the cameras
        // beyond its end.
        const int target = i < data.cameraTargetWidths.size() ? data.cameraTargetWidths[i] : -1;
        const int calibrated = cameras[i].imageWidth;
        if (calibrated >= 1 && target >= 1) {
            // Equal widths keep the factor at exactly 1.0, and since this branch was taken,
            // neither the override nor the common factor is applied.
            if (target != calibrated)
                scales[i] = static_cast<double>(target) / calibrated;
        } else if (i < data.cameraScaleOverrides.size() && data.cameraScaleOverrides[i] >= 0) {
            // Zero counts as set here; only a negative override falls through to the common
            // factor.
            scales[i] = data.cameraScaleOverrides[i];
        } else if (globalScale >= 0) {
            scales[i] = globalScale;
        }
    }
    return scales;
}

}  // namespace api
