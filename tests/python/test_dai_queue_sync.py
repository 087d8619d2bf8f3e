"""The device queue synchroniser on DepthAI test-double queues."""
import pytest

import depthai as dai
import _tavirel_fixtures as fixtures


class Streams:
    """A synchroniser over named test-double queues: images, scripts, features."""

    def __init__(self, tolerance, images=(), scripts=(), features=()):
        self.device = dai.Device()
        self.sync = fixtures.QueueSync(self.device, tolerance)
        for name in images:
            self.sync.addQueue(name, 8, False)
        for name in scripts:
            self.sync.addQueue(name, 8, True)
        for name in features:
            self.sync.addFeatureQueue(name, 20)

    def queue(self, name):
        return self.device.outputQueues["tavirel_" + name][0]

    def push(self, name, time, sequence=0, **attributes):
        message = dai.Message(time, sequence, **attributes)
        self.queue(name).push(message)
        return message


def test_queues_open_non_blocking_under_the_stream_names():
    streams = Streams(0.01, images=["primary"], features=["trackedFeatures"])
    queue = streams.queue("primary")
    assert (queue.maxSize, queue.blocking) == (8, False)
    assert streams.queue("trackedFeatures").maxSize == 20
    streams.sync.addQueue("primary", 3, False)  # a second registration keeps the first queue
    streams.push("primary", 1.0)
    streams.push("trackedFeatures", 1.0, trackedFeatures=[])
    assert streams.sync.poll() and streams.sync.isSynced()
    assert len(streams.device.outputQueues["tavirel_primary"]) == 2


# Each step pushes (stream, time, sequence) messages, polls once and checks what
# the group then holds: its time (or sequence number), its streams, and what
# still waits in the queues.
TIMESTAMP_CASES = [
    ("one instant within the tolerance",
     [("primary", 1.0, 0), ("secondary", 1.008, 0)], 1.0, {"primary", "secondary"}),
    ("an older message is dropped",
     [("primary", 1.0, 0), ("secondary", 1.008, 0), ("depth", 0.985, 0)], 1.0,
     {"primary", "secondary"}),
    ("a newer message starts a new group with only itself",
     [("primary", 1.0, 0), ("secondary", 1.008, 0), ("depth", 1.02, 0)], 1.02, {"depth"}),
]


@pytest.mark.parametrize("name, pushes, time, streams_in_group", TIMESTAMP_CASES)
def test_timestamp_mode(name, pushes, time, streams_in_group):
    streams = Streams(0.01, images=["depth", "primary", "secondary"])
    for stream, t, seq in pushes:
        streams.push(stream, t, seq)
        streams.sync.poll()
    group = streams.sync.getSynced()
    assert group["time"] == pytest.approx(time) and group["timeSet"], name
    assert set(group["images"]) == streams_in_group, name


def test_both_bounds_of_the_tolerance_join():
    streams = Streams(0.25, images=["a", "b", "c"])
    streams.push("a", 1.0)
    streams.push("b", 1.25)
    streams.push("c", 0.75)
    streams.sync.poll()
    assert streams.sync.isSynced()
    assert set(streams.sync.getSynced()["images"]) == {"a", "b", "c"}


def test_one_message_per_queue_and_poll():
    streams = Streams(0.01, images=["primary", "secondary"])
    first = streams.push("primary", 1.0)
    streams.push("primary", 1.001)
    assert streams.sync.poll() is True
    assert streams.sync.poll() is False  # the second stays queued: primary is in the group
    assert len(streams.queue("primary").messages) == 1
    assert not streams.sync.isSynced()
    streams.push("secondary", 1.002)
    streams.sync.poll()
    group = streams.sync.getSynced()
    assert group["images"]["primary"] is first
    # The next group takes its time from its first message, whatever the distance.
    streams.sync.poll()
    assert streams.sync.getSynced()["time"] == pytest.approx(1.001)


def test_script_messages_join_but_are_not_waited_for():
    streams = Streams(0.01, images=["depth"], scripts=["primaryScript"],
                      features=["trackedFeatures"])
    streams.push("depth", 2.0)
    assert streams.sync.poll()
    streams.push("primaryScript", 2.001)
    assert streams.sync.poll() is False  # a script message alone never counts
    features = [object()]
    streams.push("trackedFeatures", 2.002, trackedFeatures=features)
    assert streams.sync.poll()
    assert streams.sync.isSynced()
    group = streams.sync.getSynced()
    assert set(group["images"]) == {"depth", "primaryScript"}
    assert group["features"]["trackedFeatures"][1] is features
    streams.push("depth", 3.0)
    streams.push("trackedFeatures", 3.0, trackedFeatures=[])
    streams.sync.poll()
    assert streams.sync.isSynced()  # complete without its script message


def test_sequence_mode():
    streams = Streams(-1, images=["a", "b"])
    # With the group at 5, 4 is dropped and 5 joins.
    for stream, seq, synced in [("a", 5, False), ("b", 4, False), ("b", 5, True)]:
        streams.push(stream, 0.1 * seq, seq)
        streams.sync.poll()
        assert streams.sync.isSynced() == synced
    group = streams.sync.getSynced()
    assert group["sequenceNumber"] == 5
    assert [m.getSequenceNum() for m in group["images"].values()] == [5, 5]
    streams.push("a", 0.7, 7)
    streams.sync.poll()
    group = streams.sync.getSynced()
    assert group["sequenceNumber"] == 7 and set(group["images"]) == {"a"}
    streams.push("a", 0.75, 7)  # the next group expects 8: dropped
    assert streams.sync.poll() is False
    assert streams.queue("a").messages == []
    streams.push("b", 0.8, 8)
    assert streams.sync.poll()
    group = streams.sync.getSynced()
    assert group["sequenceNumber"] == 8 and set(group["images"]) == {"b"}


def test_nothing_waiting_and_no_queues():
    empty = Streams(0.01)
    assert empty.sync.poll() is False and empty.sync.isSynced()
    group = empty.sync.getSynced()
    assert (group["sequenceNumber"], group["time"], group["timeSet"]) == (0, -1, False)
    assert empty.sync.getSynced()["sequenceNumber"] == 1


class EmptyGet(dai.DataOutputQueue):
    def has(self):
        return True

    def get(self):
        return None


@pytest.mark.parametrize("feature, line", [(False, 78), (True, 94)])
def test_a_message_that_vanishes_after_has(feature, line, capfd):
    device = dai.Device()
    device.getOutputQueue = lambda name, size, blocking: EmptyGet(name, size, blocking)
    sync = fixtures.QueueSync(device, 0.01)
    if feature:
        sync.addFeatureQueue("trackedFeatures", 4)
    else:
        sync.addQueue("depth", 4, False)
    message = "assert failed: wrappers/oak/src/queue_sync:%d" % line
    with pytest.raises(RuntimeError, match="^Tavirel " + message + "$"):
        sync.poll()
    assert capfd.readouterr().err == "Tavirel ERROR: %s\n" % message
