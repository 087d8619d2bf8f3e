"""The mapping submodule over fabricated mapper outputs."""
import gc

import numpy as np
import pytest

import tavirel
import _tavirel_fixtures as fixtures

mapping = tavirel.mapping


def key_frame(output, key_frame_id):
    return output.map.keyFrames[key_frame_id]


def test_mapper_output_fields():
    output = fixtures.mapperOutput()
    assert output.finalMap is True
    assert output.updatedKeyFrames == [5, 3]
    assert output.updatedMapPoints == [4, 9, 2]
    assert isinstance(output.map, mapping.Map) and isinstance(output.mesh, mapping.Mesh)
    assert fixtures.mapperOutput(withMesh=False).mesh is None


def test_id_lists_are_new_on_every_read():
    output = fixtures.mapperOutput()
    first = output.updatedKeyFrames
    first.append(99)
    assert output.updatedKeyFrames == [5, 3]


def test_dicts_are_in_ascending_id_order():
    world = fixtures.mapperOutput().map
    assert list(world.keyFrames) == [3, 5, 7]
    assert list(world.mapPoints) == [2, 4, 9]
    assert [kf.id for kf in world.keyFrames.values()] == [3, 5, 7]
    assert world.keyFrames is not world.keyFrames


def test_map_points_refer_into_the_map():
    world = fixtures.mapperOutput().map
    point = world.mapPoints[4]
    point.x = 40.0
    assert world.mapPoints[4].x == 40.0
    del world
    gc.collect()
    assert point.x == 40.0  # kept alive by the point


def test_angular_velocity_is_a_copy():
    frame_of = key_frame(fixtures.mapperOutput(), 3)
    velocity = frame_of.angularVelocity
    velocity.x = -1.0
    assert frame_of.angularVelocity.x == 0.5
    assert frame_of.angularVelocity.z == 3.0


def test_shared_objects_keep_their_wrapper():
    output = fixtures.mapperOutput()
    kf = key_frame(output, 3)
    assert kf is key_frame(output, 3)
    assert kf.frameSet.primaryFrame is kf.frameSet.primaryFrame


@pytest.mark.parametrize("key_frame_id, present", [
    (3, {"primaryFrame", "secondaryFrame", "rgbFrame", "depthFrame"}),
    (5, {"primaryFrame"}),
    (7, {"primaryFrame"}),
])
def test_absent_cameras_are_none(key_frame_id, present):
    frame_set = key_frame(fixtures.mapperOutput(), key_frame_id).frameSet
    for name in ("primaryFrame", "secondaryFrame", "rgbFrame", "depthFrame"):
        assert (getattr(frame_set, name) is not None) == (name in present), name


def test_frames():
    frame_set = key_frame(fixtures.mapperOutput(), 3).frameSet
    primary, depth = frame_set.primaryFrame, frame_set.depthFrame
    assert primary.depthScale == -1.0 and depth.depthScale == 0.001
    assert depth.image.toArray().dtype == np.uint16
    assert key_frame(fixtures.mapperOutput(), 5).frameSet.primaryFrame.image is None
    features = primary.sparseFeatures
    assert isinstance(features, tavirel.FeaturePointVector)
    assert [f.id for f in features] == [42, 43]
    assert features[0].pixelCoordinates.y == 2.5
    features.pop()  # refers to the frame's own list
    assert len(primary.sparseFeatures) == 1
    pose = primary.cameraPose
    pose.velocity = tavirel.Vector3d(0, 0, 9)
    assert primary.cameraPose.velocity.z == 9.0


def test_visual_markers():
    primary = key_frame(fixtures.mapperOutput(), 3).frameSet.primaryFrame
    (marker,) = primary.visualMarkers
    assert (marker.id, marker.size, marker.hasPose) == (11, pytest.approx(0.2), True)
    assert (marker.center.x, marker.center.y) == (4.0, 3.0)
    corners = marker.corners
    assert [(c.x, c.y) for c in corners] == [(3, 2), (5, 2), (5, 4), (3, 4)]
    corners[0].x = 100.0
    assert marker.corners[0].x == 3.0
    assert marker.pose.position.x == 1.0
    del primary
    gc.collect()
    assert marker.id == 11  # the marker keeps its frame alive
    with pytest.raises(AttributeError):
        marker.id = 3


def test_frame_set_methods_return_frames():
    frame_set = key_frame(fixtures.mapperOutput(), 3).frameSet
    primary, secondary, depth = (frame_set.primaryFrame, frame_set.secondaryFrame,
                                 frame_set.depthFrame)
    assert frame_set.getUndistortedFrame(primary) is primary
    undistorted = frame_set.getUndistortedFrame(secondary)
    assert isinstance(undistorted, mapping.Frame) and undistorted is not secondary
    assert frame_set.getAlignedDepthFrame(primary) is depth  # same camera: already aligned
    aligned = frame_set.getAlignedDepthFrame(frame_set.rgbFrame)
    assert aligned is not depth and aligned.depthScale == 0.001


@pytest.mark.parametrize("key_frame_id, method, argument, message", [
    (3, "getUndistortedFrame", None, "getUndistortedFrame called with null distortedFrame"),
    (5, "getUndistortedFrame", "primaryFrame", "getUndistortedFrame called with null distortedFrame"),
    (3, "getAlignedDepthFrame", None, "getAlignedDepthFrame called with null target"),
    (7, "getAlignedDepthFrame", None, "getAlignedDepthFrame called with null target"),
    (7, "getAlignedDepthFrame", "primaryFrame", "getAlignedDepthFrame called with null depth frame"),
])
def test_frame_set_method_errors(key_frame_id, method, argument, message):
    frame_set = key_frame(fixtures.mapperOutput(), key_frame_id).frameSet
    frame = getattr(frame_set, argument) if argument else None
    with pytest.raises(RuntimeError) as error:
        getattr(frame_set, method)(frame)
    assert str(error.value) == "Tavirel error: " + message


def test_frame_set_methods_refuse_a_top_level_frame():
    frame_set = key_frame(fixtures.mapperOutput(), 3).frameSet
    with pytest.raises(TypeError):
        frame_set.getUndistortedFrame(fixtures.frame())


def test_point_cloud_with_normals_and_grey_colours():
    cloud = key_frame(fixtures.mapperOutput(), 3).pointCloud
    assert (cloud.size(), cloud.empty(), cloud.hasNormals(), cloud.hasColors()) == (2, False, True, True)
    positions = cloud.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (2, 3)
    assert np.array_equal(positions, [[1, 2, 3], [4, 5, 6]])
    positions[0, 0] = -1
    assert cloud.getPositionData()[0, 0] == 1.0
    assert np.array_equal(cloud.getNormalData(), [[0, 0, 1], [0, 1, 0]])
    assert cloud.getRGB24(1) == [200, 200, 200]
    colours = cloud.getRGB24Data()
    assert colours.dtype == np.uint8
    assert colours.tolist() == [cloud.getRGB24(0), cloud.getRGB24(1)]
    p = cloud.getPosition(1)
    assert isinstance(p, tavirel.Vector3f) and (p.x, p.y, p.z) == (4, 5, 6)


def test_point_cloud_with_colours_and_no_normals():
    cloud = fixtures.coloredCloud()
    assert cloud.getRGB24Data().tolist() == [[255, 0, 0], [0, 255, 0], [0, 0, 255]]
    assert not cloud.hasNormals()
    normals = cloud.getNormalData()  # missing data: an empty array, never a read of nothing
    assert normals.shape == (0, 3) and normals.dtype == np.float32
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        cloud.getNormal(0)


def test_empty_point_cloud():
    cloud = key_frame(fixtures.mapperOutput(), 7).pointCloud
    assert (cloud.size(), cloud.empty()) == (0, True)
    for getter in ("getPositionData", "getNormalData", "getRGB24Data"):
        array = getattr(cloud, getter)()
        assert array.shape == (0, 3), getter
    assert key_frame(fixtures.mapperOutput(), 5).pointCloud is None


@pytest.mark.parametrize("getter, index, error", [
    ("getPosition", 2, IndexError),
    ("getRGB24", 2, IndexError),
    ("getNormal", 5, IndexError),
    ("getPosition", -1, TypeError),
    ("getPosition", 2.0, TypeError),
])
def test_point_cloud_index_errors(getter, index, error):
    cloud = key_frame(fixtures.mapperOutput(), 3).pointCloud
    with pytest.raises(error):
        getattr(cloud, getter)(index)


@pytest.mark.parametrize("normals", [False, True])
def test_mesh(normals):
    mesh = fixtures.mapperOutput(meshNormals=normals).mesh
    assert (mesh.empty(), mesh.vertexCount(), mesh.faceCount()) == (False, 4, 2)
    assert (mesh.hasNormals(), mesh.normalCount()) == (normals, 1 if normals else 0)
    positions = mesh.getPositionData()
    assert positions.dtype == np.float32 and positions.shape == (4, 3)
    faces = mesh.getFaceVertices()
    assert faces.dtype == np.uint32 and faces.tolist() == [[0, 1, 2], [1, 3, 2]]
    normal_data, face_normals = mesh.getNormalData(), mesh.getFaceNormals()
    assert normal_data.dtype == np.float32 and face_normals.dtype == np.uint32
    assert normal_data.shape == ((1, 3) if normals else (0, 3))
    assert face_normals.shape == ((2, 3) if normals else (0, 3))


@pytest.mark.parametrize("cls", [mapping.MapperOutput, mapping.Map, mapping.KeyFrame, mapping.Mesh,
                                 mapping.FrameSet, mapping.Frame, mapping.PointCloud,
                                 mapping.VisualMarker])
def test_mapping_classes_cannot_be_made_from_python(cls):
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()


@pytest.mark.parametrize("name", ["map", "finalMap", "mesh", "updatedKeyFrames"])
def test_mapper_output_is_read_only(name):
    output = fixtures.mapperOutput()
    with pytest.raises(AttributeError):
        setattr(output, name, None)


def test_everything_reached_stays_valid_without_the_output():
    output = fixtures.mapperOutput()
    cloud = key_frame(output, 3).pointCloud
    image = key_frame(output, 3).frameSet.rgbFrame.image
    del output
    gc.collect()
    assert cloud.size() == 2
    assert image.toArray().shape == (6, 8, 3)
