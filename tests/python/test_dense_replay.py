"""Dense reconstruction end to end from Python on a simulated RGB-D recording:
the mapper's outputs carry a mesh that grows with the map, the textured mesh
written at shut-down is read back by Open3D with its texture, and its vertices
lie on the scene's true surfaces (truth_mesh.obj beside the recording)."""
import json
import os
import subprocess

import numpy as np
import pytest

import tavirel
import tavirel_native

o3d = pytest.importorskip("open3d")

# The finest cells are at most twice the minimum half cell side (0.05 m).
CELL_SIDE = 0.1

# A short walk in the room: 2 s at rest, then 1.6 s of walking, colour with
# aligned depth of 1.5 mm noise at 1 m and dropouts at grazing angles.
WALK = ["--rgbd", "--cameras", "1", "--duration", "3.6", "--stationary", "2", "--width", "320",
        "--height", "240", "--fps", "30", "--seed", "3", "--depth-noise", "0.0015",
        "--dropout-angle", "80", "--threads", "2"]


def simulator():
    build = os.path.dirname(os.path.dirname(os.path.abspath(tavirel_native.__file__)))
    path = os.path.join(build, "tools", "sim", "tavirel_sim")
    if not os.path.exists(path):
        pytest.skip("tavirel_sim is not built")
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("dense") / "rgbd"
    subprocess.run([simulator(), "--output", str(folder), *WALK], check=True,
                   capture_output=True)
    return str(folder)


def true_camera_poses(folder):
    """(time, camera-to-world) of every frame, from the recording's truth."""
    with open(os.path.join(folder, "calibration.json")) as f:
        imu_to_camera = np.array(json.load(f)["cameras"][0]["imuToCamera"])
    poses = []
    with open(os.path.join(folder, "data.jsonl")) as f:
        for line in f:
            entry = json.loads(line)
            if "groundTruth" not in entry:
                continue
            p, q = entry["groundTruth"]["position"], entry["groundTruth"]["orientation"]
            imu_to_world = np.eye(4)
            imu_to_world[:3, :3] = o3d.geometry.get_rotation_matrix_from_quaternion(
                [q["w"], q["x"], q["y"], q["z"]])
            imu_to_world[:3, 3] = [p["x"], p["y"], p["z"]]
            poses.append((entry["time"], imu_to_world @ np.linalg.inv(imu_to_camera)))
    return poses


def nearest(poses, time):
    return min(poses, key=lambda p: abs(p[0] - time))[1]


def test_a_textured_mesh_of_the_true_surfaces(recording, tmp_path):
    mesh_path = str(tmp_path / "mesh" / "room.obj")
    faces, key_frames = [], {}

    def mapper(output):
        faces.append((output.mesh.faceCount() if output.mesh is not None else 0,
                      output.finalMap))
        if output.finalMap:
            for key_frame_id, key_frame in output.map.keyFrames.items():
                pose = key_frame.frameSet.primaryFrame.cameraPose
                key_frames[key_frame_id] = (pose.pose.time,
                                            np.array(pose.getCameraToWorldMatrix()))

    # The colour and depth cameras of the recording are the input's two
    # cameras; every key frame is kept at shut-down so that the final mesh
    # covers the whole walk.
    configuration = {"useStereo": True, "useSlam": True, "denseReconstruction": True,
                     "denseTexturing": True, "denseMaxAtlasSize": 2048,
                     "shutdownRemovedKeyFrames": 0, "denseMeshPath": mesh_path}
    replay = tavirel.Replay(recording, mapper, configuration=configuration)
    # At a quarter of the recorded rate, as a host streams it, so that the
    # worker's meshes reach the outputs even on a loaded machine.
    replay.setPlaybackSpeed(0.25)
    try:
        replay.runReplay()
    finally:
        replay.close()

    # How many updates finish between two key frames depends on the
    # machine; the file holds the final map's mesh, of all the key frames.
    assert faces and faces[-1][1], faces
    during = [count for count, final in faces[:-1] if count > 0]
    print("mesh faces of the mapper outputs:", [count for count, _ in faces])
    assert during, faces

    for suffix in (".obj", ".mtl", ".png"):
        assert os.path.exists(str(tmp_path / "mesh" / ("room" + suffix))), suffix
    mesh = o3d.io.read_triangle_mesh(mesh_path, True)
    with open(mesh_path) as f:
        face_lines = sum(1 for line in f if line.startswith("f "))
    assert len(mesh.triangles) == face_lines > max(during)
    assert mesh.has_triangle_uvs() and mesh.has_textures()
    texture = np.asarray(mesh.textures[0])
    assert texture.ndim == 3 and texture.shape[2] == 3 and texture.max() > 0
    uvs = np.asarray(mesh.triangle_uvs)
    assert len(uvs) == 3 * face_lines
    assert (uvs >= 0.0).all() and (uvs <= 1.0).all()

    # The odometry's world against the scene's: the first key frame's pose
    # against its true pose.
    truth_poses = true_camera_poses(recording)
    assert len(key_frames) >= 4
    first_time, first_pose = key_frames[min(key_frames)]
    to_scene = nearest(truth_poses, first_time) @ np.linalg.inv(first_pose)
    truth = o3d.io.read_triangle_mesh(os.path.join(recording, "truth_mesh.obj"))
    scene = o3d.t.geometry.RaycastingScene()
    scene.add_triangles(o3d.t.geometry.TriangleMesh.from_legacy(truth))
    vertices = np.asarray(mesh.vertices) @ to_scene[:3, :3].T + to_scene[:3, 3]
    distance = scene.compute_distance(o3d.core.Tensor(vertices.astype(np.float32))).numpy()
    print("vertices to the true surfaces: mean %.3f p95 %.3f max %.3f m" %
          (distance.mean(), np.percentile(distance, 95), distance.max()))
    # The zero crossing lies inside a finest cell; the rim of the seen area,
    # meshed from coarser cells, and the key-frame poses add to it.
    assert distance.mean() < 0.5 * CELL_SIDE
    assert np.percentile(distance, 95) < 2.0 * CELL_SIDE
    assert distance.max() < 4.0 * CELL_SIDE
