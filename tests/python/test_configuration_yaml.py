"""A configuration dict becomes YAML through an emitter, never by pasting text."""
import math

import pytest
import yaml

import _tavirel_fixtures as fixtures

to_yaml = fixtures.configurationToYaml


@pytest.mark.parametrize("configuration", [
    {"a": True, "b": 0.5},
    {"maxFrames": 5, "big": 2 ** 70, "small": 1e-05, "negative": -3, "disabled": False},
    {"nothing": None, "empty": ""},
    {"list": [1, 2.5, "x", None], "tuple": (1, 2), "nested": {"inner": [True, {"deep": 1}]}},
    # Strings that plain YAML would read as something else stay strings.
    {"s1": "true", "s2": "null", "s3": "5", "s4": "[1, 2]", "s5": "{a: 1}", "s6": "~"},
    {"s7": "# comment", "s8": "- item", "s9": "'quoted'", "s10": '"double"', "s11": "a: b"},
    # A value cannot add keys or end the document.
    {"name": "x\nmaxFrames: 5\n---\nother: 1", "k": "tab\there", "u": "päivää"},
    {"key: with colon": 1, "key\nnewline": 2, "#hash": 3, "": 4},
])
def test_round_trip(configuration):
    text = to_yaml(configuration)
    assert text.endswith("\n")
    expected = {k: list(v) if isinstance(v, tuple) else v for k, v in configuration.items()}
    assert yaml.safe_load(text) == expected


def test_entries_keep_dict_order_and_read_plainly():
    assert to_yaml({"b": True, "a": 0.5, "c": 3}) == "b: true\na: 0.5\nc: 3\n"


def test_floats_keep_their_value():
    values = {"third": 1 / 3, "tiny": 5e-324, "inf": math.inf, "minusInf": -math.inf}
    loaded = yaml.safe_load(to_yaml(values))
    assert loaded == values
    assert math.isnan(yaml.safe_load(to_yaml({"nan": math.nan}))["nan"])


@pytest.mark.parametrize("configuration", [{1: True}, {"outer": {2: "x"}}])
def test_keys_must_be_strings(configuration):
    with pytest.raises(RuntimeError):
        to_yaml(configuration)


def test_a_dict_that_holds_itself_is_refused():
    looped = {}
    looped["self"] = looped
    with pytest.raises(RuntimeError, match="nested too deeply"):
        to_yaml(looped)
