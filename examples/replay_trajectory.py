#!/usr/bin/python3
"""Replays a recording, writes the estimated trajectory as CSV, scores it
against the recording's ground truth and plots the two.

    PYTHONPATH=build/python examples/replay_trajectory.py data/sample/recording \
        --csv trajectory.csv --png trajectory.png

With --optimization the odometry runs on the optimisation path (the sliding
window of key frames optimised together) instead of the filter.

The odometry starts at its own origin with its own heading, so before the
estimate is compared with the ground truth it is put onto it by the rotation
about the vertical and the translation that fit best (as tools/replay and the
trajectory benchmark do); the ATE is the RMS of the remaining position errors.

The CSV has the columns time, x, y, z (the output pose, the odometry's own
world coordinates). The PNG (top view and height over time, aligned) needs
matplotlib (Debian's python3-matplotlib); without it only the CSV is written.
While the replay runs, the data time played so far is shown on standard error.
"""
import argparse
import csv
import json
import math
import os
import sys
import threading
import time

import numpy

import tavirel

# Estimates further than this (seconds) from a ground-truth pose on either
# side are not scored.
TRUTH_GAP = 0.5
# Seconds between two progress lines.
PROGRESS_INTERVAL = 0.5


def read_recording(folder):
    """The ground truth (time, position, w-first orientation), the first and
    last data time of the recording and the time of its first frame."""
    truth = []
    first = last = first_frame = None
    with open(os.path.join(folder, "data.jsonl"), encoding="utf-8") as lines:
        for line in lines:
            if '"time"' not in line:
                continue
            record = json.loads(line)
            t = record.get("time")
            if not isinstance(t, (int, float)):
                continue
            first = t if first is None else min(first, t)
            last = t if last is None else max(last, t)
            if first_frame is None and "frames" in record:
                first_frame = t
            if "groundTruth" in record:
                p = record["groundTruth"]["position"]
                q = record["groundTruth"].get("orientation", {"w": 1, "x": 0, "y": 0, "z": 0})
                truth.append((t, (p["x"], p["y"], p["z"]), (q["w"], q["x"], q["y"], q["z"])))
    truth.sort(key=lambda entry: entry[0])
    return truth, first, last, first_frame


class Progress:
    """The data time played over the recording's length, on standard error."""

    def __init__(self, begin, end):
        self.begin = begin
        self.end = end
        self.shown = 0.0
        self.written = False

    def update(self, data_time, final=False):
        now = time.monotonic()
        if not final and now - self.shown < PROGRESS_INTERVAL:
            return
        self.shown = now
        length = max(self.end - self.begin, 0.0)
        played = min(max(data_time - self.begin, 0.0), length)
        share = 100.0 * played / length if length > 0 else 100.0
        sys.stderr.write("\rreplayed %.1f of %.1f s of data (%3.0f %%)" % (played, length, share))
        sys.stderr.flush()
        self.written = True

    def finish(self):
        if self.written:
            sys.stderr.write("\n")
            sys.stderr.flush()


def replay(folder, speed, start, stop, progress, configuration=None, tracking=None):
    """Plays the folder on this thread and returns the outputs as
    (time, position, x-y-z-w orientation). `configuration` (a dict) goes
    after the folder's; the outputs with TRACKING status are counted into
    tracking[0] when a list is given."""
    trajectory = []
    lock = threading.Lock()

    def on_output(output):
        pose = output.pose
        p, q = pose.position, pose.orientation
        with lock:
            trajectory.append((pose.time, (p.x, p.y, p.z), (q.x, q.y, q.z, q.w)))
            if tracking is not None and output.status == tavirel.TrackingStatus.TRACKING:
                tracking[0] += 1
        progress.update(pose.time)

    player = tavirel.Replay(folder, configuration=configuration or {}, startTime=start,
                            stopTime=stop)
    player.setOutputCallback(on_output)
    player.setPlaybackSpeed(speed)
    try:
        player.runReplay()
        progress.update(progress.end, final=True)
    finally:
        player.close()
        progress.finish()
    with lock:
        return list(trajectory)


def quaternion_matrix(w, x, y, z):
    n = math.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / n, x / n, y / n, z / n
    return numpy.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def associate(trajectory, truth):
    """Pairs of (time, estimate position, truth position) for the estimates
    that fall between two ground-truth poses at most TRUTH_GAP apart, the
    truth interpolated linearly; and the first pair's rotation from the
    estimate's world into the truth's world by the two orientations."""
    times = [entry[0] for entry in truth]
    pairs = []
    first_rotation = None
    for t, position, orientation in trajectory:
        if not times or t < times[0] or t > times[-1]:
            continue
        j = numpy.searchsorted(times, t)
        if times[j] == t:
            i, s = j, 0.0
        else:
            i = j - 1
            if times[j] - times[i] > TRUTH_GAP:
                continue
            s = (t - times[i]) / (times[j] - times[i])
        a = numpy.array(truth[i][1])
        b = numpy.array(truth[min(i + 1, len(truth) - 1)][1])
        pairs.append((t, numpy.array(position), a + s * (b - a)))
        if first_rotation is None:
            x, y, z, w = orientation
            estimate = quaternion_matrix(w, x, y, z)
            first_rotation = quaternion_matrix(*truth[i][2]) @ estimate.T
    return pairs, first_rotation


def align_yaw_translation(pairs, first_rotation):
    """The rotation about z and the translation that put the estimate onto the
    truth with the least squared position error."""
    estimate = numpy.array([p[1] for p in pairs])
    truth = numpy.array([p[2] for p in pairs])
    mean_e, mean_t = estimate.mean(axis=0), truth.mean(axis=0)
    h = (estimate - mean_e).T @ (truth - mean_t)
    if numpy.abs(h[:2, :2]).sum() > 1e-12:
        yaw = math.atan2(h[0, 1] - h[1, 0], h[0, 0] + h[1, 1])
    else:
        yaw = math.atan2(first_rotation[1, 0], first_rotation[0, 0])
    c, s = math.cos(yaw), math.sin(yaw)
    rotation = numpy.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])
    return rotation, mean_t - rotation @ mean_e


def score(trajectory, truth):
    """(aligned pairs, ATE RMSE, path length), or None with fewer than two
    estimates within the ground truth."""
    pairs, first_rotation = associate(trajectory, truth)
    if len(pairs) < 2:
        return None
    rotation, translation = align_yaw_translation(pairs, first_rotation)
    aligned = [(t, rotation @ e + translation, g) for t, e, g in pairs]
    errors = numpy.array([numpy.linalg.norm(e - g) for _, e, g in aligned])
    truth_positions = numpy.array([g for _, _, g in aligned])
    path = float(numpy.linalg.norm(numpy.diff(truth_positions, axis=0), axis=1).sum())
    return aligned, float(math.sqrt((errors ** 2).mean())), path


def write_csv(path, trajectory):
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["time", "x", "y", "z"])
        writer.writerows((t,) + tuple(p) for t, p, _ in trajectory)


def plot(path, aligned, truth, ate):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot written", file=sys.stderr)
        return False
    figure, (top, height) = plt.subplots(1, 2, figsize=(12, 5.5))
    truth_t = [entry[0] for entry in truth]
    truth_p = numpy.array([entry[1] for entry in truth])
    estimate_t = [entry[0] for entry in aligned]
    estimate_p = numpy.array([entry[1] for entry in aligned])
    top.plot(truth_p[:, 0], truth_p[:, 1], label="ground truth", linewidth=3, alpha=0.6)
    top.plot(estimate_p[:, 0], estimate_p[:, 1], label="tavirel (aligned)")
    top.set_xlabel("x (m)")
    top.set_ylabel("y (m)")
    top.set_title("top view")
    top.set_aspect("equal", adjustable="datalim")
    top.legend()
    height.plot(truth_t, truth_p[:, 2], label="ground truth", linewidth=3, alpha=0.6)
    height.plot(estimate_t, estimate_p[:, 2], label="tavirel (aligned)")
    height.set_xlabel("time (s)")
    height.set_ylabel("z (m)")
    height.set_title("height")
    height.legend()
    figure.suptitle("ATE RMSE %.3f m after yaw and translation alignment" % ate)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", help="recording folder (data.jsonl, calibration.json, videos)")
    parser.add_argument("--csv", default="trajectory.csv", help="trajectory CSV to write")
    parser.add_argument("--png", default="trajectory.png", help="plot to write")
    parser.add_argument("--speed", type=float, default=-1.0,
                        help="playback speed, 1 real time, -1 as fast as possible")
    parser.add_argument("--start", type=float, default=None,
                        help="start this many seconds after the first frame")
    parser.add_argument("--stop", type=float, default=None,
                        help="stop this many seconds after the first frame")
    parser.add_argument("--optimization", action="store_true",
                        help="run the odometry on the optimisation path (aftVio)")
    args = parser.parse_args()
    if not hasattr(tavirel, "Replay"):
        sys.exit("This build of tavirel has no Replay class yet.")

    truth, first, last, first_frame = read_recording(args.folder)
    if first is None:
        sys.exit("%s holds no timed data" % os.path.join(args.folder, "data.jsonl"))
    # The start and stop times count from the first frame.
    origin = first if first_frame is None else first_frame
    begin = first if args.start is None else max(first, origin + args.start)
    end = last if args.stop is None else min(last, origin + args.stop)
    configuration = {"aftVio": True} if args.optimization else {}
    tracking = [0]
    trajectory = replay(args.folder, args.speed, args.start, args.stop, Progress(begin, end),
                        configuration, tracking)
    write_csv(args.csv, trajectory)
    print("%d output poses written to %s (%d with TRACKING status, %s odometry)"
          % (len(trajectory), args.csv, tracking[0],
             "optimisation-path" if args.optimization else "filter"))
    if not truth:
        print("the recording has no ground truth: no ATE, no plot")
        return
    scored = score(trajectory, truth)
    if scored is None:
        print("fewer than two output poses fall within the ground truth: no ATE, no plot")
        return
    aligned, ate, path = scored
    print("ATE RMSE %.3f m after yaw and translation alignment (%d poses, %.2f m of path, "
          "%.1f %%)" % (ate, len(aligned), path, 100.0 * ate / path if path > 0 else 0.0))
    if plot(args.png, aligned, truth, ate):
        print("plot written to %s" % args.png)


if __name__ == "__main__":
    main()
