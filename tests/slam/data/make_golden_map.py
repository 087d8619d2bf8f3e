#!/usr/bin/python3
"""Writes golden_map.bin, a tiny binary SLAM map holding every record kind,
straight from the file format's field table (little-endian, no alignment):

  version          i32 length, one i32 per character
  descriptors      i32 size, i32 count, count x (i32 index, size bytes)
  map points       i32 count, per point: i32 id, 3 f64, i32 n,
                   n x (i32 index, 4 x 32-bit key point words 1, 2, 3, 5)
  cameras          i32 count, per camera: i32 id, pose, i32 type, i32 n, n f64
  key frames       i32 count, per key frame: i32 id, f64 time, pose, pose,
                   i32 previous, i32 linked, [pose, 18 f32], i32 n observations
                   (f32 depth, u8 flag, i32 map point, i32 m, m x (i32, f32, f32)),
                   i32 n loop links (i32 from, i32 to, pose, 18 f32),
                   i32 points, 3 f32 each, i32 normals, 3 f32 each,
                   i32 colours, 3 u8 each, u8 absolute sample [f64 time, 3 f64,
                   9 f64, u8, 4 f64, 9 f64], u8 kind 3, u8 kind 2, u8 kind 4
  pose             16 f64, the 4x4 matrix in column-major order

The map: map points 5 and 7 share one descriptor storage (table entries 1 and
2), map point 9 has its own (entry 3); cameras 0 (pinhole) and 1 (BAL); key
frame 1 with a coloured cloud with normals, an absolute pose sample, a kind-3
marker and a loop-closure link to 3; key frame 2 linked to 1 by an odometry
link, with kind-2 and kind-4 markers; key frame 3 after 2 without link, with
a cloud of positions only and a loop-closure link back to 1.

    /usr/bin/python3 tests/slam/data/make_golden_map.py
"""
import os
import struct

out = bytearray()


def i32(v):
    out.extend(struct.pack("<i", v))


def f32(v):
    out.extend(struct.pack("<f", v))


def f64(v):
    out.extend(struct.pack("<d", v))


def u8(v):
    out.extend(struct.pack("<B", v))


def pose(rotation_diagonal, translation):
    """Poses with rotations about a coordinate axis by 0 or 180 degrees: their
    matrices are exact in any arithmetic."""
    m = [[0.0] * 4 for _ in range(4)]
    for i in range(3):
        m[i][i] = float(rotation_diagonal[i])
        m[i][3] = float(translation[i])
    m[3][3] = 1.0
    for col in range(4):
        for row in range(4):
            f64(m[row][col])


IDENTITY = (1, 1, 1)
HALF_TURN_X = (1, -1, -1)
HALF_TURN_Z = (-1, -1, 1)


def key_point(direction, log_scale):
    for v in direction:
        f32(v)
    f32(log_scale)  # word 5; word 4 (the scale factor) is not stored


def matrix3_diagonal(d):
    for col in range(3):
        for row in range(3):
            f64(d[row] if row == col else 0.0)


# Version.
version = "1.38.3"
i32(len(version))
for c in version:
    i32(ord(c))

# Descriptor table.
i32(4)
i32(3)
for index, data in ((1, (1, 2, 3, 4)), (2, (5, 6, 7, 8)), (3, (9, 10, 11, 12))):
    i32(index)
    out.extend(bytes(data))

# Map points.
A = ((0.5, -0.25, 1.0), 0.75)
B = ((0.0, 1.0, 0.0), -1.5)
C = ((1.0, 0.0, 0.0), 0.125)
i32(3)
for point_id, position, descriptors in (
        (5, (1.0, 2.0, 3.0), ((1, A), (2, B))),
        (7, (-1.0, 0.5, 4.0), ((1, A), (2, B))),
        (9, (0.25, -2.0, 8.0), ((3, C),))):
    i32(point_id)
    for v in position:
        f64(v)
    i32(len(descriptors))
    for index, (direction, log_scale) in descriptors:
        i32(index)
        key_point(direction, log_scale)

# Cameras.
i32(2)
i32(0)
pose(IDENTITY, (0, 0, 0))
i32(1)
i32(4)
for v in (400.0, 410.0, 320.0, 240.0):
    f64(v)
i32(1)
pose(HALF_TURN_Z, (0.125, 0, 0))
i32(2)
i32(3)
for v in (500.0, 0.01, -0.002):
    f64(v)


def observation(depth, flag, point_id, references):
    f32(depth)
    u8(flag)
    i32(point_id)
    i32(len(references))
    for camera, x, y in references:
        i32(camera)
        f32(x)
        f32(y)


def statistics(values):
    for v in values:
        f32(v)


# Key frames.
i32(3)

# Key frame 1.
i32(1)
f64(0.5)
pose(IDENTITY, (0, 0, 0))
pose(HALF_TURN_X, (1.0, 2.0, 3.0))
i32(0)
i32(0)
i32(2)
observation(2.5, 1, 5, ((0, 10.5, 20.25), (1, 11.0, 21.0)))
observation(-1.0, 0, 7, ((0, 30.0, 40.0),))
i32(1)
i32(1)
i32(3)
pose(IDENTITY, (0.5, 0, 0))
statistics([k * 0.5 for k in range(18)])
i32(2)
for p in ((0.5, 1.0, 2.0), (-1.0, 0.0, 4.0)):
    for v in p:
        f32(v)
i32(2)
for n in ((0.0, 0.0, 1.0), (1.0, 0.0, 0.0)):
    for v in n:
        f32(v)
i32(2)
out.extend(bytes((255, 0, 0, 10, 20, 30)))
u8(1)
f64(0.75)
for v in (1.0, 2.0, 3.0):
    f64(v)
matrix3_diagonal((0.5, 0.5, 0.25))
u8(1)
for v in (0.0, 0.0, 0.0, 1.0):
    f64(v)
matrix3_diagonal((0.125, 0.125, 0.0625))
u8(1)  # kind 3
u8(0)  # kind 2
u8(0)  # kind 4

# Key frame 2.
i32(2)
f64(1.0)
pose(IDENTITY, (0.5, 0, 0))
pose(IDENTITY, (1.5, 2.0, 3.0))
i32(1)
i32(1)
pose(HALF_TURN_Z, (-0.5, 0, 0))
statistics([(k + 1) * 0.25 for k in range(18)])
i32(2)
observation(1.25, 1, 9, ((1, 5.5, 6.5),))
observation(-1.0, 0, 5, ((0, 12.0, 22.0), (1, 13.0, 23.0), (0, 14.0, 24.0)))
i32(0)
i32(0)
i32(0)
i32(0)
u8(0)
u8(0)  # kind 3
u8(1)  # kind 2
u8(1)  # kind 4

# Key frame 3.
i32(3)
f64(1.5)
pose(HALF_TURN_Z, (1.0, 0, 0))
pose(IDENTITY, (2.0, 2.0, 3.0))
i32(2)
i32(0)
i32(1)
observation(3.0, 0, 9, ((0, 7.0, 8.0),))
i32(1)
i32(3)
i32(1)
pose(IDENTITY, (-0.5, 0, 0))
statistics([1.0] * 18)
i32(1)
for v in (0.0, 0.5, 1.0):
    f32(v)
i32(0)
i32(0)
u8(0)
u8(0)
u8(0)
u8(0)

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden_map.bin"), "wb") as f:
    f.write(out)
