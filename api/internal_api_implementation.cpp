/*
 * Builds the engine, connects its parts and takes them down in a fixed order. Results of the
 * odometry enter through the callback given to Control and go to the output function, which holds
 * the output processor and a callback that records; the host's polling calls go straight to the
 * processor. In recording-only mode `control` stays null, and the operations here differ in how
 * they take that: some do nothing, others throw through requireControl. Settings that the frame
 * path reads are changed under frameMutex.
 */
#include "api/internal_api_implementation.hpp"

#include <algorithm>

#include <opencv2/core/utility.hpp>

#include "util/check_ids.hpp"
#include "util/error.hpp"

namespace api {

namespace {

util::AutoExposureSettings autoExposureSettings(const odometry::ParametersOdometry& p) {
    util::AutoExposureSettings s;
    s.aeTargetBrightness = p.aeTargetBrightness;
    s.aeBrightnessTolerance = static_cast<int>(p.aeBrightnessTolerance);
    s.aeIntegralTime = p.aeIntegralTime;
    s.aeMinInterval = p.aeMinInterval;
    s.aeStride = static_cast<int>(p.aeStride);
    s.aeBorder = static_cast<int>(p.aeBorder);
    s.aeDampingFactor = p.aeDampingFactor;
    s.aeMinExposureTime = static_cast<int>(p.aeMinExposure);
    s.aeMaxExposureTime = static_cast<int>(p.aeMaxExposure);
    s.aeMinSensitivity = static_cast<int>(p.aeMinSensitivity);
    s.aeMaxSensitivity = static_cast<int>(p.aeMaxSensitivity);
    return s;
}

// The range tests rely on the order of the enumerators: one added between SUPERPOINT and
// PYTHON_CUSTOM counts as Python-implemented. The extra detector and matcher matter only with
// useExtraFeatures on, while the SLAM choices count without a look at any switch.
bool needsPython(const odometry::Parameters& parameters) {
    using Detector = odometry::ParametersOdometry::ExtraFeatureDetector;
    using Matcher = odometry::ParametersOdometry::ExtraFeatureMatcher;
    using Descriptor = odometry::ParametersSlam::DescriptorType;
    using DescriptorMatcher = odometry::ParametersSlam::DescriptorMatcherType;
    const odometry::ParametersOdometry& o = parameters.odometry;
    const int detector = o.extraFeatureDetector;
    const bool pythonExtras =
        o.useExtraFeatures &&
        ((detector >= Detector::SUPERPOINT && detector <= Detector::PYTHON_CUSTOM) ||
         o.extraFeatureMatcher == Matcher::LIGHTGLUE);
    const int descriptor = parameters.slam.descriptorType;
    const bool pythonSlam =
        (descriptor >= Descriptor::SUPERPOINT && descriptor <= Descriptor::PYTHON_CUSTOM) ||
        parameters.slam.descriptorMatcherType == DescriptorMatcher::PYTHON;
    return pythonExtras || pythonSlam;
}

}  // namespace

// Members are initialised in the order the class declares them, not the order written here.
// `debug` has to stay ahead of `calibration`, which is given its parameters and may adjust them,
// and both ahead of `imageFactory`, which reads the result.
InternalAPIImplementation::InternalAPIImplementation(const DebugParameters& debugParameters,
                                                     std::unique_ptr<tavirel::Frontend> frontend,
                                                     const std::vector<CameraCalibration>& cameras,
                                                     odometry::BackEndFactory backEndFactory)
    : debug(debugParameters),
      calibration(Calibration::create(cameras, debug.cameraScales, debug.parameters)),
      frontend(std::move(frontend)),
      lidarPool("LidarSample"),
      imageFactory(tracker::Image::Factory::create(debug.parameters)),
      frameSetPool(std::make_unique<util::Allocator<tracker::FrameSet>>("FrameSet")),
      depthFramePool([this] { return tracker::DepthFrame::create(debug.parameters); },
                     "API DepthFrame") {
    // Refers to the engine's own copy; the constructor's argument lacks the calibration's
    // adjustments.
    const odometry::Parameters& parameters = debug.parameters;
    const odometry::ParametersOdometry& o = parameters.odometry;
    // A host callback is enough to turn auto exposure on, even with aeEnabled off. With neither,
    // the pointer stays null and users must test it.
    if (o.aeEnabled || debug.autoExposureCallback)
        autoExposure =
            util::AutoExposure::create(autoExposureSettings(o), debug.autoExposureCallback);
    outputProcessor = OutputProcessor::create(
        static_cast<int>(o.vioOutputQueueSize), static_cast<int>(o.mapperOutputQueueSize),
        o.dropOldestOutputs, o.separateOutputThreads, o.threadedOutput, o.pollVioOutputs);
    // The callback looks at `recorder` on each output instead of capturing it, because the
    // recorder is made further down and stays null when nothing is recorded.
    outputFunction =
        createOutputFunction(parameters, *outputProcessor,
                             [this](const std::shared_ptr<const InternalAPI::Output>& out) {
                                 if (recorder)
                                     recorder->recordVioOutput(out);
                             });
    // OpenCV's thread count is global to the process, so the engine built last decides it for all.
    // A threadCount of 8 on a machine with 4 CPUs gives 4.
    cv::setNumThreads(std::min(parameters.tracker.threadCount, cv::getNumberOfCPUs()));
    // The recorder comes before the odometry that feeds it outputs.
    if (!debug.recordingFolder.empty()) {
        if (debug.prepareRecordingFolder)
            debug.prepareRecordingFolder();
        recorder = recorder::Recorder::create(debug.recordingFolder, parameters);
    }
    // Replaces the member's default of true; setFrameSetCallback can turn it on again later.
    colorCopiesWanted = parameters.slam.keepColorCopies;
    // Set before Control exists, so that no map output can arrive ahead of the callback.
    if (debug.mapperCallback)
        outputProcessor->setMapperCallback(debug.mapperCallback);
    // Comes last because outputs may arrive as soon as Control exists: its callback uses
    // outputFunction, and it holds a plain pointer to the output processor, which must outlive it.
    if (!debug.recordingOnly)
        control = odometry::Control::create(
            parameters,
            [this](const odometry::Output& output) { outputFunction->handleOutput(output); },
            outputProcessor.get(), std::move(backEndFactory));
}

InternalAPIImplementation::~InternalAPIImplementation() {
    // The odometry stops with the processor still open, so that what SLAM
    // reports at shut-down (the final map) reaches the host. The processor
    // first makes sure that no producer can wait on a host that no longer
    // polls, nor on the output thread that is running this destructor from
    // inside the host's callback; its own destructor then takes care of that
    // thread.
    outputProcessor->beginShutDown();
    // The recording callback reads `recorder` without a lock, so the odometry has to be gone
    // before the recorder is reset.
    control.reset();
    recorder.reset();
}

void InternalAPIImplementation::setOutputCallback(const OutputCallback& callback) {
    outputProcessor->setOutputCallback(callback);
}

bool InternalAPIImplementation::hasOutput() {
    return outputProcessor->hasOutput();
}

std::shared_ptr<const tavirel::VioOutput> InternalAPIImplementation::getOutput() {
    return outputProcessor->getOutput();
}

std::shared_ptr<const tavirel::VioOutput> InternalAPIImplementation::waitForOutput() {
    return outputProcessor->waitForOutput();
}

void InternalAPIImplementation::closeOutputs() {
    outputProcessor->close();
}

std::unique_ptr<tavirel::Visualization> InternalAPIImplementation::createVisualization(
    const std::string& type) {
    util::throwError("Unsupported visualization type: %s.", type.c_str());
}

// Depends only on whether a recording exists; unlike inputRecorder, it ignores recordInputs.
void InternalAPIImplementation::recordJsonString(const std::string& text) {
    if (recorder)
        recorder->recordJsonString(text);
}

void InternalAPIImplementation::recordJson(const nlohmann::json& value) {
    if (recorder)
        recorder->recordJson(value);
}

void InternalAPIImplementation::lockBiases() {
    requireControl().lockBiases();
}

void InternalAPIImplementation::conditionOnLastPose() {
    requireControl().conditionOnLastPose();
}

void InternalAPIImplementation::processQueuedInputs() {
    if (control)
        control->processQueued();
}

bool InternalAPIImplementation::hasFailed() const {
    return control && control->hasFailed();
}

void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI& hook) {
    if (!control)
        return;
    // Control gets the address of the member, not the hook itself. The member is therefore set
    // first, and a later call with another hook changes what Control finds at that same address.
    debugApi = &hook;
    control->connectDebugAPI(&debugApi);
    // Auto exposure takes the hook directly, and only if its publisher is already set at this
    // moment.
    if (autoExposure && hook.publisher)
        autoExposure->setDebugAPI(&hook);
}

// The callback runs under this same non-recursive mutex, so it must not call this method. Colour
// copies stay on even if a later call passes an empty callback.
void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback& callback) {
    std::lock_guard<std::mutex> lock(frameMutex);
    frameSetCallback = callback;
    colorCopiesWanted = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(frameMutex);
    visualizationEnabled = enabled;
}

// The first size wins: if this makes the 320 x 200 helper, a later visualization(640, 480) returns
// that same one. The lock covers the creation, not the caller's use of the returned reference.
VisualizationHelper& InternalAPIImplementation::getVisualizationHelper() {
    std::lock_guard<std::mutex> lock(frameMutex);
    if (!visualizationHelper)
        visualizationHelper = VisualizationHelper::create(320, 200, debug.parameters);
    return *visualizationHelper;
}

// Takes no lock because the frame path calls it with frameMutex already held; locking again would
// deadlock. Turning visualisation off hides the helper but keeps it, so references handed out
// earlier stay valid.
VisualizationHelper* InternalAPIImplementation::visualization(int width, int height) {
    if (!visualizationEnabled)
        return nullptr;
    if (!visualizationHelper)
        visualizationHelper = VisualizationHelper::create(width, height, debug.parameters);
    return visualizationHelper.get();
}

const InternalAPI::DebugParameters& InternalAPIImplementation::getDebugParameters() const {
    return debug;
}

// Null stands for both "no recording" and "inputs not recorded", so callers need just one test.
// Outputs use `recorder` directly and are not gated.
recorder::Recorder* InternalAPIImplementation::inputRecorder() const {
    return debug.recordInputs ? recorder.get() : nullptr;
}

odometry::Control* InternalAPIImplementation::odometryControl() const {
    return control.get();
}

// For operations that make no sense without odometry; those that may quietly do nothing test
// `control` themselves.
odometry::Control& InternalAPIImplementation::requireControl() const {
    util::check(control != nullptr, util::kCheckEngineWithoutOdometry);
    return *control;
}

std::unique_ptr<InternalAPI> createInternalAPI(const InternalAPI::DebugParameters& debugParameters,
                                               std::unique_ptr<tavirel::Frontend> frontend,
                                               const std::vector<CameraCalibration>& cameras,
                                               odometry::BackEndFactory backEndFactory) {
    // Checked before the constructor runs, because that is where prepareRecordingFolder clears the
    // folder: a refused configuration leaves an earlier recording untouched.
    if (needsPython(debugParameters.parameters))
        util::throwError("Compiled without Python backend support.");
    return std::make_unique<InternalAPIImplementation>(debugParameters, std::move(frontend),
                                                       cameras, std::move(backEndFactory));
}

}  // namespace api
