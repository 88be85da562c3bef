"""Batch rendering on Dask: every audio file under a folder through each preset, capture and cabinet.

    python3 -m orv.batch SRC_DIR DST_DIR [--preset NAME|FILE ...] [--amp FILE.nam|DIR ...]
                         [--cab FILE|DIR ...] [--workers N] [--scheduler ADDRESS]

Every input renders through every combination of the presets, captures (--amp) and cabinet
responses (--cab) given: a grid. Outputs go to
DST_DIR/<preset>/amp=<capture>/cab=<cabinet>/<path relative to SRC_DIR>, a level present only
when its option is given, in the source's container (32-bit float where it has it). A capture
or cabinet is named by its file name without the extension; a folder given to --amp stands for
the .nam files in it, to --cab for the audio files in it (neither looks further down). Two files
of one name are refused. Without --preset the engine's defaults play.

--amp plays the capture (amp_type=capture) and --cab the response (cab_type=file), whatever the
preset says, as orv-render does: with the same settings, --tail and --block, an output's samples
equal orv-render's. Every capture and cabinet is checked before any render starts, and one that
cannot be loaded is a usage error naming the file. Each worker process reads each capture and
cabinet once and keeps it for every later render (up to 1 GiB of them; a file changed on disk is
read anew).

By default a Dask LocalCluster runs here, one single-threaded worker process per core;
--scheduler tcp://host:8786 sends the same work to an existing cluster, whose workers need the
orv package installed and the files at the same paths. --workers 0 renders serially in this
process.

Each task renders one file on one engine and streams it, so memory per task stays bounded.
An output appears atomically (written under a temporary name, then renamed) and a re-run
skips outputs that exist unless --force is given. An input that cannot be read, or has more
than two channels (it is not mixed down: multichannel layouts have no single right stereo
fold-down), is reported with its path and the batch goes on. Exit status 0 when every file
rendered or was skipped, 1 when some failed, 2 for a usage error.
"""
from __future__ import annotations

import argparse
import collections
import contextlib
import logging
import os
import sys
import threading
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterable, Iterator, Mapping, Sequence

import soundfile as sf

from . import presets as preset_files
from .audio import BLOCK, TMP_MARK, BadInput, open_source, read_cab, regular_file, render_stream, write_target

#: The loader's limit for a capture file.
AMP_FILE_MAX = 32 << 20
#: What one process keeps of captures and cabinets at most; past it the longest unused goes.
HOLD_BYTES = 1 << 30


class BadFile(ValueError):
    """A capture or cabinet that cannot be played; the message starts with its path."""


@dataclass
class Result:
    """One render: a source through one preset, capture and cabinet."""
    src: str
    dst: str
    preset: str
    status: str = "done"  # "done", "skipped", "bad" (input refused) or "failed"
    seconds: float = 0.0  # the source's audio length, rendered
    error: str = ""
    amp: str = ""  # the capture's path, if one played
    cab: str = ""  # the cabinet's path, if one played


@dataclass
class Summary:
    results: list[Result] = field(default_factory=list)
    wall_s: float = 0.0
    startup_s: float = 0.0  # of wall_s, spent starting or reaching the cluster

    def count(self, status: str) -> int:
        return sum(r.status == status for r in self.results)

    @property
    def audio_s(self) -> float:
        return sum(r.seconds for r in self.results if r.status == "done")

    @property
    def realtime_factor(self) -> float:
        """Seconds of audio rendered per second of wall time."""
        return self.audio_s / self.wall_s if self.wall_s > 0 else 0.0

    @property
    def problems(self) -> list[Result]:
        return [r for r in self.results if r.status in ("bad", "failed")]

    def text(self) -> str:
        lines = [f"{self.count('done')} rendered, {self.count('skipped')} skipped (present), "
                 f"{len(self.problems)} failed, of {len(self.results)} renders",
                 f"audio {self.audio_s / 3600:.4f} h ({self.audio_s:.1f} s) in {self.wall_s:.1f} s wall: "
                 f"{self.realtime_factor:.1f}x real time" +
                 (f" ({self.startup_s:.1f} s of it starting the cluster)" if self.startup_s >= 0.05 else "")]
        lines += [f"  {r.error}" for r in self.problems]
        return "\n".join(lines)


def _known_audio() -> set[str]:
    return {k.lower() for k in sf.available_formats()} | {"aif", "oga", "opus"}


def audio_files(src_dir: str | os.PathLike) -> list[Path]:
    """Files under src_dir whose extension is an audio format soundfile knows, sorted."""
    known = _known_audio()
    return sorted(p for p in Path(src_dir).rglob("*")
                  if p.is_file() and p.suffix[1:].lower() in known and TMP_MARK not in p.name)


def named_files(given: Iterable[str | os.PathLike] | Mapping[str, str | os.PathLike] | None,
                kind: str) -> dict[str, str]:
    """{name: path} of the captures (kind "amp") or cabinets ("cab") given as files or folders.

    A file is named by its file name without the extension; a folder stands for the .nam files
    (for "amp") or audio files (for "cab") directly in it, and one without any is refused. A
    mapping gives the names itself. Two files of one name raise BadFile naming both.
    """
    if given is None:
        return {}
    if isinstance(given, Mapping):
        for name in given:
            if name in ("", ".", "..") or "/" in name or "\0" in name:
                raise BadFile(f"'{name}' cannot name a folder")
        return {name: os.fspath(p) for name, p in given.items()}
    known = {"nam"} if kind == "amp" else _known_audio()
    out: dict[str, str] = {}
    for g in given:
        p = Path(g)
        files = [p]
        if p.is_dir():
            files = sorted(q for q in p.iterdir() if q.is_file() and q.suffix[1:].lower() in known)
            if not files:
                raise BadFile(f"{p}: no {'.nam' if kind == 'amp' else 'audio'} files in the folder")
        for q in files:
            name = q.stem if q.suffix else q.name
            if name in out and os.path.realpath(out[name]) != os.path.realpath(q):
                raise BadFile(f"{out[name]} and {q}: two {'captures' if kind == 'amp' else 'cabinets'} "
                              f"named '{name}'; rename one")
            out[name] = str(q)
    return out


# Captures and cabinets as read, in this process (a worker, or this one when serial), by path
# and the file's identity and time: read and checked once, played by every later render.
_held: collections.OrderedDict[tuple[Any, ...], Any] = collections.OrderedDict()
_held_bytes = 0
_held_lock = threading.Lock()  # a worker of several threads still reads each file once
_reads: collections.Counter[str] = collections.Counter()


def reads() -> dict[str, int]:
    """How many times this process has read each capture and cabinet from disk, by path."""
    return dict(_reads)


def _read(kind: str, path: str) -> Any:
    if kind == "amp":
        regular_file(path)
        with open(path, "rb") as f:
            text = f.read(AMP_FILE_MAX + 1)
        if len(text) > AMP_FILE_MAX:
            raise ValueError(f"{path}: larger than 32 MiB")
        return text
    return read_cab(path)


def held(kind: str, path: str) -> Any:
    """A capture's bytes (kind "amp") or a cabinet's (response, rate) ("cab"), read once per
    process and kept while the file stays the same. BadFile names a file that cannot be read."""
    global _held_bytes
    try:
        st = os.stat(path)
    except OSError as err:
        raise BadFile(f"{path}: {err.strerror}") from None
    key = (kind, os.path.abspath(path), st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns)
    with _held_lock:
        if key in _held:
            _held.move_to_end(key)
            value = _held[key]
        else:
            _reads[path] += 1
            try:
                value = _read(kind, path)
            except (OSError, ValueError) as err:  # kept too: a bad file is not read again per render
                value = BadFile(str(err) if str(err).startswith(path) else f"{path}: {err}")
            _held[key] = value
            _held_bytes += _size(value)
            while _held_bytes > HOLD_BYTES and len(_held) > 1:
                _held_bytes -= _size(_held.popitem(last=False)[1])
    if isinstance(value, BadFile):
        raise value
    return value


def _size(value: Any) -> int:
    if isinstance(value, bytes):
        return len(value)
    return value[0].nbytes if isinstance(value, tuple) else 0


def _load(e: Any, amp: str | None, cab: str | None) -> None:
    """The capture and cabinet into engine e, from this process's store; BadFile names a fault."""
    for kind, path in (("amp", amp), ("cab", cab)):
        if not path:
            continue
        value = held(kind, path)
        try:
            if kind == "amp":
                e.load_amp(value)
            else:
                e._load_cab_array(*value)
        except ValueError as err:
            raise BadFile(f"{path}: {err}") from None


def check_files(amps: Iterable[str], cabs: Iterable[str]) -> None:
    """Each capture and cabinet loaded into an engine here, before any render: BadFile for the first
    that cannot be played."""
    from ._orv import Engine
    with Engine(48000) as probe:
        for amp in amps:
            _load(probe, amp, None)
        for cab in cabs:
            _load(probe, None, cab)


def grid_settings(settings: Mapping[str, Any], amp: str | None, cab: str | None) -> dict[str, Any]:
    """A preset's settings with the capture and cabinet given playing, whatever it says of them."""
    over = {k: v for k, v in (("amp_type", "capture" if amp else None), ("cab_type", "file" if cab else None)) if v}
    return {**{k: v for k, v in settings.items() if k.lower() not in over}, **over}


def render_one(src: str, dst: str, preset: str, params: Mapping[str, Any], tail: float, block: int,
               amp: str | None = None, cab: str | None = None) -> Result:
    """The task: one file on one engine; any failure comes back as a result naming the source."""
    r = Result(src, dst, preset, amp=amp or "", cab=cab or "")
    try:
        with open_source(src) as f:
            rate = f.samplerate
            frames = write_target(dst, rate, None, lambda write: render_stream(
                f, write, tail, block, params, {}, lambda e: _load(e, amp, cab)))
        r.seconds = (frames - int(tail * rate)) / rate
    except BadInput as err:
        r.status, r.error = "bad", str(err)
    except Exception as err:
        what = "" if isinstance(err, BadFile) else f"{type(err).__name__}: "
        r.status, r.error = "failed", f"{src}: {what}{err}"
    return r


def plan(src_dir: str | os.PathLike, dst_dir: str | os.PathLike, sets: Mapping[str, Mapping[str, Any]],
         amps: Mapping[str, str] | None = None,
         cabs: Mapping[str, str] | None = None) -> list[tuple[str, str, str, str | None, str | None]]:
    """(source, output, preset name, capture path, cabinet path) for every file and combination.

    An empty preset name, or no captures or cabinets, leaves that level out of the output path.
    """
    src_dir, dst_dir = Path(src_dir), Path(dst_dir)
    files = audio_files(src_dir)
    amp_axis = [(f"amp={n}", p) for n, p in (amps or {}).items()] or [("", None)]
    cab_axis = [(f"cab={n}", p) for n, p in (cabs or {}).items()] or [("", None)]
    return [(str(p), str(dst_dir / name / amp_dir / cab_dir / p.relative_to(src_dir)), name, amp, cab)
            for name in sets for amp_dir, amp in amp_axis for cab_dir, cab in cab_axis for p in files]


@contextlib.contextmanager
def _client(client: Any, workers: int | None, scheduler: str | None) -> Iterator[Any]:
    if client is not None or workers == 0:
        yield client
        return
    from distributed import Client, LocalCluster
    if scheduler:
        with Client(scheduler) as c:
            yield c
        return
    n = workers or os.cpu_count() or 1
    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=logging.ERROR) as cluster, Client(cluster) as c:
        yield c


def render_files(src_dir: str | os.PathLike, dst_dir: str | os.PathLike,
                 presets: Mapping[str, Mapping[str, Any]] | Sequence[str] | None = None, *,
                 amps: Iterable[str | os.PathLike] | Mapping[str, str | os.PathLike] | None = None,
                 cabs: Iterable[str | os.PathLike] | Mapping[str, str | os.PathLike] | None = None,
                 client: Any = None, workers: int | None = None, scheduler: str | None = None,
                 force: bool = False, tail: float = 2.0, block: int = BLOCK, progress: bool = False,
                 on_result: Callable[[Result], None] | None = None) -> Summary:
    """Render every audio file under src_dir through each combination of preset, capture and
    cabinet into dst_dir/<preset>/amp=<capture>/cab=<cabinet>/ (levels as given).

    presets: {name: settings} or a list of factory preset names and TOML files; None for the
    engine's defaults, with no preset level. amps and cabs: capture and cabinet files or folders
    (named as named_files names them), or {name: path}; each is checked here first, and one
    that cannot be played raises BadFile before anything renders. client: a distributed.Client
    to run on; else scheduler (an address such as tcp://host:8786) to connect to; else a
    LocalCluster of `workers` processes (default one per core), or no Dask at all with
    workers=0. Existing outputs are skipped unless force. on_result is called in this process
    as each render finishes. Returns the summary; failed inputs are in it with their paths,
    and stop nothing.
    """
    if presets is None:
        presets = {"": {}}
    elif not isinstance(presets, Mapping):
        sets: dict[str, Mapping[str, Any]] = {}
        for name_or_path in presets:
            sets.update(preset_files.resolve(name_or_path))
        presets = sets
    amp_files, cab_files = named_files(amps, "amp"), named_files(cabs, "cab")
    check_files(amp_files.values(), cab_files.values())
    start = time.perf_counter()
    summary = Summary()
    jobs = []
    for src, dst, name, amp, cab in plan(src_dir, dst_dir, presets, amp_files, cab_files):
        if os.path.exists(dst) and not force:
            summary.results.append(Result(src, dst, name, "skipped", amp=amp or "", cab=cab or ""))
        else:
            jobs.append((src, dst, name, grid_settings(presets[name], amp, cab), tail, block, amp, cab))

    bar = None
    if progress and jobs:
        from tqdm import tqdm
        bar = tqdm(total=len(jobs), unit="render", file=sys.stderr)

    def finished(r: Result) -> None:
        summary.results.append(r)
        if bar is not None:
            bar.update()
        if on_result:
            on_result(r)

    try:
        with _client(client, workers, scheduler) as c:
            summary.startup_s = time.perf_counter() - start
            if c is None:
                for job in jobs:
                    finished(render_one(*job))
            elif jobs:
                from distributed import as_completed
                token = uuid.uuid4().hex[:8]
                futures = {c.submit(render_one, *job, key=f"orv-render-{token}-{i}", pure=False): job
                           for i, job in enumerate(jobs)}
                for fut in as_completed(futures):
                    try:
                        finished(fut.result())
                    except Exception as err:  # e.g. the task killed every worker it ran on
                        src, dst, name = futures[fut][:3]
                        amp, cab = futures[fut][6:]
                        finished(Result(src, dst, name, "failed", error=f"{src}: {type(err).__name__}: {err}",
                                        amp=amp or "", cab=cab or ""))
                    fut.release()
    finally:
        if bar is not None:
            bar.close()
        # a task cut short by a lost worker leaves its temporary file behind
        for _, dst, *_ in jobs:
            for stale in Path(dst).parent.glob(f".{Path(dst).name}{TMP_MARK}*"):
                with contextlib.suppress(OSError):
                    stale.unlink()
    summary.wall_s = time.perf_counter() - start
    return summary


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m orv.batch", description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n\n".join(__doc__.split("\n\n")[2:]))
    ap.add_argument("src_dir", help="folder searched recursively for audio files")
    ap.add_argument("dst_dir", help="outputs go to DST_DIR/<preset>/amp=<capture>/cab=<cabinet>/<relative path>")
    ap.add_argument("--preset", action="append", default=[], metavar="NAME|FILE",
                    help="a factory preset or a TOML file of presets; repeat for more "
                         f"(factory: {', '.join(preset_files.factory()) or 'none'})")
    ap.add_argument("--amp", action="append", default=[], metavar="FILE.nam|DIR",
                    help="an amp capture, or a folder of them; repeat for more")
    ap.add_argument("--cab", action="append", default=[], metavar="FILE|DIR",
                    help="a cabinet impulse response, or a folder of them; repeat for more")
    ap.add_argument("--workers", type=int, default=None, metavar="N", help="LocalCluster worker processes (default: cores; 0: serial)")
    ap.add_argument("--scheduler", metavar="ADDRESS", help="address of an existing Dask scheduler, e.g. tcp://host:8786")
    ap.add_argument("--tail", type=float, default=2.0, metavar="SECONDS", help="seconds rendered after each file's end (default 2)")
    ap.add_argument("--block", type=int, default=BLOCK, metavar="FRAMES", help=f"frames per engine call, 1-1024 (default {BLOCK})")
    ap.add_argument("--force", action="store_true", help="render outputs that already exist again")
    ap.add_argument("--quiet", action="store_true", help="no progress bar")
    a = ap.parse_args(argv)
    if not os.path.isdir(a.src_dir):
        ap.error(f"{a.src_dir}: not a folder")
    if not (a.preset or a.amp or a.cab):
        ap.error("nothing to render through: give --preset, --amp or --cab")
    if a.workers is not None and a.workers < 0:
        ap.error("--workers must be 0 or more")
    if not 1 <= a.block <= 1024:
        ap.error("--block must be 1 to 1024")
    if not (a.tail >= 0 and a.tail < 1e6):
        ap.error("--tail must be a non-negative number of seconds")
    try:
        sets: dict[str, Mapping[str, Any]] = {}
        for name_or_path in a.preset:
            sets.update(preset_files.resolve(name_or_path))
        from ._orv import Engine
        probe = Engine(48000)  # refuse bad preset settings before starting any worker
        for name, settings in sets.items():
            try:
                probe.set(settings)
            except (ValueError, TypeError) as err:
                raise ValueError(f"preset {name}: {err}") from None
        probe.close()
        amps, cabs = named_files(a.amp, "amp"), named_files(a.cab, "cab")
    except (OSError, ValueError) as err:
        ap.error(str(err))
    try:  # the captures and cabinets are checked before any worker starts
        s = render_files(a.src_dir, a.dst_dir, sets or None, amps=amps, cabs=cabs, workers=a.workers,
                         scheduler=a.scheduler, force=a.force, tail=a.tail, block=a.block, progress=not a.quiet)
    except BadFile as err:
        ap.error(str(err))
    print(s.text())
    return 1 if s.problems else 0


if __name__ == "__main__":
    # through the module by its name, so that tasks reach workers by reference and find the
    # workers' own store of captures and cabinets there
    from orv import batch
    sys.exit(batch.main())
