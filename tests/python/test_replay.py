"""The replay of a recording folder from Python."""
import gc
import json
import importlib.util
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import weakref

import pytest

import tavirel

RECORDING = os.path.join(os.path.dirname(__file__), "..", "..", "data", "sample", "recording")


@pytest.fixture
def folder(tmp_path):
    """A copy of the sample recording, so that nothing is written next to the original."""
    copy = tmp_path / "recording"
    shutil.copytree(RECORDING, copy)
    return str(copy)


class Outputs:
    """Collects what the callbacks receive; tests wait on `first`, never sleep."""

    def __init__(self):
        self.lock = threading.Lock()
        self.outputs = []
        self.frames = []
        self.first = threading.Event()

    def output(self, output):
        with self.lock:
            self.outputs.append(output)
        self.first.set()

    def extended(self, output, frames):
        with self.lock:
            self.frames.append((output, frames))
        self.first.set()


def test_constructor_overloads(folder):
    def mapper(output):
        pass
    for make in (lambda: tavirel.Replay(folder),
                 lambda: tavirel.Replay(folder, mapper),
                 lambda: tavirel.Replay(folder, mapperCallback=mapper),
                 lambda: tavirel.Replay(folder, configuration={}, startTime=0, stopTime=1.0),
                 lambda: tavirel.Replay(folder, ignoreFolderConfiguration=True)):
        replay = make()
        replay.close()
    with pytest.raises(TypeError):
        tavirel.Replay(folder, mapper, {})  # configuration is keyword-only
    with pytest.raises(TypeError):
        tavirel.Replay(folder, configuration="a: 1")


@pytest.mark.parametrize("kwargs, message", [
    ({"configuration": {1: True}}, "Unable to cast"),
    ({"startTime": "soon"}, "Unable to cast"),
    ({"stopTime": [1]}, "Unable to cast"),
])
def test_construction_argument_errors(folder, kwargs, message):
    with pytest.raises(RuntimeError, match=message):
        tavirel.Replay(folder, **kwargs)


def test_build_errors(tmp_path):
    with pytest.raises(RuntimeError, match="^Tavirel error: "):
        tavirel.Replay("")
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "data.jsonl").write_text('{"version":"1.0.0"}\n')
    with pytest.raises(RuntimeError, match="has no IMU data"):
        tavirel.Replay(str(empty))
    imu_only = tmp_path / "imu_only"
    imu_only.mkdir()
    (imu_only / "data.jsonl").write_text(
        '{"version":"1.0.0"}\n'
        '{"time":0.0,"sensor":{"type":"gyroscope","values":[0,0,0]}}\n'
        '{"time":0.0,"sensor":{"type":"accelerometer","values":[0,0,9.81]}}\n')
    with pytest.raises(RuntimeError, match="No calibration found"):
        tavirel.Replay(str(imu_only))


def test_none_is_refused_as_an_output_callback(folder):
    replay = tavirel.Replay(folder)
    for setter in (replay.setOutputCallback, replay.setExtendedOutputCallback):
        with pytest.raises(TypeError):
            setter(None)
    replay.close()


def test_run_replay_delivers_outputs_and_frames(folder):
    received = Outputs()
    replay = tavirel.Replay(folder, stopTime=3.0)
    replay.setOutputCallback(received.output)
    replay.setExtendedOutputCallback(received.extended)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    assert received.outputs, "no output"
    assert all(isinstance(o, tavirel.VioOutput) for o in received.outputs)
    assert all(o.pose.time <= 3.0 + 1e-6 for o in received.outputs)
    output, frames = received.frames[-1]
    assert isinstance(frames, list) and frames
    assert all(isinstance(f, tavirel.Frame) for f in frames)
    assert frames[0].image.toArray().shape[:2] == (400, 640)
    replay.runReplay()  # played out: returns at once


# Ctrl+C is raised in a child interpreter, never in the test runner itself. The
# child plays ten seconds of data in real time; a helper thread counts steps,
# which it can only do while runReplay has let go of the interpreter lock.
_CTRL_C_CHILD = r"""
import signal, sys, threading
# A child started from a non-interactive shell may inherit SIGINT as ignored,
# and Python then leaves it so: Ctrl+C must raise KeyboardInterrupt here.
signal.signal(signal.SIGINT, signal.default_int_handler)
import tavirel

mode = sys.argv[2]
replay = tavirel.Replay(sys.argv[1])
replay.setPlaybackSpeed(1.0)
steps = []
stop = threading.Event()
first = threading.Event()

def on_output(output):
    if not first.is_set():
        first.set()
        if mode == "parent":
            print("playing", flush=True)

def other_thread():
    first.wait()  # runReplay is playing: the first output has come
    while not stop.is_set():
        steps.append(1)
        if mode == "child" and len(steps) == 200:
            signal.raise_signal(signal.SIGINT)

replay.setOutputCallback(on_output)
helper = threading.Thread(target=other_thread)
helper.start()
try:
    replay.runReplay()
    print("played out", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
finally:
    stop.set()
    first.set()
    helper.join()
    replay.close()
print("steps %d" % len(steps), flush=True)
"""


@pytest.mark.parametrize("mode", ["child", "parent"])
def test_run_replay_releases_the_lock_and_stops_on_ctrl_c(folder, mode):
    """mode child: the child raises SIGINT itself; parent: this test sends it."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", _CTRL_C_CHILD, folder, mode],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        if mode == "parent":
            assert child.stdout.readline() == "playing\n"
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert "interrupted" in lines, out + err
    if mode == "child":
        assert int(lines[-1].split()[1]) >= 200, out


def test_dropping_a_playing_replay(folder):
    received = Outputs()
    replay = tavirel.Replay(folder)
    replay.setOutputCallback(received.output)
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    received.first.wait(timeout=30)
    del replay
    gc.collect()  # neither a deadlock nor a crash


def _threads_and_children():
    """This process's threads and the processes it started (ffmpeg decoders)."""
    tasks = os.listdir("/proc/self/task")
    children = set()
    for task in tasks:
        try:
            with open("/proc/self/task/%s/children" % task) as listed:
                children.update(listed.read().split())
        except OSError:
            pass
    return len(tasks), children


class _Owner:
    """Holds its replay; the callback is a bound method, so the replay refers back to it."""

    def __init__(self, folder):
        self.received = Outputs()
        self.replay = tavirel.Replay(folder)
        self.replay.setOutputCallback(self.on_output)

    def on_output(self, output):
        self.received.output(output)


def _closure_replay(folder):
    """A replay whose callback is a function that refers to the replay itself."""
    received = Outputs()
    replay = tavirel.Replay(folder)

    def on_output(output):
        received.output(output)
        assert replay is not None

    replay.setOutputCallback(on_output)
    holder = type("Holder", (), {})()
    holder.replay, holder.received = replay, received
    return holder


@pytest.mark.parametrize("make", [_Owner, _closure_replay], ids=["bound method", "closure"])
@pytest.mark.parametrize("start", [True, False], ids=["playing", "never started"])
def test_a_replay_in_a_reference_cycle_is_collected(folder, make, start):
    gc.collect()
    threads, children = _threads_and_children()
    owner = make(folder)
    if start:
        owner.replay.setPlaybackSpeed(1.0)
        owner.replay.startReplay()
        assert owner.received.first.wait(timeout=60)
    assert _threads_and_children()[0] > threads
    gone = weakref.ref(owner.replay)
    del owner
    gc.collect()
    assert gone() is None
    # The engine's threads and its decoders went with it.
    assert _threads_and_children() == (threads, children)


def test_close_releases_the_callbacks(folder):
    owner = _Owner(folder)
    owner.replay.close()
    gone = weakref.ref(owner)
    del owner
    assert gone() is None  # no collection needed: close broke the cycle


def test_close_from_a_callback_returns(folder):
    replay = tavirel.Replay(folder)
    closed = threading.Event()
    calls = []

    def on_output(output):
        calls.append(output)
        if len(calls) == 1:
            replay.close()  # only requests the close: the end waits for this thread
            closed.set()

    replay.setOutputCallback(on_output)
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    assert closed.wait(timeout=60)
    closer = threading.Thread(target=replay.close)
    closer.start()
    closer.join(timeout=60)
    assert not closer.is_alive(), "close() after a close from a callback hangs"
    replay.close()


def test_a_refused_callback_setter_keeps_the_old_callback(folder):
    kept, refused = Outputs(), Outputs()
    replay = tavirel.Replay(folder)
    replay.setOutputCallback(kept.output)
    replay.setPlaybackSpeed(-1.0)
    replay.startReplay()
    assert kept.first.wait(timeout=60)
    for setter, callback in ((replay.setOutputCallback, refused.output),
                             (replay.setExtendedOutputCallback, refused.extended)):
        with pytest.raises(RuntimeError, match="must be set before any processing"):
            setter(callback)
    with kept.lock:
        before = len(kept.outputs)
    more = threading.Event()

    def watch():
        while not more.is_set():
            with kept.lock:
                if len(kept.outputs) > before + 10:
                    more.set()
                    return
            kept.first.clear()
            kept.first.wait(timeout=1)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    assert more.wait(timeout=120)
    replay.close()
    assert not refused.outputs and not refused.frames


# A script that leaves a replay playing when the interpreter exits; with
# "cycle" its callback is a bound method of an object that holds the replay.
_EXIT_CHILD = r"""
import sys, threading
import tavirel

class Owner:
    def __init__(self, folder):
        self.first = threading.Event()
        self.replay = tavirel.Replay(folder)
        self.replay.setOutputCallback(self.on_output)
    def on_output(self, output):
        self.first.set()

owner = Owner(sys.argv[1])
owner.replay.setPlaybackSpeed(1.0)
owner.replay.startReplay()
owner.first.wait(timeout=60)
if sys.argv[2] == "plain":
    replay = owner.replay
    owner.replay = None
print("leaving", flush=True)
"""


def test_interpreter_exits_with_a_replay_playing(folder):
    """50 exits with TAVIREL_HEAVY=1, a few otherwise: no abort, no crash."""
    runs = 50 if os.environ.get("TAVIREL_HEAVY") == "1" else 4
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for run in range(runs):
        mode = "cycle" if run % 2 == 0 else "plain"
        result = subprocess.run([sys.executable, "-c", _EXIT_CHILD, folder, mode],
                                capture_output=True, text=True, env=env, timeout=120)
        assert result.returncode == 0, "run %d (%s): rc %d\n%s" % (run, mode, result.returncode,
                                                                   result.stderr)
        assert result.stdout == "leaving\n"
        assert "FATAL" not in result.stderr, result.stderr


def test_second_start_warns(folder, capfd):
    replay = tavirel.Replay(folder)
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    replay.startReplay()
    replay.close()
    assert "Tavirel WARN: Replay thread already exists!\n" in capfd.readouterr().err


def test_example_writes_the_trajectory(folder, tmp_path):
    """examples/replay_trajectory.py on the first four seconds: CSV always, PNG with matplotlib."""
    script = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "replay_trajectory.py")
    csv_path, png_path = tmp_path / "trajectory.csv", tmp_path / "trajectory.png"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, script, folder, "--stop", "4", "--csv", str(csv_path),
                             "--png", str(png_path)], capture_output=True, text=True, env=env,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    # Progress: the data time played of the 4 s asked for, ending at all of it.
    assert re.search(r"replayed \d+\.\d of 4\.0 s of data", result.stderr)
    assert result.stderr.rstrip().endswith("replayed 4.0 of 4.0 s of data (100 %)")
    ate = re.search(r"^ATE RMSE (\d+\.\d+) m after yaw and translation alignment \((\d+) poses",
                    result.stdout, re.MULTILINE)
    assert ate, result.stdout
    assert float(ate.group(1)) < 1.0 and int(ate.group(2)) > 10
    rows = csv_path.read_text().splitlines()
    assert rows[0] == "time,x,y,z"
    assert len(rows) > 1
    times = [float(row.split(",")[0]) for row in rows[1:]]
    # The stop time counts from the first frame.
    with open(os.path.join(folder, "data.jsonl"), encoding="utf-8") as lines:
        first_frame = next(json.loads(line)["time"] for line in lines if '"frames"' in line)
    assert times == sorted(times) and times[-1] <= first_frame + 4.0 + 1e-6
    try:
        import matplotlib  # noqa: F401
        has_matplotlib = True
    except ImportError:
        has_matplotlib = False
    assert png_path.exists() == has_matplotlib
    if has_matplotlib:
        assert png_path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def load_example():
    path = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "replay_trajectory.py")
    found = importlib.util.spec_from_file_location("replay_trajectory", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.mark.parametrize("yaw_degrees", [0.0, 35.0, -120.0, 180.0])
def test_example_aligns_by_yaw_and_translation(yaw_degrees):
    """An estimate turned about z and moved is put back onto the truth exactly;
    estimates outside the truth, or between truth poses too far apart, are
    not scored."""
    example = load_example()
    truth = []
    for k in range(41):
        t = 0.1 * k
        truth.append((t, (math.cos(t), 0.5 * math.sin(2 * t), 1.0 + 0.1 * t), (1.0, 0.0, 0.0, 0.0)))
    truth = [entry for entry in truth if not 3.0 < entry[0] < 3.8]  # a 0.8 s hole
    yaw = math.radians(yaw_degrees)
    c, s = math.cos(-yaw), math.sin(-yaw)
    trajectory = []
    for k in range(46):
        t = 0.1 * k - 0.2
        x, y, z = math.cos(t), 0.5 * math.sin(2 * t), 1.0 + 0.1 * t
        # The estimate's world: the truth's turned by -yaw, then moved.
        position = (c * x - s * y + 3.0, s * x + c * y - 2.0, z + 0.5)
        trajectory.append((t, position, (0.0, 0.0, math.sin(-yaw / 2), math.cos(-yaw / 2))))
    aligned, ate, path = example.score(trajectory, truth)
    times = [entry[0] for entry in aligned]
    assert min(times) >= 0.0 and max(times) <= 4.0
    assert not any(3.0 < t < 3.8 for t in times)
    assert ate < 1e-9
    assert path > 2.0
    for t, estimate, truth_position in aligned:
        expected = (math.cos(t), 0.5 * math.sin(2 * t), 1.0 + 0.1 * t)
        assert max(abs(a - b) for a, b in zip(estimate, expected)) < 1e-9
        assert max(abs(a - b) for a, b in zip(truth_position, expected)) < 1e-9


def test_example_takes_the_heading_from_the_orientations_without_spread():
    """A trajectory that does not move horizontally fixes no yaw by its
    positions: the first poses' orientations give it."""
    example = load_example()
    yaw = math.radians(50.0)
    truth = [(0.1 * k, (1.0, 2.0, 0.1 * k), (math.cos(yaw / 2), 0.0, 0.0, math.sin(yaw / 2)))
             for k in range(10)]
    trajectory = [(0.1 * k, (0.0, 0.0, 0.1 * k), (0.0, 0.0, 0.0, 1.0)) for k in range(10)]
    pairs, first_rotation = example.associate(trajectory, truth)
    rotation, translation = example.align_yaw_translation(pairs, first_rotation)
    assert abs(math.atan2(rotation[1, 0], rotation[0, 0]) - yaw) < 1e-12
    assert max(abs(a - b) for a, b in zip(translation, (1.0, 2.0, 0.0))) < 1e-12


def test_the_optimisation_path_tracks_the_recording(folder):
    """The sample recording on the optimisation path: TRACKING outputs, and
    their ATE against the recording's truth printed and bounded."""
    example = load_example()
    received = Outputs()
    replay = tavirel.Replay(folder, configuration={"aftVio": True})
    replay.setOutputCallback(received.output)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    tracking = [o for o in received.outputs if o.status == tavirel.TrackingStatus.TRACKING]
    assert len(tracking) > len(received.outputs) // 2, "%d of %d outputs tracking" % (
        len(tracking), len(received.outputs))
    truth = example.read_recording(folder)[0]
    trajectory = [(o.pose.time, (o.pose.position.x, o.pose.position.y, o.pose.position.z),
                   (o.pose.orientation.x, o.pose.orientation.y, o.pose.orientation.z,
                    o.pose.orientation.w)) for o in tracking]
    aligned, ate, path = example.score(trajectory, truth)
    print("optimisation path: %d TRACKING outputs of %d, ATE RMSE %.3f m over %.2f m of path "
          "(%.2f %%)" % (len(tracking), len(received.outputs), ate, path, 100.0 * ate / path))
    assert len(aligned) > 100
    assert ate < 0.1


def test_a_mapper_callback_gets_the_slam_map_ending_with_the_final_one(folder):
    """With a mapper callback the replay runs SLAM: the map grows key frame by
    key frame, and the last output, made at shut-down, is the final map."""
    outputs = []

    def mapper(output):
        keys = list(output.map.keyFrames.keys())
        outputs.append((keys, output.finalMap))

    replay = tavirel.Replay(folder, mapper)
    replay.setPlaybackSpeed(-1.0)
    replay.runReplay()
    replay.close()
    assert len(outputs) >= 2
    assert [final for _, final in outputs] == [False] * (len(outputs) - 1) + [True]
    assert all(keys == sorted(keys) for keys, _ in outputs)
    newest = [keys[-1] for keys, _ in outputs[:-1] if keys]
    assert newest == sorted(newest)
    assert outputs[-1][0], "the final map holds no key frames"
