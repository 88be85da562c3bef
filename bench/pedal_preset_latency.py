#!/usr/bin/python3
"""How long a program change to a preset with another capture takes to reach the audio, on the
virtual card at 64-frame blocks (a measurement, not a test). Two presets differ only in their
capture: the same network with loudness metadata 20 dB apart, played normalised, so the
engine's output shows where the new one starts. For each change: the time from the request to the first block of the
stage's crossfade, found in the scope's record of the output (where the level passes halfway,
less the half of the 30 ms crossfade before it; within about 3 ms); and the underruns meanwhile.

  ORV_PEDAL=build/pedal/orv-pedal \
  ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:build/tests/vcard/vcard.conf \
    /usr/bin/python3 bench/pedal_preset_latency.py [--changes 50] [--capture PATH.nam]

The capture defaults to the shared A1 standard example (ORV_SHARED_DIR, else ../shared beside
the tree).
"""
import argparse
import json
import math
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "pedal"))
from pedal_fixture import Pedal, temp_data  # noqa: E402
from files_test import upload  # noqa: E402

RATE = 48000
BLOCK = 64
WINDOW = 256  # longer than the 220 Hz input's period, so every window holds a peak
FADE_S = 0.030


def block_peaks(frames):
    """Left-channel peaks of 256-frame windows of interleaved frames, one every 64 frames."""
    left = frames[0::2]
    return [max(abs(x) for x in left[i:i + WINDOW]) for i in range(0, len(left) - WINDOW + 1, BLOCK)]


def change_block(peaks, old, new):
    """The first window from which the level has passed halfway from old to new."""
    edge = (old + new) / 2
    for k, p in enumerate(peaks):
        if all((q < edge) if new < old else (q > edge) for q in peaks[k:k + 4]):
            return k
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--changes", type=int, default=50)
    shared = os.environ.get("ORV_SHARED_DIR", os.path.join(HERE, "..", "..", "shared"))
    ap.add_argument("--capture", default=os.path.join(shared, "nam", "models", "wavenet_a1_standard.nam"))
    args = ap.parse_args()
    with open(args.capture) as f:
        model = json.load(f)
    data = temp_data()
    p = Pedal(data, "--block", str(BLOCK))
    try:
        for name, loudness in (("loud.nam", -18.0), ("quiet.nam", 2.0)):
            m = dict(model, metadata=dict(model.get("metadata") or {}, loudness=loudness))
            status, reply = upload(p, "amp", name, json.dumps(m).encode())
            assert status == 200, reply
        plain = {"drv_type": "off", "mod_type": "off", "dly_type": "off", "rev_type": "off", "cab_type": "off",
                 "amp_norm": True}
        for preset, cap in (("A", "loud.nam"), ("B", "quiet.nam")):
            assert p.post("/api/params", dict(plain, amp=cap))[0] == 200
            time.sleep(1.0)
            assert p.post("/api/presets/save", {"name": preset})[0] == 200
        levels = {}
        for preset in ("A", "B"):
            p.post("/api/presets/load", {"name": preset})
            time.sleep(1.0)
            levels[preset] = statistics.median(block_peaks(p.get("/api/scope")[1]["output"]))
        print(f"levels: A {20 * math.log10(levels['A']):.1f} dBFS, B {20 * math.log10(levels['B']):.1f} dBFS")
        under0 = p.get("/api/status")[1]["status"]["underruns"]
        lat, missed = [], 0
        current = "B"
        for i in range(args.changes):
            nxt = "A" if current == "B" else "B"
            time.sleep(0.3)
            t0 = time.monotonic()
            assert p.post("/api/presets/load", {"name": nxt})[0] == 200
            found = None
            while found is None and time.monotonic() - t0 < 2.0:
                time.sleep(0.03)
                ta = time.monotonic()
                out = p.get("/api/scope")[1]["output"]
                tb = time.monotonic()
                peaks = block_peaks(out)
                k = change_block(peaks, levels[current], levels[nxt])
                if k is not None and k > 0:
                    centre = k * BLOCK + WINDOW / 2  # frames from the scope's start
                    frames = len(out) // 2
                    found = ((ta + tb) / 2 - t0) - (frames - centre) / RATE - FADE_S / 2
            if found is None:
                missed += 1
            else:
                lat.append(found * 1000)
            current = nxt
        under = p.get("/api/status")[1]["status"]["underruns"] - under0
        lat.sort()
        print("all (ms):", " ".join(f"{v:.1f}" for v in lat))
        print(f"{len(lat)} changes timed ({missed} not found): median {statistics.median(lat):.1f} ms, "
              f"worst {lat[-1]:.1f} ms, best {lat[0]:.1f} ms; underruns meanwhile {under:.0f}")
    finally:
        p.stop()
        shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    main()
