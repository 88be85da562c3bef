"""Batch rendering: serial and on a 2-worker LocalCluster alike, surviving a killed worker,
skipping what exists, reporting bad inputs without stopping."""
import json
import os
import re
import signal
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
import soundfile as sf

from conftest import BUILD, ROOT, guitar

from orv import batch, presets

SETS = {
    "echo": {"dly_type": "tape", "time": 0.15, "fb": 0.45, "mix": 0.4},
    "space": {"dly_type": "off", "rev_type": "hall", "rev_decay": 0.7, "rev_mix": 0.4, "drv_type": "fuzz"},
}
TAIL = 0.5
# Captures beside the repository, never in it; ORV_SHARED points elsewhere (e.g. from a worktree).
SHARED_MODELS = Path(os.environ.get("ORV_SHARED", ROOT.parent / "shared")) / "nam" / "models"


def make_sources(root, count, seconds=0.6):
    """count files in nested folders: stereo and mono, two rates, WAV and FLAC."""
    for i in range(count):
        x = guitar(seconds, 48000 if i % 3 else 44100, seed=i)
        sub = root / f"take{i % 3}"
        sub.mkdir(parents=True, exist_ok=True)
        rate = 48000 if i % 3 else 44100
        if i % 4 == 1:
            sf.write(sub / f"di{i}.flac", x[:, 0], rate)
        else:
            sf.write(sub / f"di{i}.wav", x, rate, subtype="PCM_24")
    (root / "notes.txt").write_text("not audio, not looked at")


def outputs(dst):
    return {p.relative_to(dst): sf.read(p, dtype="float32")[0] for p in sorted(dst.rglob("*")) if p.is_file()}


def assert_same(a, b):
    assert a.keys() == b.keys()
    for k in a:
        assert np.array_equal(a[k], b[k]), k


@pytest.fixture(scope="module")
def cluster():
    from distributed import Client, LocalCluster
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as c, \
            Client(c) as client:
        yield client


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    root = tmp_path_factory.mktemp("src")
    make_sources(root, 6)
    return root


@pytest.fixture(scope="module")
def serial(sources, tmp_path_factory):
    dst = tmp_path_factory.mktemp("serial")
    s = batch.render_files(sources, dst, SETS, workers=0, tail=TAIL)
    assert s.count("done") == 12 and not s.problems
    return outputs(dst)


def test_layout_and_lengths(sources, serial):
    assert sorted(map(str, serial)) == sorted(f"{name}/{p.relative_to(sources)}" for name in SETS
                                             for p in sources.rglob("di*"))
    for rel, y in serial.items():
        src = sf.info(sources / rel.relative_to(rel.parts[0]))
        assert y.shape == (src.frames + int(TAIL * src.samplerate), 2)


def test_each_output_is_render_file_of_its_source(sources, serial, tmp_path):
    import orv
    rel = next(k for k in serial if k.suffix == ".flac")
    orv.render_file(sources / rel.relative_to(rel.parts[0]), tmp_path / "one.flac", tail=TAIL, params=SETS[rel.parts[0]])
    assert np.array_equal(sf.read(tmp_path / "one.flac", dtype="float32")[0], serial[rel])


def test_distributed_equals_serial(sources, serial, cluster, tmp_path):
    s = batch.render_files(sources, tmp_path, SETS, client=cluster, tail=TAIL)
    assert s.count("done") == 12 and not s.problems and s.audio_s > 0
    assert_same(outputs(tmp_path), serial)


def test_command_line_on_an_existing_scheduler(sources, serial, cluster, tmp_path):
    book = tmp_path / "sets.toml"
    book.write_text("".join(f"[{name}]\n" + "".join(f"{k} = {v!r}\n".replace("'", '"') for k, v in kv.items())
                            for name, kv in SETS.items()))
    r = run_cli(sources, tmp_path / "dst", "--preset", book, "--scheduler", cluster.scheduler.address,
                "--tail", TAIL, "--quiet")
    assert r.returncode == 0, r.stderr
    assert "12 rendered" in r.stdout
    assert_same(outputs(tmp_path / "dst"), serial)


def test_killed_worker_batch_completes_identical_to_serial(tmp_path):
    """One of two workers is killed while the batch runs; every output still appears, exactly as
    a serial render makes it, and no temporary file is left."""
    from distributed import Client, LocalCluster
    src = tmp_path / "src"
    make_sources(src, 16, seconds=1.0)
    ref_dst, dst = tmp_path / "ref", tmp_path / "dst"
    batch.render_files(src, ref_dst, SETS, workers=0, tail=TAIL)
    killed = []
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as lc, \
            Client(lc) as client:
        pids = client.run(os.getpid)
        seen = []

        def kill_one(result):
            seen.append(result)
            if not killed:  # at the first finished render: both workers are busy with more
                os.kill(next(iter(pids.values())), signal.SIGKILL)
                killed.append(len(seen))

        s = batch.render_files(src, dst, SETS, client=client, tail=TAIL, on_result=kill_one)
        after = set(client.run(os.getpid).values())
    assert killed and killed[0] < 32, "the kill came after the batch"
    assert next(iter(pids.values())) not in after, "the worker was not killed"
    assert s.count("done") == 32 and not s.problems, s.text()
    assert_same(outputs(dst), outputs(ref_dst))
    assert not [p for p in dst.rglob("*") if batch.TMP_MARK in p.name]


def test_existing_outputs_are_skipped_unless_forced(sources, serial, tmp_path):
    s = batch.render_files(sources, tmp_path, SETS, workers=0, tail=TAIL)
    assert s.count("done") == 12
    mark = tmp_path / "echo" / "take0" / "di0.wav"
    sf.write(mark, np.zeros((10, 2), np.float32), 48000)
    s = batch.render_files(sources, tmp_path, SETS, workers=0, tail=TAIL)
    assert s.count("skipped") == 12 and s.count("done") == 0
    assert len(sf.read(mark)[0]) == 10
    s = batch.render_files(sources, tmp_path, SETS, workers=0, tail=TAIL, force=True)
    assert s.count("done") == 12
    assert_same(outputs(tmp_path / "echo"), {k.relative_to("echo"): v for k, v in serial.items()
                                             if k.parts[0] == "echo"})


def zero_channel_wav():
    data = b""
    fmt = struct.pack("<HHIIHH", 3, 0, 48000, 0, 0, 32)
    return (b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"data" + struct.pack("<I", len(data)) + data)


def test_bad_inputs_are_reported_with_their_paths_and_stop_nothing(tmp_path):
    src = tmp_path / "src"
    make_sources(src, 2)
    (src / "junk.wav").write_bytes(b"RIFF....WAVEnot really")
    (src / "empty.flac").write_bytes(b"")
    (src / "zero.wav").write_bytes(zero_channel_wav())
    sf.write(src / "surround.wav", np.zeros((480, 6), np.float32), 48000)
    s = batch.render_files(src, tmp_path / "dst", {"echo": SETS["echo"]}, workers=0, tail=TAIL)
    bad = {os.path.basename(r.src): r.error for r in s.results if r.status == "bad"}
    assert sorted(bad) == ["empty.flac", "junk.wav", "surround.wav", "zero.wav"]
    assert "6 channels" in bad["surround.wav"]
    for name, err in bad.items():
        assert err.startswith(str(src / name)) and str(src / name) in s.text()
    assert s.count("done") == 2
    assert sorted(p.name for p in (tmp_path / "dst").rglob("*") if p.is_file()) == ["di0.wav", "di1.flac"]


def run_cli(*args):
    env = dict(os.environ, PYTHONPATH=str(BUILD / "python"))
    return subprocess.run([sys.executable, "-m", "orv.batch", *map(str, args)], env=env, capture_output=True,
                          text=True, timeout=300)


def test_command_line(tmp_path):
    src = tmp_path / "src"
    make_sources(src, 2)
    (src / "junk.wav").write_bytes(b"junk")
    book = tmp_path / "mine.toml"
    book.write_text('[dark]\ndly_type = "analog"\nhicut = 2000\n\n[wet]\nrev_type = "plate"\nrev_mix = 0.5\n')
    r = run_cli(src, tmp_path / "dst", "--preset", book, "--workers", "0", "--tail", "0.2", "--quiet")
    assert r.returncode == 1, r.stderr
    assert "4 rendered" in r.stdout and "real time" in r.stdout and str(src / "junk.wav") in r.stdout
    assert (tmp_path / "dst" / "dark" / "take1" / "di1.flac").exists()
    assert (tmp_path / "dst" / "wet" / "take0" / "di0.wav").exists()
    r = run_cli(src, tmp_path / "dst", "--preset", book, "--workers", "0", "--quiet")
    assert "4 skipped" in r.stdout
    for bad in (["--preset", "no-such-preset"], ["--preset", book, "--block", "0"], []):
        r = run_cli(src, tmp_path / "x", *bad)
        assert r.returncode == 2 and "error" in r.stderr
    book.write_text('[broken]\nrev_type = "cathedral"\n')
    r = run_cli(src, tmp_path / "x", "--preset", book)
    assert r.returncode == 2 and "broken" in r.stderr and "cathedral" in r.stderr
    assert not (tmp_path / "x").exists()


def test_factory_presets_are_all_valid():
    import orv
    book = presets.factory()
    assert book, "no factory presets installed with the package"
    for name, settings in book.items():
        with orv.Engine(48000) as e:
            e.set(settings)
            assert settings and all(k.lower() in e.params for k in settings), name


# --- a grid of captures and cabinets ---

def amp_models(folder):
    """Two small generated captures (one trained at 44.1 kHz), written as .nam files."""
    sys.path.insert(0, str(ROOT / "tests" / "amp"))
    import make_models
    import nam_ref
    signal = nam_ref.guitar_signal(make_models.CALIBRATION_S, 48000)
    folder.mkdir()
    for name in ("odd_widths", "rate_44k1"):
        arch, cfg, kw = make_models.CASES[name]
        d = make_models.model(np.random.default_rng(7), signal, arch, cfg, **kw)
        (folder / f"{name}.nam").write_text(json.dumps(d))
    return sorted(folder.iterdir())


def cab_files(folder):
    """A stereo response at 48 kHz and a mono one at 44.1 kHz (resampled on loading)."""
    rng = np.random.default_rng(3)
    folder.mkdir()
    for name, n, rate, ch in (("bright", 900, 48000, 2), ("dark", 2400, 44100, 1)):
        h = rng.uniform(-1, 1, (n, ch)) * np.exp(-np.arange(n) / (n / 6))[:, None]
        sf.write(folder / f"{name}.wav", h.astype(np.float32), rate, subtype="FLOAT")
    return sorted(folder.iterdir())


GRID_SET = {"amp_type": "off", "cab_type": "off", "amp_in": 6.0, "dly_type": "tape", "time": 0.05, "mix": 0.3}


@pytest.fixture(scope="module")
def grid(tmp_path_factory):
    root = tmp_path_factory.mktemp("grid")
    src = root / "src"
    (src / "takes").mkdir(parents=True)
    sf.write(src / "di0.wav", guitar(0.4, 48000, seed=5), 48000, subtype="FLOAT")
    sf.write(src / "takes" / "di1.wav", guitar(0.3, 44100, seed=6)[:, 0], 44100, subtype="PCM_24")
    return src, amp_models(root / "amps"), cab_files(root / "cabs")


def test_grid_on_a_cluster_equals_orv_render_and_each_worker_reads_each_file_once(grid, cluster, orv_render,
                                                                                  tmp_path):
    """2 inputs x 2 captures x 2 cabinets on two workers: every output is orv-render's with the
    same settings, sample for sample (both feed eng_process the same blocks), and no worker
    read a capture or cabinet twice though each plays in four renders."""
    src, amps, cabs = grid
    s = batch.render_files(src, tmp_path, {"crunch": GRID_SET}, amps=[amps[0].parent], cabs=cabs, client=cluster,
                           tail=TAIL)
    assert s.count("done") == 8 and not s.problems, s.text()
    got = outputs(tmp_path)
    rels = ["di0.wav", "takes/di1.wav"]
    assert sorted(map(str, got)) == sorted(f"crunch/amp={a.stem}/cab={c.stem}/{r}" for a in amps for c in cabs
                                           for r in rels)
    sets = [x for k, v in GRID_SET.items() for x in ("--set", f"{k}={v}")]
    for a in amps:
        for c in cabs:
            for r in rels:
                out = tmp_path / f"c-{a.stem}-{c.stem}.wav"
                subprocess.run([orv_render, src / r, "-o", out, "--quiet", "--tail", str(TAIL), "--amp", a,
                                "--cab", c, *sets], check=True)
                assert np.array_equal(got[Path(f"crunch/amp={a.stem}/cab={c.stem}/{r}")],
                                      sf.read(out, dtype="float32")[0]), (a.name, c.name, r)
    # each combination sounds apart from the others
    di0 = [got[Path(f"crunch/amp={a.stem}/cab={c.stem}/di0.wav")] for a in amps for c in cabs]
    assert all(not np.array_equal(di0[i], di0[j]) for i in range(4) for j in range(i))
    read = cluster.run(batch.reads)
    mine = {str(p) for p in amps + cabs}
    per_worker = [{p: n for p, n in r.items() if p in mine} for r in read.values()]
    assert all(n == 1 for w in per_worker for n in w.values()), per_worker
    assert set().union(*per_worker) == mine
    # a second batch on the same files reads nothing again
    batch.render_files(src, tmp_path / "again", None, amps=amps[:1], cabs=cabs[:1], client=cluster, tail=TAIL)
    assert cluster.run(batch.reads) == read
    assert sorted(map(str, outputs(tmp_path / "again"))) == [f"amp={amps[0].stem}/cab={cabs[0].stem}/{r}"
                                                              for r in rels]


def test_a_file_changed_on_disk_is_read_anew_and_a_bad_one_once(grid, tmp_path):
    amp = tmp_path / "fir.nam"
    amp.write_bytes(b'{"version": "0.5.2", "architecture": "Linear", "sample_rate": 48000, '
                    b'"config": {"receptive_field": 1, "bias": false}, "weights": [0.5]}')
    first = batch.held("amp", str(amp))
    assert batch.held("amp", str(amp)) is first and batch.reads()[str(amp)] == 1
    amp.write_bytes(first.replace(b"0.5]", b"0.25]"))
    os.utime(amp, ns=(1, 1))  # a new time however coarse the file system's clock
    assert b"0.25]" in batch.held("amp", str(amp)) and batch.reads()[str(amp)] == 2
    # a capture spoilt after the check: each render with it fails naming both files, one read
    amp.write_text("{not json")
    src = grid[0] / "di0.wav"
    for i in range(2):
        r = batch.render_one(str(src), str(tmp_path / f"out{i}.wav"), "", {"amp_type": "capture"}, TAIL, 256,
                             amp=str(amp))
        assert r.status == "failed" and r.error.startswith(f"{src}: {amp}: "), r.error
    assert batch.reads()[str(amp)] == 3
    assert not list(tmp_path.glob("*.wav"))


@pytest.mark.parametrize("case, says", [
    ("junk.nam", "junk.nam: "),
    ("foreign.nam", 'architecture "Foo" is not supported'),
    ("fifo.nam", "fifo.nam: not a regular file"),  # would block a reader forever
    ("missing.nam", "missing.nam: No such file or directory"),
    ("surround.wav", "surround.wav: a cabinet response is mono or stereo, not 3 channels"),
    ("junk.wav", "junk.wav: unreadable"),
    ("empty/", "empty: no .nam files in the folder"),
    ("twins/", "two captures named 'odd_widths'; rename one"),
])
def test_a_bad_capture_or_cabinet_refuses_the_batch_before_anything_renders(grid, tmp_path, case, says):
    src, amps, _ = grid
    (tmp_path / "junk.nam").write_text("{ this is not json")
    (tmp_path / "foreign.nam").write_bytes(amps[0].read_bytes().replace(b'"WaveNet"', b'"Foo"'))
    os.mkfifo(tmp_path / "fifo.nam")
    sf.write(tmp_path / "surround.wav", np.zeros((64, 3), np.float32), 48000)
    (tmp_path / "junk.wav").write_bytes(b"RIFF....WAVE")
    (tmp_path / "empty").mkdir()
    (tmp_path / "twins").mkdir()
    (tmp_path / "twins" / "odd_widths.nam").write_bytes(amps[0].read_bytes())
    given = [tmp_path / case]
    if case == "twins/":
        given.append(amps[0])
    kind = "cabs" if case.endswith(".wav") else "amps"
    with pytest.raises(batch.BadFile, match=re.escape(says)):
        batch.render_files(src, tmp_path / "dst", None, workers=0, tail=TAIL, **{kind: given})
    assert not (tmp_path / "dst").exists()


def test_command_line_grid_with_a_real_capture(grid, cluster, orv_render, tmp_path):
    """A capture from the shared set through the command line on the cluster, against orv-render;
    and a bad file as a usage error naming it."""
    real = SHARED_MODELS / "wavenet.nam"
    if not real.exists():
        pytest.skip(f"{real} missing")
    src, _, cabs = grid
    r = run_cli(src, tmp_path / "dst", "--amp", real, "--cab", cabs[1], "--preset", "slapback",
                "--scheduler", cluster.scheduler.address, "--tail", TAIL, "--quiet")
    assert r.returncode == 0 and "2 rendered" in r.stdout, r.stderr
    out = tmp_path / "c.wav"
    subprocess.run([orv_render, src / "di0.wav", "-o", out, "--quiet", "--tail", str(TAIL), "--amp", real,
                    "--cab", cabs[1], "--preset", "slapback"], check=True)
    y = sf.read(tmp_path / "dst" / "slapback" / "amp=wavenet" / f"cab={cabs[1].stem}" / "di0.wav", dtype="float32")[0]
    assert np.array_equal(y, sf.read(out, dtype="float32")[0])
    (tmp_path / "bad.nam").write_text("[]")
    r = run_cli(src, tmp_path / "x", "--amp", real, "--amp", tmp_path / "bad.nam", "--workers", "0")
    assert r.returncode == 2 and f"{tmp_path / 'bad.nam'}: " in r.stderr, r.stderr
    assert not (tmp_path / "x").exists()
