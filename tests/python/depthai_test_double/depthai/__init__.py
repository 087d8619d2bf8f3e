"""TEST DOUBLE of the DepthAI Python package, for tavirel's tests only.

It is never installed: the tests put tests/python/depthai_test_double first on
sys.path (see conftest.py). It answers the operations the device plugin makes
on pipelines, nodes and ports, and records every node, setting and link so
that tests can inspect the graph the plugin built.
"""
import datetime as _datetime
import enum
import threading as _threading

IS_TEST_DOUBLE = True


class CameraBoardSocket(enum.IntEnum):
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4


class IMUSensor(enum.IntEnum):
    ACCELEROMETER_RAW = 1
    GYROSCOPE_RAW = 4


class MonoCameraProperties:
    class SensorResolution(enum.Enum):
        THE_720_P = 0
        THE_800_P = 1
        THE_400_P = 2
        THE_480_P = 3
        THE_1200_P = 4


class ColorCameraProperties:
    class SensorResolution(enum.Enum):
        THE_1080_P = 0
        THE_4_K = 1
        THE_12_MP = 2
        THE_13_MP = 3
        THE_720_P = 4
        THE_800_P = 5
        THE_1200_P = 6

    class ColorOrder(enum.Enum):
        BGR = 0
        RGB = 1


class RawStereoDepthConfig:
    class AlgorithmControl:
        class DepthAlign(enum.Enum):
            RECTIFIED_RIGHT = 0
            RECTIFIED_LEFT = 1
            CENTER = 2


class StereoDepthProperties:
    class MedianFilter(enum.Enum):
        MEDIAN_OFF = 0
        KERNEL_3x3 = 3
        KERNEL_5x5 = 5
        KERNEL_7x7 = 7


class VideoEncoderProperties:
    class Profile(enum.Enum):
        H264_BASELINE = 0
        H264_HIGH = 1
        H264_MAIN = 2




class UsbSpeed(enum.IntEnum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5


class Port:
    """One input or output of a node; `link` goes from an output to an input."""

    def __init__(self, node, name, is_output):
        self.node = node
        self.name = name
        self.is_output = is_output

    def link(self, target):
        if not self.is_output:
            raise RuntimeError("link from input port %s" % self)
        if not isinstance(target, Port) or target.is_output:
            raise RuntimeError("link from %s to something that is not an input: %r" % (self, target))
        self.node.pipeline.links.append((self, target))

    def __repr__(self):
        return "%s.%s" % (self.node.label, self.name)


class Settings:
    """Records set*/enable* calls made on it into its node's `calls`."""

    def __init__(self, node, prefix):
        self._node = node
        self._prefix = prefix

    def __getattr__(self, name):
        if not (name.startswith("set") or name.startswith("enable")):
            raise AttributeError(name)

        def record(*args):
            self._node.calls.append((self._prefix + name, args))
        return record


class ScriptPorts:
    """The `inputs` or `outputs` of a Script node: ports made on first use."""

    def __init__(self, node, is_output):
        self._node = node
        self._is_output = is_output
        self.ports = {}

    def __getitem__(self, name):
        if name not in self.ports:
            self.ports[name] = Port(self._node, name, self._is_output)
        return self.ports[name]


# Ports of each node kind: (name, is_output); None marks a settings object.
_PORTS = {
    "IMU": [("out", True)],
    "MonoCamera": [("out", True), ("inputControl", False)],
    "ColorCamera": [("initialControl", None), ("isp", True), ("video", True), ("preview", True),
                    ("inputControl", False)],
    "ImageManip": [("initialConfig", None), ("inputImage", False), ("out", True)],
    "StereoDepth": [("initialConfig", None), ("left", False), ("right", False),
                    ("syncedLeft", True), ("syncedRight", True), ("depth", True),
                    ("rectifiedLeft", True), ("rectifiedRight", True)],
    "FeatureTracker": [("inputImage", False), ("passthroughInputImage", True),
                       ("outputFeatures", True)],
    "Script": [],
    "VideoEncoder": [("input", False), ("bitstream", True)],
    "XLinkIn": [("out", True)],
    "XLinkOut": [("input", False)],
}


class Node(Settings):
    def __init__(self, pipeline, kind):
        self.pipeline = pipeline
        self.kind = kind
        self.calls = []
        self.label = "%s#%d" % (kind, len(pipeline.nodes))
        Settings.__init__(self, self, "")
        for name, is_output in _PORTS[kind]:
            value = Settings(self, name + ".") if is_output is None else Port(self, name, is_output)
            object.__setattr__(self, name, value)
        if kind == "Script":
            self.inputs = ScriptPorts(self, False)
            self.outputs = ScriptPorts(self, True)

    def setting(self, name):
        """The arguments of the last call of that setting, or None."""
        for call, args in reversed(self.calls):
            if call == name:
                return args
        return None

    @property
    def streamName(self):
        args = self.setting("setStreamName")
        return args[0] if args else None


class node:
    class Script:
        kind = "Script"

    class VideoEncoder:
        kind = "VideoEncoder"


class Pipeline:
    def __init__(self):
        self.nodes = []
        self.links = []

    def _add(self, kind):
        made = Node(self, kind)
        self.nodes.append(made)
        return made

    def createIMU(self):
        return self._add("IMU")

    def createMonoCamera(self):
        return self._add("MonoCamera")

    def createColorCamera(self):
        return self._add("ColorCamera")

    def createStereoDepth(self):
        return self._add("StereoDepth")

    def createFeatureTracker(self):
        return self._add("FeatureTracker")

    def createImageManip(self):
        return self._add("ImageManip")

    def createXLinkIn(self):
        return self._add("XLinkIn")

    def createXLinkOut(self):
        return self._add("XLinkOut")

    def create(self, kind):
        return self._add(kind.kind)

    # Inspection helpers for tests.
    def ofKind(self, kind):
        return [n for n in self.nodes if n.kind == kind]

    def streams(self):
        """Stream names of the XLink nodes, in creation order."""
        return [n.streamName for n in self.nodes if n.kind in ("XLinkIn", "XLinkOut")]

    def stream(self, name):
        found = [n for n in self.nodes if n.streamName == name]
        return found[0] if found else None

    def sources(self, port):
        """The output ports linked to an input port."""
        return [source for source, target in self.links if target is port]


# --- Devices and their calibration -----------------------------------------

def _rotation_y(angle):
    import math
    c, s = math.cos(angle), math.sin(angle)
    return [[c, 0.0, s], [0.0, 1.0, 0.0], [-s, 0.0, c]]


def _matmul(a, b):
    return [[sum(a[i][k] * b[k][j] for k in range(len(b))) for j in range(len(b[0]))]
            for i in range(len(a))]


def _rigid(rotation, translation):
    return [list(rotation[i]) + [translation[i]] for i in range(3)] + [[0.0, 0.0, 0.0, 1.0]]


def _rigid_inverse(m):
    rt = [[m[j][i] for j in range(3)] for i in range(3)]
    t = [-sum(rt[i][k] * m[k][3] for k in range(3)) for i in range(3)]
    return _rigid(rt, t)


class CalibrationHandler:
    """A device's factory calibration. Each socket has intrinsics at 1280×800
    (scaled to the size asked for), distortion coefficients and a pose in the
    left camera's (CAM_B) frame; extrinsics come out in centimetres as DepthAI
    gives them."""

    REFERENCE_SIZE = (1280, 800)

    def __init__(self, boardName="OAK-D-S2", coefficientCount=14, eepromAsDict=True):
        self.boardName = boardName
        self.eepromAsDict = eepromAsDict
        back = _rotation_y(3.141592653589793)
        identity = _rotation_y(0.0)
        # socket -> (rotation, translation in metres) of the camera in CAM_B's frame
        self.poses = {
            CameraBoardSocket.CAM_A: (_rotation_y(0.02), [0.0375, 0.0, 0.001]),
            CameraBoardSocket.CAM_B: (identity, [0.0, 0.0, 0.0]),
            CameraBoardSocket.CAM_C: (identity, [0.075, 0.0, 0.0]),
            CameraBoardSocket.CAM_D: (back, [0.0, 0.0, -0.1]),
            CameraBoardSocket.CAM_E: (back, [0.075, 0.0, -0.1]),
        }
        self.coefficients = {
            socket: [0.01 * (int(socket) + 1)] + [0.001 * k for k in range(1, coefficientCount)]
            for socket in CameraBoardSocket
        }
        self.leftRectification = _rotation_y(0.01)
        self.rightRectification = _rotation_y(-0.01)

    def intrinsicsAtReference(self, socket):
        if getattr(self, "intrinsics", None) is not None:
            return [list(row) for row in self.intrinsics]
        n = int(socket)
        return [[795.0 + 5 * n, 0.0, 640.0 + n], [0.0, 796.0 + 5 * n, 400.0 - n], [0.0, 0.0, 1.0]]

    def getCameraIntrinsics(self, socket, width, height):
        k = self.intrinsicsAtReference(socket)
        sx, sy = width / self.REFERENCE_SIZE[0], height / self.REFERENCE_SIZE[1]
        return [[k[0][0] * sx, 0.0, k[0][2] * sx], [0.0, k[1][1] * sy, k[1][2] * sy],
                [0.0, 0.0, 1.0]]

    def getCameraExtrinsics(self, source, destination):
        """Maps points of the source camera into the destination camera (cm)."""
        to_left_source = _rigid(*self.poses[source])
        to_left_destination = _rigid(*self.poses[destination])
        m = _matmul(_rigid_inverse(to_left_destination), to_left_source)
        return [[m[i][j] * (100.0 if j == 3 and i < 3 else 1.0) for j in range(4)]
                for i in range(4)]

    def getDistortionCoefficients(self, socket):
        return list(self.coefficients[socket])

    def getStereoLeftRectificationRotation(self):
        return [list(row) for row in self.leftRectification]

    def getStereoRightRectificationRotation(self):
        return [list(row) for row in self.rightRectification]

    def eepromToJson(self):
        data = {"boardName": self.boardName, "version": 7}
        return data if self.eepromAsDict else list(data.items())


class Device:
    """A device: calibration reads, the connected sockets, output queues and
    input queues. In manual mode (no `playback`) tests fill the output queues
    by hand; in clocked mode a playback (see depthai.clocked) fills them as its
    clock runs, and control messages sent to the device steer its cameras."""

    def __init__(self, calibration=None, connectedCameras=None, usbSpeed=UsbSpeed.SUPER,
                 playback=None):
        self.calibration = calibration or CalibrationHandler()
        self.connectedCameras = list(connectedCameras if connectedCameras is not None else
                                     [CameraBoardSocket.CAM_A, CameraBoardSocket.CAM_B,
                                      CameraBoardSocket.CAM_C])
        self.usbSpeed = usbSpeed
        self.outputQueues = {}  # stream name -> every queue opened under it
        self.inputQueues = {}   # stream name -> the input queue
        self.playback = playback
        self._lock = _threading.RLock()

    def getOutputQueue(self, name, maxSize=30, blocking=True):
        queue = DataOutputQueue(name, maxSize, blocking,
                                self if self.playback is not None else None)
        self.outputQueues.setdefault(name, []).append(queue)
        return queue

    def getInputQueue(self, name):
        return self.inputQueues.setdefault(name, DataInputQueue(self, name))

    def _advance(self):
        with self._lock:
            self.playback.advance(self)

    def _received(self, name, message):
        if self.playback is not None:
            with self._lock:
                self.playback.received(name, message)

    def readCalibration(self):
        return self.calibration

    def getConnectedCameras(self):
        return list(self.connectedCameras)

    def getUsbSpeed(self):
        return self.usbSpeed


# --- Queues and messages -----------------------------------------------------


class Message:
    """A device message with a device time (seconds) and a sequence number."""

    def __init__(self, time, sequence=0, **attributes):
        self.time = time
        self.sequence = sequence
        for name, value in attributes.items():
            setattr(self, name, value)

    def getTimestampDevice(self):
        return _datetime.timedelta(seconds=self.time)

    def getSequenceNum(self):
        return self.sequence


class ImgFrame(Message):
    """An image message: pixels (a NumPy array viewing its own buffer), size,
    type, exposure (microseconds) and sensitivity."""

    class Type(enum.Enum):
        YUV420p = 0
        NV12 = 1
        RAW8 = 2
        RAW16 = 3
        GRAY8 = 4
        RGB888p = 5
        BGR888p = 6
        NONE = 7

    def __init__(self, time=0.0, sequence=0, width=0, height=0, type=None, data=None,
                 exposureTime=0, sensitivity=0, **attributes):
        Message.__init__(self, time, sequence, **attributes)
        self.width = width
        self.height = height
        self.type = type if type is not None else ImgFrame.Type.RAW8
        self.data = data
        self.exposureTime = exposureTime
        self.sensitivity = sensitivity

    def getExposureTime(self):
        return _datetime.timedelta(microseconds=self.exposureTime)

    def getSensitivity(self):
        return self.sensitivity

    def getData(self):
        # As DepthAI: a flat array of the frame's own bytes.
        return None if self.data is None else self.data.reshape(-1).view("uint8")

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getType(self):
        return self.type


class IMUReport:
    """One accelerometer or gyroscope sample with its device time."""

    def __init__(self, time, x, y, z):
        self.time = time
        self.x, self.y, self.z = x, y, z

    def getTimestampDevice(self):
        return _datetime.timedelta(seconds=self.time)


class IMUPacket:
    def __init__(self, acceleroMeter, gyroscope):
        self.acceleroMeter = acceleroMeter
        self.gyroscope = gyroscope


class IMUData(Message):
    def __init__(self, time=0.0, sequence=0, packets=()):
        Message.__init__(self, time, sequence)
        self.packets = list(packets)


class Point2f:
    def __init__(self, x, y):
        self.x, self.y = x, y


class TrackedFeature:
    def __init__(self, id, x, y):
        self.id = id
        self.position = Point2f(x, y)


class TrackedFeatures(Message):
    def __init__(self, time=0.0, sequence=0, trackedFeatures=()):
        Message.__init__(self, time, sequence)
        self.trackedFeatures = list(trackedFeatures)


class CameraControl:
    """A camera control message; the device applies what it carries when it is sent."""

    def __init__(self):
        self.exposure = None  # (exposure time in microseconds, sensitivity)

    def setManualExposure(self, exposureTime, sensitivity):
        self.exposure = (int(exposureTime), int(sensitivity))


class DataInputQueue:
    """A device input queue: keeps what was sent (control messages as the
    settings they carried at the time) and hands it to the device."""

    def __init__(self, device, name):
        self.device = device
        self.name = name
        self.sent = []

    def send(self, message):
        carried = message.exposure if isinstance(message, CameraControl) else message
        self.sent.append(carried)
        self.device._received(self.name, carried)


class DataOutputQueue:
    """A device output queue. In manual mode tests `push` messages into it; in
    clocked mode the device's playback fills it as its clock runs. Like
    DepthAI's non-blocking queues, a full queue drops its oldest message."""

    def __init__(self, name, maxSize, blocking, device=None):
        self.name = name
        self.maxSize = maxSize
        self.blocking = blocking
        self.messages = []
        self.gets = 0
        self.dropped = 0
        self.device = device

    def push(self, message):
        self.messages.append(message)
        if not self.blocking and self.maxSize and len(self.messages) > self.maxSize:
            self.messages.pop(0)
            self.dropped += 1

    def has(self):
        if self.device is not None:
            self.device._advance()
        return bool(self.messages)

    def get(self):
        self.gets += 1
        return self.messages.pop(0) if self.messages else None
