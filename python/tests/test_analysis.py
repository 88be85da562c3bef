"""The measurements that orv.plot writes on its pictures, against closed forms."""
import numpy as np
import pytest

from orv.analysis import decay_time, energy_decay_db, impulse_response, magnitude_db, transfer_curve

SR = 48000


def test_magnitude_of_a_two_tap_average_is_a_cosine():
    f = np.array([0, 1000, 6000, 12000, 20000])
    expect = 20 * np.log10(np.abs(np.cos(np.pi * f / SR)))
    assert np.allclose(magnitude_db([0.5, 0.5], SR, f), expect, atol=1e-9)


@pytest.mark.parametrize("t60", [0.3, 1.2, 3.5])
def test_decay_time_of_exponentially_decaying_noise(t60):
    # Noise whose energy falls 60 dB in t60 seconds, five decay times long: Schroeder's curve of
    # it is a straight line to within the noise's fluctuation, about 1 % of the fitted slope.
    t = np.arange(int(5 * t60 * SR)) / SR
    h = np.random.default_rng(5).standard_normal(len(t)) * 10 ** (-3 * t / t60)
    assert decay_time(h, SR) == pytest.approx(t60, rel=0.02)
    edc = energy_decay_db(h)
    assert edc[0] == 0 and np.all(np.diff(edc) <= 0)


def test_decay_time_is_nan_when_the_decay_stops_short():
    h = np.zeros(1000)
    h[0], h[-1] = 1, 0.5  # the last sample holds a fifth of the energy: the curve ends at -7 dB
    assert np.isnan(decay_time(h, SR))


@pytest.mark.parametrize("gain, freq, q", [(9, 800, 1.4), (-12, 2500, 4), (6, 150, 0.7)])
def test_equaliser_peak_gain_is_the_set_gain_at_the_centre(gain, freq, q):
    # A peaking filter of the audio EQ cookbook gains exactly its set gain at its centre and
    # nothing far from it; 0.05 dB covers the 0.25 s response's truncation.
    h = impulse_response({"eq_type": "on", "eq_mid": gain, "eq_midf": freq, "eq_q": q}, SR, 0.25)[:, 0]
    at = magnitude_db(h, SR, [freq, 20 * freq if 20 * freq < 20000 else freq / 20])
    assert at[0] == pytest.approx(gain, abs=0.05)
    assert abs(at[1]) < 0.5


def test_reverb_decay_time_grows_with_the_decay_setting():
    times = [decay_time(impulse_response({"rev_type": "hall", "rev_decay": d, "rev_mix": 1}, SR, 6.0), SR)
             for d in (0.2, 0.5, 0.8)]
    assert np.all(np.isfinite(times)) and times[0] < times[1] < times[2]


def test_drive_curves_pass_small_signals_and_limit_large_ones():
    x, y = transfer_curve({"drv_type": "fuzz", "drv_amt": 0.8, "drv_tone": 1}, SR, 997, 1.0, 0.2)
    assert len(x) == len(y) == int(0.2 * SR) // 2
    assert np.max(np.abs(y)) <= 1.0
    assert np.corrcoef(x, y)[0, 1] > 0.5  # output follows the input's sign
