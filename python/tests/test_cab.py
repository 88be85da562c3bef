"""The cabinet from Python: responses from arrays and files, render's cab=, refused input."""
import numpy as np
import pytest
import soundfile as sf

import orv
from conftest import SR, guitar


def test_a_single_tap_at_any_scale_is_the_dry_signal_when_matched():
    # a one-tap response is flat: the loudness match brings 0.5 back to 1, so the cabinet
    # passes the input as it is (to float rounding of the gain)
    x = guitar(0.25)
    dry = orv.render(x, SR, tail=0, dly_type="off")
    for cab in (np.array([0.5], np.float32), np.array([[0.5, 0.5]], np.float32)):
        wet = orv.render(x, SR, tail=0, dly_type="off", cab=cab)
        np.testing.assert_allclose(wet, dry, atol=1e-6)


def test_a_file_and_its_array_sound_the_same_and_render_file_takes_it(tmp_path):
    rng = np.random.default_rng(1)
    h = (rng.uniform(-1, 1, (2000, 2)) * np.exp(-np.arange(2000) / 300)[:, None]).astype(np.float32)
    sf.write(tmp_path / "cab.wav", h, SR, subtype="FLOAT")
    x = guitar(0.25)
    a = orv.render(x, SR, tail=0.1, dly_type="off", cab=h)
    b = orv.render(x, SR, tail=0.1, dly_type="off", cab=tmp_path / "cab.wav")
    np.testing.assert_array_equal(a, b)
    sf.write(tmp_path / "in.wav", x, SR, subtype="FLOAT")
    orv.render_file(tmp_path / "in.wav", tmp_path / "out.wav", tail=0.1, dly_type="off", cab=str(tmp_path / "cab.wav"))
    np.testing.assert_array_equal(sf.read(tmp_path / "out.wav", dtype="float32")[0], a)


@pytest.mark.parametrize("ir, rate, says", [
    (np.zeros((10, 3), np.float32), None, "3 channels"),
    (np.array([], np.float32), None, "empty"),
    (np.array([0.1, np.nan], np.float32), None, "non-finite"),
    (np.ones(10, np.float32), 4000, "4000 Hz"),
])
def test_bad_responses_raise_with_the_engines_message(ir, rate, says):
    with orv.Engine(SR) as e:
        with pytest.raises(ValueError, match=says):
            e.load_cab(ir, rate)


def test_a_broken_file_is_named(tmp_path):
    (tmp_path / "bad.wav").write_text("not audio")
    with orv.Engine(SR) as e, pytest.raises(Exception, match="bad.wav"):
        e.load_cab(tmp_path / "bad.wav")
