"""A configuration dict becomes YAML through an emitter, never by pasting text."""
import math
import re

import pytest

import _tavirel_fixtures as fixtures

to_yaml = fixtures.configurationToYaml

_INT = re.compile(r"[-+]?[0-9]+$")
_FLOAT = re.compile(r"[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$")


def _scalar(text, plain):
    """A scalar typed as a YAML core-schema reader types it; quoted ones stay text."""
    if not plain:
        return text
    if text in ("", "~", "null", "Null", "NULL"):
        return None
    if text in ("true", "True", "TRUE"):
        return True
    if text in ("false", "False", "FALSE"):
        return False
    if _INT.match(text):
        return int(text)
    if text in (".inf", ".Inf", ".INF", "+.inf"):
        return math.inf
    if text in ("-.inf", "-.Inf", "-.INF"):
        return -math.inf
    if text in (".nan", ".NaN", ".NAN"):
        return math.nan
    if _FLOAT.match(text):
        return float(text)
    return text


def _typed(node):
    if isinstance(node, dict):
        return {_typed(k): _typed(v) for k, v in node.items()}
    if isinstance(node, list):
        return [_typed(item) for item in node]
    return _scalar(*node)


def load(text):
    """The text read back by the engine's own YAML parser."""
    return _typed(fixtures.yamlNodes(text))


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
    assert load(text) == expected


def test_entries_keep_dict_order_and_read_plainly():
    assert to_yaml({"b": True, "a": 0.5, "c": 3}) == "b: true\na: 0.5\nc: 3\n"


def test_floats_keep_their_value():
    values = {"third": 1 / 3, "tiny": 5e-324, "inf": math.inf, "minusInf": -math.inf}
    loaded = load(to_yaml(values))
    assert loaded == values
    assert math.isnan(load(to_yaml({"nan": math.nan}))["nan"])


@pytest.mark.parametrize("configuration", [{1: True}, {"outer": {2: "x"}}])
def test_keys_must_be_strings(configuration):
    with pytest.raises(RuntimeError):
        to_yaml(configuration)


def test_a_dict_that_holds_itself_is_refused():
    looped = {}
    looped["self"] = looped
    with pytest.raises(RuntimeError, match="nested too deeply"):
        to_yaml(looped)
