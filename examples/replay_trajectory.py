#!/usr/bin/python3
"""Replays a recording, writes the estimated trajectory as CSV and plots it
against the recording's ground truth.

    PYTHONPATH=build/python examples/replay_trajectory.py data/sample/recording \
        --csv trajectory.csv --png trajectory.png

The CSV has the columns time, x, y, z (the output pose, world coordinates).
The PNG (top view, x and y) needs matplotlib (Debian's python3-matplotlib);
without it only the CSV is written.
"""
import argparse
import csv
import json
import os
import sys
import threading

import tavirel


def read_ground_truth(folder):
    """(time, x, y, z) of every groundTruth line of the recording."""
    points = []
    with open(os.path.join(folder, "data.jsonl"), encoding="utf-8") as lines:
        for line in lines:
            if '"groundTruth"' not in line:
                continue
            record = json.loads(line)
            position = record["groundTruth"]["position"]
            points.append((record["time"], position["x"], position["y"], position["z"]))
    return points


def replay(folder, speed, start, stop):
    """Plays the folder on this thread and returns the output poses."""
    trajectory = []
    lock = threading.Lock()

    def on_output(output):
        position = output.pose.position
        with lock:
            trajectory.append((output.pose.time, position.x, position.y, position.z))

    player = tavirel.Replay(folder, startTime=start, stopTime=stop)
    player.setOutputCallback(on_output)
    player.setPlaybackSpeed(speed)
    try:
        player.runReplay()
    finally:
        player.close()
    with lock:
        return list(trajectory)


def write_csv(path, rows):
    with open(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.writer(out)
        writer.writerow(["time", "x", "y", "z"])
        writer.writerows(rows)


def plot(path, trajectory, ground_truth):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no plot written", file=sys.stderr)
        return False
    figure, axes = plt.subplots(figsize=(6, 6))
    if ground_truth:
        axes.plot([p[1] for p in ground_truth], [p[2] for p in ground_truth], label="ground truth")
    if trajectory:
        axes.plot([p[1] for p in trajectory], [p[2] for p in trajectory], label="tavirel")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_aspect("equal", adjustable="datalim")
    axes.legend()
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
    parser.add_argument("--start", type=float, default=None, help="data time to start at (s)")
    parser.add_argument("--stop", type=float, default=None, help="data time to stop at (s)")
    args = parser.parse_args()
    if not hasattr(tavirel, "Replay"):
        sys.exit("This build of tavirel has no Replay class yet.")

    trajectory = replay(args.folder, args.speed, args.start, args.stop)
    write_csv(args.csv, trajectory)
    print("%d output poses written to %s" % (len(trajectory), args.csv))
    if plot(args.png, trajectory, read_ground_truth(args.folder)):
        print("plot written to %s" % args.png)


if __name__ == "__main__":
    main()
