#!/usr/bin/python3
"""Device sessions on the clocked DepthAI test double: position error against
the simulated truth and wall time per frame, for the mono feature and the
stereo-depth paths, played as fast as the engine takes them.

    PYTHONPATH=build/python:tests/python/depthai_test_double:tests/python \\
        /usr/bin/python3 benchmarks/dai_session_bench.py [seconds] [seeds]
"""
import sys
import time

import numpy as np

import _tavirel_fixtures as fixtures
import test_dai_session as session_test


def run(sequence, options):
    pipeline, device, playback = session_test.make(sequence, **options)
    start = time.monotonic()
    with pipeline.startSession(device) as session:
        outputs = session_test.collect(session, playback)
    wall = time.monotonic() - start
    truth = {round(f["time"], 4): f["position"] for f in sequence["frames"]}
    pairs = [(o, truth[round(o.pose.time, 4)]) for o in outputs or []
             if round(o.pose.time, 4) in truth]
    estimated = np.array([[o.pose.position.x, o.pose.position.y, o.pose.position.z]
                          for o, _ in pairs])
    reference = np.array([p for _, p in pairs])
    errors = session_test.aligned_errors(estimated, reference)
    path = np.linalg.norm(np.diff(reference, axis=0), axis=1).sum()
    return len(pairs), np.sqrt(np.mean(errors ** 2)), errors.max(), path, wall


def main():
    duration = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    seeds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print("path          seed  frames  outputs  RMS (m)  max (m)  path (m)  ms/frame")
    for name, options in (("mono-features", {"useStereo": False}),
                          ("stereo-depth", {"useStereo": True})):
        for seed in range(1, seeds + 1):
            sequence = fixtures.simulatedDeviceSequence(kind="walking", duration=duration,
                                                        seed=seed)
            frames = len(sequence["frames"])
            count, rms, worst, path, wall = run(sequence, options)
            print("%-13s %4d  %6d  %7d  %7.3f  %7.3f  %8.1f  %8.2f" % (
                name, seed, frames, count, rms, worst, path, 1000 * wall / frames))


if __name__ == "__main__":
    main()
