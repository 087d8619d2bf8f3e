"""Calibration JSON made from DepthAI test-double device calibrations."""
import json
import math

import numpy as np
import pytest

import depthai as dai
import tavirel
import _tavirel_fixtures as fixtures

Configuration = tavirel.depthai.Configuration
ZERO = [[0.0] * 4 for _ in range(4)]
PINHOLE, BROWN_CONRADY = 0, 2

DEFAULT_BOARD = [[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025], [0, 0, 0, 1]]
DM_BOARD = [[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]]
SR_BOARD = [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]

MONO_BW_TEXT = (
    '{"cameras":[{"focalLengthX":402.5,"focalLengthY":403,"principalPointX":321,'
    '"principalPointY":199,"imageWidth":640,"imageHeight":400,'
    '"imuToCamera":[[0,-1,0,-0.023],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]],'
    '"model":"brown-conrady","distortionCoefficients":[0.03,0.001,0.002,0.003,0.004,0.005,'
    '0.006,0,0,0,0,0,0,0]},{"focalLengthX":400,"focalLengthY":400.5,"principalPointX":320.5,'
    '"principalPointY":199.5,"imageWidth":640,"imageHeight":400,'
    '"imuToCamera":[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]],'
    '"model":"brown-conrady","distortionCoefficients":[0.02,0.001,0.002,0.003,0.004,0.005,'
    '0.006,0,0,0,0,0,0,0]}],"auxiliary":[{"focalLengthX":1,"focalLengthY":1,'
    '"principalPointX":0,"principalPointY":0,"imageWidth":1920,"imageHeight":1080,'
    '"rgbToPrimary":[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"brown-conrady",'
    '"distortionCoefficients":[0,0,0,0,0,0,0,0,0,0,0,0,0,0]}]}')


def convert(device=None, override=ZERO, **options):
    return fixtures.deviceCalibration(Configuration(**options), override, device or dai.Device())


def rotation_y(angle):
    c, s = math.cos(angle), math.sin(angle)
    m = np.eye(4)
    m[:3, :3] = [[c, 0, s], [0, 1, 0], [-s, 0, c]]
    return m


def test_monocular_without_colour_camera(capfd):
    device = dai.Device(dai.CalibrationHandler("BW1098", coefficientCount=7),
                        connectedCameras=[dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C])
    result = convert(device, useStereo=False)
    assert result["json"] == MONO_BW_TEXT
    assert capfd.readouterr().err == (
        "Tavirel WARN: Setting color->primary calibration to identity matrix!\n"
        + "Tavirel WARN: Expected 14 distortion coefficients, but got 7. Appending 0s...\n" * 2
        + "Tavirel WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n")
    assert result["colorIntrinsics"] == np.eye(3).tolist() and result["colorDistortion"] == []


def test_default_stereo():
    calibration = dai.CalibrationHandler("OAK-D-S2-POE")
    result = convert(dai.Device(calibration))
    text = json.loads(result["json"])
    left, right = text["cameras"]
    assert left["model"] == right["model"] == "pinhole"
    k_right = calibration.getCameraIntrinsics(dai.CameraBoardSocket.CAM_C, 640, 400)
    for camera in (left, right):  # both carry the right camera's intrinsics
        assert (camera["focalLengthX"], camera["principalPointX"]) == (k_right[0][0], k_right[0][2])
        assert (camera["imageWidth"], camera["imageHeight"]) == (640, 400)
    extrinsics = np.array(calibration.getCameraExtrinsics(dai.CameraBoardSocket.CAM_B,
                                                          dai.CameraBoardSocket.CAM_C))
    extrinsics[:3, 3] *= 0.01
    np.testing.assert_allclose(left["imuToCamera"], rotation_y(0.01) @ DM_BOARD, atol=1e-5)
    np.testing.assert_allclose(right["imuToCamera"], rotation_y(-0.01) @ extrinsics @ DM_BOARD,
                               atol=1e-5)
    (auxiliary,) = text["auxiliary"]
    assert (auxiliary["imageWidth"], auxiliary["imageHeight"]) == (1920, 1080)
    assert len(auxiliary["distortionCoefficients"]) == 14
    colour = np.array(calibration.getCameraExtrinsics(dai.CameraBoardSocket.CAM_A,
                                                      dai.CameraBoardSocket.CAM_B))
    colour[:3, 3] *= 0.01
    np.testing.assert_allclose(auxiliary["rgbToPrimary"], rotation_y(0.01) @ colour, atol=1e-5)
    np.testing.assert_allclose(result["rgbToPrimary"], auxiliary["rgbToPrimary"], atol=1e-5)
    assert result["frameSize"] == (640, 400) and result["colorSensorSize"] == (1920, 1080)
    assert result["colorOutputSize"] == (1920, 1080) and result["depthScale"] == 0.001
    assert result["colorResolution"] is dai.ColorCameraProperties.SensorResolution.THE_1080_P


def test_rae_back_cameras(capfd):
    device = dai.Device(dai.CalibrationHandler("RAE-1"))
    result = convert(device, internalParameters={"isRae": "true", "useRaeBackCameras": "True"})
    left, right = json.loads(result["json"])["cameras"]
    calibration = device.calibration
    extrinsics = np.array(calibration.getCameraExtrinsics(dai.CameraBoardSocket.CAM_D,
                                                          dai.CameraBoardSocket.CAM_E))
    extrinsics[:3, 3] *= 0.01
    board = np.array(fixtures.boardImuToCameraLeft("RAE-1", ZERO))
    np.testing.assert_allclose(right["imuToCamera"], rotation_y(-0.01) @ extrinsics @ board,
                               atol=1e-5)
    k = calibration.getCameraIntrinsics(dai.CameraBoardSocket.CAM_E, 640, 400)
    assert left["focalLengthX"] == k[0][0]
    assert result["colorSensorSize"] == (1280, 720)
    assert "Setting color->primary calibration to identity matrix!" in capfd.readouterr().err


def test_colour_tracking_puts_the_colour_camera_first():
    result = convert(useColor=True)
    text = json.loads(result["json"])
    assert "auxiliary" not in text
    colour, primary = text["cameras"]
    assert (colour["imageWidth"], colour["imageHeight"], colour["model"]) == (
        640, 360, "brown-conrady")
    assert primary["model"] == "pinhole" and primary["imageWidth"] == 640
    assert result["rgbToPrimary"] == np.eye(4).tolist()
    assert result["colorOutputSize"] == (640, 360)


def test_gnss_offset_ends_the_text():
    offset = tavirel.Vector3d()
    offset.x, offset.y, offset.z = 0.1, 0.0, -0.2
    result = convert(imuToGnss=offset)
    assert result["json"].endswith(',"imuToGnss":[0.1,0,-0.2]}')


@pytest.mark.parametrize("options", [
    {}, {"useStereo": False}, {"useColor": True}, {"forceUnrectified": True},
    {"internalParameters": {"isRae": "true"}}, {"inputResolution": "800p"},
])
def test_engine_reads_the_text(options):
    offset = tavirel.Vector3d()
    offset.x, offset.y, offset.z = 0.5, 0.25, -1.0
    result = convert(imuToGnss=offset, **options)
    read = fixtures.engineCalibration(result["json"])
    written = json.loads(result["json"])["cameras"]
    assert len(read["cameras"]) == len(written) == 2
    for engine, text in zip(read["cameras"], written):
        assert engine["imageWidth"] == text["imageWidth"]
        assert engine["focalLengthX"] == pytest.approx(text["focalLengthX"])
        assert engine["model"] == (PINHOLE if text["model"] == "pinhole" else BROWN_CONRADY)
        np.testing.assert_allclose(engine["imuToCamera"], text["imuToCamera"], atol=1e-6)
    assert read["imuToGnss"] == (0.5, 0.25, -1.0)


@pytest.mark.parametrize("board, expected, warns", [
    ("BW1098OBC", DEFAULT_BOARD, False),
    ("OAK-D-S2-POE", DM_BOARD, False),
    ("DM9098", DM_BOARD, False),
    ("XX-OAK-D-SR-YY", SR_BOARD, False),
    ("OAK_D_SR", SR_BOARD, False),
    ("rae", DEFAULT_BOARD, True),
    ("", DEFAULT_BOARD, True),
])
def test_board_tables(board, expected, warns, capfd):
    np.testing.assert_allclose(fixtures.boardImuToCameraLeft(board, ZERO), expected)
    err = capfd.readouterr().err
    assert ("unrecoginzed OAK board name '%s'\n" % board in err) == warns


@pytest.mark.parametrize("corner", [1.0, float("nan")])
def test_override_wins_over_every_board(corner):
    override = np.eye(4).tolist()
    override[0][3] = 0.5
    override[3][3] = corner
    got = fixtures.boardImuToCameraLeft("OAK-D-S2", override)
    assert got[0][3] == 0.5


def test_eeprom_as_mapping_items_and_unsuitable_height(capfd):
    device = dai.Device(dai.CalibrationHandler("OAK-D-S2", eepromAsDict=False))
    assert json.loads(convert(device)["json"])["cameras"]
    with pytest.raises(RuntimeError) as raised:
        convert(useColorStereoCameras=True, inputResolution="720p", forceUnrectified=True,
                useFeatureTracker=False)
    assert str(raised.value) == "Tavirel cannot find suitable color resolution"
    assert "Tavirel WARN: unsuitable mono height 720\n" in capfd.readouterr().err
