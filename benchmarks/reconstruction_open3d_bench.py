#!/usr/bin/python3
"""References for the dense reconstruction benchmarks, on one thread.

Extraction (default): Open3D's ScalableTSDFVolume with extract_triangle_mesh
on the same sphere (radius 0.3 in the unit cube, centre (0.013, -0.021,
0.007)) at the voxel size of our finest cell side, depths 8 and 10. Depth
images of the sphere are ray-cast here and integrated first; only the
extraction is timed.

Integration (argument "integration"): ScalableTSDFVolume.integrate of depth
images of the cell-tree benchmark's sphere (radius 0.5, centre (0.1, -0.2,
0.3), cameras 1.5 from the centre) at voxel 1/64, our finest cell side there,
with a truncation of 1.3 voxels (ours, in cell sides) and of 3 voxels; the
time per depth pixel that hits the sphere is the figure to set beside our
time per signed-distance sample. Open3D's cost follows the voxels a view
touches more than its pixels, so it runs on full 1280 x 960 images and on
images scaled to about a million sphere pixels in all, the point count of our
benchmark.

Scenes (argument "scenes", then optional case names): the sphere, the box on
a plane and the room with a column of tools/dense_eval, clean and with 5 mm
noise and 1 % outliers. build/tools/dense_eval/tavirel_dense_eval reconstructs
each with our mesh update (corners from planes and from fits) and writes the
same depth images and poses; ScalableTSDFVolume integrates them at our finest
cell side with a truncation of our truncation factor (1.3) times it, and of 3
voxels, within our 0.5 ... 4 m depth limits, extract_triangle_mesh extracts
the mesh, and the tool scores every mesh against the true surfaces with the
same figures.

Recording (argument "recording", then a simulated RGB-D recording folder
such as the benchmark sequence room-rgbd, and optionally the frame step of
the last row): tavirel_dense_eval runs SLAM through the replay on it and
reconstructs, for each row, our mesh from the key frames' depth images
(undistorted to the colour camera's pinhole, sampled every 5th pixel as the
engine's depth clouds are) with the row's poses: the final map's key frames
with their own poses and with their true poses, and every Nth frame (10) of
the whole recording with true poses. ScalableTSDFVolume integrates the same
full depth images with the same poses at our finest cell side and a
truncation of our factor (1.3) times it; both meshes are scored against the
recording's truth_mesh.obj over the true surface some key frame saw.

    OMP_NUM_THREADS=1 flock /tmp/bench-core7.lock taskset -c 7 \\
        /usr/bin/python3 benchmarks/reconstruction_open3d_bench.py \\
        [integration | scenes [CASE ...] | recording FOLDER [N]]

Needs python3-open3d, which is used for benchmarks and tests only.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import open3d as o3d

CENTRE = np.array([0.013, -0.021, 0.007])
RADIUS = 0.3
WIDTH, HEIGHT, FOCAL = 1280, 960, 1100.0


def look_at(eye, centre=CENTRE):
    forward = centre - eye
    forward /= np.linalg.norm(forward)
    up = np.array([0.0, 0.0, 1.0]) if abs(forward[2]) < 0.9 else np.array([0.0, 1.0, 0.0])
    right = np.cross(forward, up)
    right /= np.linalg.norm(right)
    down = np.cross(forward, right)
    rotation = np.stack([right, down, forward])  # world -> camera
    extrinsic = np.eye(4)
    extrinsic[:3, :3] = rotation
    extrinsic[:3, 3] = -rotation @ eye
    return extrinsic, rotation


def sphere_depth(eye, rotation, centre=CENTRE, radius=RADIUS, width=WIDTH, height=HEIGHT,
                 focal=FOCAL):
    u, v = np.meshgrid(np.arange(width), np.arange(height))
    rays_cam = np.stack([(u - width / 2 + 0.5) / focal, (v - height / 2 + 0.5) / focal,
                         np.ones_like(u, dtype=float)], axis=-1)
    rays = rays_cam @ rotation  # camera -> world directions (unnormalised, z = 1 in camera)
    oc = eye - centre
    a = np.sum(rays * rays, axis=-1)
    b = 2.0 * rays @ oc
    c = oc @ oc - radius * radius
    disc = b * b - 4 * a * c
    t = np.where(disc > 0, (-b - np.sqrt(np.maximum(disc, 0))) / (2 * a), 0.0)
    return np.where(disc > 0, t, 0.0).astype(np.float32)  # t is the camera-z depth


def views(count, centre=CENTRE, distance=1.2):
    golden = np.pi * (3.0 - np.sqrt(5.0))
    for i in range(count):
        z = 1.0 - 2.0 * (i + 0.5) / count
        r = np.sqrt(1.0 - z * z)
        yield centre + distance * np.array([np.cos(golden * i) * r, np.sin(golden * i) * r, z])


def run(depth, view_count):
    voxel = 1.0 / (1 << depth)
    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=voxel, sdf_trunc=3.0 * voxel,
        color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    intrinsic = o3d.camera.PinholeCameraIntrinsic(WIDTH, HEIGHT, FOCAL, FOCAL, WIDTH / 2 - 0.5,
                                                  HEIGHT / 2 - 0.5)
    colour = o3d.geometry.Image(np.zeros((HEIGHT, WIDTH, 3), np.uint8))
    for eye in views(view_count):
        extrinsic, rotation = look_at(eye)
        depth_image = o3d.geometry.Image(sphere_depth(eye, rotation))
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            colour, depth_image, depth_scale=1.0, depth_trunc=3.0, convert_rgb_to_intensity=False)
        volume.integrate(rgbd, intrinsic, extrinsic)
    start = time.process_time()
    mesh = volume.extract_triangle_mesh()
    seconds = time.process_time() - start
    triangles = len(mesh.triangles)
    vertices = np.asarray(mesh.vertices)
    distance = np.abs(np.linalg.norm(vertices - CENTRE, axis=1) - RADIUS) / voxel
    print(f"depth {depth:2d}: {seconds * 1e3:9.1f} ms, {triangles:9d} triangles, "
          f"{triangles / seconds / 1e3:8.1f} k triangles/s, vertex distance mean "
          f"{distance.mean():.4f} max {distance.max():.4f} voxels")


INTEGRATION_CENTRE = np.array([0.1, -0.2, 0.3])
INTEGRATION_RADIUS = 0.5


def run_integration(voxel, truncation, view_count, scale):
    """Depth images scaled by `scale` from 1280 x 960 (focal 1100)."""
    width, height = round(WIDTH * scale), round(HEIGHT * scale)
    focal = FOCAL * scale
    volume = o3d.pipelines.integration.ScalableTSDFVolume(
        voxel_length=voxel, sdf_trunc=truncation * voxel,
        color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
    intrinsic = o3d.camera.PinholeCameraIntrinsic(width, height, focal, focal, width / 2 - 0.5,
                                                  height / 2 - 0.5)
    colour = o3d.geometry.Image(np.zeros((height, width, 3), np.uint8))
    seconds = 0.0
    pixels = 0
    for eye in views(view_count, INTEGRATION_CENTRE, 1.5):
        extrinsic, rotation = look_at(eye, INTEGRATION_CENTRE)
        depth = sphere_depth(eye, rotation, INTEGRATION_CENTRE, INTEGRATION_RADIUS, width, height,
                             focal)
        pixels += int(np.count_nonzero(depth))
        rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
            colour, o3d.geometry.Image(depth), depth_scale=1.0, depth_trunc=3.0,
            convert_rgb_to_intensity=False)
        start = time.process_time()
        volume.integrate(rgbd, intrinsic, extrinsic)
        seconds += time.process_time() - start
    print(f"integration, voxel 1/{round(1 / voxel)}, truncation {truncation} voxels, "
          f"{view_count} views of {width} x {height}: {pixels} depth pixels on the sphere, "
          f"{seconds * 1e3:.1f} ms, {seconds / pixels * 1e9:.1f} ns per pixel, "
          f"{pixels / seconds / 1e6:.2f} M pixels/s")


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EVAL = os.environ.get("TAVIREL_DENSE_EVAL",
                      os.path.join(ROOT, "build", "tools", "dense_eval", "tavirel_dense_eval"))


def run_scene_case(folder, truncations, score=None):
    """`score(mesh path, cell)` gives the figures line of a mesh, led by the
    case name; the scene case's by default."""
    with open(os.path.join(folder, "case.json")) as f:
        case = json.load(f)
    width, height = case["width"], case["height"]
    intrinsic = o3d.camera.PinholeCameraIntrinsic(width, height, case["fx"], case["fy"],
                                                  case["cx"], case["cy"])
    voxel = case["cell"]
    colour = o3d.geometry.Image(np.zeros((height, width, 3), np.uint8))
    views = case["views"]
    images = []
    for view in views:
        depth = np.fromfile(os.path.join(folder, view["depth"]), np.float32).reshape(height, width)
        # Our limits are on the distance from the camera centre; Open3D's on z.
        u, v = np.meshgrid(np.arange(width), np.arange(height))
        ray = np.sqrt(((u - case["cx"]) / case["fx"]) ** 2 + ((v - case["cy"]) / case["fy"]) ** 2
                      + 1.0)
        distance = depth * ray
        depth = np.where((distance >= case["minimumDistance"])
                         & (distance <= case["maximumDistance"]), depth, 0.0).astype(np.float32)
        images.append((depth, np.linalg.inv(np.array(view["cameraToWorld"]))))
    for cells in truncations:
        volume = o3d.pipelines.integration.ScalableTSDFVolume(
            voxel_length=voxel, sdf_trunc=cells * voxel,
            color_type=o3d.pipelines.integration.TSDFVolumeColorType.NoColor)
        start = time.process_time()
        for depth, extrinsic in images:
            rgbd = o3d.geometry.RGBDImage.create_from_color_and_depth(
                colour, o3d.geometry.Image(depth), depth_scale=1.0, depth_trunc=100.0,
                convert_rgb_to_intensity=False)
            volume.integrate(rgbd, intrinsic, extrinsic)
        integration = time.process_time() - start
        start = time.process_time()
        mesh = volume.extract_triangle_mesh()
        extraction = time.process_time() - start
        path = os.path.join(folder, f"open3d_{cells}.ply")
        o3d.io.write_triangle_mesh(path, mesh, write_ascii=True)
        label = f"{case['case']} Open3D, truncation {cells} voxels"
        command = score(path) if score else [EVAL, "score", case["case"], path, str(voxel)]
        scored = subprocess.run(command, capture_output=True, text=True,
                                check=True).stdout.strip()
        print(label + scored[len(case["case"]):])
        print(f"    {integration / len(images) * 1e3:.1f} ms per key frame, final mesh "
              f"{(integration + extraction) * 1e3:.1f} ms (integration {integration * 1e3:.1f}, "
              f"extraction {extraction * 1e3:.1f})", flush=True)


SCENE_CASES = ["sphere-clean", "sphere-noisy", "box-clean", "box-noisy", "room-clean",
               "room-noisy"]


def run_scenes(names):
    for name in names or SCENE_CASES:
        with tempfile.TemporaryDirectory(dir="/tmp") as out:
            print(subprocess.run([EVAL, "scenes", "--out", out, "--cases", name],
                                 capture_output=True, text=True, check=True).stdout,
                  end="", flush=True)
            run_scene_case(os.path.join(out, name), (1.3, 3.0))


def run_recording(recording, every):
    with tempfile.TemporaryDirectory(dir="/tmp") as out:
        result = subprocess.run([EVAL, "recording", recording, "--out", out, "--every", every],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                check=True)
        print(result.stdout, end="", flush=True)
        for name in sorted(os.listdir(out)):
            folder = os.path.join(out, name)
            run_scene_case(folder, (1.3,),
                           lambda path, folder=folder: [EVAL, "score-recording", folder, path])


if __name__ == "__main__":
    if sys.argv[1:2] == ["scenes"]:
        run_scenes(sys.argv[2:])
    elif sys.argv[1:2] == ["recording"]:
        run_recording(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else "10")
    elif sys.argv[1:2] == ["integration"]:
        # Full images, and images scaled so that the 26 views hold about the
        # million depth pixels of the cell-tree benchmark's million points.
        for scale in (1.0, 0.285):
            for t in (1.3, 3.0):
                run_integration(1.0 / 64, t, 26, scale)
    else:
        depths = [int(d) for d in sys.argv[1:]] or [8, 10]
        for d in depths:
            run(d, 24)
