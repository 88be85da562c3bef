"""The module against the C interface: same samples, names and errors, arrays in and out."""
import importlib.metadata
import re
import subprocess
import threading

import numpy as np
import pytest
import soundfile as sf

import orv
from conftest import ROOT, SR, guitar, header_enums

H = header_enums()

# A busy chain: every slot running. By name for the module, by the header's numbers for C.
BUSY = {"drv_type": "drive", "drv_amt": 0.5, "drv_tone": 0.6, "mod_type": "chorus", "mod_rate": 0.8,
        "mod_depth": 0.5, "mod_mix": 0.4, "dly_type": "tape", "mode": "pingpong", "time": 0.21, "fb": 0.5,
        "rev_type": "plate", "rev_decay": 0.6, "rev_mix": 0.3, "eq_type": "on", "eq_mid": 4, "eq_midf": 900,
        "eq_q": 1}
BUSY_C = {**BUSY, "drv_type": H["DRV_DRIVE"], "mod_type": H["MOD_CHORUS"], "dly_type": H["DLY_TAPE"],
          "mode": H["MODE_PINGPONG"], "rev_type": H["REV_PLATE"], "eq_type": 1}


@pytest.fixture(scope="module")
def x():
    return guitar(1.5)


@pytest.mark.parametrize("block, pieces", [
    (256, [256] * 282),              # the caller's 256-frame pieces, one call each
    (256, [72000]),                  # one long call, cut into 256-frame calls inside
    (1024, [72000]),                 # the largest engine call
    (100, [333, 4000, 67, 67600]),   # a block that divides nothing, uneven calls
])
def test_process_equals_eng_process_bit_for_bit(c_engine, x, block, pieces):
    ref = c_engine(BUSY_C).process(x, block) if block != 100 else None
    with orv.Engine(SR, block) as e:
        e.set(BUSY)
        got, at = [], 0
        for k in pieces:
            got.append(e.process(x[at:at + k]))
            at += k
    got = np.concatenate(got)
    if ref is None:  # uneven calls: C makes the same cuts the module makes
        ce, ref, at = c_engine(BUSY_C), [], 0
        for k in pieces:
            ref.append(ce.process(x[at:at + k], block))
            at += k
        ref = np.concatenate(ref)
    assert got.dtype == np.float32 and got.shape == x.shape
    assert np.array_equal(got, ref)


def test_layouts_give_the_same_samples(x):
    """float64, channel-first and mono input are the interleaved float32 input converted."""
    def run(a):
        with orv.Engine(SR) as e:
            e.set(BUSY)
            return e.process(a)
    ref = run(x)
    assert np.array_equal(run(x.astype(np.float64)), ref)
    assert np.array_equal(run(np.ascontiguousarray(x.T)), ref)
    mono = np.ascontiguousarray(x[:, 0])
    assert np.array_equal(run(mono), run(np.stack([mono, mono], axis=1)))


def test_in_place_and_out(x):
    with orv.Engine(SR) as a, orv.Engine(SR) as b, orv.Engine(SR) as c:
        ref = a.process(x)
        y = x.copy()
        assert b.process(y, out=y) is y
        assert np.array_equal(y, ref)
        out = np.full_like(x, 7.0)
        assert np.array_equal(c.process(x, out=out), ref) and np.array_equal(out, ref)


def test_uneven_calls_match_one_call_within_the_glide_tolerance(x):
    # Parameters glide per call (input and output gain ramps, block-rate smoothers), so where
    # a stream is cut may change the output by about 1e-5 at most for constant settings. 5e-5
    # leaves room for that on a 0.4-high signal, yet catches a dropped or repeated frame
    # (which moves samples by up to the signal's own step, about 1e-2 here).
    rng = np.random.default_rng(3)
    with orv.Engine(SR, 1024) as one, orv.Engine(SR, 1024) as many:
        one.set(BUSY)
        many.set(BUSY)
        ref = one.process(x)
        cuts = np.cumsum(rng.integers(1, 1500, 200))
        got = np.concatenate([many.process(p) for p in np.split(x, cuts[cuts < len(x)])])
    assert np.max(np.abs(got - ref)) < 5e-5


def test_tail_is_silence_processed(x):
    with orv.Engine(SR) as a, orv.Engine(SR) as b:
        a.process(x[:SR // 2])
        b.process(x[:SR // 2])
        t = a.tail(1.25)
        assert t.shape == (int(1.25 * SR), 2)
        assert np.array_equal(t, b.process(np.zeros((len(t), 2), np.float32)))
        assert np.max(np.abs(t)) > 0.01  # the default delay rings on


NAMED = [
    ({"rev_type": "plate"}, "rev_type", "plate"),
    ({"REV_TYPE": "PLATE"}, "rev_type", "plate"),
    ({"P_Rev_Type": 3}, "rev_type", "hall"),
    ({"rev_type": 1.0}, "rev_type", "room"),
    ({"mode": "pingpong"}, "mode", "pingpong"),
    ({"route": "sum"}, "route", "sum"),
    ({"trails": False}, "trails", "off"),
    ({"on": "off"}, "on", "off"),
    ({"on": 0}, "on", "off"),            # a switch takes its whole numbers too
    ({"time": 0.5}, "time", 0.5),
    ({"eq_mid": np.float64(-3)}, "eq_mid", -3.0),
    ({"ingain": 2}, "ingain", 2.0),
]


@pytest.mark.parametrize("given, name, expect", NAMED)
def test_names_and_enumerators(given, name, expect):
    with orv.Engine(SR) as e:
        e.set(given)
        assert e.params[name] == expect
        e2 = orv.Engine(SR)
        e2.set(**{k.lower(): v for k, v in given.items()})
        assert e2.params == e.params


def test_names_reach_the_engine_slot_the_header_numbers(c_engine, x):
    """Every enumerator name lands as the number orv.h gives it: same output as C with numbers."""
    cases = [("drv_type", f"DRV_{v.upper()}") for v in ("drive", "fuzz", "crush")]
    cases += [("mod_type", f"MOD_{v.upper()}") for v in ("chorus", "phaser", "tremolo", "pan", "vibrato")]
    cases += [("dly_type", f"DLY_{v.upper()}") for v in ("off", "digital", "tape", "analog")]
    cases += [("rev_type", f"REV_{v.upper()}") for v in ("room", "plate", "hall")]
    cases += [("mode", f"MODE_{v.upper()}") for v in ("stereo", "pingpong", "mono")]
    cases += [("route", f"ROUTE_{v.upper()}") for v in ("stereo", "l", "r", "sum")]
    short = x[:4096]
    for slot, enumerator in cases:
        value = enumerator.split("_", 1)[1].lower()
        with orv.Engine(SR) as e:
            e.set({slot: value})
            got = e.process(short)
        assert np.array_equal(got, c_engine({slot: H[enumerator]}).process(short, 256)), enumerator


BAD = [
    ({"rev_typ": 1}, "unknown parameter 'rev_typ'", "rev_type"),
    ({"rev_type": "cathedral"}, "cathedral", "room, plate, hall"),
    ({"rev_type": 4}, "rev_type", "0 to 3"),
    ({"rev_type": 1.5}, "rev_type", "plate"),
    ({"time": "long"}, "'long' for time", "a finite number"),
    ({"time": float("nan")}, "time", "a finite number"),
    ({"time": 9}, "time", "a finite number from 0.001 to 2.7 s"),
    ({"on": 0.25}, "on", "whole number from 0 to 1"),
    ({"time": float("inf")}, "time", "a finite number"),
    ({"time": [0.5]}, "list", "a finite number"),
    ({"time": None}, "NoneType", "a finite number"),
    ({"fb": 1e39}, "fb", "a finite number"),
]


@pytest.mark.parametrize("given, names, lists", BAD)
def test_bad_names_and_values_raise_value_error_listing_what_is_valid(given, names, lists):
    with orv.Engine(SR) as e:
        before = e.params
        with pytest.raises(ValueError) as err:
            e.set({"rev_mix": 0.9, **given})  # a good entry beside the bad one is not applied
        assert names in str(err.value) and lists in str(err.value)
        assert e.params == before


def test_unknown_name_lists_every_name():
    with pytest.raises(ValueError) as err:
        orv.Engine(SR).set(bogus=1)
    for p in orv.PARAMS:
        assert p["symbol"] in str(err.value)


def test_param_table_matches_the_header():
    order = sorted((v, k[2:].lower()) for k, v in H.items() if k.startswith("P_") and k not in ("P_COUNT", "P_ALL_COUNT"))
    assert [p["symbol"] for p in orv.PARAMS] == [name for _, name in order]
    assert [p["values"] for p in orv.PARAMS if p["symbol"] == "rev_type"] == [("off", "room", "plate", "hall")]


@pytest.mark.parametrize("make, error", [
    (lambda: orv.Engine(0), ValueError),
    (lambda: orv.Engine(-44100), ValueError),
    (lambda: orv.Engine(10**7), ValueError),      # a rate the engine refuses
    (lambda: orv.Engine(SR, 0), ValueError),
    (lambda: orv.Engine(SR, 1025), ValueError),
])
def test_engine_refuses_bad_rates_and_blocks(make, error):
    with pytest.raises(error):
        make()


@pytest.mark.parametrize("x, out, error", [
    (np.zeros((64, 2), np.int16), None, TypeError),
    (np.zeros((64, 2), np.float16), None, TypeError),
    (np.zeros((64, 2), np.complex64), None, TypeError),
    (np.zeros((64, 3), np.float32), None, ValueError),
    (np.zeros((3, 64), np.float32), None, ValueError),
    (np.zeros((4, 64, 2), np.float32), None, ValueError),
    (np.zeros((), np.float32), None, ValueError),
    (np.zeros((128, 2), np.float32)[::2], None, ValueError),          # not contiguous
    (np.asfortranarray(np.zeros((64, 2), np.float32)), None, ValueError),
    (np.zeros((64, 2), np.float32), np.zeros((64, 2), np.float64), TypeError),
    (np.zeros((64, 2), np.float32), np.zeros((63, 2), np.float32), ValueError),
    (np.zeros((64, 2), np.float32), np.zeros((2, 64), np.float32), ValueError),
    (np.zeros((64, 2), np.float32), np.zeros((128, 2), np.float32)[::2], ValueError),
    (np.zeros((64, 2), np.float32), "out", TypeError),
])
def test_bad_arrays_raise(x, out, error):
    with orv.Engine(SR) as e:
        with pytest.raises(error):
            e.process(x, out=out)


def test_read_only_out_empty_input_and_lists():
    with orv.Engine(SR) as e:
        ro = np.zeros((64, 2), np.float32)
        ro.flags.writeable = False
        with pytest.raises(ValueError):
            e.process(np.zeros((64, 2), np.float32), out=ro)
        assert e.process(np.zeros((0, 2), np.float32)).shape == (0, 2)
        with pytest.raises(TypeError):
            e.process([0.0, 1.0])


def test_overlapping_out_reads_its_input_first(x):
    """out that overlaps x shifted by some frames still sees the whole of x as it was."""
    with orv.Engine(SR) as a, orv.Engine(SR) as b:
        ref = a.process(x[:5000])
        buf = np.zeros((5100, 2), np.float32)
        buf[100:] = x[:5000]
        got = b.process(buf[100:], out=buf[:5000])
        assert np.array_equal(got, ref)


def test_closed_engine_raises_instead_of_crashing():
    e = orv.Engine(SR)
    with e:
        pass
    assert e.closed
    for call in (lambda: e.process(np.zeros((8, 2), np.float32)), lambda: e.set(time=1), e.clear, e.status,
                 lambda: e.tail(0.1), lambda: e.scope("output", 8)):
        with pytest.raises(ValueError):
            call()
    e.close()  # twice is fine


def test_status_and_scope(x):
    with orv.Engine(SR) as e:
        y = e.process(x[:256])
        s = e.status()
        assert len(s) == 37 and s["blocks"] == 1 and s["nan_resets"] == 0
        assert s["out_peak_l"] == np.max(np.abs(y[:, 0]))
        assert s["delay_time"] > 0
        assert np.array_equal(e.scope("output", 256), y) and np.array_equal(e.scope(1, 256), y)
        assert np.array_equal(e.scope("input", 256), x[:256])
        assert e.scope("output", 10000).shape == (7168, 2)
        with pytest.raises(ValueError):
            e.scope("sideways", 8)
        with pytest.raises(ValueError):
            e.tail(-1)


def test_status_names_follow_the_slot_order():
    with orv.Engine(SR) as e:
        names = list(e.status())
    assert names == [
        "in_peak_l", "in_peak_r", "out_peak_l", "out_peak_r", "load", "underruns", "cap_xruns", "ring_under",
        "ring_fill", "ratio_ppm", "cap_open", "play_open", "rt_play", "cap_period", "play_buffer", "delay_time",
        "blocks", "cap_rate", "ring_target", "priming", "cap_channels", "ring_over", "play_period", "rt_cap",
        "cap_frames", "cap_reads", "cap_raw_peak", "cap_buffer", "cap_opens", "ring_written", "nan_resets",
        "delay_spill", "reverb_spill", "drv_latency", "gate", "latency", "amp_latency",
    ]


def test_slots_beyond_the_first_37_are_set_by_name():
    # drive quality and the gate come from the same table; their defaults change nothing
    syms = [p["symbol"] for p in orv.PARAMS]
    assert syms[H["P_COUNT"]:] == ["drv_quality", "gate_thresh", "gate_release", "gate_hold",
                                   "amp_type", "amp_in", "amp_out", "amp_norm", "amp_size",
                                   "cab_type", "cab_mix", "cab_level", "cab_norm", "cab_locut", "cab_hicut"]
    x = (0.3 * np.sin(np.arange(4800) * 0.07)).astype(np.float32)
    plain = orv.render(x, SR, tail=0, drv_type="fuzz", drv_amt=0.8)
    assert np.array_equal(plain, orv.render(x, SR, tail=0, drv_type="fuzz", drv_amt=0.8, gate_thresh=-96))
    with orv.Engine(SR) as e:
        e.set(drv_type="fuzz", drv_quality="on", gate_thresh=-50)
        assert e.params["drv_quality"] == "on" and e.params["gate_thresh"] == -50
        e.process(np.zeros((SR // 2, 2), np.float32))  # past the hold and the release
        s = e.status()
        assert s["drv_latency"] == s["latency"] == 22 and s["gate"] == 0


def test_clear_silences_the_tails(x):
    with orv.Engine(SR) as e:
        e.set(dly_type="off", rev_type="hall", rev_decay=0.9, rev_mix=0.5)
        e.process(x)
        e.clear()
        assert np.max(np.abs(e.tail(1.0))) < 1e-6


def test_versions(lib):
    assert orv.engine_version() == lib.orv_version() == 10
    version = re.search(r"project\(orv VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    assert orv.__version__ == version
    meta = importlib.metadata.metadata("orv")
    assert meta["Version"] == version and meta["License-Expression"] == "GPL-3.0-or-later"


def test_render_is_one_stream_with_its_tail(c_engine, x):
    y = orv.render(x, SR, tail=0.5, **BUSY)
    assert y.shape == (len(x) + SR // 2, 2)
    padded = np.concatenate([x, np.zeros((SR // 2, 2), np.float32)])
    assert np.array_equal(y, c_engine(BUSY_C, start=True).process(padded, 256))
    assert np.array_equal(orv.render(x.T.astype(np.float64), SR, 0.5, params=BUSY), y)


@pytest.mark.parametrize("channels", [1, 2])
def test_render_file_agrees_with_orv_render(tmp_path, orv_render, x, channels):
    src = tmp_path / "in.wav"
    sf.write(src, x[:, :channels], SR, subtype="FLOAT")
    args = ["--set", "dly_type=tape", "--set", "mode=pingpong", "--set", "time=0.21", "--set", "rev_type=plate",
            "--set", "rev_mix=0.3", "--set", "drv_type=drive", "--set", "drv_amt=0.5"]
    subprocess.run([orv_render, src, "-o", tmp_path / "c.wav", "--quiet", "--tail", "1.3", *args], check=True)
    n = orv.render_file(src, tmp_path / "py.wav", tail=1.3, dly_type="tape", mode="pingpong", time=0.21,
                        rev_type="plate", rev_mix=0.3, drv_type="drive", drv_amt=0.5)
    c, c_sr = sf.read(tmp_path / "c.wav", dtype="float32")
    py, py_sr = sf.read(tmp_path / "py.wav", dtype="float32")
    assert py_sr == c_sr == SR and n == len(py) == len(x) + int(1.3 * SR)
    assert sf.info(tmp_path / "py.wav").subtype == "FLOAT"
    assert np.array_equal(py, c)


def test_render_file_formats_and_refusals(tmp_path, x):
    src = tmp_path / "in.flac"
    sf.write(src, x[:4800], SR)
    orv.render_file(src, tmp_path / "out.flac", tail=0.1)
    assert sf.info(tmp_path / "out.flac").subtype == "PCM_16" and sf.info(tmp_path / "out.flac").channels == 2
    sf.write(tmp_path / "quad.wav", np.zeros((100, 4), np.float32), SR)
    with pytest.raises(ValueError, match="quad.wav: 4 channels"):
        orv.render_file(tmp_path / "quad.wav", tmp_path / "q.wav")
    (tmp_path / "junk.wav").write_bytes(b"not audio at all")
    with pytest.raises(ValueError, match="junk.wav: unreadable"):
        orv.render_file(tmp_path / "junk.wav", tmp_path / "j.wav")
    with pytest.raises(ValueError, match="extension"):
        orv.render_file(src, tmp_path / "out.xyz")
    # nothing half-written is left behind by the refusals
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.flac", "junk.wav", "out.flac", "quad.wav"]


def test_engines_on_two_threads_give_their_serial_results(x):
    """With the GIL released, two engines on two threads still each give exactly their own output."""
    def run(a, out, i):
        with orv.Engine(SR) as e:
            e.set(BUSY if i else {})
            out[i] = e.process(a)
    serial = [None, None]
    run(x, serial, 0)
    run(x, serial, 1)
    par = [None, None]
    ts = [threading.Thread(target=run, args=(x, par, i)) for i in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert np.array_equal(par[0], serial[0]) and np.array_equal(par[1], serial[1])


def test_installed_package_imports_with_its_library(tmp_path):
    from conftest import BUILD
    subprocess.run(["cmake", "--install", BUILD, "--prefix", tmp_path], check=True, capture_output=True)
    site = list(tmp_path.glob("lib/python3*/dist-packages")) + list(tmp_path.glob("lib/python3/dist-packages"))
    assert len(site) == 1 and (site[0] / "orv" / "_orv.pyi").exists()
    env = {"PATH": "/usr/bin:/bin", "PYTHONPATH": str(site[0])}
    code = ("import importlib.metadata, orv, numpy; print(orv.__file__, orv.render(numpy.zeros(480, 'float32'), "
            "48000, 0.01).shape, importlib.metadata.metadata('orv')['License-Expression'])")
    r = subprocess.run(["/usr/bin/python3", "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(str(site[0])) and "(960, 2) GPL-3.0-or-later" in r.stdout


def test_one_engine_shared_by_threads_neither_deadlocks_nor_tears(x):
    """Threads calling one engine at once: each call runs whole (calls are serialised), a waiting
    thread does not hold the GIL the running one needs back, and close() waits for a running call."""
    e = orv.Engine(SR)
    errors, outs = [], []

    def work(kind):
        try:
            for _ in range(20):
                if kind == "process":
                    outs.append(e.process(x[:24000]))
                else:
                    e.set(rev_mix=0.2)
                    e.status()
                    e.scope("output", 512)
        except ValueError as err:  # closed under it: the one allowed failure
            errors.append(str(err))

    ts = [threading.Thread(target=work, args=(k,)) for k in ("process", "process", "other")]
    for t in ts:
        t.start()
    e.process(x[:48000])
    e.close()
    for t in ts:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in ts), "deadlock"
    assert all(err == "the engine is closed" for err in errors)
    assert all(o.shape == (24000, 2) and np.isfinite(o).all() for o in outs)


def test_reset_forgets_and_starts_on_its_values(x):
    with orv.Engine(SR) as e:
        e.set(**BUSY)
        e.process(x)
        e.reset(on=0, rev_type="hall")  # bypassed from the first sample: the input itself
        assert np.array_equal(e.process(x[:4800]), x[:4800])
        assert e.params["rev_type"] == "hall" and e.params["time"] == orv.PARAMS[1]["default"]


# A Linear capture is its FIR: tap j on x[t - j]. Loaded from bytes and from a path, refused
# with the library's message.
FIR_NAM = (b'{"version": "0.5.2", "architecture": "Linear", "sample_rate": 48000, '
           b'"config": {"receptive_field": 3, "bias": false}, "weights": [0.5, 0.25, -0.125]}')


def test_load_amp_plays_the_capture_from_bytes_and_path(tmp_path):
    x = np.zeros(256, np.float32)
    x[10] = 1.0
    path = tmp_path / "fir.nam"
    path.write_bytes(FIR_NAM)
    for src in (FIR_NAM, path, str(path)):
        y = orv.render(x, 48000, tail=0, amp=src, dly_type="off")
        assert y[10:13, 0].tolist() == [0.5, 0.25, -0.125]
        assert np.all(y[:, 0] == y[:, 1])
    with pytest.raises(ValueError, match='^architecture "Foo" is not supported$'):
        orv.render(x, 48000, tail=0, amp=FIR_NAM.replace(b"Linear", b"Foo"))
    with pytest.raises(ValueError, match="cannot be opened"):
        orv.Engine(48000).load_amp(tmp_path / "none.nam")
