"""The Python package's costs, on Debian's interpreter against a build tree:

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py

1. Engine.process against eng_process called from C++, for 128- and 4096-frame calls on the
   same engine in the same process (thread CPU time, alternating batches so the machine's load
   falls on both alike; the median of the batches' ratios).
2. The GIL released: two threads, each with its own engine, against the same two renders one
   after the other (wall time; needs two free cores to show the full gain).
"""
import argparse
import statistics
import threading
import time

import numpy as np

import orv
from orv import _orv

SR = 48000
# All five slots running, as the C benchmarks' full chain.
FULL = {"drv_type": "drive", "drv_amt": 0.5, "drv_tone": 0.5, "mod_type": "chorus", "mod_rate": 0.8,
        "mod_depth": 0.6, "mod_mix": 0.5, "dly_type": "tape", "moddepth": 0.3, "modrate": 0.7, "rev_type": "plate",
        "rev_decay": 0.6, "rev_damp": 0.3, "rev_mod": 0.3, "rev_mix": 0.3, "eq_type": "on", "eq_low": 3,
        "eq_lowf": 120, "eq_mid": -4, "eq_midf": 800, "eq_q": 1, "eq_high": 2, "eq_highf": 5000}


def signal(frames):
    t = np.arange(frames) / SR
    env = np.exp(-3 * (t % 0.5))
    return (0.3 * env[:, None] * np.sin(2 * np.pi * np.outer(t, [110.0, 165.0]))).astype(np.float32)


def overhead(frames, batches, seconds_per_batch=0.05):
    """Engine.process's thread CPU time over eng_process's, per call of `frames` frames."""
    x = signal(frames)
    y = np.empty_like(x)
    with orv.Engine(SR, 1024) as e:
        e.set(FULL)
        e.process(signal(SR))  # settle the slot fades
        t0 = time.thread_time_ns()
        _orv._eng_process_loop(e, x, 10)
        repeats = max(1, int(seconds_per_batch * 1e9 / max(time.thread_time_ns() - t0, 1) * 10))
        ratios, alloc, c_ns = [], [], []
        for _ in range(batches):
            c = _orv._eng_process_loop(e, x, repeats)
            t0 = time.thread_time_ns()
            for _ in range(repeats):
                e.process(x, out=y)
            py = time.thread_time_ns() - t0
            t0 = time.thread_time_ns()
            for _ in range(repeats):
                e.process(x)
            py_alloc = time.thread_time_ns() - t0
            ratios.append(py / c)
            alloc.append(py_alloc / c)
            c_ns.append(c / repeats)
    return statistics.median(c_ns), statistics.median(ratios) - 1, statistics.median(alloc) - 1


def gil(seconds):
    """Two renders on two threads, each with its own engine, against the same two one after the
    other: wall times, and the share of the threaded run during which both threads were inside
    Engine.process at once (0 if the GIL were held; a measure that the machine's load does not
    hide, where the wall-time gain needs two idle cores)."""
    x = signal(int(seconds * SR))
    piece = SR  # one second per call: the calls' start and end mark where each thread was

    def render(spans):
        with orv.Engine(SR, 1024) as e:
            e.set(FULL)
            for at in range(0, len(x), piece):
                t0 = time.perf_counter()
                e.process(x[at:at + piece])
                spans.append((t0, time.perf_counter()))

    t0 = time.perf_counter()
    render([])
    render([])
    serial = time.perf_counter() - t0
    spans = [[], []]
    threads = [threading.Thread(target=render, args=(s,)) for s in spans]
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    threaded, cpu = time.perf_counter() - t0, time.process_time() - c0
    both = sum(max(0.0, min(a1, b1) - max(a0, b0)) for a0, a1 in spans[0] for b0, b1 in spans[1])
    return serial, threaded, both / threaded, cpu / threaded


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--batches", type=int, default=21)
    ap.add_argument("--seconds", type=float, default=20.0, help="audio seconds per render in the GIL test")
    a = ap.parse_args()
    print(f"orv {orv.__version__}, engine interface {orv.engine_version()}, full chain at {SR} Hz, block 1024")
    for frames in (128, 4096):
        c, over, over_alloc = overhead(frames, a.batches)
        print(f"{frames:5d} frames: eng_process {c / 1e3:8.1f} us/call; Engine.process overhead "
              f"{100 * over:+5.1f} % with out=, {100 * over_alloc:+5.1f} % returning a new array")
    serial, threaded, both, cores = gil(a.seconds)
    print(f"GIL: two {a.seconds:g} s renders serially {serial:.2f} s, on two threads {threaded:.2f} s "
          f"({serial / threaded:.2f}x); both threads inside the engine {100 * both:.0f} % of the time, "
          f"{cores:.2f} cores busy")


if __name__ == "__main__":
    main()
