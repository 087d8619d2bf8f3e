// Construction of the DepthAI device graph.

#include "tavirel/dai_pipeline.hpp"

#include <initializer_list>
#include <string>

#include "util/error.hpp"
#include "util/warning.hpp"
#include "wrappers/oak/src/plugin/dai_access.hpp"
#include "wrappers/oak/src/plugin/resolutions.hpp"

namespace py = pybind11;

namespace tavirel {
namespace daiPlugin {

// Put before each stream name made here, so "imu" becomes "tavirel_imu"; the host side has to ask
// for the full name.
const char* const kStreamPrefix = "tavirel_";

// Gives a null object for a node that was not created or a port that was not registered. The
// routing code relies on this to skip absent outputs, while link() needs real ports.
py::object NodeHandle::port(const std::string& name) const {
    if (!present)
        return py::object();
    auto it = ports.find(name);
    return it == ports.end() ? py::object() : it->second;
}

// Looks a port up in Python on first use and hands out the same object afterwards.
py::object ScriptPorts::operator[](const std::string& name) {
    auto it = cache.find(name);
    if (it != cache.end())
        return it->second;
    py::object port = object.attr("__getitem__")(name);
    cache[name] = port;
    return port;
}

namespace {

// What the configuration asks of the graph, worked out (and refused) before
// the first node is added.
struct Plan {
    // Camera images pass through the StereoDepth node's rectification.
    bool rectified = false;
    // The StereoDepth node also delivers depth; planGraph() sets this for stereo configurations
    // alone.
    bool useDepth = false;
    bool primaryIsLeft = false;
    SensorResolution resolution;
    Size frameSize;
    // Filled in when useColor is set; otherwise left at its defaults.
    ColorSelection colorSelection;
};

Plan planGraph(const Configuration& c) {
    Plan plan;
    // Encoded video turns off both rectification and depth, as the cameras then feed the encoders
    // directly.
    plan.rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo;
    plan.useDepth =
        c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) && !c.useEncodedVideo;
    plan.primaryIsLeft = c.useStereo;
    // Depth is computed on rectified images. useStereo with useFeatureTracker and
    // forceUnrectified, for example, asks for depth without rectification and is refused.
    if (plan.useDepth && !plan.rectified) {
        util::throwHostError(
            "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is "
            "not supported");
    }
    return plan;
}

// Kept apart from planGraph() because it is skipped when the cameras are disabled. It must run
// before any camera is built, since the sizes and sensor modes come from here.
void planCameras(const Configuration& c, Plan& plan) {
    plan.resolution = c.useColorStereoCameras ? colorResolution(c.inputResolution)
                                              : monoResolution(c.inputResolution);
    plan.frameSize = getFrameSize(c);
    if (!c.useColor)
        return;
    if (plan.useDepth && !c.useFeatureTracker)
        util::throwHostError("RGBD is currently not supported without feature tracker");
    // useStereo with useColor already implies depth unless the video is encoded, so this refuses
    // stereo colour with encoded video.
    if (!plan.useDepth && c.useStereo)
        util::throwHostError("useColor requires useDepth or !useStereo");
    // Uses the same function and default mode as readDeviceCalibration() does off RAE boards, so
    // the preview size set on the camera matches the size its intrinsics are requested for.
    plan.colorSelection = selectColorResolution(plan.frameSize.height, "1080p");
}

// Fetches each named port at once, so a name the node lacks fails here and not later during
// linking.
NodeHandle makeHandle(py::object node, std::initializer_list<const char*> ports) {
    NodeHandle handle;
    handle.present = true;
    handle.node = node;
    for (const char* name : ports)
        handle.ports[name] = node.attr(name);
    return handle;
}

void link(const py::object& from, const py::object& to) {
    from.attr("link")(to);
}

// A null target means that nobody wants the image. The source is not tested and must exist
// whenever the target does.
void linkIfPresent(const py::object& from, const py::object& to) {
    if (to)
        link(from, to);
}

NodeHandle createXLinkOut(py::object& dai, const char* suffix) {
    NodeHandle handle = makeHandle(dai.attr("createXLinkOut")(), {"input"});
    handle.node.attr("setStreamName")(std::string(kStreamPrefix) + suffix);
    return handle;
}

// No ports are registered by name: a script's inputs and outputs are collections, reached through
// ScriptPorts.
ScriptHandle createScript(py::object& dai, int everyNth) {
    ScriptHandle handle;
    static_cast<NodeHandle&>(handle) =
        makeHandle(dai.attr("create")(depthaiValue("node.Script")), {});
    handle.inputs.object = handle.node.attr("inputs");
    handle.outputs.object = handle.node.attr("outputs");
    handle.node.attr("setScript")(frameSkipScript(everyNth));
    return handle;
}

void buildImu(Pipeline& p, py::object& dai) {
    const Configuration& c = p.configuration;
    p.imu = makeHandle(dai.attr("createIMU")(), {"out"});
    p.xoutImu = createXLinkOut(dai, "imu");
    if (c.imuFrequencyHz != 0) {
        util::warn(
            "ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
            "gyroFrequencyHz instead");
    }
    p.imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"),
                                       c.accFrequencyHz);
    p.imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
    // Batches save transfers at the cost of delay. Either low-delay flag sets both numbers to
    // zero.
    const bool batched = !c.fastImu && !c.lowLatency;
    p.imu.node.attr("setBatchReportThreshold")(batched ? 8 : 0);
    p.imu.node.attr("setMaxBatchReports")(batched ? 15 : 0);
    link(p.imu.port("out"), p.xoutImu.port("input"));
}

// Builds the node for depth or for rectification alone. Its image inputs stay open until
// routeImages() links the cameras.
void buildStereo(Pipeline& p, py::object& dai, const Plan& plan) {
    const Configuration& c = p.configuration;
    p.stereo = makeHandle(dai.attr("createStereoDepth")(),
                          {"initialConfig", "left", "right", "syncedLeft", "syncedRight", "depth",
                           "rectifiedLeft", "rectifiedRight"});
    py::object node = p.stereo.node;
    if (plan.useDepth) {
        node.attr("setLeftRightCheck")(true);
        // Subpixel mode and extended disparity are used as alternatives: asking for one turns the
        // other off.
        node.attr("setSubpixel")(!c.extendedDisparity);
        node.attr("setRectifyEdgeFillColor")(0);
        // Aligns depth with the rectified primary image, so that a pixel position means the same
        // point in both.
        node.attr("setDepthAlign")(
            depthaiValue(plan.primaryIsLeft
                             ? "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"
                             : "RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_RIGHT"));
    } else {
        // Without depth the node serves as a rectifier, so the median filter and the matching
        // refinements are switched off.
        py::object initial = p.stereo.port("initialConfig");
        initial.attr("setConfidenceThreshold")(200);
        initial.attr("setMedianFilter")(
            depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
        node.attr("setRectifyEdgeFillColor")(0);
        node.attr("setLeftRightCheck")(false);
        node.attr("setSubpixel")(false);
    }
    node.attr("setExtendedDisparity")(c.extendedDisparity);
    node.attr("setRectification")(true);
}

NodeHandle createColorCamera(py::object& dai) {
    return makeHandle(dai.attr("createColorCamera")(),
                      {"initialControl", "isp", "video", "preview", "inputControl"});
}

// Must run after buildStereo(), whose node decides whether both side cameras are needed, and
// before the routing, which takes its sources from the handles filled here.
void buildCameras(Pipeline& p, py::object& dai, const Plan& plan) {
    const Configuration& c = p.configuration;
    if (c.useColor) {
        p.color = createColorCamera(dai);
        py::object node = p.color.node;
        node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        node.attr("setResolution")(depthaiValue("ColorCameraProperties.SensorResolution." +
                                                plan.colorSelection.resolution.valueName));
        node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        node.attr("setPreviewSize")(plan.colorSelection.preview.width,
                                    plan.colorSelection.preview.height);
    }
    // Stereo or rectification needs both side cameras. Otherwise just the primary side is created,
    // and neither when colour takes its place: with no stereo, rectification or colour, that
    // leaves the right camera.
    const bool left = (!p.color.present && plan.primaryIsLeft) || p.stereo.present || c.useStereo;
    const bool right = (!p.color.present && !plan.primaryIsLeft) || p.stereo.present || c.useStereo;
    const char* sockets[2] = {"CameraBoardSocket.CAM_B", "CameraBoardSocket.CAM_C"};
    const bool wanted[2] = {left, right};
    if (!c.useColorStereoCameras) {
        NodeHandle* cameras[2] = {&p.monoLeft, &p.monoRight};
        for (int i = 0; i < 2; ++i) {
            if (!wanted[i])
                continue;
            *cameras[i] = makeHandle(dai.attr("createMonoCamera")(), {"out", "inputControl"});
            cameras[i]->node.attr("setBoardSocket")(depthaiValue(sockets[i]));
            cameras[i]->node.attr("setResolution")(
                depthaiValue("MonoCameraProperties.SensorResolution." + plan.resolution.valueName));
        }
        // Handle copies refer to the same Python nodes. They are taken after the loop, once the
        // nodes exist; a side that was not wanted gives a handle that is not present.
        p.monoPrimary = plan.primaryIsLeft ? p.monoLeft : p.monoRight;
        p.monoSecondary = plan.primaryIsLeft ? p.monoRight : p.monoLeft;
    } else {
        NodeHandle* cameras[2] = {&p.colorLeft, &p.colorRight};
        for (int i = 0; i < 2; ++i) {
            if (!wanted[i])
                continue;
            *cameras[i] = createColorCamera(dai);
            cameras[i]->node.attr("setBoardSocket")(depthaiValue(sockets[i]));
            cameras[i]->node.attr("setResolution")(depthaiValue(
                "ColorCameraProperties.SensorResolution." + plan.resolution.valueName));
            // The "video" output is the one routed onwards, so it is set to the frame size, which
            // may differ from the sensor mode's.
            cameras[i]->node.attr("setVideoSize")(plan.frameSize.width, plan.frameSize.height);
        }
        p.colorPrimary = plan.primaryIsLeft ? p.colorLeft : p.colorRight;
        p.colorSecondary = plan.primaryIsLeft ? p.colorRight : p.colorLeft;
    }
}

// Gives a null object when that camera was not created.
py::object leftCameraOutput(const Pipeline& p) {
    return p.configuration.useColorStereoCameras ? p.colorLeft.port("video")
                                                 : p.monoLeft.port("out");
}

py::object rightCameraOutput(const Pipeline& p) {
    return p.configuration.useColorStereoCameras ? p.colorRight.port("video")
                                                 : p.monoRight.port("out");
}

// Where camera images go: the two side targets, the primary target and the
// two key-frame script inputs (each a null object when absent).
struct Targets {
    py::object left, right, primary, leftScript, rightScript, primaryScript;
};

// Puts an H.264 encoder between a side camera and its output stream. This does the whole routing
// for encoded video, so routeImages() is not called after it.
void buildEncoders(Pipeline& p, py::object& dai, const Targets& targets) {
    NodeHandle* encoders[2] = {&p.videoEncoderLeft, &p.videoEncoderRight};
    const py::object sideTargets[2] = {targets.left, targets.right};
    const py::object outputs[2] = {leftCameraOutput(p), rightCameraOutput(p)};
    for (int i = 0; i < 2; ++i) {
        // A side without a stream gets no encoder. Without stereo the right camera is primary, so
        // the left side is skipped here.
        if (!sideTargets[i])
            continue;
        *encoders[i] = makeHandle(dai.attr("create")(depthaiValue("node.VideoEncoder")),
                                  {"input", "bitstream"});
        encoders[i]->node.attr("setDefaultProfilePreset")(
            30.0, depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
        link(encoders[i]->port("bitstream"), sideTargets[i]);
        link(outputs[i], encoders[i]->port("input"));
    }
}

// Puts the tracker between the camera and the host by replacing the image targets with its own
// input. It therefore runs after the output streams were assigned and before routeImages() links
// anything.
void buildFeatureTracker(Pipeline& p, py::object& dai, const Plan& plan, Targets& targets) {
    p.featureTracker = makeHandle(dai.attr("createFeatureTracker")(),
                                  {"inputImage", "passthroughInputImage", "outputFeatures"});
    p.featureTracker.node.attr("setHardwareResources")(2, 2);
    p.xoutFeatures = createXLinkOut(dai, "trackedFeatures");
    py::object input = p.featureTracker.port("inputImage");
    if (!p.color.present) {
        // Set in two places because routeImages() uses the primary target for a single camera and
        // the side targets for stereo. The other side is cleared: its images go to StereoDepth but
        // not to the host.
        targets.primary = input;
        (plan.primaryIsLeft ? targets.left : targets.right) = input;
        (plan.primaryIsLeft ? targets.right : targets.left) = py::object();
    } else {
        // Colour previews are converted to 8-bit gray before they reach the tracker.
        p.imageManip =
            makeHandle(dai.attr("createImageManip")(), {"initialConfig", "inputImage", "out"});
        link(p.color.port("preview"), p.imageManip.port("inputImage"));
        p.imageManip.port("initialConfig")
            .attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
        link(p.imageManip.port("out"), input);
        // The preview is already linked through the converter; leaving the old target would also
        // send it straight to the host.
        targets.primary = py::object();
    }
    // Absent when depth is used. If present, the host gets just the frame metadata, without the
    // pixels.
    if (p.xoutPrimary.present) {
        link(p.featureTracker.port("passthroughInputImage"), p.xoutPrimary.port("input"));
        p.xoutPrimary.node.attr("setMetadataOnly")(true);
    }
    link(p.featureTracker.port("outputFeatures"), p.xoutFeatures.port("input"));
}

// With the tracker the host no longer receives full images, yet SLAM needs some as key frames.
// Each script lets through selected images on a stream of its own, at the configured interval.
void buildScripts(Pipeline& p, py::object& dai, const Plan& plan, Targets& targets) {
    const Configuration& c = p.configuration;
    p.scriptPrimary = createScript(dai, c.keyframeCandidateEveryNthFrame);
    p.xoutPrimaryScript = createXLinkOut(dai, "primaryScript");
    link(p.scriptPrimary.outputs["out"], p.xoutPrimaryScript.port("input"));
    // A second script is for the other stereo image; colour tracking has no such image.
    if ((c.useStereo || p.stereo.present) && !p.color.present) {
        p.scriptSecondary = createScript(dai, c.keyframeCandidateEveryNthFrame);
        p.xoutSecondaryScript = createXLinkOut(dai, "secondaryScript");
        link(p.scriptSecondary.outputs["out"], p.xoutSecondaryScript.port("input"));
    }
    targets.primaryScript = p.scriptPrimary.inputs["in"];
    py::object secondary =
        p.scriptSecondary.present ? p.scriptSecondary.inputs["in"] : py::object();
    // With colour the side inputs stay null, as the primary script is then fed from the colour
    // preview.
    if (!p.color.present) {
        targets.leftScript = plan.primaryIsLeft ? targets.primaryScript : secondary;
        targets.rightScript = plan.primaryIsLeft ? secondary : targets.primaryScript;
    }
}

// Links the camera sources to whatever targets are left, so it must follow every step that changes
// them. The three cases are a single camera, stereo without a StereoDepth node, and images going
// through that node.
void routeImages(Pipeline& p, const Targets& targets) {
    const Configuration& c = p.configuration;
    if (!p.stereo.present && !c.useStereo) {
        py::object source = p.color.present           ? p.color.port("preview")
                            : c.useColorStereoCameras ? p.colorPrimary.port("video")
                                                      : p.monoPrimary.port("out");
        linkIfPresent(source, targets.primary);
        linkIfPresent(source, targets.primaryScript);
    } else if (!p.stereo.present) {
        // No script inputs appear here: scripts need the feature tracker, which together with
        // stereo means depth and so a StereoDepth node.
        linkIfPresent(leftCameraOutput(p), targets.left);
        linkIfPresent(rightCameraOutput(p), targets.right);
    } else {
        link(leftCameraOutput(p), p.stereo.port("left"));
        link(rightCameraOutput(p), p.stereo.port("right"));
        if (p.color.present && targets.primaryScript)
            link(p.color.port("preview"), targets.primaryScript);
        // From here on the rectified images stand in for the camera images, for the host, the
        // tracker and the scripts alike.
        py::object rectifiedLeft = p.stereo.port("rectifiedLeft");
        py::object rectifiedRight = p.stereo.port("rectifiedRight");
        linkIfPresent(rectifiedLeft, targets.left);
        linkIfPresent(rectifiedRight, targets.right);
        linkIfPresent(rectifiedLeft, targets.leftScript);
        linkIfPresent(rectifiedRight, targets.rightScript);
    }
}

// One control stream feeds every camera that was created, so an exposure command reaches both
// stereo cameras alike.
void buildControl(Pipeline& p, py::object& dai) {
    const Configuration& c = p.configuration;
    if (c.useFeatureTracker && !c.useSlam)
        util::warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
    p.xinControl = makeHandle(dai.attr("createXLinkIn")(), {"out"});
    p.xinControl.node.attr("setStreamName")(std::string(kStreamPrefix) + "control");
    for (const NodeHandle* camera :
         {&p.monoRight, &p.monoLeft, &p.colorRight, &p.colorLeft, &p.color}) {
        if (camera->present)
            link(p.xinControl.port("out"), camera->port("inputControl"));
    }
}

}  // namespace

Pipeline::Pipeline(py::object daiPipeline) : Pipeline(std::move(daiPipeline), Configuration()) {}

Pipeline::Pipeline(py::object daiPipeline, const Configuration& configuration)
    : Pipeline(std::move(daiPipeline), configuration, MapperCallback()) {}

// Works in two stages. Plan and engine text come first, so that a refused configuration leaves the
// device graph untouched; then nodes are added in the order they depend on each other: IMU,
// StereoDepth, cameras, output streams, consumers, links.
Pipeline::Pipeline(py::object dai, const Configuration& config, const MapperCallback& callback)
    : configuration(config), mapperCallback(callback) {
    // Refers to the member copy: turning on useSlam below shows in the stored configuration but
    // not in the caller's.
    Configuration& c = configuration;
    // A mapper callback or April tags need SLAM. This has to precede configurationToYaml(), which
    // writes the SLAM keys from the flag.
    if (mapperCallback || !c.aprilTagPath.empty())
        c.useSlam = true;
    Plan plan = planGraph(c);
    tavirelConfigurationYAML = configurationToYaml(c);
    if (!c.disableCameras)
        planCameras(c, plan);

    buildImu(*this, dai);
    // Leaves a graph with the IMU alone.
    if (c.disableCameras)
        return;
    if (plan.rectified || plan.useDepth)
        buildStereo(*this, dai, plan);
    buildCameras(*this, dai, plan);

    Targets targets;
    // With tracker and depth the host works from features and depth, so the image streams are left
    // out.
    if (!(c.useFeatureTracker && plan.useDepth && !c.useEncodedVideo)) {
        xoutPrimary = createXLinkOut(dai, "primary");
        // Gray depth replaces the second image, so no stream is made for it.
        if (c.useStereo && !c.useGrayDepth)
            xoutSecondary = createXLinkOut(dai, "secondary");
        if (!color.present) {
            // The side names share the nodes of the primary and secondary streams. With colour
            // they stay absent, and the side targets below become null.
            xoutLeft = plan.primaryIsLeft ? xoutPrimary : xoutSecondary;
            xoutRight = plan.primaryIsLeft ? xoutSecondary : xoutPrimary;
        }
    }
    targets.left = xoutLeft.port("input");
    targets.right = xoutRight.port("input");
    // Encoded video ends here: tracker, scripts, depth and exposure control are not built.
    if (c.useEncodedVideo) {
        buildEncoders(*this, dai, targets);
        return;
    }
    if (!c.useFeatureTracker)
        targets.primary = xoutPrimary.port("input");
    else
        buildFeatureTracker(*this, dai, plan, targets);
    // Without the tracker the host already receives the full images and can pick key frames
    // itself.
    if (c.useSlam && c.useFeatureTracker)
        buildScripts(*this, dai, plan, targets);
    routeImages(*this, targets);
    if (plan.useDepth) {
        xoutDepth = createXLinkOut(dai, "depth");
        link(stereo.port("depth"), xoutDepth.port("input"));
    }
    if (c.useVioAutoExposure)
        buildControl(*this, dai);
}

}  // namespace daiPlugin
}  // namespace tavirel
