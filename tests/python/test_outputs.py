"""VioOutput, Bitmap.toArray and Frame."""
import gc

import numpy as np
import pytest

import tavirel
import _tavirel_fixtures as fixtures


def numbered(first):
    return np.arange(first, first + 9, dtype=np.float64).reshape(3, 3)


def test_output_values():
    output = fixtures.vioOutput()
    assert output.status == tavirel.TrackingStatus.TRACKING
    assert output.pose.time == 1.5 and output.pose.position.z == 3.0
    assert (output.velocity.x, output.angularVelocity.z) == (0.1, -3.0)
    assert output.tag == 7
    assert output.globalPose is None
    assert output.asJson() == '{"time":1.5,"tag":7}'


@pytest.mark.parametrize("name, first", [("positionCovariance", 1), ("velocityCovariance", 11)])
def test_output_covariances_are_new_arrays(name, first):
    output = fixtures.vioOutput()
    a, b = getattr(output, name), getattr(output, name)
    assert a is not b
    assert a.dtype == np.float64 and a.shape == (3, 3) and a.flags.c_contiguous
    assert np.array_equal(a, numbered(first))
    a[0, 0] = -5
    assert getattr(output, name)[0, 0] == first


def test_pose_trail_refers_into_the_output():
    output = fixtures.vioOutput()
    trail = output.poseTrail
    assert [pose.time for pose in trail] == [1.4, 1.3, 1.2]
    assert trail is not output.poseTrail
    status = output.status
    del output, trail[1:]
    gc.collect()
    assert trail[0].position.x == pytest.approx(0.9)  # the output is kept alive
    assert status == tavirel.TrackingStatus.TRACKING


def test_output_camera_poses():
    output = fixtures.vioOutput()
    assert output.getCameraPose(0).pose.position.x == 1.0
    for index in (-1, 2):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            output.getCameraPose(index)
    with pytest.raises(TypeError):
        output.getCameraPose("0")


def test_output_global_pose_is_shared():
    output = fixtures.vioOutput(withGlobalPose=True)
    assert output.globalPose is output.globalPose
    assert isinstance(output.globalPose, tavirel.GnssVioOutput)


@pytest.mark.parametrize("name", ["tag", "status", "pose", "globalPose"])
def test_output_properties_are_read_only(name):
    output = fixtures.vioOutput()
    with pytest.raises(AttributeError):
        setattr(output, name, getattr(output, name))


@pytest.mark.parametrize("make", [fixtures.bitmap, fixtures.engineBitmap])
@pytest.mark.parametrize("color_format, shape, strides, dtype", [
    (tavirel.ColorFormat.GRAY, (480, 640), (640, 1), np.uint8),
    (tavirel.ColorFormat.GRAY16, (480, 640), (1280, 2), np.uint16),
    (tavirel.ColorFormat.RGB, (480, 640, 3), (1920, 3, 1), np.uint8),
    (tavirel.ColorFormat.RGBA, (480, 640, 4), (2560, 4, 1), np.uint8),
])
def test_bitmap_to_array(make, color_format, shape, strides, dtype):
    bitmap = make(640, 480, int(color_format))
    assert (bitmap.getWidth(), bitmap.getHeight()) == (640, 480)
    assert bitmap.getColorFormat() == color_format
    array = bitmap.toArray()
    assert (array.shape, array.strides, array.dtype) == (shape, strides, dtype)
    assert array.flags.owndata and array.flags.writeable and array.flags.c_contiguous
    raw = np.frombuffer(array.tobytes(), dtype=np.uint8)
    assert np.array_equal(raw, np.arange(raw.size) % 251)
    array[...] = 0
    assert np.array_equal(bitmap.toArray().tobytes(), raw.tobytes())
    del bitmap
    gc.collect()
    assert array.sum() == 0  # the copy outlives its bitmap


def test_empty_bitmap_gives_an_empty_array():
    assert fixtures.bitmap(0, 0, int(tavirel.ColorFormat.RGB)).toArray().shape == (0, 0, 3)


@pytest.mark.parametrize("value", [0, 4, 5, 6, 8, 9])
def test_bitmap_to_array_refuses_other_formats(value, capfd):
    bitmap = fixtures.bitmap(4, 4, value)
    with pytest.raises(RuntimeError) as error:
        bitmap.toArray()
    assert str(error.value) == "Tavirel Unsupported color format: %d" % value
    assert capfd.readouterr().err == "Tavirel ERROR: Unsupported color format: %d\n" % value


def test_frame():
    frame = fixtures.frame(index=1)
    assert frame.index == 1
    assert frame.image.toArray().shape == (48, 64)
    assert frame.image is frame.image
    assert fixtures.frame(withImage=False).image is None
    pose = frame.cameraPose  # refers into the frame
    pose.velocity = tavirel.Vector3d(4, 5, 6)
    assert frame.cameraPose.velocity.x == 4.0
    del frame
    gc.collect()
    assert pose.pose.time == 2.0
    with pytest.raises(AttributeError):
        fixtures.frame().index = 3
