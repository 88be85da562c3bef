"""The one rule for parameter values, on the Python path: Engine.set (and so the presets and the
batch renderer behind it) accepts exactly what the library's orv_param_check accepts, over the
value cases every host's test shares (tests/tools/param_value_cases.txt), and a refusal names
the slot and its range."""
import ctypes
import math

import numpy as np
import pytest

import orv
from conftest import ROOT, SR

CASES = [line.strip() for line in (ROOT / "tests" / "tools" / "param_value_cases.txt").read_text().splitlines()
         if line.strip() and not line.startswith("#")]
F32_MAX = float(np.finfo(np.float32).max)


def f32(v):
    return float(np.float32(v))


def resolve(case, lo, hi):
    return {
        "min": lo, "max": hi,
        "below_min": float(np.nextafter(np.float32(lo), np.float32(-np.inf))),
        "above_max": float(np.nextafter(np.float32(hi), np.float32(np.inf))),
        "mid": f32((lo + hi) / 2), "min+0.5": f32(lo + 0.5), "max-0.5": f32(hi - 0.5),
        "min-1": f32(lo - 1), "max+1": f32(hi + 1),
        "nan": math.nan, "inf": math.inf, "-inf": -math.inf, "huge": 1e39,
    }[case]


def acceptable(p, v):
    """The rule, stated apart from the code under test."""
    if not math.isfinite(v) or abs(v) > F32_MAX:
        return False
    f = f32(v)
    return p["min"] <= f <= p["max"] and (p["kind"] not in ("switch", "enum") or f == math.floor(f))


def shortest(v):
    for digits in range(6, 10):
        t = f"{v:.{digits}g}"
        if f32(float(t)) == v:
            return t
    return repr(v)


def test_cases_are_the_shared_list():
    assert len(CASES) >= 13 and "below_min" in CASES and "huge" in CASES


@pytest.mark.parametrize("case", CASES)
def test_every_slot_follows_the_one_rule(lib, case):
    lib.orv_param_check.restype = ctypes.c_int
    lib.orv_param_check.argtypes = [ctypes.c_int, ctypes.c_float]
    with orv.Engine(SR) as e:
        for slot, p in enumerate(orv.PARAMS):
            v = resolve(case, p["min"], p["max"])
            want = acceptable(p, v)
            if abs(v) <= F32_MAX or not math.isfinite(v):
                assert lib.orv_param_check(slot, v) == int(want), (p["symbol"], case)
            before = e.params
            if want:
                e.set({p["symbol"]: v})
                got = e.params[p["symbol"]]
                assert (p["values"].index(got) if isinstance(got, str) else got) == f32(v), (p["symbol"], case)
            else:
                with pytest.raises(ValueError) as err:
                    e.set({p["symbol"]: v})
                text = str(err.value)
                assert f"for {p['symbol']}:" in text, text
                assert f"{shortest(p['min'])} to {shortest(p['max'])}" in text, text
                assert e.params == before
