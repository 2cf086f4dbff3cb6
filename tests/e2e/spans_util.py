"""Reading the span tree out of a transaction record."""

import base64
import json
import re

from conftest import FIXTURES

SPANS = FIXTURES / "spans"


def only_payload(exporter):
    """The one transaction record of a single tracked run (it must be the only message)."""
    msgs = exporter.wait_data(1)
    exporter.settle(quiet=0.2)
    payloads = exporter.payloads()
    assert len(payloads) == 1 and len(exporter.data_messages) == 1, exporter.data_messages
    return payloads[0]


def spans_of(payload):
    return payload["apm"]["method_info"]["span_info"]


def check_tree(spans):
    """The invariants every span list keeps; returns {si: span}."""
    assert spans and spans[0]["fn"] == "main" and spans[0]["mo"] == 0 and spans[0]["pr"] == 1
    assert [s["mo"] for s in spans] == list(range(len(spans)))
    by_id = {s["si"]: s for s in spans}
    assert len(by_id) == len(spans)
    for s in spans:
        assert len(s["si"]) == 16 and all(c in "0123456789abcdef" for c in s["si"])
        assert s["st"] <= s["et"]
        if s is not spans[0]:
            assert s["psi"] in by_id, s
            assert by_id[s["psi"]]["mo"] < s["mo"]
    return by_id


def closure_name(fn):
    """A function name with PHP 8.4's closure names ("{closure:file:line}") as older
    engines give them ("{closure}"): the span carries the engine's name."""
    return re.sub(r"\{closure:[^{}]*(\{[^{}]*\}[^{}]*)*\}", "{closure}", fn) if fn else fn


def named_tree(spans):
    """[(fn, parent fn)] in sequence order; the root's parent is None."""
    by_id = check_tree(spans)
    return [(closure_name(s.get("fn")), closure_name(by_id[s["psi"]]["fn"]) if "psi" in s else None)
            for s in spans]
