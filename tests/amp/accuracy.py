#!/usr/bin/python3
"""The amp networks against the float64 reference: generated models with known weights and the
shared example captures, 2 s of a guitar-like signal (the networks run sample by sample: their rate does not enter).

    accuracy.py [--seconds S] [EMULATOR...] RUNNER

CI plays 0.5 s, past every receptive field and an LSTM's settling; the figures quoted for a
release are taken with --seconds 2.

Fails when any relative RMS error is above -90 dB, or the first sample after pre-warm is off by
more than -80 dB of the output's RMS (one sample carries more rounding than an average).
Exit 77 (skipped) when the reference is not in the tree.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REF = os.path.join(HERE, "nam_ref.py")
MAKE = os.path.join(HERE, "make_models.py")
SHARED = os.path.join(os.environ.get("ORV_SHARED_DIR") or os.path.join(HERE, "..", "..", "..", "shared"), "nam", "models")
LIMIT_DB = -90.0
FIRST_DB = -80.0


def py(*args):
    return subprocess.run(["/usr/bin/python3", "-B", *args], capture_output=True, text=True)


def main():
    if not (os.path.exists(REF) and os.path.exists(MAKE)):
        print("float64 reference not in the tree: skipped")
        return 77
    import numpy as np

    runner = sys.argv[1:]
    seconds = "0.5"
    if runner[:1] == ["--seconds"]:
        seconds, runner = runner[1], runner[2:]
    bad = []
    with tempfile.TemporaryDirectory() as tmp:
        gen = os.path.join(tmp, "gen")
        r = py(MAKE, gen)
        if r.returncode:
            print(r.stderr)
            return 1
        with open(os.path.join(gen, "cases.txt")) as f:
            models = [os.path.join(gen, c.strip() + ".nam") for c in f if c.strip()]
        if os.path.isdir(SHARED):
            models += sorted(os.path.join(SHARED, f) for f in os.listdir(SHARED) if f.endswith(".nam"))
        sig = os.path.join(tmp, "x.f32")
        py(REF, "--signal", sig, "--seconds", seconds, "--rate", "48000")
        print(f"{'model':36s} {'size':>5s} {'error dB':>9s} {'first dB':>9s}")
        for path in models:
            name = os.path.basename(path)[:-4]
            for size in ("0.2", "1"):
                out32, out64 = os.path.join(tmp, "y.f32"), os.path.join(tmp, "y.f64")
                ref = py(REF, path, sig, out64, "--size", size)
                run = subprocess.run([*runner, path, sig, out32, "--size", size], capture_output=True, text=True)
                if run.returncode and "not supported" in run.stderr:
                    print(f"{name:36s} refused: {run.stderr.strip().split(': ', 1)[-1]}")
                    break
                if ref.returncode or run.returncode:
                    bad.append(name)
                    print(f"{name:36s} failed: {ref.stderr.strip()[-200:]} {run.stderr.strip()}")
                    break
                y = np.fromfile(out32, np.float32).astype(np.float64)
                x = np.fromfile(out64, np.float64)
                rms = np.sqrt(np.mean(x * x))
                err = 10 * np.log10(np.mean((y - x) ** 2) / rms**2 + 1e-300)
                first = 20 * np.log10(abs(y[0] - x[0]) / rms + 1e-300)
                with open(path, "rb") as f:
                    container = b'"SlimmableContainer"' in f.read()
                print(f"{name:36s} {size if container else '-':>5s} {err:9.1f} {first:9.1f}")
                if err > LIMIT_DB or first > FIRST_DB:
                    bad.append(f"{name} size {size}")
                if not container:
                    break  # one size is the whole model
    if bad:
        print("beyond the bounds:", ", ".join(bad))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
