"""SLAM through the replay of the sample recording, from Python: the mapper's
objects as the real wrappers deliver them, a map saved at shut-down and loaded
again by a second pass, broken map files, and the point-cloud exports that the
save path's name chooses, read back by numpy and Open3D."""
import importlib.util
import os
import shutil

import numpy as np
import pytest

import tavirel

RECORDING = os.path.join(os.path.dirname(__file__), "..", "..", "data", "sample", "recording")
EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "replay_trajectory.py")


@pytest.fixture
def folder(tmp_path):
    """A copy of the sample recording, so that nothing is written next to the original."""
    copy = tmp_path / "recording"
    shutil.copytree(RECORDING, copy)
    return str(copy)


def load_example():
    found = importlib.util.spec_from_file_location("replay_trajectory", EXAMPLE)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class Output:
    """What a test needs of one output; the engine's own objects go back to
    its pool at once."""

    def __init__(self, output):
        p, q = output.pose.position, output.pose.orientation
        self.time = output.pose.time
        self.position = (p.x, p.y, p.z)
        self.orientation = (q.x, q.y, q.z, q.w)
        self.status = output.status


def play(folder, configuration, mapper=None, **times):
    """The outputs of one replay as fast as it goes."""
    outputs = []
    replay = tavirel.Replay(folder, mapper, configuration=configuration, **times) if mapper else \
        tavirel.Replay(folder, configuration=configuration, **times)
    replay.setOutputCallback(lambda output: outputs.append(Output(output)))
    replay.setPlaybackSpeed(-1.0)
    try:
        replay.runReplay()
    finally:
        replay.close()
    return outputs


def trajectory(outputs):
    return [(o.time, o.position, o.orientation)
            for o in outputs if o.status == tavirel.TrackingStatus.TRACKING]


def stereo_depth(**more):
    """SLAM with stereo point clouds. The recording's images are as its cameras
    saw them (lens distortion, a small relative rotation), so the engine
    rectifies them before matching; every key frame keeps the stereo cloud of
    its frame set, and stereoFeatureDepths gives the features their depths
    from the same stereo depth."""
    configuration = {"useSlam": True, "computeStereoPointCloud": True,
                     "stereoFeatureDepths": True, "undistort": True}
    configuration.update(more)
    return configuration


def test_the_mapper_delivers_frame_sets_and_point_clouds(folder):
    """Each key frame's first output carries its images, which undistort to
    an image; with stereo depth its point cloud is non-empty and finite."""
    seen = {"undistorted": 0, "clouds": 0, "points": 0, "finite": True, "outputs": 0}
    delivered = set()

    def mapper(output):
        seen["outputs"] += 1
        assert isinstance(output, tavirel.mapping.MapperOutput)
        for key_frame_id, key_frame in output.map.keyFrames.items():
            if key_frame_id in delivered:
                continue
            delivered.add(key_frame_id)
            frame_set = key_frame.frameSet
            assert isinstance(frame_set, tavirel.mapping.FrameSet)
            primary = frame_set.primaryFrame
            assert primary is not None and primary.image is not None, key_frame_id
            undistorted = frame_set.getUndistortedFrame(primary)
            image = undistorted.image.toArray()
            assert image.shape[:2] == (400, 640)
            seen["undistorted"] += 1
            cloud = key_frame.pointCloud
            if cloud is not None and not cloud.empty():
                positions = cloud.getPositionData()
                assert positions.shape == (cloud.size(), 3)
                seen["clouds"] += 1
                seen["points"] += cloud.size()
                seen["finite"] = seen["finite"] and bool(np.isfinite(positions).all())

    outputs = play(folder, stereo_depth(), mapper)
    print("mapper objects: %d outputs, %d key frames undistorted, %d clouds of %d points in all" %
          (seen["outputs"], seen["undistorted"], seen["clouds"], seen["points"]))
    assert outputs
    assert seen["undistorted"] >= 5
    assert seen["clouds"] == seen["undistorted"]
    assert seen["points"] > 0 and seen["finite"]


def test_a_saved_map_is_relocalised_in_by_a_second_pass(folder, tmp_path):
    """Pass 1 saves its map at shut-down; pass 2 loads it as a fixed map: no
    TRACKING output until SLAM has relocalised, then TRACKING outputs in pass
    1's world, which pass 1's own alignment puts onto the truth."""
    example = load_example()
    truth = example.read_recording(folder)[0]
    map_path = str(tmp_path / "map.bin")
    pass1 = play(folder, {"useSlam": True, "mapSavePath": map_path})
    assert os.path.getsize(map_path) > 1000

    pairs1, first_rotation = example.associate(trajectory(pass1), truth)
    rotation, translation = example.align_yaw_translation(pairs1, first_rotation)

    pass2 = play(folder, {"useSlam": True, "fixedMap": True, "emitInitOutputs": True,
                          "mapLoadPath": map_path})
    statuses = [o.status for o in pass2]
    assert tavirel.TrackingStatus.TRACKING in statuses, "the second pass never relocalised"
    first = statuses.index(tavirel.TrackingStatus.TRACKING)
    assert first > 0
    after = statuses[first:]
    share = after.count(tavirel.TrackingStatus.TRACKING) / len(after)
    pairs2, _ = example.associate(trajectory(pass2), truth)
    errors = np.array([np.linalg.norm(rotation @ e + translation - g) for _, e, g in pairs2])
    print("map reload from Python: first TRACKING %.2f s after the first output, %.1f %% "
          "TRACKING after it; under pass 1's alignment median %.4f m, max %.4f m (%d poses)" %
          (pass2[first].time - pass2[0].time, 100 * share, np.median(errors),
           errors.max(), len(errors)))
    assert share > 0.8
    assert np.median(errors) < 0.07
    assert errors.max() < 0.2


@pytest.mark.parametrize("kind", ["missing", "truncated", "foreign"])
def test_a_broken_map_file_raises_from_the_replay(folder, tmp_path, kind):
    path = str(tmp_path / ("%s.bin" % kind))
    if kind == "truncated":
        saved = str(tmp_path / "whole.bin")
        play(folder, {"useSlam": True, "mapSavePath": saved})
        with open(saved, "rb") as whole:
            data = whole.read()
        with open(path, "wb") as half:
            half.write(data[:len(data) // 2])
    elif kind == "foreign":
        with open(path, "w", encoding="utf-8") as text:
            text.write("x,y,z\n1,2,3\n")
    message = ("failed to open %s for reading" if kind == "missing"
               else "failed to read map from %s") % path
    with pytest.raises(RuntimeError) as raised:
        # The first SLAM step runs at about 3 s of data time.
        play(folder, {"useSlam": True, "fixedMap": True, "mapLoadPath": path}, stopTime=4.5)
    assert str(raised.value) == "Tavirel error: " + message


def final_counts(output):
    """Points of the key frames' clouds and map points of the final map."""
    clouds = sum(kf.pointCloud.size() for kf in output.map.keyFrames.values()
                 if kf.pointCloud is not None and not kf.pointCloud.empty())
    return clouds, len(output.map.mapPoints)


def read_csv(path):
    with open(path, encoding="utf-8") as text:
        header = text.readline().strip().split(",")
    values = np.loadtxt(path, delimiter=",", skiprows=1, ndmin=2)
    return header, values


@pytest.mark.parametrize("name", ["map.ply", "map.pcd", "map.csv", "map.sparse.csv", "map._"])
def test_the_save_path_suffix_chooses_the_export(folder, tmp_path, name):
    """At shut-down of the stereo-depth replay the map is exported as the name
    says, with as many points as the final map's clouds (or its map points for
    the sparse export)."""
    finals = []

    def mapper(output):
        if output.finalMap:
            finals.append(output)

    path = str(tmp_path / name)
    play(folder, stereo_depth(mapSavePath=path), mapper)
    assert len(finals) == 1
    clouds, map_points = final_counts(finals[0])
    assert clouds > 0 and map_points > 0
    sparse = name == "map.sparse.csv"
    expected = map_points if sparse else clouds
    if name.endswith(".csv"):
        header, values = read_csv(path)
        assert header[:3] == ["x", "y", "z"]
        if sparse:
            assert header == ["x", "y", "z"]
        else:
            assert len(header) in (3, 6, 9)
        count = len(values)
        assert np.isfinite(values).all()
    else:
        o3d = pytest.importorskip("open3d")
        cloud_path = str(tmp_path / "map.pcd") if name == "map._" else path
        cloud = o3d.io.read_point_cloud(cloud_path)
        points = np.asarray(cloud.points)
        count = len(points)
        assert np.isfinite(points).all()
        if name == "map._":
            binary = str(tmp_path / "map.bin")
            assert os.path.getsize(binary) > 1000
            assert not os.path.exists(path)
    print("%s: %d points written, final map: %d cloud points, %d map points" %
          (name, count, clouds, map_points))
    assert count == expected
