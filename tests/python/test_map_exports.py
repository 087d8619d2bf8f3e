"""Map exports (CSV, PLY, PCD) and the mesh files (OBJ, MTL, PNG) read back by
independent readers: numpy for the text, Open3D for point clouds, meshes and
images. The files are written by the engine's own writers through the
fixtures module."""
import os
import re

import numpy as np
import pytest

import tavirel  # noqa: F401  (the fixtures module needs the engine module loaded)
import _tavirel_fixtures as fixtures

o3d = pytest.importorskip("open3d")

# %.4f fields are within half a unit of their last digit; %g fields (6
# significant digits) within half a unit of their sixth digit.
FIXED_TOLERANCE = 5e-5 + 1e-9
GENERAL_RELATIVE = 5e-6 + 1e-9


def rotation_of(xyzw):
    x, y, z, w = xyzw
    q = np.array([w, x, y, z]) / np.linalg.norm([w, x, y, z])
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def expected_clouds(made):
    """World positions R p + t (double), normals R n (float), RGB bytes (0 0 0
    for a cloud without colours) of the key frames with clouds, in id order."""
    positions, normals, colors = [], [], []
    for frame in made["keyFrames"]:
        if "positions" not in frame or not frame["positions"]:
            continue
        r = rotation_of(frame["quaternion_xyzw"])
        t = np.array(frame["translation"])
        p = np.array(frame["positions"], dtype=np.float32).astype(np.float64)
        positions.append(p @ r.T + t)
        n = np.array(frame["normals"], dtype=np.float32)
        normals.append((n @ r.astype(np.float32).T).astype(np.float64))
        c = np.frombuffer(frame["colors"], dtype=np.uint8).reshape(-1, 3)
        colors.append(c if len(c) else np.zeros((len(p), 3), dtype=np.uint8))
    return np.vstack(positions), np.vstack(normals), np.vstack(colors)


def assert_general(actual, expected, atol=1e-12):
    """Numbers printed with 6 significant digits; `atol` covers what the
    expectation itself may differ by (single-precision normals: 1e-6)."""
    np.testing.assert_allclose(actual, expected, rtol=GENERAL_RELATIVE, atol=atol)


@pytest.fixture
def exports(tmp_path):
    names = ["map.csv", "map.sparse.csv", "map.ply", "map.pcd"]
    made = fixtures.writeMapExports(str(tmp_path), names)
    return tmp_path, made


def test_csv_read_by_numpy(exports):
    folder, made = exports
    lines = (folder / "map.csv").read_text().split("\n")
    assert lines[0] == "x,y,z,r,g,b,nx,ny,nz"
    data = np.loadtxt(folder / "map.csv", delimiter=",", skiprows=1)
    positions, normals, colors = expected_clouds(made)
    assert data.shape == (80, 9)
    assert_general(data[:, 0:3], positions)
    np.testing.assert_array_equal(data[:, 3:6], colors)
    assert (data[50:, 3:6] == 0).all()  # the cloud without colours
    assert_general(data[:, 6:9], normals, atol=1e-6)
    assert all(re.fullmatch(r"[^ ,]+(,[^ ,]+){8}", line) for line in lines[1:-1])


def test_sparse_csv_lists_the_map_points(exports):
    folder, made = exports
    text = (folder / "map.sparse.csv").read_text()
    assert text.startswith("x,y,z\n")
    data = np.loadtxt(folder / "map.sparse.csv", delimiter=",", skiprows=1)
    assert_general(data, np.array(made["mapPoints"]))


def test_ply_read_by_open3d(exports):
    folder, made = exports
    positions, normals, colors = expected_clouds(made)
    cloud = o3d.io.read_point_cloud(str(folder / "map.ply"))
    np.testing.assert_allclose(np.asarray(cloud.points), positions, atol=FIXED_TOLERANCE, rtol=0)
    np.testing.assert_allclose(np.asarray(cloud.normals), normals, atol=FIXED_TOLERANCE, rtol=0)
    np.testing.assert_array_equal(np.round(np.asarray(cloud.colors) * 255), colors)

    text = (folder / "map.ply").read_text()
    header, body = text.split("end_header\n")
    assert header == ("ply\nformat ascii 1.0\nelement vertex 80\n"
                      "property float x\nproperty float y\nproperty float z\n"
                      "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
                      "property float nx\nproperty float ny\nproperty float nz\n")
    body_lines = body.split("\n")[:-1]
    assert len(body_lines) == 80
    # Every cloud line ends with a space before its newline.
    assert all(re.fullmatch(r"(-?\d+\.\d{4} ){3}(\d+ ){3}(-?\d+\.\d{4} ){3}", line)
               for line in body_lines)


def test_ply_of_map_points_has_no_trailing_space(tmp_path):
    made = fixtures.writeMapExports(str(tmp_path), ["points.ply", "points.pcd"], withClouds=False)
    text = (tmp_path / "points.ply").read_text()
    header, body = text.split("end_header\n")
    assert "element vertex 20\n" in header and "red" not in header and "nx" not in header
    lines = body.split("\n")[:-1]
    assert len(lines) == 20 and not any(line.endswith(" ") for line in lines)
    assert_general(np.loadtxt(lines), np.array(made["mapPoints"]))
    cloud = o3d.io.read_point_cloud(str(tmp_path / "points.ply"))
    np.testing.assert_allclose(np.asarray(cloud.points), np.array(made["mapPoints"]),
                               rtol=GENERAL_RELATIVE)
    pcd = (tmp_path / "points.pcd").read_text()
    assert "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 20\n" in pcd


def test_pcd_read_by_open3d_and_its_rgb_float_unpacks(exports):
    folder, made = exports
    positions, _, colors = expected_clouds(made)
    text = (folder / "map.pcd").read_text()
    header = ("# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n"
              "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\n"
              "WIDTH 80\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS 80\nDATA ascii\n")
    assert text.startswith(header)
    lines = text[len(header):].split("\n")[:-1]
    assert all(re.fullmatch(r"(-?\d+\.\d{4} ){3}-?\d\.\d{18}e[+-]\d{2,3}", line) for line in lines)
    rgb = np.array([float(line.split(" ")[3]) for line in lines], dtype=np.float32)
    packed = rgb.view(np.uint32)
    unpacked = np.stack([(packed >> 16) & 255, (packed >> 8) & 255, packed & 255], axis=1)
    np.testing.assert_array_equal(unpacked, colors)
    assert ((packed >> 24) == 0).all()

    cloud = o3d.io.read_point_cloud(str(folder / "map.pcd"))
    np.testing.assert_allclose(np.asarray(cloud.points), positions, atol=FIXED_TOLERANCE, rtol=0)
    np.testing.assert_array_equal(np.round(np.asarray(cloud.colors) * 255), colors)


CORNER_FORMS = [
    # texture coordinates, normals, texture image, face corner pattern
    (False, False, False, r"\d+"),
    (True, False, False, r"\d+/\d+"),
    (False, True, False, r"\d+//\d+"),
    (True, True, False, r"\d+/\d+/\d+"),
    (True, True, True, r"\d+/\d+/\d+"),
]


@pytest.mark.parametrize("uv,normals,texture,corner", CORNER_FORMS)
def test_obj_corner_forms_and_open3d(tmp_path, uv, normals, texture, corner):
    path = tmp_path / "out" / "mesh.obj"
    made = fixtures.writeMesh(str(path), uv, normals, texture)
    lines = path.read_text().split("\n")[:-1]
    faces = [line for line in lines if line.startswith("f ")]
    assert len(faces) == 4
    assert all(re.fullmatch(r"f( %s){3}" % corner, line) for line in faces)
    vertex_lines = [line for line in lines if line.startswith("v ")]
    # 8 significant digits once a texture is written, 6 otherwise.
    assert vertex_lines[4] == ("v 0.25 0.5 1.1234568" if texture else "v 0.25 0.5 1.12346")
    assert (lines[0] == "mtllib mesh.mtl") == texture
    assert ("usemtl texture 1" in lines) == texture
    assert (tmp_path / "out" / "mesh.mtl").exists() == texture
    assert (tmp_path / "out" / "mesh.png").exists() == texture

    # Open3D makes one vertex per distinct corner (position, normal), so the
    # mesh is compared corner by corner.
    mesh = o3d.io.read_triangle_mesh(str(path), enable_post_processing=False)
    order = [1, 3, 0, 2] if texture else [0, 1, 2, 3]  # untextured faces first
    triangles = np.asarray(mesh.triangles)
    assert triangles.shape == (4, 3)
    corners = np.asarray(mesh.vertices)[triangles].reshape(-1, 3)
    expected_corners = np.array(made["positions"])[np.array(made["faces"])[order].reshape(-1)]
    np.testing.assert_allclose(corners, expected_corners, rtol=GENERAL_RELATIVE, atol=1e-7)
    if uv:
        indices = np.array(made["textureCoordinateIndices"])[order].reshape(-1)
        uvs = np.array(made["textureCoordinates"])[indices]
        np.testing.assert_allclose(np.asarray(mesh.triangle_uvs), uvs, rtol=GENERAL_RELATIVE,
                                   atol=1e-7)
    if normals:
        assert mesh.has_vertex_normals()
        indices = np.array(made["normalIndices"])[order].reshape(-1)
        normal_corners = np.asarray(mesh.vertex_normals)[triangles].reshape(-1, 3)
        np.testing.assert_allclose(normal_corners, np.array(made["normals"])[indices],
                                   rtol=GENERAL_RELATIVE, atol=1e-7)
    if texture:
        mtl = (tmp_path / "out" / "mesh.mtl").read_text().split("\n")
        assert mtl == ["newmtl texture 1", "Ka 1.000 1.000 1.000", "Kd 1.000000 1.000000 1.000000",
                       "Tr 1.000000", "illum 1", "Ns 0.000000", "map_Kd mesh.png", ""]
        # Open3D adds an empty default material and turns the texture upside
        # down (its texture origin is the bottom row).
        textures = [t for t in mesh.textures if not t.is_empty()]
        assert len(textures) == 1
        pixels = np.asarray(textures[0])
        bgr = np.frombuffer(made["textureBgr"], dtype=np.uint8).reshape(3, 4, 3)
        np.testing.assert_array_equal(pixels, bgr[::-1, :, ::-1])


def test_obj_stem_rules(tmp_path, monkeypatch):
    fixtures.writeMesh(str(tmp_path / "a.b.obj"), True, False, True)
    assert (tmp_path / "a.b.mtl").exists() and (tmp_path / "a.b.png").exists()
    assert (tmp_path / "a.b.obj").read_text().startswith("mtllib a.b.mtl\n")
    fixtures.writeMesh(str(tmp_path / "nodot"), True, False, True)
    assert (tmp_path / "nodot.mtl").read_text().endswith("map_Kd nodot.png\n")
    assert (tmp_path / "nodot.png").exists()
    # A name without any folder writes into the working directory.
    monkeypatch.chdir(tmp_path)
    fixtures.writeMesh("plain.obj", False, False, False)
    assert (tmp_path / "plain.obj").exists() and not (tmp_path / "plain.mtl").exists()


PNG_CASES = [
    # OpenCV type, channels, bytes per sample
    (0, 1, 1),    # CV_8UC1
    (2, 1, 2),    # CV_16UC1, stored high byte first
    (16, 3, 1),   # CV_8UC3, blue-green-red to red-green-blue
    (24, 4, 1),   # CV_8UC4, blue-green-red-alpha to red-green-blue-alpha
]


@pytest.mark.parametrize("cv_type,channels,sample_bytes", PNG_CASES)
def test_png_types(tmp_path, cv_type, channels, sample_bytes):
    path = str(tmp_path / "image.png")
    fixtures.saveMeshPng(path, cv_type)
    i = np.arange(2 * 3 * channels)
    values = (i * 37 + 1) % 256
    if sample_bytes == 2:
        values = values * 256 + (i * 11 + 3) % 256
    source = values.reshape(2, 3, channels) if channels > 1 else values.reshape(2, 3)
    if channels >= 3:
        source = source.copy()
        source[:, :, [0, 2]] = source[:, :, [2, 0]]
    with open(path, "rb") as f:
        png = f.read()
    # IHDR: width, height, bit depth, colour type (0 grey, 2 RGB, 6 RGBA).
    width, height = int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")
    assert (width, height) == (3, 2)
    assert png[24] == 8 * sample_bytes
    assert png[25] == {1: 0, 3: 2, 4: 6}[channels]
    if sample_bytes == 2:
        # Open3D reduces 16-bit images to 8 bits; Pillow keeps them.
        from PIL import Image
        image = np.asarray(Image.open(path)).astype(np.uint16)
    else:
        image = np.asarray(o3d.io.read_image(path))
    np.testing.assert_array_equal(image, source)


def test_png_unsupported_type(tmp_path):
    with pytest.raises(RuntimeError, match="^Tavirel error: unsupported image type$"):
        fixtures.saveMeshPng(str(tmp_path / "float.png"), 5)  # CV_32FC1
    assert not os.path.exists(tmp_path / "float.png")
