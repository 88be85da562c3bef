"""Measurements of the engine's own renders: impulse and magnitude responses, energy decay,
transfer curves. orv.plot draws with these, and the numbers it writes come from them."""
from __future__ import annotations

from typing import Any, Mapping

import numpy as np

from ._orv import Engine

#: Every effect off, so a measurement sees one effect alone.
DRY: dict[str, Any] = {"dly_type": "off", "drv_type": "off", "mod_type": "off", "rev_type": "off", "eq_type": "off"}


def impulse_response(settings: Mapping[str, Any], sample_rate: int = 48000, seconds: float = 1.0,
                     amplitude: float = 0.1, settle: float = 0.1) -> np.ndarray:
    """The engine's response to a unit impulse in both channels, (frames, 2), scaled back by amplitude.

    The engine first runs `settle` seconds of silence with the settings, so slot fades are over;
    the impulse is `amplitude` high to stay below the output limiter's knee.
    """
    with Engine(sample_rate, 256) as e:
        e.set({**DRY, **settings})
        e.tail(settle)
        x = np.zeros((int(seconds * sample_rate), 2), np.float32)
        x[0] = amplitude
        return e.process(x).astype(np.float64) / amplitude


def magnitude_db(h: np.ndarray, sample_rate: float, freqs: np.ndarray) -> np.ndarray:
    """|H(f)| in dB of the impulse response h (one channel) at the given frequencies (a direct DFT)."""
    h = np.asarray(h, np.float64)
    n = np.arange(len(h))
    w = np.exp(-2j * np.pi * np.outer(np.asarray(freqs, np.float64) / sample_rate, n))
    return 20 * np.log10(np.maximum(np.abs(w @ h), 1e-12))


def energy_decay_db(h: np.ndarray) -> np.ndarray:
    """Schroeder's backward-integrated energy of h (one channel or (frames, 2) summed), 0 dB at the start."""
    h = np.asarray(h, np.float64)
    e = h**2 if h.ndim == 1 else (h**2).sum(axis=1)
    edc = np.cumsum(e[::-1])[::-1]
    return 10 * np.log10(np.maximum(edc / edc[0], 1e-30))


def decay_time(h: np.ndarray, sample_rate: float, top_db: float = -5.0, bottom_db: float = -25.0) -> float:
    """Reverberation time T60 in seconds: the energy decay's straight-line fit between top_db and
    bottom_db, extended to 60 dB (the T20 method when the span is 20 dB). NaN when the decay does
    not reach bottom_db."""
    edc = energy_decay_db(h)
    fit = np.nonzero((edc <= top_db) & (edc >= bottom_db))[0]
    if edc[-1] > bottom_db or len(fit) < 2:
        return float("nan")
    slope = np.polyfit(fit / sample_rate, edc[fit], 1)[0]
    return float(-60.0 / slope) if slope < 0 else float("nan")


def transfer_curve(settings: Mapping[str, Any], sample_rate: int = 48000, freq: float = 997.0,
                   amplitude: float = 1.0, seconds: float = 0.2) -> tuple[np.ndarray, np.ndarray]:
    """Input and left output samples of a sine's second half: the drive's transfer curve.

    A frequency prime to the rate samples the curve densely across periods. Set the drive's tone
    bright and the frequency well above its low cut, so the filters around the shaper shift the
    phase little and the curve stays close to a line rather than a loop.
    """
    n = int(seconds * sample_rate)
    x = amplitude * np.sin(2 * np.pi * freq * np.arange(n) / sample_rate)
    with Engine(sample_rate, 256) as e:
        e.set({**DRY, **settings})
        y = e.process(x.astype(np.float32))[:, 0]
    return x[n // 2:], y[n // 2:].astype(np.float64)
