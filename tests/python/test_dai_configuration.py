"""depthai.Configuration from Python: keywords, update, asDict and the two containers."""
import numpy as np
import pytest

import tavirel

Configuration = tavirel.depthai.Configuration

PLAIN = [
    "useStereo", "useSlam", "lowLatency", "useGrayDepth", "mapSavePath", "mapLoadPath",
    "useVioAutoExposure", "aprilTagPath", "useFeatureTracker", "fastVio", "forceRectified",
    "forceUnrectified", "useColor", "useColorStereoCameras", "useEncodedVideo",
    "meshRectification", "depthScaleCorrection", "extendedDisparity", "fastImu",
    "useReaderThread", "imuFrequencyHz", "accFrequencyHz", "gyroFrequencyHz",
    "keyframeCandidateEveryNthFrame", "ensureSufficientUsbSpeed", "silenceUsbWarnings",
    "monoQueueSize", "depthQueueSize", "imuQueueSize", "inputResolution", "recordingFolder",
    "recordingOnly", "disableCameras",
]

DEFAULTS = {
    "useStereo": True, "useSlam": True, "lowLatency": False, "useGrayDepth": False,
    "mapSavePath": "", "mapLoadPath": "", "useVioAutoExposure": False, "aprilTagPath": "",
    "useFeatureTracker": True, "fastVio": False, "forceRectified": False,
    "forceUnrectified": False, "useColor": False, "useColorStereoCameras": False,
    "useEncodedVideo": False, "meshRectification": False, "depthScaleCorrection": False,
    "extendedDisparity": False, "fastImu": False, "useReaderThread": True, "imuFrequencyHz": 0,
    "accFrequencyHz": 500, "gyroFrequencyHz": 400, "keyframeCandidateEveryNthFrame": 6,
    "ensureSufficientUsbSpeed": True, "silenceUsbWarnings": False, "monoQueueSize": 8,
    "depthQueueSize": 20, "imuQueueSize": 50, "inputResolution": "400p", "recordingFolder": "",
    "recordingOnly": False, "disableCameras": False,
}


def test_defaults_and_as_dict_order():
    for made in (Configuration(), Configuration(**{})):
        as_dict = made.asDict()
        assert list(as_dict) == PLAIN
        assert as_dict == DEFAULTS
        assert made.imuToGnss is None
        assert list(made.parameterSets) == ["wrapper-base", "oak-d", "live"]
        assert len(made.internalParameters) == 0
    with pytest.raises(TypeError):
        Configuration(DEFAULTS)


def test_as_dict_round_trip():
    source = Configuration(useSlam=False, mapSavePath="m.ply", monoQueueSize=3,
                           keyframeCandidateEveryNthFrame=-2, inputResolution="800p")
    source.parameterSets.append("extra")
    copy = Configuration(**source.asDict())
    assert copy.asDict() == source.asDict()
    assert list(copy.parameterSets) == ["wrapper-base", "oak-d", "live"]
    assert copy.imuToGnss is None and len(copy.internalParameters) == 0


def test_unknown_keywords():
    with pytest.raises(AttributeError):
        Configuration(useSlam=False, noSuchOption=1)
    existing = Configuration()
    existing.useSlam = False
    with pytest.raises(AttributeError):
        existing.update(useSlam=True, noSuchOption=1)
    assert existing.useSlam is True  # the keywords before the failing one stay applied
    with pytest.raises(AttributeError):
        existing.anyOtherName = 1


def test_update_sets_containers_and_vectors():
    offset = tavirel.Vector3d()
    offset.x, offset.y, offset.z = 0.1, 0.0, -0.2
    c = Configuration()
    assert c.update(parameterSets=["a", "b"], imuToGnss=offset,
                    internalParameters={"k": 2, "flag": True}) is None
    assert list(c.parameterSets) == ["a", "b"]
    assert (c.imuToGnss.x, c.imuToGnss.y, c.imuToGnss.z) == (0.1, 0.0, -0.2)
    assert dict(c.internalParameters.items()) == {"flag": "True", "k": "2"}
    read = c.imuToGnss
    read.x = 7.0
    assert c.imuToGnss.x == 0.1  # reading gives a copy
    offset.x = 9.0
    assert c.imuToGnss.x == 0.1  # writing stored a copy


def test_container_views_are_live():
    c = Configuration()
    sets = c.parameterSets
    sets.append("mine")
    assert list(c.parameterSets)[-1] == "mine"
    parameters = c.internalParameters
    parameters["key"] = "value"
    assert c.internalParameters["key"] == "value"
    del c
    sets.append("after")  # the view keeps its configuration alive
    assert list(sets)[-2:] == ["mine", "after"]
    assert parameters["key"] == "value"


@pytest.mark.parametrize("value, stored", [
    ("live", ["l", "i", "v", "e"]),
    (("a", "b"), ["a", "b"]),
    (tavirel.StringVector(["x"]), ["x"]),
    ((s for s in ["g"]), ["g"]),
])
def test_parameter_sets_from_iterables(value, stored):
    c = Configuration()
    c.parameterSets = value
    assert list(c.parameterSets) == stored


def test_internal_parameters_from_a_dict():
    c = Configuration()
    c.internalParameters = {"b": 1, "a": None}
    assert list(c.internalParameters) == ["a", "b"]
    assert list(c.internalParameters.values()) == ["None", "1"]
    assert "a" in c.internalParameters and 3 not in c.internalParameters
    with pytest.raises(KeyError):
        c.internalParameters["missing"]
    assert dict(tavirel.StringStringMap({b"raw": 1.5}).items()) == {"raw": "1.5"}
    with pytest.raises(RuntimeError):
        tavirel.StringStringMap({1: "x"})
    with pytest.raises(TypeError):
        c.internalParameters = {1: "x"}
    assert list(c.internalParameters) == ["a", "b"]

    class Unprintable:
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        tavirel.StringStringMap({"k": Unprintable()})


@pytest.mark.parametrize("name, value, stored", [
    ("useSlam", None, False),
    ("useSlam", np.bool_(False), False),
    ("useSlam", 0.0, False),
    ("useSlam", 2, True),
    ("useStereo", np.int32(0), False),
    ("monoQueueSize", 4294967295, 4294967295),
    ("monoQueueSize", np.uint8(3), 3),
    ("keyframeCandidateEveryNthFrame", -2147483648, -2147483648),
    ("mapSavePath", b"bytes/path", "bytes/path"),
    ("mapSavePath", bytearray(b"array"), "array"),
    ("inputResolution", "800p", "800p"),
])
def test_accepted_values(name, value, stored):
    c = Configuration()
    setattr(c, name, value)
    assert getattr(c, name) == stored
    assert type(getattr(c, name)) is type(stored)


@pytest.mark.parametrize("name, value, error", [
    ("useSlam", "yes", TypeError),
    ("monoQueueSize", -1, TypeError),
    ("monoQueueSize", 2.0, TypeError),
    ("monoQueueSize", 4294967296, TypeError),
    ("keyframeCandidateEveryNthFrame", 2147483648, TypeError),
    ("mapSavePath", 5, TypeError),
    ("imuToGnss", "x", TypeError),
    ("imuToGnss", None, RuntimeError),
    ("parameterSets", None, RuntimeError),
    ("internalParameters", None, RuntimeError),
    ("parameterSets", 5, TypeError),
])
def test_refused_values(name, value, error):
    c = Configuration()
    before = getattr(c, name)
    before = list(before) if name == "parameterSets" else before
    with pytest.raises(error) as raised:
        setattr(c, name, value)
    if error is RuntimeError:
        assert str(raised.value) == ""
    after = getattr(c, name)
    assert (list(after) if name == "parameterSets" else after) == before


def test_undecodable_text_fails_on_reading():
    c = Configuration()
    c.mapSavePath = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        c.mapSavePath
    with pytest.raises(UnicodeDecodeError):
        c.asDict()


def test_docstrings():
    assert Configuration.__doc__ == "Plugin and Tavirel VIO SDK configuration variables."
    assert Configuration.useSlam.__doc__ == "Enable the SLAM module"
    assert not Configuration.forceRectified.__doc__
    assert Configuration.update.__doc__.splitlines()[-1] == (
        "Update the contents of this object with kwargs corresponding to a subset of the member "
        "names")
    assert Configuration.asDict.__doc__.splitlines()[-1] == (
        "Dictionary representation of this configuration.")
    assert tavirel.StringVector.__module__ == "tavirel"
    assert tavirel.StringStringMap.__module__ == "tavirel"
    assert not hasattr(tavirel.depthai, "StringVector")
    views = tavirel.StringStringMap({"a": "1"})
    assert type(views.keys()).__name__ == "KeysView[str]"
    assert type(views.items()).__name__ == "ItemsView[str, str]"
