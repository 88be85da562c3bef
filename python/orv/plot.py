"""Pictures of the engine, drawn from its own renders: python3 -m orv.plot DIR

Writes eq.png (equaliser magnitude responses), delay.png (impulse response of each delay
voicing), reverb.png (energy decay of the three reverb types, with their measured decay
times), drive.png (the drive types' transfer curves), aliasing.png (a 5 kHz tone through
fuzz 0.9, plain and with drv_quality) and cabs.png (each built-in cabinet's magnitude
response, loudness-matched as it plays) into DIR.
"""
from __future__ import annotations

import argparse
import os
import sys
from pathlib import Path
from typing import Sequence

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from . import PARAMS, render  # noqa: E402
from .analysis import decay_time, energy_decay_db, impulse_response, magnitude_db, transfer_curve  # noqa: E402

SR = 48000
SIZE = (6.4, 3.4)
DPI = 90

EQ_SETTINGS = {
    "mid +9 dB at 800 Hz, Q 1.4": {"eq_mid": 9, "eq_midf": 800, "eq_q": 1.4},
    "low +6 dB below 120 Hz, high -6 dB above 4 kHz": {"eq_low": 6, "eq_lowf": 120, "eq_high": -6, "eq_highf": 4000},
    "mid -12 dB at 2.5 kHz, Q 4": {"eq_mid": -12, "eq_midf": 2500, "eq_q": 4},
}


def _save(fig: plt.Figure, path: Path) -> None:
    fig.tight_layout()
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def eq(path: Path) -> None:
    f = np.geomspace(20, 20000, 300)
    fig, ax = plt.subplots(figsize=SIZE)
    for label, s in EQ_SETTINGS.items():
        h = impulse_response({"eq_type": "on", **s}, SR, 0.25)[:, 0]
        db = magnitude_db(h, SR, f)
        ax.semilogx(f, db, label=label)
        k = int(np.argmax(np.abs(db)))
        ax.annotate(f"{db[k]:+.1f} dB", (f[k], db[k]), textcoords="offset points", xytext=(4, 4), fontsize=8)
    ax.set(xlabel="Hz", ylabel="dB", title="Equaliser", ylim=(-15, 12), xlim=(20, 20000))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left")
    _save(fig, path)


def delay(path: Path) -> None:
    fig, axes = plt.subplots(3, 1, figsize=(SIZE[0], 4.4), sharex=True)
    for ax, voicing in zip(axes, ("digital", "tape", "analog")):
        h = impulse_response({"dly_type": voicing, "time": 0.12, "fb": 0.55, "mix": 0.5}, SR, 1.0)
        t = np.arange(len(h)) / SR
        ax.plot(t, h[:, 0], lw=0.6, label="left")
        ax.plot(t, h[:, 1], lw=0.6, alpha=0.7, label="right")
        ax.set_ylabel(voicing, fontsize=8)
        ax.set_ylim(-0.6, 0.6)
        ax.tick_params(labelsize=7)
    axes[0].set_title("Delay impulse responses: 120 ms, feedback 0.55", fontsize=10)
    axes[0].legend(fontsize=7, loc="upper right")
    axes[-1].set_xlabel("s")
    _save(fig, path)


def reverb(path: Path) -> None:
    fig, ax = plt.subplots(figsize=SIZE)
    for kind in ("room", "plate", "hall"):
        h = impulse_response({"rev_type": kind, "rev_decay": 0.6, "rev_mix": 1.0}, SR, 5.0)
        edc = energy_decay_db(h)
        t60 = decay_time(h, SR)
        ax.plot(np.arange(len(edc)) / SR, edc, label=f"{kind}: T60 {t60:.2f} s")
    # the last half second only shows the render's end, not the reverb
    ax.set(xlabel="s", ylabel="dB", title="Reverb energy decay (decay 0.6, wet only)", ylim=(-70, 2), xlim=(0, 4.5))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8)
    _save(fig, path)


def drive(path: Path) -> None:
    fig, ax = plt.subplots(figsize=(4.6, 4.0))
    for kind, amount in (("drive", 0.6), ("fuzz", 0.6), ("crush", 0.9)):
        x, y = transfer_curve({"drv_type": kind, "drv_amt": amount, "drv_tone": 1.0}, SR, 997.0, 0.8)
        ax.plot(x, y, ".", ms=1.5, label=f"{kind}, amount {amount}")
    ax.set(xlabel="input", ylabel="output", title="Drive transfer curves (997 Hz sine, tone 1)")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, markerscale=6)
    _save(fig, path)


def _spectrum_db(y: np.ndarray) -> np.ndarray:
    # 4-term Blackman-Harris window, 0 dB at the tone's peak
    n = len(y)
    k = 2 * np.pi * np.arange(n) / n
    w = 0.35875 - 0.48829 * np.cos(k) + 0.14128 * np.cos(2 * k) - 0.01168 * np.cos(3 * k)
    p = np.abs(np.fft.rfft(y * w)) ** 2
    return 10 * np.log10(p / p.max() + 1e-30)


def aliasing(path: Path) -> None:
    n = 1 << 15
    tone = (round(5000 * n / SR) | 1) * SR / n  # on an odd bin: folded harmonics fall between harmonics
    t = np.arange(SR // 2 + n) / SR
    x = (0.5 * np.sin(2 * np.pi * tone * t)).astype(np.float32)
    fig, ax = plt.subplots(figsize=SIZE)
    f = np.arange(n // 2 + 1) * SR / n
    for quality, label in ((0, "plain"), (1, "drv_quality on")):
        y = render(x, SR, tail=0, drv_type="fuzz", drv_amt=0.9, drv_tone=0.5, drv_quality=quality,
                   dly_type="off")[-n:, 0]
        ax.plot(f / 1000, _spectrum_db(y), lw=0.6, label=label, alpha=0.9 if quality else 0.6)
    for h in range(1, 5):
        ax.axvline(h * tone / 1000, color="0.5", lw=0.5, ls=":")
    ax.set(xlabel="kHz", ylabel="dB", title=f"Fuzz 0.9, {tone:.0f} Hz: harmonics (dotted) and what folds back",
           ylim=(-140, 5), xlim=(0, SR / 2000))
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=8, loc="lower left")
    _save(fig, path)


def cabs(path: Path) -> None:
    f = np.geomspace(40, 20000, 400)
    fig, ax = plt.subplots(figsize=SIZE)
    names = next(p["values"] for p in PARAMS if p["symbol"] == "cab_type")
    for name in names[2:]:
        h = impulse_response({"cab_type": name}, SR, 0.15)[:, 0]
        ax.semilogx(f, magnitude_db(h, SR, f), label=name.replace("_", " "))
    ax.set(xlabel="Hz", ylabel="dB", title="Built-in cabinets (cab_norm on)", ylim=(-50, 15), xlim=(40, 20000))
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="lower left")
    _save(fig, path)


def main(argv: Sequence[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m orv.plot", description=__doc__.split("\n\n")[0])
    ap.add_argument("dir", help="folder for the images (created if missing)")
    a = ap.parse_args(argv)
    out = Path(a.dir)
    os.makedirs(out, exist_ok=True)
    for name, draw in (("eq", eq), ("delay", delay), ("reverb", reverb), ("drive", drive),
                        ("aliasing", aliasing), ("cabs", cabs)):
        draw(out / f"{name}.png")
        print(out / f"{name}.png")
    return 0


if __name__ == "__main__":
    sys.exit(main())
