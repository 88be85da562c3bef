"""Batch rendering: serial and on a 2-worker LocalCluster alike, surviving a killed worker,
skipping what exists, reporting bad inputs without stopping."""
import os
import signal
import struct
import subprocess
import sys

import numpy as np
import pytest
import soundfile as sf

from conftest import BUILD, guitar

from orv import batch, presets

SETS = {
    "echo": {"dly_type": "tape", "time": 0.15, "fb": 0.45, "mix": 0.4},
    "space": {"dly_type": "off", "rev_type": "hall", "rev_decay": 0.7, "rev_mix": 0.4, "drv_type": "fuzz"},
}
TAIL = 0.5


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
    for bad in (["--preset", "no-such-preset"], ["--preset", book, "--block", "0"]):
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
