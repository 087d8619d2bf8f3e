#!/usr/bin/python3
"""Reference for the iso-surface extraction benchmark: Open3D's
ScalableTSDFVolume with extract_triangle_mesh on the same sphere (radius 0.3 in
the unit cube, centre (0.013, -0.021, 0.007)) at the voxel size of our finest
cell side, depths 8 and 10. Depth images of the sphere are ray-cast here and
integrated first; only the extraction is timed, on one thread.

    OMP_NUM_THREADS=1 flock /tmp/core7.lock taskset -c 7 \\
        /usr/bin/python3 benchmarks/reconstruction_open3d_bench.py

Needs python3-open3d, which is used for benchmarks and tests only.
"""
import os
import sys
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np
import open3d as o3d

CENTRE = np.array([0.013, -0.021, 0.007])
RADIUS = 0.3
WIDTH, HEIGHT, FOCAL = 1280, 960, 1100.0


def look_at(eye):
    forward = CENTRE - eye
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


def sphere_depth(eye, rotation):
    u, v = np.meshgrid(np.arange(WIDTH), np.arange(HEIGHT))
    rays_cam = np.stack([(u - WIDTH / 2 + 0.5) / FOCAL, (v - HEIGHT / 2 + 0.5) / FOCAL,
                         np.ones_like(u, dtype=float)], axis=-1)
    rays = rays_cam @ rotation  # camera -> world directions (unnormalised, z = 1 in camera)
    oc = eye - CENTRE
    a = np.sum(rays * rays, axis=-1)
    b = 2.0 * rays @ oc
    c = oc @ oc - RADIUS * RADIUS
    disc = b * b - 4 * a * c
    t = np.where(disc > 0, (-b - np.sqrt(np.maximum(disc, 0))) / (2 * a), 0.0)
    return np.where(disc > 0, t, 0.0).astype(np.float32)  # t is the camera-z depth


def views(count):
    golden = np.pi * (3.0 - np.sqrt(5.0))
    for i in range(count):
        z = 1.0 - 2.0 * (i + 0.5) / count
        r = np.sqrt(1.0 - z * z)
        yield CENTRE + 1.2 * np.array([np.cos(golden * i) * r, np.sin(golden * i) * r, z])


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


if __name__ == "__main__":
    depths = [int(d) for d in sys.argv[1:]] or [8, 10]
    for d in depths:
        run(d, 24)
