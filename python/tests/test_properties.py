"""Engine.process over generated arrays: any shape it accepts, either float dtype, any overlap
between input and output gives what the plain (frames, 2) float32 copy gives; anything else is
refused with an exception, never read out of bounds."""
import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

import orv  # noqa: E402
from conftest import SR  # noqa: E402

SETTINGS = settings(max_examples=60, deadline=None, derandomize=True)
# A chain that remembers: the delay and reverb carry state across blocks.
BUSY = {"dly_type": "digital", "time": 0.01, "fb": 0.5, "mix": 0.5, "rev_type": "room", "rev_mix": 0.3,
        "drv_type": "drive", "drv_amt": 0.4}
finite = st.floats(-2, 2, width=32)


def reference(frames2, block):
    """The plain path: a (frames, 2) float32 C-contiguous copy through a fresh engine."""
    with orv.Engine(SR, block) as e:
        e.set(BUSY)
        return e.process(np.ascontiguousarray(frames2, np.float32))


def as_frames(x, layout):
    if layout == "frames":
        return x
    if layout == "channels":
        return x.T
    return np.stack([x, x], axis=1)


@SETTINGS
@given(layout=st.sampled_from(["frames", "channels", "mono"]), dtype=st.sampled_from([np.float32, np.float64]),
       n=st.integers(0, 2500), block=st.integers(1, 1024), data=st.data())
def test_every_accepted_layout_and_dtype_matches_the_plain_path(layout, dtype, n, block, data):
    shape = {"frames": (n, 2), "channels": (2, n), "mono": (n,)}[layout]
    x = data.draw(hnp.arrays(dtype, shape, elements=finite))
    with orv.Engine(SR, block) as e:
        e.set(BUSY)
        got = e.process(x)
    assert got.shape == (n, 2) and got.dtype == np.float32
    # a (2, 2) array reads as (frames, 2)
    plain = x if layout == "channels" and n == 2 else as_frames(x, layout)
    assert np.array_equal(got, reference(plain.astype(np.float32), block))


@SETTINGS
@given(shape=hnp.array_shapes(min_dims=0, max_dims=4, max_side=5),
       dtype=st.sampled_from([np.float32, np.float64, np.int16, np.int32, np.float16, np.complex64, np.bool_]))
def test_other_shapes_and_dtypes_are_refused(shape, dtype):
    accepted = len(shape) == 1 or (len(shape) == 2 and 2 in shape)
    x = np.zeros(shape, dtype)
    with orv.Engine(SR) as e:
        if dtype not in (np.float32, np.float64):
            with pytest.raises(TypeError):
                e.process(x)
        elif not accepted:
            with pytest.raises(ValueError):
                e.process(x)
        else:
            assert e.process(x).shape[1] == 2


@SETTINGS
@given(n=st.integers(2, 400), step=st.integers(2, 4), kind=st.sampled_from(["step", "reversed", "fortran"]),
       dtype=st.sampled_from([np.float32, np.float64]))
def test_strided_arrays_are_refused_and_change_nothing(n, step, kind, dtype):
    base = np.arange(2 * n * step, dtype=dtype).reshape(n * step, 2) / (2 * n * step)
    x = {"step": base[::step], "reversed": base[::-1], "fortran": np.asfortranarray(base)}[kind]
    with orv.Engine(SR) as e:
        e.set(BUSY)
        with pytest.raises(ValueError, match="C-contiguous"):
            e.process(x)
        out = np.zeros((len(x), 2), np.float32)
        with pytest.raises(ValueError):
            e.process(np.ascontiguousarray(x), out[::-1])
        # the refusals left the engine where it was: it continues as a fresh one
        assert np.array_equal(e.process(np.ascontiguousarray(x)), reference(x, 256))


@SETTINGS
@given(n=st.integers(1, 1500), shift=st.integers(-3100, 3100), layout=st.sampled_from(["frames", "channels", "mono"]),
       block=st.sampled_from([1, 64, 256, 1024]), data=st.data())
def test_output_overlapping_the_input_anywhere_sees_the_input_as_it_was(n, shift, layout, block, data):
    width = n if layout == "mono" else 2 * n
    pad = 3200
    buf = np.zeros(2 * n + width + 2 * pad, np.float32)
    x_at = pad + max(0, -shift)
    out_at = x_at + shift
    if out_at < 0 or out_at + 2 * n > len(buf):
        return
    buf[x_at:x_at + width] = data.draw(hnp.arrays(np.float32, width, elements=finite))
    shape = {"frames": (n, 2), "channels": (2, n), "mono": (n,)}[layout]
    x = buf[x_at:x_at + width].reshape(shape)
    out = buf[out_at:out_at + 2 * n].reshape(n, 2)
    plain = as_frames(x.copy(), layout) if not (layout == "channels" and n == 2) else x.copy()
    want = reference(plain, block)
    with orv.Engine(SR, block) as e:
        e.set(BUSY)
        got = e.process(x, out)
    assert got is out or np.shares_memory(got, out)
    assert np.array_equal(out, want)
