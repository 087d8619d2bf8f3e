"""Clocked mode of the DepthAI TEST DOUBLE (tests only, never installed).

A `Playback` plays a simulated sequence (from the project's simulator, handed
over by the test fixtures module) through a test-double device's output
queues: IMU messages, depth frames, tracked features, camera frames and the
key-frame script outputs, each with its device time and sequence number. A
clock decides how far the device has got:

- `FastClock` (as fast as possible): the next instant is released as soon as
  every opened output queue has been drained, so a consumer sees the messages
  in time order at its own pace and never misses one;
- `ScaledClock(speed)`: device time runs at `speed` times the wall clock from
  the first look at a queue;
- `ManualClock`: the test moves the time with `advanceTo`.

Messages go only to streams somebody opened. Control messages sent to the
device set the exposure and sensitivity of the following camera frames.
"""
import math
import time as _time

import numpy as np

import depthai as dai


class FastClock:
    def now(self, playback, device):
        if all(not q.messages for queues in device.outputQueues.values() for q in queues):
            return playback.nextTime()
        return playback.released


class ScaledClock:
    def __init__(self, speed=1.0):
        self.speed = speed
        self.start = None

    def now(self, playback, device):
        if self.start is None:
            self.start = (_time.monotonic(), playback.startTime())
        wall, device_start = self.start
        return device_start + (_time.monotonic() - wall) * self.speed


class ManualClock:
    def __init__(self, time=-math.inf):
        self.time = time

    def advanceTo(self, time):
        self.time = time

    def now(self, playback, device):
        return self.time


def simulatedCalibration(sequence, boardName="OAK-D-S2"):
    """A calibration handler describing the simulated stereo rig: every socket
    has camera 0's pinhole intrinsics, CAM_C sits where the simulator's camera
    1 does relative to camera 0 (CAM_B), and the rectification is none."""
    cameras = sequence["cameras"]
    first = cameras[0]
    handler = dai.CalibrationHandler(boardName=boardName)
    handler.REFERENCE_SIZE = (first["width"], first["height"])
    handler.intrinsics = [[first["fx"], 0.0, first["cx"]], [0.0, first["fy"], first["cy"]],
                          [0.0, 0.0, 1.0]]
    handler.coefficients = {socket: [0.0] * 14 for socket in dai.CameraBoardSocket}
    imu_to_0 = np.array(first["imuToCamera"])
    imu_to_1 = np.array(cameras[1]["imuToCamera"])
    zero_from_one = imu_to_0 @ np.linalg.inv(imu_to_1)
    identity = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]]
    handler.poses = {socket: (identity, [0.0, 0.0, 0.0]) for socket in dai.CameraBoardSocket}
    handler.poses[dai.CameraBoardSocket.CAM_C] = (zero_from_one[:3, :3].tolist(),
                                                  zero_from_one[:3, 3].tolist())
    handler.leftRectification = identity
    handler.rightRectification = identity
    return handler


class Playback:
    """Plays `sequence` (the fixtures module's simulatedDeviceSequence) by `clock`.

    `imuPerMessage` IMU samples go into one IMU message; camera frames carry
    flat images of grey level `brightness`; the key-frame streams carry every
    `keyframeEvery`-th frame."""

    def __init__(self, sequence, clock=None, imuPerMessage=1, exposureTime=5000,
                 sensitivity=800, brightness=90, keyframeEvery=6):
        self.sequence = sequence
        self.clock = clock or FastClock()
        self.exposureTime = exposureTime
        self.sensitivity = sensitivity
        self.brightness = brightness
        self.keyframeEvery = keyframeEvery
        first = sequence["cameras"][0]
        self.width, self.height = first["width"], first["height"]
        self.released = -math.inf
        self.delivered = {}  # stream suffix -> messages delivered
        self.commands = []   # (device time, exposure, sensitivity) applied
        events = []
        imu = sequence["imu"]
        for start in range(0, len(imu), imuPerMessage):
            rows = imu[start:start + imuPerMessage]
            events.append((float(rows[-1][0]), 0, "imu", (start // imuPerMessage, rows)))
        for index, frame in enumerate(sequence["frames"]):
            events.append((float(frame["time"]), 1, "frame", (index, frame)))
        events.sort(key=lambda e: (e[0], e[1]))
        self.events = events
        self.next = 0

    # --- what the clocks ask ---------------------------------------------
    def startTime(self):
        return self.events[0][0] if self.events else 0.0

    def nextTime(self):
        return self.events[self.next][0] if self.next < len(self.events) else self.released

    @property
    def finished(self):
        return self.next >= len(self.events)

    @property
    def lastFrameTime(self):
        return float(self.sequence["frames"][-1]["time"])

    # --- called by the device, under its lock ----------------------------
    def advance(self, device):
        now = self.clock.now(self, device)
        while self.next < len(self.events) and self.events[self.next][0] <= now:
            t, _, kind, payload = self.events[self.next]
            self.next += 1
            self.released = t
            if kind == "imu":
                self._deliver(device, "imu", self._imuMessage(*payload))
            else:
                for suffix, message in self._frameMessages(*payload):
                    self._deliver(device, suffix, message)

    def received(self, name, message):
        if name.endswith("control") and message is not None:
            self.exposureTime, self.sensitivity = message
            self.commands.append((self.released, self.exposureTime, self.sensitivity))

    # --- messages ---------------------------------------------------------
    def _deliver(self, device, suffix, message):
        queues = device.outputQueues.get("tavirel_" + suffix, [])
        for queue in queues:
            queue.push(message)
        if queues:
            self.delivered[suffix] = self.delivered.get(suffix, 0) + 1

    def _imuMessage(self, sequence, rows):
        packets = []
        for t, ax, ay, az, gx, gy, gz in rows:
            packets.append(dai.IMUPacket(dai.IMUReport(float(t), ax, ay, az),
                                         dai.IMUReport(float(t), gx, gy, gz)))
        return dai.IMUData(float(rows[-1][0]), sequence, packets)

    def _image(self, index, capture, width, height, kind, data):
        # Device times are the end of the exposure: its middle is the capture.
        return dai.ImgFrame(capture + 0.5e-6 * self.exposureTime, index, width, height, kind,
                            data, self.exposureTime, self.sensitivity)

    def _flat(self):
        return np.full((self.height, self.width), self.brightness, dtype=np.uint8)

    def _frameMessages(self, index, frame):
        capture = float(frame["time"])
        features = frame["features"]
        depth = np.zeros((self.height, self.width), dtype=np.uint16)
        inside = []
        for fid, x, y, z in features:
            col, row = int(round(x)), int(round(y))
            if 0 <= col < self.width and 0 <= row < self.height:
                inside.append(dai.TrackedFeature(int(fid), float(x), float(y)))
                depth[max(row - 1, 0):row + 2, max(col - 1, 0):col + 2] = int(round(z * 1000))
        size = (self.width, self.height)
        raw = dai.ImgFrame.Type.RAW8
        out = [
            ("depth", self._image(index, capture, *size, dai.ImgFrame.Type.RAW16, depth)),
            ("trackedFeatures", dai.TrackedFeatures(capture + 0.5e-6 * self.exposureTime,
                                                    index, inside)),
            ("primary", self._image(index, capture, *size, raw, self._flat())),
            ("secondary", self._image(index, capture, *size, raw, self._flat())),
        ]
        if index % self.keyframeEvery == 0:
            out.append(("primaryScript", self._image(index, capture, *size, raw, self._flat())))
            out.append(("secondaryScript", self._image(index, capture, *size, raw, self._flat())))
        return out
