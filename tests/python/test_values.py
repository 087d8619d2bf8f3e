"""Enumerations, value records, matrices and cameras."""
import operator
import pickle

import numpy as np
import pytest

import tavirel
import _tavirel_fixtures as fixtures

K = [[400.0, 0.0, 320.0], [0.0, 400.0, 240.0], [0.0, 0.0, 1.0]]


@pytest.mark.parametrize("enumeration, name, value", [
    (tavirel.TrackingStatus, "INIT", 0),
    (tavirel.TrackingStatus, "TRACKING", 1),
    (tavirel.TrackingStatus, "LOST_TRACKING", 2),
    (tavirel.ColorFormat, "NONE", 0),
    (tavirel.ColorFormat, "GRAY", 1),
    (tavirel.ColorFormat, "RGB", 2),
    (tavirel.ColorFormat, "RGBA", 3),
    (tavirel.ColorFormat, "GRAY16", 7),
])
def test_enumeration_member(enumeration, name, value):
    member = getattr(enumeration, name)
    type_name = enumeration.__name__
    assert enumeration(value) == member
    assert int(member) == value and operator.index(member) == value
    assert (member.name, member.value) == (name, value)
    assert enumeration.__members__[name] == member
    assert repr(member) == "<%s.%s: %d>" % (type_name, name, value)
    assert str(member) == "%s.%s" % (type_name, name)
    assert hash(member) == value
    assert member != value  # never equal to a plain int
    assert pickle.loads(pickle.dumps(member)) == member


def test_enumerations_compare_only_within_themselves():
    assert tavirel.TrackingStatus.TRACKING != tavirel.ColorFormat.GRAY
    assert tavirel.TrackingStatus.INIT != 0
    assert tavirel.TrackingStatus.__doc__.startswith("Members:")


def test_unnamed_color_format_value():
    unnamed = tavirel.ColorFormat(5)
    assert unnamed.name == "???"
    assert repr(unnamed) == "<ColorFormat.???: 5>"
    assert len(tavirel.ColorFormat.__members__) == 5


@pytest.mark.parametrize("cls, args, fields", [
    (tavirel.Vector3d, (), (0.0, 0.0, 0.0)),
    (tavirel.Vector3d, (1, 2.5, -3), (1.0, 2.5, -3.0)),
    (tavirel.Vector3f, (0.5, 2, 3), (0.5, 2.0, 3.0)),
    (tavirel.PixelCoordinates, (), (0.0, 0.0)),
    (tavirel.PixelCoordinates, (3, 4.25), (3.0, 4.25)),
])
def test_value_constructors(cls, args, fields):
    value = cls(*args)
    assert tuple(getattr(value, axis) for axis in "xyz"[:len(fields)]) == fields


@pytest.mark.parametrize("call", [
    lambda: tavirel.Vector3d(1, 2),
    lambda: tavirel.Vector3d(x=1, y=2, z=3),
    lambda: tavirel.PixelCoordinates(1, 2, 3),
    lambda: tavirel.Vector3d("1", 2, 3),
])
def test_value_constructors_refuse_other_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("cls, rounded", [
    (tavirel.Vector3d, 0.1),
    (tavirel.Vector3f, 0.10000000149011612),
    (tavirel.PixelCoordinates, 0.10000000149011612),
])
def test_single_precision_fields_round(cls, rounded):
    value = cls()
    value.x = 0.1
    assert value.x == rounded


@pytest.mark.parametrize("cls", [
    tavirel.Quaternion, tavirel.Pose, tavirel.GnssVioOutput, tavirel.CameraPose,
    tavirel.VioOutput, tavirel.Bitmap, tavirel.Frame,
])
def test_classes_without_constructor(cls):
    qualified = "tavirel." + cls.__name__
    with pytest.raises(TypeError, match="^%s: No constructor defined!$" % qualified):
        cls()


def test_quaternion_fields_in_order_w_x_y_z():
    assert [n for n in vars(tavirel.Quaternion) if n in "wxyz"] == ["w", "x", "y", "z"]


def test_records_have_no_value_equality_and_default_repr():
    a, b = tavirel.Vector3d(1, 2, 3), tavirel.Vector3d(1, 2, 3)
    assert a != b
    assert repr(a).startswith("<tavirel.Vector3d object at ")


def test_record_properties_are_copies():
    pose = fixtures.vioOutput().pose
    first, second = pose.position, pose.position
    assert first is not second
    first.x = 99.0
    assert pose.position.x == 1.0 and second.x == 1.0
    pose.position = tavirel.Vector3d(5, 6, 7)
    assert (pose.position.x, pose.position.y, pose.position.z) == (5.0, 6.0, 7.0)
    orientation = pose.orientation
    orientation.w = 0.5
    assert pose.orientation.w == 1.0


def test_pose_matrix_round_trip():
    matrix = np.eye(4)
    matrix[:3, 3] = [1, 2, 3]
    pose = tavirel.Pose.fromMatrix(0.5, matrix)
    assert pose.time == 0.5
    result = pose.asMatrix()
    assert isinstance(result, np.ndarray) and result.dtype == np.float64
    assert result.shape == (4, 4)
    assert list(result[:, 3]) == [1.0, 2.0, 3.0, 1.0]
    back = tavirel.Pose.fromMatrix(1.0, result)
    assert (back.position.x, back.position.y, back.position.z) == (1.0, 2.0, 3.0)
    q = back.orientation
    assert (q.x, q.y, q.z, q.w) == (0.0, 0.0, 0.0, 1.0)
    assert tavirel.Pose.asMatrix.__doc__.splitlines()[0].endswith("-> numpy.ndarray")


def test_factory_method_through_an_instance_fails():
    pose = tavirel.Pose.fromMatrix(0.5, np.eye(4))
    with pytest.raises(TypeError):
        pose.fromMatrix(np.eye(4))


@pytest.mark.parametrize("matrix, accepted", [
    (K, True),
    (tuple(tuple(row) for row in K), True),
    (np.array(K), True),
    ([[400, 0, 320], [0, 400, 240], [0, 0, 1]], True),
    ([row + [0.0] for row in K], False),
    (K[:2], False),
    ("not a matrix", False),
])
def test_matrix_arguments(matrix, accepted):
    if accepted:
        camera = tavirel.Camera(matrix, 640, 480)
        assert np.array_equal(camera.getIntrinsicMatrix(), np.array(K))
    else:
        with pytest.raises(TypeError):
            tavirel.Camera(matrix, 640, 480)


def test_matrix_results_are_new_arrays():
    camera = tavirel.Camera(K, 640, 480)
    first, second = camera.getIntrinsicMatrix(), camera.getIntrinsicMatrix()
    assert first.dtype == np.float64 and first.shape == (3, 3)
    first[0, 0] = -1
    assert second[0, 0] == 400.0 and camera.getIntrinsicMatrix()[0, 0] == 400.0


def test_projection_clip_distances_are_single_precision():
    matrix = fixtures.failingCamera().getProjectionMatrixOpenGL(0.1, 100.0)
    assert matrix[0, 0] == 0.10000000149011612 and matrix[1, 1] == 100.0
    assert tavirel.Camera(K, 640, 480).getProjectionMatrixOpenGL(0.1, 100).shape == (4, 4)


def test_camera_projections():
    camera = tavirel.Camera(K, 640, 480)
    pixel = camera.rayToPixel(tavirel.Vector3d(0, 0, 1))
    assert (pixel.x, pixel.y) == (320.0, 240.0)
    ray = camera.pixelToRay(tavirel.PixelCoordinates(720, 240))
    assert (ray.x / ray.z, ray.y / ray.z) == (1.0, 0.0)
    assert camera.rayToPixel(tavirel.Vector3d(0, 0, -1)) is None  # behind the camera


def test_failed_projections_return_none():
    failing = fixtures.failingCamera()
    assert failing.pixelToRay(tavirel.PixelCoordinates(1, 1)) is None
    assert failing.rayToPixel(tavirel.Vector3d(0, 0, 1)) is None
    pose = fixtures.failingCameraPose()
    assert pose.pixelToWorld(tavirel.PixelCoordinates(1, 1)) is None
    assert pose.worldToPixel(tavirel.Vector3d(0, 0, 5)) is None


def test_camera_pose_of_an_output():
    output = fixtures.vioOutput()
    pose = output.getCameraPose(1)
    assert pose.camera is pose.camera  # the same shared camera, the same wrapper
    assert pose.getPosition().x == pytest.approx(1.1)
    origin, direction = pose.pixelToWorld(tavirel.PixelCoordinates(320, 240))
    assert isinstance(origin, tavirel.Vector3d) and isinstance(direction, tavirel.Vector3d)
    assert origin.x == pytest.approx(1.1) and direction.z > 0
    pixel = pose.worldToPixel(tavirel.Vector3d(1.1, 2, 13))
    assert (pixel.x, pixel.y) == pytest.approx((320, 240))
    world_to_camera = pose.getWorldToCameraMatrix()
    assert np.allclose(world_to_camera @ pose.getCameraToWorldMatrix(), np.eye(4))
    pose.velocity = tavirel.Vector3d(1, 1, 1)
    assert pose.velocity.x == 1.0


def test_gnss_output():
    gnss = fixtures.vioOutput(withGlobalPose=True).globalPose
    assert gnss.enuPositionCovariance == [[21.0, 22.0, 23.0], [24.0, 25.0, 26.0],
                                          [27.0, 28.0, 29.0]]
    assert isinstance(gnss.velocityCovariance, list)
    assert gnss.coordinates.latitude == 60.1 and gnss.velocity.x == 1.0
    assert isinstance(gnss.getEnuCameraPose(0, tavirel.WgsCoordinates()), tavirel.CameraPose)
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        gnss.getEnuCameraPose(1, tavirel.WgsCoordinates())


def test_feature_point_vector():
    points = tavirel.FeaturePointVector()
    assert len(points) == 0 and not points
    points.append(tavirel.FeaturePoint())
    assert len(points) == 1 and points
    points.extend([tavirel.FeaturePoint(), tavirel.FeaturePoint()])
    part = points[1:]
    assert isinstance(part, tavirel.FeaturePointVector) and len(part) == 2
    assert points[-1].id == 0 and points[0].position.x == 0.0
    for missing in ("count", "remove", "__contains__"):
        assert not hasattr(points, missing)
    with pytest.raises(IndexError):
        points[3]
    points.clear()
    with pytest.raises(IndexError):
        points.pop()


def test_feature_point_vector_is_private_to_the_module():
    # Another extension binding the same container type gets a class of its own.
    theirs = fixtures.featurePoints(2)
    assert type(theirs) is fixtures.FeaturePointVector
    assert fixtures.FeaturePointVector is not tavirel.FeaturePointVector
    assert len(theirs) == 2 and len(tavirel.FeaturePointVector()) == 0
