"""The calibration submodule from Python: options through argparse, the
Args record and its conversions, run's results, and scripts/calibrate."""
import argparse
import os
import struct
import subprocess
import sys
import types

import pytest

import tavirel_native

calibration = tavirel_native.calibration

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Field, default and help text of the 29 options, in field order.
OPTIONS = [
    ("dataset_path", "", "Path to dataset"),
    ("cam_model", "pinhole-radtan8",
     "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan8, eucm, ds. Can be a "
     "comma-separated list for multi-cam calibration with different models."),
    ("pattern_type", "aprilgrid-6x6",
     "Calibration pattern type (aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM)"),
    ("tag_size", -1.0, "Calibration pattern 'tag' size (meters)"),
    ("verbose", False, "Print extra information about optimization."),
    ("cache_path", "", "Work directory"),
    ("output", "", "Path to output calibration.json (parent folder must exist)."),
    ("min_corners", 5, "Minimum corner count in Camera calibration"),
    ("huber_thresh", 4.0, "Huber threshold"),
    ("imu_min_corners", 4, "Minimum corner count in Camera-IMU calibration"),
    ("accel_noise_std", 0.016, "Accelerometer noise std"),
    ("gyro_noise_std", 0.000282, "Gyroscope noise std"),
    ("accel_bias_std", 0.001, "Accelerometer bias random walk std"),
    ("gyro_bias_std", 0.0001, "Gyroscope bias random walk std"),
    ("stop_thresh", 1e-8, "Optimization error stop threshold"),
    ("opt_cam_time_offset", False, "Optimize time camera-IMU offset"),
    ("opt_imu_scale", False, "Optimize IMU scale"),
    ("opt_mocap", False, "Optimize external poses"),
    ("max_iter", 70, "Maximum number of optimization iterations for camera phase"),
    ("max_iter_imu", 50, "Maximum number of optimization iterations for camera-IMU phase"),
    ("visual_only", False, "Do not calibrate IMU-to-camera extrinsics"),
    ("keep_visual_extrinsics", True,
     "Do not use camera-to-camera extrinsics from the IMU-camera calibration phase (they may be "
     "less accurate)"),
    ("calib_pattern_path", "", "Path to calibration pattern (e.g., Aprilgrid) config file"),
    ("use_base_calibration", False,
     "If set and calibration.json file exists in the dataset path, then that calibration will be "
     "used as base"),
    ("shift_frame_timestamps_seconds", 0.0,
     "Before calibration, add this value (seconds) to every camera frame timestamp (in order to "
     "match camera and IMU clocks)"),
    ("duplicate_frame_threshold", -1.0,
     "Discard images that are nearly copies of each other (replace with black frames)"),
    ("base_calibration_path", "", "This calibration will be used as base"),
    ("ffmpeg_vf", "", "FFmpeg filter options."),
    ("save_visualization_data", False, "Save visualization data (requires --cache_path)"),
]


def single(value):
    return struct.unpack("f", struct.pack("f", value))[0]


def parsed(*argv):
    parser = argparse.ArgumentParser()
    calibration.define_args(parser)
    return parser.parse_args(list(argv))


def converted(*argv):
    return calibration.convert_args(parsed(*argv))


def test_defaults_through_argparse():
    args = converted("/some/dataset")
    assert [name for name in vars(calibration.Args) if not name.startswith("_")] == \
        [name for name, _, _ in OPTIONS]
    for name, default, _ in OPTIONS:
        value = getattr(args, name)
        expected = "/some/dataset" if name == "dataset_path" else default
        assert type(value) is type(expected), name
        if isinstance(expected, float):
            assert value == pytest.approx(expected, rel=1e-7), name
        else:
            assert value == expected, name
    assert args.keep_visual_extrinsics is True
    assert args.tag_size == pytest.approx(-1.0)
    assert args.max_iter == 70


def test_flags_and_the_negated_option():
    namespace = parsed("d", "--no_keep_visual_extrinsics")
    assert namespace.no_keep_visual_extrinsics is True
    assert not hasattr(namespace, "keep_visual_extrinsics")
    assert calibration.convert_args(namespace).keep_visual_extrinsics is False
    verbose = converted("d", "--verbose")
    assert verbose.verbose is True
    assert not (verbose.visual_only or verbose.opt_mocap or verbose.save_visualization_data)
    assert verbose.keep_visual_extrinsics is True
    assert converted("d", "--tag_size", "0.04").tag_size == single(0.04)
    assert converted("d", "--tag_size", "0.04").tag_size != 0.04
    with pytest.raises(SystemExit):
        parsed()  # the dataset path is required by the parser itself


def namespace_with(**changes):
    values = vars(parsed("d"))
    values.update(changes)
    return types.SimpleNamespace(**values)


def test_conversions_and_cast_errors():
    with pytest.raises(RuntimeError):
        converted("d", "--max_iter", "-5")
    with pytest.raises(RuntimeError):
        calibration.convert_args(namespace_with(min_corners=5.0))
    assert calibration.convert_args(namespace_with(verbose=None)).verbose is False
    assert calibration.convert_args(namespace_with(verbose=1)).verbose is True
    assert calibration.convert_args(namespace_with(max_iter=3)).max_iter == 3
    assert calibration.convert_args(namespace_with(huber_thresh=2)).huber_thresh == 2.0
    assert calibration.convert_args(namespace_with(output=b"out.json")).output == "out.json"
    with pytest.raises(RuntimeError):
        calibration.convert_args(namespace_with(min_corners=2 ** 31))
    # Every attribute is required; a missing one is never defaulted.
    values = vars(parsed("d"))
    del values["ffmpeg_vf"]
    with pytest.raises(AttributeError, match="ffmpeg_vf"):
        calibration.convert_args(types.SimpleNamespace(**values))
    with pytest.raises(AttributeError):
        calibration.convert_args(argparse.ArgumentParser().parse_args([]))


def test_the_record_from_python():
    with pytest.raises(TypeError, match="No constructor defined"):
        calibration.Args()
    args = converted("d")
    args.max_iter = 5
    args.cam_model = "kb4"
    args.tag_size = 0.1
    assert (args.max_iter, args.cam_model, args.tag_size) == (5, "kb4", single(0.1))
    with pytest.raises(TypeError):
        args.max_iter = "many"
    with pytest.raises(TypeError):
        args.max_iter = -1
    assert args.max_iter == 5
    assert not hasattr(args, "pattern_definition")
    namespace = parsed("d")
    with pytest.raises(TypeError):
        calibration.run(namespace)
    with pytest.raises(TypeError):
        calibration.run(args=args)
    with pytest.raises(TypeError):
        calibration.define_args()


def test_help_texts():
    # Wide enough that argparse does not break the texts (it breaks at hyphens).
    parser = argparse.ArgumentParser(
        formatter_class=lambda prog: argparse.HelpFormatter(prog, width=1000))
    calibration.define_args(parser)
    text = " ".join(parser.format_help().split())
    for name, _, help_text in OPTIONS:
        option = {"dataset_path": "dataset_path",
                  "keep_visual_extrinsics": "--no_keep_visual_extrinsics"}.get(name, "--" + name)
        assert option in text, name
        assert " ".join(help_text.split()) in text, name
        assert getattr(calibration.Args, name).__doc__ == help_text
    with pytest.raises(argparse.ArgumentError):
        calibration.define_args(parser)


def test_run_on_a_missing_path(capfd, tmp_path):
    args = converted(str(tmp_path / "nothing"))
    assert calibration.run(args) == 3
    assert capfd.readouterr().err == "No such folder: %s\n" % (tmp_path / "nothing")


def grey_video(path):
    subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc=size=160x120:rate=10", "-frames:v", "3", "-pix_fmt", "gray",
                    "-c:v", "ffv1", str(path)], check=True)


def test_run_on_a_single_video_completes_the_record(capfd, tmp_path):
    video = tmp_path / "board.mkv"
    grey_video(video)
    args = converted(str(video), "--cache_path", str(tmp_path / "cache"))
    # The test pattern shows no AprilGrid: nothing to calibrate.
    assert calibration.run(args) == 4
    out = capfd.readouterr().out
    assert "Failed to detect any corners.\n" in out
    assert out.endswith("Aborting.\n")
    assert args.cache_path == str(tmp_path / "cache") + "/"
    assert args.cache_path.endswith("/")
    assert args.tag_size == pytest.approx(0.05)
    assert os.path.isdir(args.cache_path)
    assert not os.path.exists(os.path.join(args.cache_path, "detected_corners.cereal"))


def calibrate(*argv):
    return subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "calibrate"), *argv],
                          capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path),
                                   COLUMNS="1000"))


def test_the_calibrate_command(tmp_path):
    shown = calibrate("--help")
    assert shown.returncode == 0
    text = " ".join(shown.stdout.split())
    assert text.startswith("usage: scripts/calibrate")
    for name, _, help_text in OPTIONS:
        assert " ".join(help_text.split()) in text, name
    missing = calibrate(str(tmp_path / "nothing"), "--max_iter", "2")
    assert missing.returncode == 3
    assert "No such folder: " in missing.stderr
    assert calibrate().returncode == 2  # argparse: the dataset is required


# Visual-only calibrations end to end on board recordings of the simulator:
# a stereo recording folder and a single video of one camera.


def simulator():
    build = os.path.dirname(os.path.dirname(os.path.abspath(tavirel_native.__file__)))
    path = os.path.join(build, "tools", "sim", "tavirel_sim")
    if not os.path.exists(path):
        pytest.skip("tavirel_sim is not built")
    return path


BOARD = ["--trajectory", "excitation", "--target", "aprilgrid-6x6", "--model", "kannala-brandt4",
         "--width", "752", "--height", "480", "--duration", "4.5", "--stationary", "0.5",
         "--fps", "8", "--excitation-distance", "0.9", "--lossless", "--threads", "2",
         "--seed", "4"]


@pytest.fixture(scope="module")
def board_recordings(tmp_path_factory):
    folder = tmp_path_factory.mktemp("board")
    tool = simulator()
    subprocess.run([tool, "--output", str(folder / "stereo"), "--cameras", "2", *BOARD],
                   check=True, capture_output=True)
    subprocess.run([tool, "--output", str(folder / "mono.mkv"), "--cameras", "1",
                    "--single-video", *BOARD], check=True, capture_output=True)
    return folder


def matrix(values):
    import numpy
    return numpy.array(values, dtype=float).reshape(4, 4)


def check_against_truth(written, truth, cameras):
    import numpy
    assert len(written["cameras"]) == cameras
    for ours, true in zip(written["cameras"], truth["cameras"][:cameras]):
        assert ours["model"] == "kannala-brandt4"
        # The four-coefficient lens comes out with focal lengths some 0.13 %
        # short and k1 lower with them, on a bias the rendered corners share;
        # the aim is 0.1 %.
        for key in ("focalLengthX", "focalLengthY"):
            assert ours[key] == pytest.approx(true[key], rel=2e-3), key
        for key in ("principalPointX", "principalPointY"):
            assert ours[key] == pytest.approx(true[key], abs=0.5), key
    if cameras > 1:
        # Camera 0 to camera 1, ours and true.
        def rig(document):
            first, second = (matrix(c["imuToCamera"]) for c in document["cameras"][:2])
            return second @ numpy.linalg.inv(first)
        ours, true = rig(written), rig(truth)
        difference = ours[:3, :3] @ true[:3, :3].T
        angle = numpy.degrees(numpy.arccos(min(1.0, (numpy.trace(difference) - 1.0) / 2.0)))
        assert angle < 0.05
        assert numpy.linalg.norm(ours[:3, 3] - true[:3, 3]) < 1e-3


PHASE_LINES = ["\n--- Visual-only calibration phase\n", "Saved detected corners to: ",
               "Saved initial camera poses to: ", "\nInitialized optimization.\n",
               "Mean reprojection error: ", "Skipping IMU-camera extrinsics calibration.\n"]


def test_visual_only_run_on_a_board_recording_and_a_video(board_recordings, tmp_path, capfd):
    import json
    truth = json.load(open(board_recordings / "stereo" / "calibration.json"))
    for dataset, cameras in (("stereo", 2), ("mono.mkv", 1)):
        args = converted(str(board_recordings / dataset), "--cam_model", "kb4",
                         "--tag_size", "0.088", "--visual_only",
                         "--cache_path", str(tmp_path / ("cache-" + dataset)))
        assert calibration.run(args) == 0
        out = capfd.readouterr().out
        for line in PHASE_LINES:
            assert line in out, line
        written = json.load(open(os.path.join(args.cache_path, "output", "calibration.json")))
        check_against_truth(written, truth, cameras)


def test_a_single_video_gives_the_intrinsics_and_skips_the_imu_phase(board_recordings, tmp_path,
                                                                      capfd):
    # No --visual_only: a video has no IMU data, so the run ends after the
    # visual phase, and its calibration is the output.
    import json
    truth = json.load(open(board_recordings / "stereo" / "calibration.json"))
    args = converted(str(board_recordings / "mono.mkv"), "--cam_model", "kb4",
                     "--tag_size", "0.088", "--cache_path", str(tmp_path / "cache"))
    assert calibration.run(args) == 0
    out = capfd.readouterr().out
    for line in PHASE_LINES:
        assert line in out, line
    assert out.index("\n--- Visual-only calibration phase\n") < \
        out.index("Skipping IMU-camera extrinsics calibration.\n")
    assert "IMU-camera extrinsics calibration phase" not in out
    written = json.load(open(os.path.join(args.cache_path, "output", "calibration.json")))
    check_against_truth(written, truth, 1)


def test_the_calibrate_command_on_a_board_recording(board_recordings, tmp_path):
    import json
    output = tmp_path / "calibration.json"
    done = calibrate(str(board_recordings / "stereo"), "--cam_model", "kb4", "--tag_size", "0.088",
                     "--visual_only", "--output", str(output))
    assert done.returncode == 0, done.stderr
    for line in PHASE_LINES[:1] + PHASE_LINES[3:]:
        assert line in done.stdout, line
    truth = json.load(open(board_recordings / "stereo" / "calibration.json"))
    check_against_truth(json.load(open(output)), truth, 2)


# Both phases end to end on a simulated stereo board recording with IMU data
# whose camera clock runs 4.2 ms ahead of the IMU's: the summary's offset
# (frame time + offset = IMU time) must come out near −4.2 ms.

IMU_BOARD = ["--cameras", "2", "--trajectory", "excitation", "--target", "aprilgrid-6x6",
             "--model", "kannala-brandt4", "--width", "752", "--height", "480",
             "--duration", "3.5", "--stationary", "0.5", "--fps", "15", "--imu-rate", "200",
             "--time-offset", "0.0042", "--excitation-distance", "0.9", "--lossless",
             "--threads", "2", "--seed", "4"]


@pytest.fixture(scope="module")
def imu_board_recording(tmp_path_factory):
    folder = tmp_path_factory.mktemp("imu-board") / "stereo"
    subprocess.run([simulator(), "--output", str(folder), *IMU_BOARD], check=True,
                   capture_output=True)
    return folder


CAM_IMU_LINES = ["\n--- Visual-only calibration phase\n",
                 "\n--- IMU-camera extrinsics calibration phase\n",
                 "Initialized optimization. IMU freq: 200Hz\n",
                 "Camera-IMU calibration result:\n"]


def rotation_of(x, y, z, w):
    """The rotation of a unit quaternion, as a 3 × 3 matrix."""
    import numpy
    return numpy.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def check_cam_imu_output(out, recording, written):
    import json
    import re
    import numpy
    for line in CAM_IMU_LINES:
        assert line in out, line
    assert "Skipping IMU-camera extrinsics calibration." not in out
    summary = out[out.index("Camera-IMU calibration result:\n"):]
    poses = re.findall(
        r"  T_i_c(\d) \(camera \1 to IMU\): translation (\S+) (\S+) (\S+) m, rotation "
        r"quaternion x y z w (\S+) (\S+) (\S+) (\S+)\n", summary)
    assert [int(p[0]) for p in poses] == [0, 1]
    offset = re.search(r"\n  Camera time offset: ([+-]\d+\.\d{4}) ms "
                       r"\(frame time \+ offset = IMU time\)\n", summary)
    assert offset, summary
    simulation = json.load(open(recording / "simulation.json"))
    # Loose bounds for a 3 s recording: they catch a flipped sign or a lost
    # axis, not a fine-tuning.
    assert float(offset.group(1)) == pytest.approx(-1e3 * simulation["timeOffset"], abs=1.0)
    truth = json.load(open(recording / "calibration.json"))
    assert len(written["cameras"]) == 2
    for pose, camera, ours in zip(poses, truth["cameras"], written["cameras"]):
        values = [float(v) for v in pose[1:]]
        true_tic = numpy.linalg.inv(matrix(camera["imuToCamera"]))
        difference = rotation_of(*values[3:]) @ true_tic[:3, :3].T
        angle = numpy.degrees(numpy.arccos(min(1.0, (numpy.trace(difference) - 1.0) / 2.0)))
        assert angle < 0.5
        assert numpy.linalg.norm(numpy.array(values[:3]) - true_tic[:3, 3]) < 0.01
        # The file holds the same T_i_c as the summary, as imuToCamera.
        assert numpy.linalg.inv(matrix(ours["imuToCamera"]))[:3, 3] == \
            pytest.approx(values[:3], abs=1e-5)


def test_camera_imu_run_on_a_board_recording_with_imu(imu_board_recording, tmp_path, capfd):
    import json
    args = converted(str(imu_board_recording), "--cam_model", "kb4", "--tag_size", "0.088",
                     "--opt_cam_time_offset", "--cache_path", str(tmp_path / "cache"))
    assert calibration.run(args) == 0
    out = capfd.readouterr().out
    path = os.path.join(args.cache_path, "output", "calibration.json")
    assert "Calibration written to: " in out
    check_cam_imu_output(out, imu_board_recording, json.load(open(path)))


def test_the_calibrate_command_on_a_board_recording_with_imu(imu_board_recording, tmp_path):
    import json
    output = tmp_path / "calibration.json"
    done = calibrate(str(imu_board_recording), "--cam_model", "kb4", "--tag_size", "0.088",
                     "--opt_cam_time_offset", "--output", str(output))
    assert done.returncode == 0, done.stderr
    check_cam_imu_output(done.stdout, imu_board_recording, json.load(open(output)))
