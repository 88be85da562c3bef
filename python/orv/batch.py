"""Batch rendering on Dask: every audio file under a folder through each preset.

    python3 -m orv.batch SRC_DIR DST_DIR --preset NAME|FILE ... [--workers N] [--scheduler ADDRESS]

Outputs go to DST_DIR/<preset>/<path relative to SRC_DIR>, in the source's container (32-bit
float where it has it). By default a Dask LocalCluster runs here, one single-threaded worker
process per core; --scheduler tcp://host:8786 sends the same work to an existing cluster,
whose workers need the orv package installed. --workers 0 renders serially in this process.

Each task renders one file on one engine and streams it, so memory per task stays bounded.
An output appears atomically (written under a temporary name, then renamed) and a re-run
skips outputs that exist unless --force is given. An input that cannot be read, or has more
than two channels (it is not mixed down: multichannel layouts have no single right stereo
fold-down), is reported with its path and the batch goes on. Exit status 0 when every file
rendered or was skipped, 1 when some failed, 2 for a usage error.
"""
from __future__ import annotations

import argparse
import contextlib
import logging
import os
import sys
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable, Iterator, Mapping, Sequence

import soundfile as sf

from . import presets as preset_files
from .audio import BLOCK, TMP_MARK, BadInput, open_source, render_stream, write_target


@dataclass
class Result:
    """One render: a source through one preset."""
    src: str
    dst: str
    preset: str
    status: str = "done"  # "done", "skipped", "bad" (input refused) or "failed"
    seconds: float = 0.0  # the source's audio length, rendered
    error: str = ""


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


def audio_files(src_dir: str | os.PathLike) -> list[Path]:
    """Files under src_dir whose extension is an audio format soundfile knows, sorted."""
    known = {k.lower() for k in sf.available_formats()} | {"aif", "oga", "opus"}
    return sorted(p for p in Path(src_dir).rglob("*")
                  if p.is_file() and p.suffix[1:].lower() in known and TMP_MARK not in p.name)


def render_one(src: str, dst: str, preset: str, params: Mapping[str, Any], tail: float, block: int) -> Result:
    """The task: one file on one engine; any failure comes back as a result naming the source."""
    r = Result(src, dst, preset)
    try:
        with open_source(src) as f:
            rate = f.samplerate
            frames = write_target(dst, rate, None, lambda write: render_stream(f, write, tail, block, params, {}))
        r.seconds = (frames - int(tail * rate)) / rate
    except BadInput as err:
        r.status, r.error = "bad", str(err)
    except Exception as err:
        r.status, r.error = "failed", f"{src}: {type(err).__name__}: {err}"
    return r


def plan(src_dir: str | os.PathLike, dst_dir: str | os.PathLike,
         sets: Mapping[str, Mapping[str, Any]]) -> list[tuple[str, str, str]]:
    """(source, output, preset name) for every file and preset."""
    src_dir, dst_dir = Path(src_dir), Path(dst_dir)
    return [(str(p), str(dst_dir / name / p.relative_to(src_dir)), name)
            for name in sets for p in audio_files(src_dir)]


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
                 presets: Mapping[str, Mapping[str, Any]] | Sequence[str], *, client: Any = None,
                 workers: int | None = None, scheduler: str | None = None, force: bool = False,
                 tail: float = 2.0, block: int = BLOCK, progress: bool = False,
                 on_result: Callable[[Result], None] | None = None) -> Summary:
    """Render every audio file under src_dir through each preset into dst_dir/<preset>/.

    presets: {name: settings} or a list of factory preset names and TOML files.
    client: a distributed.Client to run on; else scheduler (an address such as
    tcp://host:8786) to connect to; else a LocalCluster of `workers` processes (default one
    per core), or no Dask at all with workers=0. Existing outputs are skipped unless force.
    on_result is called in this process as each render finishes. Returns the summary; failed
    inputs are in it with their paths, and stop nothing.
    """
    if not isinstance(presets, Mapping):
        sets: dict[str, Mapping[str, Any]] = {}
        for name_or_path in presets:
            sets.update(preset_files.resolve(name_or_path))
        presets = sets
    start = time.perf_counter()
    summary = Summary()
    jobs = []
    for src, dst, name in plan(src_dir, dst_dir, presets):
        if os.path.exists(dst) and not force:
            summary.results.append(Result(src, dst, name, "skipped"))
        else:
            jobs.append((src, dst, name, dict(presets[name]), tail, block))

    bar = None
    if progress and jobs:
        from tqdm import tqdm
        bar = tqdm(total=len(jobs), unit="file", file=sys.stderr)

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
                        finished(Result(src, dst, name, "failed", error=f"{src}: {type(err).__name__}: {err}"))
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
    ap.add_argument("dst_dir", help="outputs go to DST_DIR/<preset>/<relative path>")
    ap.add_argument("--preset", action="append", required=True, metavar="NAME|FILE",
                    help="a factory preset or a TOML file of presets; repeat for more "
                         f"(factory: {', '.join(preset_files.factory()) or 'none'})")
    ap.add_argument("--workers", type=int, default=None, metavar="N", help="LocalCluster worker processes (default: cores; 0: serial)")
    ap.add_argument("--scheduler", metavar="ADDRESS", help="address of an existing Dask scheduler, e.g. tcp://host:8786")
    ap.add_argument("--tail", type=float, default=2.0, metavar="SECONDS", help="seconds rendered after each file's end (default 2)")
    ap.add_argument("--block", type=int, default=BLOCK, metavar="FRAMES", help=f"frames per engine call, 1-1024 (default {BLOCK})")
    ap.add_argument("--force", action="store_true", help="render outputs that already exist again")
    ap.add_argument("--quiet", action="store_true", help="no progress bar")
    a = ap.parse_args(argv)
    if not os.path.isdir(a.src_dir):
        ap.error(f"{a.src_dir}: not a folder")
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
    except (OSError, ValueError) as err:
        ap.error(str(err))
    s = render_files(a.src_dir, a.dst_dir, sets, workers=a.workers, scheduler=a.scheduler, force=a.force,
                     tail=a.tail, block=a.block, progress=not a.quiet)
    print(s.text())
    return 1 if s.problems else 0


if __name__ == "__main__":
    sys.exit(main())
