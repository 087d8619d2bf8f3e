"""Device sessions on the clocked DepthAI test double: a simulated sequence is
played through the double's queues, the session feeds the engine, and its
outputs follow the simulated truth. Waits are conditions with deadlines of
many seconds, never timing assertions."""
import threading
import time

import numpy as np
import pytest

import depthai as dai
from depthai import clocked
import tavirel
import _tavirel_fixtures as fixtures

Configuration = tavirel.depthai.Configuration
Pipeline = tavirel.depthai.Pipeline
DEADLINE = 120.0  # seconds; generous, for a loaded machine

# Played as fast as possible, the frame inputs must wait for the engine
# rather than drop frames.
BLOCKING = {"blockingReplay": "true"}


@pytest.fixture(scope="module")
def sequence():
    return fixtures.simulatedDeviceSequence(kind="walking", duration=6.0, seed=3)


def wait_until(condition, timeout=DEADLINE):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.005)
    return True


def imu_to_camera_left(sequence, device, stereo):
    """The IMU-to-left-camera override that puts the primary camera where the
    simulator's camera 0 is (the primary is the right camera without stereo)."""
    imu_to_0 = np.array(sequence["cameras"][0]["imuToCamera"])
    if stereo:
        return imu_to_0.tolist()
    left_to_right = np.array(device.calibration.getCameraExtrinsics(
        dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C))
    left_to_right[:3, 3] *= 0.01
    return (np.linalg.inv(left_to_right) @ imu_to_0).tolist()


def make(sequence, clock=None, playback_options=None, **options):
    stereo = options.get("useStereo", True)
    options.setdefault("useSlam", False)
    options.setdefault("internalParameters", BLOCKING)
    playback = clocked.Playback(sequence, clock=clock, **(playback_options or {}))
    device = dai.Device(calibration=clocked.simulatedCalibration(sequence), playback=playback)
    pipeline = Pipeline(dai.Pipeline(), Configuration(**options))
    pipeline.imuToCameraLeft = imu_to_camera_left(sequence, device, stereo)
    return pipeline, device, playback


def collect(session, playback):
    """Outputs until the one of the last frame, or None when the deadline passed."""
    outputs = []
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        output = session.waitForOutput()
        outputs.append(output)
        if output.pose.time >= playback.lastFrameTime - 1e-3:
            return outputs
    return None


def aligned_errors(estimated, truth):
    """Position errors after the rigid motion that best maps the estimate onto
    the truth (the engine's world has its own origin and heading)."""
    ce, ct = estimated.mean(0), truth.mean(0)
    u, _, vt = np.linalg.svd((estimated - ce).T @ (truth - ct))
    d = np.sign(np.linalg.det(u @ vt))
    rotation = (u @ np.diag([1.0, 1.0, d]) @ vt).T
    return np.linalg.norm((rotation @ (estimated - ce).T).T + ct - truth, axis=1)


# Mono features (the device's tracker) and the default stereo-depth form.
# Bounds: several times the errors measured (0.03 m and 0.09 m RMS over the
# 5.6 m walk), well below the 5.6 m the walk covers.
@pytest.mark.parametrize("options, rms_bound", [
    ({"useStereo": False}, 0.15),
    ({"useStereo": True}, 0.3),
], ids=["mono-features", "stereo-depth"])
def test_outputs_follow_the_simulated_truth(sequence, options, rms_bound):
    pipeline, device, playback = make(sequence, **options)
    with pipeline.startSession(device) as session:
        outputs = collect(session, playback)
    assert outputs is not None, "no output for the last frame"
    truth = {round(f["time"], 4): f["position"] for f in sequence["frames"]}
    pairs = [(o, truth[round(o.pose.time, 4)]) for o in outputs if round(o.pose.time, 4) in truth]
    # One output per frame once tracking has started; they keep coming to the end.
    assert len(pairs) >= 0.8 * len(sequence["frames"])
    times = [o.pose.time for o, _ in pairs]
    assert max(np.diff(times)) < 0.5
    assert all(o.status == tavirel.TrackingStatus.TRACKING for o, _ in pairs[-20:])
    estimated = np.array([[o.pose.position.x, o.pose.position.y, o.pose.position.z]
                          for o, _ in pairs])
    errors = aligned_errors(estimated, np.array([p for _, p in pairs]))
    assert np.sqrt(np.mean(errors ** 2)) < rms_bound


def test_hooks_see_every_message_of_their_stream(sequence):
    pipeline, device, playback = make(sequence)
    seen = {"depth": [], "trackedFeatures": [], "imu": []}
    for name, found in seen.items():
        setattr(pipeline.hooks, name, lambda message, found=found: found.append(message))
    with pipeline.startSession(device) as session:
        late = []
        pipeline.hooks.depth = late.append  # after the start: not this session's
        assert wait_until(lambda: playback.finished and
                          len(seen["depth"]) == playback.delivered["depth"])
        assert wait_until(lambda: len(seen["imu"]) == playback.delivered["imu"])
        assert session.waitForOutput() is not None
    frames = len(sequence["frames"])
    assert [m.getSequenceNum() for m in seen["depth"]] == list(range(frames))
    assert [m.getSequenceNum() for m in seen["trackedFeatures"]] == list(range(frames))
    assert all(m.getType() == dai.ImgFrame.Type.RAW16 for m in seen["depth"])
    assert late == []


def test_auto_exposure_commands_reach_the_control_queue(sequence):
    # Dark flat images on the mono image path, where the engine measures brightness.
    pipeline, device, playback = make(sequence, useStereo=False, useFeatureTracker=False,
                                      useVioAutoExposure=True,
                                      playback_options={"brightness": 20})
    with pipeline.startSession(device) as session:
        control = device.inputQueues["tavirel_control"]
        # The first command goes before the engine exists.
        assert control.sent[:1] == [(1000, 800)]
        assert wait_until(lambda: len(control.sent) >= 4 or playback.finished)
        assert len(control.sent) >= 4
        session.close()
    for exposure, gain in control.sent[1:]:
        assert exposure > 0 and gain > 0
    # Too dark: the commands ask for more light than the first one gave.
    exposure, gain = control.sent[-1]
    assert exposure * gain > 1000 * 800
    # The device took the commands: later frames carry their settings.
    assert playback.commands[-1][1:] == control.sent[-1]


@pytest.mark.parametrize("options", [
    {"disableCameras": True},
    {"useEncodedVideo": True, "useFeatureTracker": False},
], ids=["disableCameras", "useEncodedVideo"])
def test_auto_exposure_without_a_control_stream_is_refused(sequence, options):
    pipeline, device, _ = make(sequence, useVioAutoExposure=True, **options)
    with pytest.raises(RuntimeError, match="useVioAutoExposure needs the pipeline's control "
                       "stream"):
        pipeline.startSession(device)
    assert "tavirel_imu" not in device.outputQueues  # refused before any queue opened


def raise_value_error(message):
    raise ValueError("hook failed on purpose")


# A failing pass ends the session thread, never the process; the host gets
# the failure from its waiting call and from every call after it.
@pytest.mark.parametrize("options, hook, text", [
    ({}, raise_value_error, "ValueError: hook failed on purpose"),
    ({"inputResolution": "800p"}, None, "unexpected dimensions in depth image"),
    ({"useStereo": False, "inputResolution": "800p"}, None,
     "unexpected dimensions in primary mono \\(meta\\) image"),
], ids=["hook-raises", "depth-size", "primary-size"])
def test_a_failing_pass_is_raised_to_the_host(sequence, options, hook, text, capfd):
    pipeline, device, _ = make(sequence, **options)
    if hook:
        pipeline.hooks.depth = hook
    with pipeline.startSession(device) as session:
        with pytest.raises(RuntimeError, match=text):
            while True:
                session.waitForOutput()
        for call in (session.hasOutput, session.getOutput, session.waitForOutput,
                     lambda: session.addTrigger(1.0, 2)):
            with pytest.raises(RuntimeError, match=text):
                call()
    assert "Tavirel ERROR: " in capfd.readouterr().err


@pytest.mark.parametrize("closers", [1, 3])
def test_close_wakes_a_waiting_thread_and_is_idempotent(sequence, closers):
    # A clock that never moves: no output ever comes.
    pipeline, device, _ = make(sequence, clock=clocked.ManualClock())
    session = pipeline.startSession(device)
    assert session.getOutput() is None
    assert not session.hasOutput()
    result = {}
    entered = threading.Event()

    def wait():
        entered.set()
        try:
            result["output"] = session.waitForOutput()
        except RuntimeError as error:
            result["error"] = str(error)

    waiter = threading.Thread(target=wait)
    waiter.start()
    assert entered.wait(DEADLINE)
    # Several threads may close at once; each returns once the session is closed.
    others = [threading.Thread(target=session.close) for _ in range(closers - 1)]
    for other in others:
        other.start()
    with session:
        session.close()
        session.close()
    for other in others:
        other.join(DEADLINE)
        assert not other.is_alive()
    waiter.join(DEADLINE)
    assert not waiter.is_alive()
    # Closed while waiting, or (had close come first) closed before the wait.
    assert result.get("error") in ("Tavirel terminated during waitForOutput (not safe)",
                                   "Tavirel the session is closed")
    with pytest.raises(RuntimeError, match="^Tavirel the session is closed$"):
        session.getOutput()
    del session


def test_host_operations(sequence):
    pipeline, device, _ = make(sequence, clock=clocked.ManualClock())
    with pipeline.startSession(device) as session:
        with pytest.raises(RuntimeError, match="^Tavirel Session::work\\(\\) is DEPRECATED$"):
            session.work()
        session.addTrigger(1.5, 3)
        with pytest.raises(TypeError):
            session.addTrigger(time=1.5, tag=3)
        session.addGnss(1.0, tavirel.WgsCoordinates(), [[1, 0, 0], [0, 1, 0], [0, 0, 2]])
        with pytest.raises(TypeError):
            session.addGnss(1.0, tavirel.WgsCoordinates(), [[1, 0], [0, 1]])
        session.addAbsolutePose(tavirel.Pose.fromMatrix(1.0, np.eye(4).tolist()), [[0.1, 0, 0], [0, 0.1, 0], [0, 0, 0.1]], 0.01)


def usb_text(first, middle):
    rule = "#" * 76
    return "\n".join([first, "", rule] + middle + [rule, ""])


UNKNOWN = usb_text("UNKNOWN USB SPEED!", [
    "If you are using Power over Ethernet (PoE) device, this warning is likely",
    "unnecessary. However, if you are seeing this while using USB cable, make",
    "sure it and the port is USB 3 or better to ensure sufficient bandwidth.",
    "Disable this warning by setting config.silenceUsbWarnings to true."])
LOW = usb_text("LOW USB SPEED!", [
    "Your USB connection speed 'HIGH' is lower than required.",
    "Please check that you have connected the device to an USB 3 port with an",
    "undamaged USB 3 cable (blue interior). Speed SUPER or better is recommended.",
    "Disable this check by setting config.ensureSufficientUsbSpeed to false."])


@pytest.mark.parametrize("speed, ensure, silence, printed, refused", [
    (dai.UsbSpeed.SUPER, True, False, "", False),
    (dai.UsbSpeed.UNKNOWN, True, True, "", False),
    (dai.UsbSpeed.UNKNOWN, True, False, "Tavirel WARN: " + UNKNOWN + "\n", False),
    (dai.UsbSpeed.HIGH, False, True, "", False),
    (dai.UsbSpeed.HIGH, False, False, "Tavirel WARN: " + LOW + "\n", False),
    (dai.UsbSpeed.HIGH, True, True, "Tavirel ERROR: " + LOW + "\n", True),
])
def test_usb_speed(sequence, speed, ensure, silence, printed, refused, capfd):
    pipeline, device, _ = make(sequence, clock=clocked.ManualClock(),
                               ensureSufficientUsbSpeed=ensure, silenceUsbWarnings=silence)
    device.usbSpeed = speed
    capfd.readouterr()
    if refused:
        with pytest.raises(RuntimeError) as error:
            pipeline.startSession(device)
        assert str(error.value) == "Tavirel " + LOW
    else:
        pipeline.startSession(device).close()
    # Printed once per check; a refusal comes at the first check.
    err = capfd.readouterr().err
    assert err == ("" if not printed else printed if refused else printed * 2)


def test_rgb_camera_pose(sequence):
    pipeline, device, playback = make(sequence, useStereo=False)
    # Hooks set to None are skipped, not called.
    pipeline.hooks.imu = None
    pipeline.hooks.trackedFeatures = None
    with pipeline.startSession(device) as session:
        output = session.waitForOutput()
        pose = session.getRgbCameraPose(output)
    primary = output.getCameraPose(0)
    rgb_to_primary = np.array(device.calibration.getCameraExtrinsics(
        dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_C))
    rgb_to_primary[:3, 3] *= 0.01
    expected = np.array(primary.pose.asMatrix()) @ rgb_to_primary
    assert np.allclose(np.array(pose.pose.asMatrix()), expected, atol=1e-5)
    assert pose.pose.time == primary.pose.time
    assert pose.velocity.x == primary.velocity.x  # the primary camera's stands in
    fx = device.calibration.getCameraIntrinsics(dai.CameraBoardSocket.CAM_A, 1920, 1080)[0][0]
    assert pose.camera.getIntrinsicMatrix()[0][0] == pytest.approx(fx)
