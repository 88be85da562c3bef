"""orv: the real-time stereo multi-effect engine, with numpy arrays in and out.

    import orv
    y = orv.render(x, 48000, rev_type="plate", rev_mix=0.3)       # x: (frames, 2) or (frames,)
    orv.render_file("riff.wav", "wet.flac", drv_type="fuzz", tail=4)

    with orv.Engine(48000) as e:                                   # a stream, block by block
        e.set(dly_type="tape", time=0.42, fb=0.35)
        y = e.process(x)
        y_tail = e.tail(2.0)

Parameter names, ranges, defaults and enumerators: orv.PARAMS (from the engine's own table).
Batch rendering on Dask: python3 -m orv.batch --help.
"""
from __future__ import annotations

import os
from typing import Any, Mapping

import numpy as np

from ._orv import Engine, __version__, engine_version, param_table
from .audio import BLOCK, as_frames, load_cab, open_source, render_stream, tail_frames, write_target

__all__ = ["Engine", "PARAMS", "__version__", "engine_version", "render", "render_file"]

#: Every parameter slot in engine order: symbol, label, unit, min, max, default, kind, values.
PARAMS: tuple[dict[str, Any], ...] = tuple(param_table())


Engine.load_cab = load_cab  # type: ignore[attr-defined]


def _with_files(e: Engine, amp: Any, cab: Any, params: Mapping[str, Any] | None, kw: dict[str, Any]) -> None:
    """Loads amp and cab (those given) into e; unless told otherwise what they hold then plays."""
    for src, load, key, value in ((amp, e.load_amp, "amp_type", "capture"), (cab, e.load_cab, "cab_type", "file")):
        if src is None:
            continue
        load(src)
        if key not in kw and not (params and key in params):
            kw[key] = value


def render(x: np.ndarray, sample_rate: int, tail: float = 2.0, block: int = BLOCK,
           params: Mapping[str, Any] | None = None, amp: Any = None, cab: Any = None, **kw: Any) -> np.ndarray:
    """Render x on a fresh engine and return (frames + tail frames, 2) float32.

    x takes the layouts Engine.process takes. tail seconds of silence follow the input
    (floor(tail * sample_rate) frames) so delay and reverb ring out. Parameters are given as
    keywords (rev_type="plate") or as a mapping, as Engine.set takes them. The input and its
    tail form one stream cut into `block`-frame engine calls, as orv-render cuts it. amp, a
    .nam path or its bytes, is loaded and played (amp_type=capture unless given). cab, a
    cabinet response (a file path or an array, as Engine.load_cab takes), plays with
    cab_type="file" unless cab_type is given.
    """
    with Engine(sample_rate, block) as e:
        _with_files(e, amp, cab, params, kw)
        e.reset(params, **kw)  # from the first sample on these values
        x = as_frames(x)
        y = np.zeros((x.shape[0] + tail_frames(tail, sample_rate), 2), np.float32)
        y[: x.shape[0]] = x
        return e.process(y, out=y)


def render_file(src: str | os.PathLike, dst: str | os.PathLike, tail: float = 2.0, block: int = BLOCK,
                params: Mapping[str, Any] | None = None, subtype: str | None = None, amp: Any = None,
                cab: Any = None,
                **kw: Any) -> int:
    """Render the audio file src into dst and return the frames written.

    Any format python3-soundfile reads; mono is fed to both inputs, stereo as it is; more than
    two channels raise ValueError (there is no one right stereo fold-down). The file streams
    through in pieces, so its length is not limited by memory. dst's format follows its
    extension; subtype defaults to 32-bit float where that format has it (as orv-render
    writes), else the format's default. dst appears complete or not at all. With the same
    settings and block the samples equal orv-render's. amp and cab as render takes them.
    """
    with open_source(src) as f:
        return write_target(dst, f.samplerate, subtype,
                            lambda write: render_stream(f, write, tail, block, params, kw,
                                                        lambda e: _with_files(e, amp, cab, params, kw)))
