"""The replay of a recording folder from Python."""
import gc
import os
import shutil
import signal
import threading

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
    with pytest.raises(RuntimeError, match="No calibration found"):
        tavirel.Replay(str(empty))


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


def test_run_replay_releases_the_lock_and_stops_on_ctrl_c(folder):
    replay = tavirel.Replay(folder)
    replay.setPlaybackSpeed(1.0)  # ten seconds of data in real time
    steps = []
    stop = threading.Event()

    def other_thread():
        # Runs only while runReplay has let go of the interpreter lock.
        while not stop.is_set():
            steps.append(1)
            if len(steps) == 200:
                signal.raise_signal(signal.SIGINT)

    helper = threading.Thread(target=other_thread)
    helper.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            replay.runReplay()
    finally:
        stop.set()
        helper.join()
    assert len(steps) >= 200
    replay.close()


def test_dropping_a_playing_replay(folder):
    received = Outputs()
    replay = tavirel.Replay(folder)
    replay.setOutputCallback(received.output)
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    received.first.wait(timeout=30)
    del replay
    gc.collect()  # neither a deadlock nor a crash


def test_second_start_warns(folder, capfd):
    replay = tavirel.Replay(folder)
    replay.setPlaybackSpeed(1.0)
    replay.startReplay()
    replay.startReplay()
    replay.close()
    assert "Tavirel WARN: Replay thread already exists!\n" in capfd.readouterr().err
