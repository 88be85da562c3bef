"""Shared fixtures: the build tree's package, the library through ctypes, test signals."""
import ctypes
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("ORV_BUILD", ROOT / "build"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD
sys.path.insert(0, str(BUILD / "python"))

SR = 48000


def header_enums():
    """The enumerators of native/orv.h by name, read from the header itself."""
    text = (ROOT / "native" / "orv.h").read_text()
    names = {}
    for body in re.findall(r"typedef enum \w+ \{(.*?)\}", text, re.S):
        value = -1
        for item in re.sub(r"/\*.*?\*/", "", body, flags=re.S).split(","):
            item = item.strip()
            if not item:
                continue
            name, _, given = item.partition("=")
            given = given.strip()
            value = (names[given] if given in names else int(given)) if given else value + 1
            names[name.strip()] = value
    return names


class CEngine:
    """The engine straight through the C interface, for comparison with the module."""

    def __init__(self, lib, sr, params, start=False):
        self.lib = lib
        self.g = lib.eng_create(sr, 1024)
        assert self.g
        enums = header_enums()
        p = (ctypes.c_float * enums["P_COUNT"])()
        for i in range(enums["P_COUNT"]):
            p[i] = lib.orv_param_info(i).contents.default
        for name, value in params.items():
            p[enums["P_" + name.upper()]] = value
        if start:  # anew on these values, as render() starts
            assert lib.eng_reset(self.g, p, enums["P_COUNT"]) == 1
        else:
            lib.eng_set_params(self.g, p)

    def process(self, x, piece):
        x = np.ascontiguousarray(x, np.float32)
        y = np.empty_like(x)
        fp = ctypes.POINTER(ctypes.c_float)
        for at in range(0, len(x), piece):
            k = min(piece, len(x) - at)
            self.lib.eng_process(self.g, x[at:].ctypes.data_as(fp), y[at:].ctypes.data_as(fp), k)
        return y

    def close(self):
        self.lib.eng_destroy(self.g)


class ParamInfo(ctypes.Structure):
    _fields_ = [("symbol", ctypes.c_char_p), ("label", ctypes.c_char_p), ("unit", ctypes.c_char_p),
                ("min", ctypes.c_float), ("max", ctypes.c_float), ("default", ctypes.c_float),
                ("kind", ctypes.c_int), ("n_values", ctypes.c_int), ("values", ctypes.POINTER(ctypes.c_char_p))]


@pytest.fixture(scope="session")
def lib():
    path = BUILD / "liborv.so"
    if not path.exists():
        pytest.fail(f"{path} missing: build first")
    lib = ctypes.CDLL(str(path))
    lib.eng_create.restype = ctypes.c_void_p
    lib.eng_create.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.eng_destroy.argtypes = [ctypes.c_void_p]
    lib.eng_set_params.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float)]
    lib.eng_reset.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_int]
    fp = ctypes.POINTER(ctypes.c_float)
    lib.eng_process.argtypes = [ctypes.c_void_p, fp, fp, ctypes.c_int]
    lib.orv_param_info.restype = ctypes.POINTER(ParamInfo)
    lib.orv_param_info.argtypes = [ctypes.c_int]
    return lib


@pytest.fixture
def c_engine(lib):
    made = []

    def make(params, sr=SR, start=False):
        e = CEngine(lib, sr, params, start)
        made.append(e)
        return e

    yield make
    for e in made:
        e.close()


def guitar(seconds, sr=SR, seed=1):
    """Plucked notes with a little noise, stereo float32: a signal that keeps every effect busy."""
    t = np.arange(int(seconds * sr)) / sr
    rng = np.random.default_rng(seed)
    env = np.exp(-4 * (t % 0.5))
    l = 0.4 * env * np.sin(2 * np.pi * 110 * t * (1 + 0.5 * (t % 1 > 0.5)))
    r = 0.4 * env * np.sin(2 * np.pi * 165 * t)
    x = np.stack([l, r], axis=1) + 0.01 * rng.standard_normal((len(t), 2))
    return x.astype(np.float32)


@pytest.fixture(scope="session")
def orv_render():
    path = BUILD / "tools" / "orv-render"
    if not path.exists():
        pytest.skip("orv-render not built")
    return path
