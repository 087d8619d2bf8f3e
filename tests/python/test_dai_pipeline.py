"""depthai.Pipeline built on the DepthAI test double: nodes, settings, links and streams."""
import gc

import numpy as np
import pytest

import depthai as dai
import tavirel

assert getattr(dai, "IS_TEST_DOUBLE", False), "these tests run on the DepthAI test double only"

Pipeline = tavirel.depthai.Pipeline
Configuration = tavirel.depthai.Configuration


def build(**options):
    graph = dai.Pipeline()
    return graph, Pipeline(graph, **options)


def setting(node, name):
    return node.setting(name)


def linked(graph, source, target):
    return (source, target) in graph.links


@pytest.mark.parametrize("options, streams", [
    ({}, {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth"}),
    ({"useSlam": False}, {"imu", "trackedFeatures", "depth"}),
    ({"useFeatureTracker": False}, {"imu", "primary", "secondary"}),
    ({"useFeatureTracker": False, "useGrayDepth": True}, {"imu", "primary", "depth"}),
    ({"useStereo": False}, {"imu", "primary", "trackedFeatures", "primaryScript"}),
    ({"useEncodedVideo": True}, {"imu", "primary", "secondary"}),
    ({"disableCameras": True}, {"imu"}),
    ({"useVioAutoExposure": True},
     {"imu", "trackedFeatures", "primaryScript", "secondaryScript", "depth", "control"}),
    ({"useVioAutoExposure": True, "useEncodedVideo": True}, {"imu", "primary", "secondary"}),
    ({"useVioAutoExposure": True, "disableCameras": True}, {"imu"}),
])
def test_resulting_streams(options, streams):
    graph, _ = build(**options)
    names = graph.streams()
    assert len(names) == len(set(names))
    assert set(names) == {"tavirel_" + s for s in streams}


def test_default_graph():
    graph, p = build()
    monos = graph.ofKind("MonoCamera")
    assert [setting(m, "setBoardSocket") for m in monos] == [(dai.CameraBoardSocket.CAM_B,),
                                                             (dai.CameraBoardSocket.CAM_C,)]
    assert all(setting(m, "setResolution") == (dai.MonoCameraProperties.SensorResolution.THE_400_P,)
               for m in monos)
    assert (p.monoLeft, p.monoRight) == tuple(monos)
    assert (p.monoPrimary, p.monoSecondary) == tuple(monos)
    stereo = p.stereo
    assert setting(stereo, "setDepthAlign") == (
        dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT,)
    assert setting(stereo, "setLeftRightCheck") == (True,)
    assert setting(stereo, "setSubpixel") == (True,)
    assert setting(stereo, "setRectification") == (True,)
    assert setting(stereo, "setExtendedDisparity") == (False,)
    assert linked(graph, monos[0].out, stereo.left) and linked(graph, monos[1].out, stereo.right)
    tracker = p.featureTracker
    assert setting(tracker, "setHardwareResources") == (2, 2)
    assert graph.sources(tracker.inputImage) == [stereo.rectifiedLeft]
    scripts = graph.ofKind("Script")
    assert [graph.sources(s.inputs["in"]) for s in scripts] == [[stereo.rectifiedLeft],
                                                              [stereo.rectifiedRight]]
    assert setting(scripts[0], "setScript") == (
        "counter = 0\nwhile True:\n    frame = node.io['in'].get()\n"
        "    if counter % 6 == 0: node.io['out'].send(frame)\n    counter = counter + 1\n",)
    assert graph.sources(graph.stream("tavirel_primaryScript").input) == [scripts[0].outputs["out"]]
    assert graph.sources(p.xoutDepth.input) == [stereo.depth]
    assert graph.sources(p.xoutFeatures.input) == [tracker.outputFeatures]
    assert p.xoutLeft is None and p.xoutRight is None and p.color is None
    imu = p.imu
    assert [args for call, args in imu.calls if call == "enableIMUSensor"] == [
        (dai.IMUSensor.ACCELEROMETER_RAW, 500), (dai.IMUSensor.GYROSCOPE_RAW, 400)]
    assert (setting(imu, "setBatchReportThreshold"), setting(imu, "setMaxBatchReports")) == (
        (8,), (15,))
    assert graph.sources(p.xoutImu.input) == [imu.out]


def test_monocular_graph():
    graph, p = build(useStereo=False)
    assert [setting(m, "setBoardSocket") for m in graph.ofKind("MonoCamera")] == [
        (dai.CameraBoardSocket.CAM_C,)]
    assert p.monoPrimary is p.monoRight and p.monoLeft is None and p.monoSecondary is None
    assert p.xoutRight.streamName == "tavirel_primary" and p.xoutLeft is None
    assert setting(p.xoutRight, "setMetadataOnly") == (True,)
    assert graph.sources(p.xoutRight.input) == [p.featureTracker.passthroughInputImage]
    assert graph.sources(p.featureTracker.inputImage) == [p.monoRight.out]
    assert graph.sources(graph.ofKind("Script")[0].inputs["in"]) == [p.monoRight.out]


def test_unrectified_stereo_without_depth():
    graph, p = build(forceUnrectified=True, useFeatureTracker=False)
    assert p.stereo is None
    assert graph.sources(graph.stream("tavirel_primary").input) == [p.monoLeft.out]
    assert graph.sources(graph.stream("tavirel_secondary").input) == [p.monoRight.out]


def test_rectified_monocular():
    graph, p = build(useStereo=False, forceRectified=True, useFeatureTracker=False, useSlam=False)
    stereo = p.stereo
    assert stereo.setting("initialConfig.setConfidenceThreshold") == (200,)
    assert stereo.setting("initialConfig.setMedianFilter") == (
        dai.StereoDepthProperties.MedianFilter.MEDIAN_OFF,)
    assert setting(stereo, "setLeftRightCheck") == (False,)
    assert setting(stereo, "setDepthAlign") is None
    assert len(graph.ofKind("MonoCamera")) == 2
    assert graph.sources(graph.stream("tavirel_primary").input) == [stereo.rectifiedRight]


def test_colour_stereo_cameras_at_1200p():
    graph, p = build(useColorStereoCameras=True, inputResolution="1200p")
    cameras = graph.ofKind("ColorCamera")
    assert [c for c in (p.colorLeft, p.colorRight)] == cameras
    for camera in cameras:
        assert setting(camera, "setResolution") == (
            dai.ColorCameraProperties.SensorResolution.THE_1200_P,)
        assert setting(camera, "setVideoSize") == (1280, 800)
    assert linked(graph, p.colorLeft.video, p.stereo.left)


@pytest.mark.parametrize("options, resolution, preview", [
    ({"inputResolution": "400p"}, "THE_1080_P", (640, 360)),
    ({"useStereo": False, "inputResolution": "800p"}, "THE_1080_P", (1280, 720)),
    ({"useStereo": False, "inputResolution": "1200p"}, "THE_1080_P", (1920, 1200)),
])
def test_colour_camera(options, resolution, preview):
    graph, p = build(useColor=True, **options)
    color = p.color
    assert setting(color, "setBoardSocket") == (dai.CameraBoardSocket.CAM_A,)
    assert setting(color, "setResolution") == (
        getattr(dai.ColorCameraProperties.SensorResolution, resolution),)
    assert setting(color, "setColorOrder") == (dai.ColorCameraProperties.ColorOrder.RGB,)
    assert setting(color, "setPreviewSize") == preview
    manip = graph.ofKind("ImageManip")[0]
    assert manip.setting("initialConfig.setFrameType") == (dai.ImgFrame.Type.GRAY8,)
    assert graph.sources(manip.inputImage) == [color.preview]
    assert graph.sources(p.featureTracker.inputImage) == [manip.out]
    scripts = graph.ofKind("Script")
    assert len(scripts) == 1 and graph.sources(scripts[0].inputs["in"]) == [color.preview]
    assert graph.stream("tavirel_primary") is None or options.get("useStereo") is False


def test_mapper_callback_forces_slam_on_the_copy_only():
    configuration = Configuration(useSlam=False)
    graph = dai.Pipeline()
    p = Pipeline(graph, configuration, lambda output: None)
    assert "useSlam: True\n" in p.tavirelConfigurationYAML
    assert len(graph.ofKind("Script")) == 2
    assert configuration.useSlam is False
    plain = dai.Pipeline()
    Pipeline(plain, configuration, None)  # None: no mapper callback
    assert plain.ofKind("Script") == []


@pytest.mark.parametrize("options, batch", [({}, 8), ({"fastImu": True}, 0),
                                            ({"lowLatency": True}, 0)])
def test_imu_batching(options, batch, capfd):
    _, p = build(imuFrequencyHz=200, **options)
    assert p.imu.setting("setBatchReportThreshold") == (batch,)
    assert p.imu.setting("setMaxBatchReports") == (15 if batch else 0,)
    assert [args[1] for call, args in p.imu.calls if call == "enableIMUSensor"] == [500, 400]
    assert capfd.readouterr().err == (
        "Tavirel WARN: ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and "
        "gyroFrequencyHz instead\n")


def test_control_stream_reaches_every_camera(capfd):
    graph, p = build(useVioAutoExposure=True, useSlam=False)
    control = graph.stream("tavirel_control")
    assert [target for source, target in graph.links if source is control.out] == [
        p.monoRight.inputControl, p.monoLeft.inputControl]
    assert capfd.readouterr().err == (
        "Tavirel WARN: useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False\n")


def test_encoders():
    graph, p = build(useEncodedVideo=True)
    encoders = graph.ofKind("VideoEncoder")
    assert [e.setting("setDefaultProfilePreset") for e in encoders] == [
        (30.0, dai.VideoEncoderProperties.Profile.H264_MAIN)] * 2
    assert graph.sources(encoders[0].input) == [p.monoLeft.out]
    assert graph.sources(graph.stream("tavirel_secondary").input) == [encoders[1].bitstream]


ERRORS = [
    ({"forceUnrectified": True},
     "this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified is not "
     "supported"),
    ({"useColorStereoCameras": True}, "invalid or unsupported color input resolution 400p"),
    ({"inputResolution": "720p"}, "invalid or unsupported mono input resolution 720p"),
    ({"useColor": True, "useFeatureTracker": False},
     "RGBD is currently not supported without feature tracker"),
    ({"useColor": True, "useEncodedVideo": True}, "useColor requires useDepth or !useStereo"),
    ({"keyframeCandidateEveryNthFrame": 0},
     "keyframeCandidateEveryNthFrame must be > 0 when useSlam is true."),
    ({"useColor": True, "useStereo": False, "useColorStereoCameras": True,
      "inputResolution": "720p"}, "cannot find suitable color resolution"),
]


@pytest.mark.parametrize("options, message", ERRORS)
def test_refusals_come_before_any_node(options, message, capfd):
    graph = dai.Pipeline()
    with pytest.raises(RuntimeError) as raised:
        Pipeline(graph, **options)
    assert str(raised.value) == "Tavirel " + message
    assert graph.nodes == [] and graph.links == []
    assert capfd.readouterr().err.endswith("Tavirel ERROR: %s\n" % message)


def test_unknown_keyword_builds_nothing():
    graph = dai.Pipeline()
    with pytest.raises(AttributeError):
        Pipeline(graph, useSlam=False, noSuchOption=1)
    with pytest.raises(AttributeError):
        Pipeline(graph, config=Configuration())  # a keyword is always an option
    assert graph.nodes == []


def test_constructor_overloads():
    texts = [Pipeline(dai.Pipeline()).tavirelConfigurationYAML,
             Pipeline(dai.Pipeline(), Configuration()).tavirelConfigurationYAML,
             Pipeline(dai.Pipeline(), Configuration(), None).tavirelConfigurationYAML,
             Pipeline(dai.Pipeline(), **{}).tavirelConfigurationYAML]
    assert len(set(texts)) == 1
    with pytest.raises(TypeError):
        Pipeline()
    with pytest.raises(TypeError):
        Pipeline(dai.Pipeline(), "not a configuration")


def test_properties():
    _, p = build()
    assert p.color is None
    marker = object()
    p.color = marker
    assert p.color is marker
    p.color = None
    assert p.color is None
    assert p.imuToCameraLeft == [[0.0] * 4] * 4
    matrix = np.arange(16, dtype=float).reshape(4, 4)
    p.imuToCameraLeft = matrix
    assert p.imuToCameraLeft == matrix.tolist()
    with pytest.raises(TypeError):
        p.imuToCameraLeft = [[1.0] * 3] * 3
    assert p.imuToCameraLeft == matrix.tolist()
    p.tavirelConfigurationYAML = b"useSlam: False\n"
    assert p.tavirelConfigurationYAML == "useSlam: False\n"
    with pytest.raises(AttributeError):
        p.somethingElse = 1


def test_hooks_outlive_their_pipeline():
    _, p = build()
    hooks = p.hooks
    assert hooks.imu is None
    callback = lambda message: None  # noqa: E731
    hooks.depth = callback
    assert p.hooks.depth is callback
    del p
    gc.collect()
    assert hooks.depth is callback
    hooks.imu = 5  # any object is stored
    assert hooks.imu == 5
