"""Files in and out: one reader and one atomic writer shared by render_file and the batch."""
from __future__ import annotations

import contextlib
import os
import stat
import uuid
from pathlib import Path
from typing import Any, Callable, Iterator, Mapping

import numpy as np
import soundfile as sf

from ._orv import Engine

#: Frames per engine call unless told otherwise (orv-render's default too).
BLOCK = 256
#: A file is read in pieces of this many blocks: bounded memory, and the pieces end on block
#: boundaries, so streaming cuts the stream into the same engine calls as one whole array.
PIECE_BLOCKS = 256

TMP_MARK = ".orv-tmp-"


class BadInput(ValueError):
    """An input file that cannot be rendered; the message starts with its path."""


def as_frames(x: Any) -> np.ndarray:
    """x as a (frames, 2) float32 or float64 array (a view where possible), as Engine.process reads it."""
    x = np.asarray(x)
    if x.dtype not in (np.float32, np.float64):
        raise TypeError(f"audio must be float32 or float64, not {x.dtype}")
    if x.ndim == 1:
        return np.stack([x, x], axis=1)
    if x.ndim == 2 and x.shape[1] == 2:
        return x
    if x.ndim == 2 and x.shape[0] == 2:
        return x.T
    raise ValueError(f"audio must have shape (frames, 2), (2, frames) or (frames,), not {x.shape}")


def tail_frames(tail: float, sample_rate: int) -> int:
    if not np.isfinite(tail) or tail < 0:
        raise ValueError("tail needs a finite, non-negative number of seconds")
    return int(tail * sample_rate)


@contextlib.contextmanager
def open_source(path: str | os.PathLike) -> Iterator[sf.SoundFile]:
    """Open an audio file for rendering: mono or stereo, else BadInput naming the path."""
    try:
        f = sf.SoundFile(os.fspath(path))
    except Exception as err:  # libsndfile's errors differ by version; all mean "unreadable"
        raise BadInput(f"{path}: unreadable: {err}") from None
    with f:
        if f.channels < 1 or f.channels > 2:
            raise BadInput(f"{path}: {f.channels} channels; only mono or stereo files are rendered")
        if f.samplerate <= 0:
            raise BadInput(f"{path}: sample rate {f.samplerate}")
        yield f


def regular_file(path: str | os.PathLike) -> str:
    """path, if it names a regular file: a FIFO or a device would block a reader or never end."""
    path = os.fspath(path)
    try:
        st = os.stat(path)
    except OSError as err:
        raise ValueError(f"{path}: {err.strerror}") from None
    if not stat.S_ISREG(st.st_mode):
        raise ValueError(f"{path}: not a regular file")
    return path


def read_cab(path: str | os.PathLike) -> tuple[np.ndarray, int]:
    """A cabinet response file as ((frames, channels) float32, rate), mono or stereo, at most one
    frame past 10 s (the engine refuses longer); ValueError names the file."""
    path = regular_file(path)
    try:
        f = sf.SoundFile(path)
    except Exception as err:  # libsndfile's errors differ by version; all mean "unreadable"
        raise ValueError(f"{path}: unreadable: {err}") from None
    with f:
        if f.channels > 2:
            raise ValueError(f"{path}: a cabinet response is mono or stereo, not {f.channels} channels")
        # one frame past the limit read at most, whatever the header says
        ir = f.read(10 * f.samplerate + 1, dtype="float32", always_2d=True)
        return np.ascontiguousarray(ir), f.samplerate


def load_cab(self: Any, src: Any, rate: int | None = None) -> None:
    """Engine.load_cab: a cabinet impulse response for cab_type="file".

    src is a path (any format python3-soundfile reads, mono or stereo; rate defaults to the
    file's) or an array, (frames,) or (frames, 2) (rate defaults to the engine's). At most 10 s;
    a fault raises ValueError with the engine's message (a file's also names the file).
    """
    if isinstance(src, (str, os.PathLike)):
        ir, file_rate = read_cab(src)
        try:
            self._load_cab_array(ir, file_rate if rate is None else rate)
        except ValueError as err:
            raise ValueError(f"{os.fspath(src)}: {err}") from None
        return
    ir = np.asarray(src, dtype=np.float32)
    self._load_cab_array(np.ascontiguousarray(ir), self.sample_rate if rate is None else rate)


def render_stream(f: sf.SoundFile, sink: Callable[[np.ndarray], Any], tail: float, block: int,
                  params: Mapping[str, Any] | None, kw: Mapping[str, Any],
                  prepare: Callable[[Any], None] | None = None) -> int:
    """Render an open file and its tail on a fresh engine, handing each processed piece to sink.

    The file and tail seconds of silence form one stream, cut into `block`-frame engine calls;
    memory stays at one piece whatever the file's length. Returns the frames rendered.
    """
    left = tail_frames(tail, f.samplerate)
    piece = block * PIECE_BLOCKS
    raw = np.empty((piece, f.channels), np.float32)
    buf = np.empty((piece, 2), np.float32)
    done = 0
    ended = False
    with Engine(f.samplerate, block) as e:
        if prepare:
            prepare(e)
        e.reset(params, **kw)  # from the first sample on these values
        while True:
            got = 0
            if not ended:
                got = len(f.read(piece, dtype="float32", always_2d=True, out=raw))
                ended = got < piece
                buf[:got, 0] = raw[:got, 0]
                buf[:got, 1] = raw[:got, -1]
            pad = min(piece - got, left) if ended else 0
            buf[got:got + pad] = 0
            left -= pad
            n = got + pad
            if n == 0:
                return done
            sink(e.process(buf[:n], out=buf[:n]))
            done += n


def format_of(path: str | os.PathLike) -> str:
    ext = Path(path).suffix[1:].upper()
    ext = {"AIF": "AIFF", "OGA": "OGG", "OPUS": "OGG"}.get(ext, ext)
    if ext not in sf.available_formats():
        raise ValueError(f"{path}: no audio format for the extension '{Path(path).suffix}'")
    return ext


def write_target(dst: str | os.PathLike, sample_rate: int, subtype: str | None,
                 fill: Callable[[Callable[[np.ndarray], Any]], int]) -> int:
    """Write a stereo file atomically: fill(write) writes into a temporary file beside dst,
    which is renamed to dst when complete, so dst never exists half-written. Returns fill's value."""
    dst = Path(dst)
    fmt = format_of(dst)
    if subtype is None:
        subtype = "FLOAT" if sf.check_format(fmt, "FLOAT") else sf.default_subtype(fmt)
    dst.parent.mkdir(parents=True, exist_ok=True)
    tmp = dst.with_name(f".{dst.name}{TMP_MARK}{os.getpid()}-{uuid.uuid4().hex[:8]}")
    try:
        with sf.SoundFile(tmp, "w", sample_rate, 2, subtype, format=fmt) as out:
            n = fill(out.write)
        os.replace(tmp, dst)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(tmp)
    return n
