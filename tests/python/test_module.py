"""Import, names, registration order and the interpreter version check."""
import os
import subprocess
import sys
import textwrap

import pytest

import tavirel_native
import _tavirel_fixtures as fixtures

TOP_LEVEL_ORDER = [
    "TrackingStatus", "ColorFormat", "Vector3d", "Vector3f", "PixelCoordinates", "Quaternion",
    "Pose", "WgsCoordinates", "GnssVioOutput", "FeaturePointVector", "FeaturePoint", "Camera",
    "CameraPose", "VioOutput", "Bitmap", "Frame", "mapping", "calibration", "depthai",
    "StringVector", "StringStringMap",
]
MAPPING_ORDER = ["MapperOutput", "Map", "KeyFrame", "Mesh", "FrameSet", "Frame", "PointCloud",
                 "VisualMarker"]


def public_names(module):
    return [name for name in vars(module) if not name.startswith("_")]


def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    return result.stdout.split()


def test_module_presents_itself_as_tavirel():
    assert tavirel_native.__name__ == "tavirel"
    assert tavirel_native.__doc__ is None
    assert tavirel_native.Pose.__module__ == "tavirel"
    assert tavirel_native.mapping.MapperOutput.__module__ == "tavirel.mapping"
    assert tavirel_native.calibration.Args.__module__ == "tavirel.calibration"


def test_submodules_are_in_the_module_table():
    for name in ("mapping", "calibration", "depthai"):
        submodule = getattr(tavirel_native, name)
        assert submodule.__name__ == "tavirel." + name
        assert sys.modules["tavirel." + name] is submodule
        assert submodule.__doc__ is None


def test_registration_order():
    # Module attributes keep the order in which the body set them.
    if "Replay" in vars(tavirel_native):
        expected = TOP_LEVEL_ORDER[:16] + ["Replay"] + TOP_LEVEL_ORDER[16:]
    else:
        expected = TOP_LEVEL_ORDER
    assert public_names(tavirel_native) == expected
    assert public_names(tavirel_native.mapping) == MAPPING_ORDER
    assert public_names(tavirel_native.calibration) == ["run", "Args", "define_args",
                                                         "convert_args"]


def test_container_views_are_no_module_names():
    # dir() shows what a user can reach; the map's view types are reached
    # through the map.
    names = dir(tavirel_native)
    for view in ("KeysView[str]", "ValuesView[str]", "ItemsView[str, str]"):
        assert view not in names
    assert not [name for name in names if "[" in name]
    mapping = tavirel_native.StringStringMap({"a": "1", "b": "2"})
    keys, values, items = mapping.keys(), mapping.values(), mapping.items()
    assert type(keys) is tavirel_native.StringStringMap.KeysView
    assert type(values) is tavirel_native.StringStringMap.ValuesView
    assert type(items) is tavirel_native.StringStringMap.ItemsView
    assert (sorted(keys), sorted(values), sorted(items)) == (
        ["a", "b"], ["1", "2"], [("a", "1"), ("b", "2")])
    assert "a" in keys and len(values) == 2


def test_enumeration_members_stay_in_their_enumeration():
    assert not hasattr(tavirel_native, "TRACKING")
    assert not hasattr(tavirel_native, "GRAY16")
    assert tavirel_native.TrackingStatus.TRACKING.value == 1


def test_import_tavirel_gives_the_native_module():
    import tavirel
    assert tavirel is tavirel_native
    assert sys.modules["tavirel"] is tavirel_native


def test_the_mapping_frame_is_not_the_top_level_frame():
    assert tavirel_native.mapping.Frame is not tavirel_native.Frame


@pytest.mark.parametrize("compiled, interpreter, accepted", [
    ("3.7", "3.7.0 (default, Jun 28 2018)", True),
    ("3.7", "3.7.9", True),
    ("3.7", "3.7", True),
    ("3.7", "3.70.1", False),
    ("3.7", "3.8.0", False),
    ("3.7", "3.6.9", False),
    ("3.11", "3.11.2 (main, Apr 28 2025, 14:11:48) [GCC 12.2.0]", True),
    ("3.11", "3.11", True),
    ("3.11", "3.110.0", False),
    ("3.11", "3.1", False),
    ("3.11", "3.12.0", False),
    ("3.11", "", False),
    ("", "3.11.2", False),
])
def test_interpreter_version_check(compiled, interpreter, accepted):
    assert fixtures.interpreterVersionMatches(compiled, interpreter) is accepted


def test_module_was_compiled_for_this_interpreter():
    compiled = fixtures.compiledPythonVersion()
    assert compiled == "%d.%d" % sys.version_info[:2]
    assert fixtures.interpreterVersionMatches(compiled, sys.version)


def test_import_starts_no_thread_opens_no_file_and_loads_no_numpy():
    threads_equal, files_equal, numpy_loaded = run_python("""
        import os, sys
        def state():
            tasks = sorted(os.listdir('/proc/self/task'))
            fds = {}
            for fd in os.listdir('/proc/self/fd'):
                try:
                    fds[fd] = os.readlink('/proc/self/fd/' + fd)
                except OSError:
                    pass  # the descriptor of the listing itself
            return tasks, fds
        before = state()
        import tavirel_native
        after = state()
        print(before[0] == after[0], before[1] == after[1], 'numpy' in sys.modules)
    """)
    assert (threads_equal, files_equal, numpy_loaded) == ("True", "True", "False")


def test_import_tavirel_in_a_fresh_interpreter():
    name, mapping_name = run_python("""
        import tavirel, sys
        print(tavirel.__name__, sys.modules['tavirel.mapping'].__name__)
    """)
    assert (name, mapping_name) == ("tavirel", "tavirel.mapping")


def test_calibration_submodule_functions():
    calibration = tavirel_native.calibration
    assert calibration.run.__doc__.splitlines()[-1] == "Run calibration"
    assert calibration.Args.__doc__ == "Calibration arguments"
    assert calibration.define_args.__doc__.splitlines()[-1].startswith("define_args(")
    with pytest.raises(TypeError):
        calibration.run(object())
    with pytest.raises(TypeError, match="No constructor defined"):
        calibration.Args()
