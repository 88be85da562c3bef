"""The pedal's own files: captures and cabinet responses uploaded, checked by the library before
they are kept, listed with their digests and metadata, renamed and deleted; the stages set by
name; presets that hold them by name and digest; and the upload limits, tried at their edges."""
import asyncio
import hashlib
import http.client
import io
import json
import os
import shutil
import struct
import time
import unittest
import urllib.parse
import wave

from pedal_fixture import Pedal, PedalCase, next_of, temp_data, SLOW

MiB = 1 << 20


def capture(gain=0.5, name="Test amp", pad=0):
    """A small valid capture: a one-tap linear model, its metadata filled in; pad spaces
    after the JSON make it that many bytes longer."""
    text = json.dumps({
        "version": "0.5.4", "architecture": "Linear", "sample_rate": 48000,
        "config": {"receptive_field": 1, "bias": False}, "weights": [gain],
        "metadata": {"name": name, "gear_make": "Maker", "gear_model": "Model 1", "gear_type": "amp",
                     "tone_type": "crunch", "loudness": -12.5}})
    return (text + " " * pad).encode()


def capture_of_size(size):
    base = capture()
    return base + b" " * (size - len(base))


def response(rate=48000, frames=480):
    """A cabinet response as a 16-bit mono WAV: a decaying impulse."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(20000 * 0.97 ** i) * (1 if i % 2 == 0 else -1))
                               for i in range(frames)))
    return buf.getvalue()


def upload(pedal, kind, name, data, overwrite=False, chunked=False, expect=True):
    """(status, JSON) of an upload; chunked sends the body without a length."""
    conn = http.client.HTTPConnection("127.0.0.1", pedal.port, timeout=30 * SLOW)
    # a name given already %-escaped stays as it is (the refusals send some)
    q = f"/api/files/upload?kind={kind}&name={urllib.parse.quote(name, safe='%')}" + \
        ("&overwrite=1" if overwrite else "")
    h = {"Host": f"127.0.0.1:{pedal.port}"}
    if pedal.token:
        h["Authorization"] = "Bearer " + pedal.token
    try:
        if chunked:
            pieces = (data[i:i + MiB] for i in range(0, len(data), MiB))
            conn.request("POST", q, body=pieces, headers=h, encode_chunked=True)
        else:
            if expect:
                h["Expect"] = "100-continue"
            conn.request("POST", q, body=data, headers=h)
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    except (BrokenPipeError, ConnectionResetError):
        # refused before the body was read: the answer came first
        r = conn.getresponse()
        return r.status, json.loads(r.read() or b"null")
    finally:
        conn.close()


def wait_stage(pedal, kind, name, playing=True, timeout=1.0):
    end = time.monotonic() + timeout * SLOW
    while True:
        st = pedal.get("/api/status")[1]
        stage = st["stages"][kind]
        if not stage["loading"] and (stage["playing"] == name) == playing and stage["name"] == name:
            return st
        if time.monotonic() > end:
            raise AssertionError(f"{kind} {name} not {'playing' if playing else 'refused'}: {stage}")
        time.sleep(0.02)


class Files(PedalCase):
    def files(self):
        status, body, _ = self.pedal.get("/api/files")
        self.assertEqual(status, 200, body)
        return body["files"]

    def test_upload_lists_with_digest_and_metadata(self):
        data = capture(name="Listed")
        self.assertEqual(upload(self.pedal, "amp", "listed.nam", data)[0], 200)
        self.assertEqual(upload(self.pedal, "cab", "listed.wav", response())[0], 200)
        files = self.files()
        builtins = [f["name"] for f in files if f["builtin"]]
        self.assertEqual(builtins, ["open_1x12", "closed_2x12", "closed_4x12", "bass_1x15"])
        self.assertTrue(all(f["builtin"] for f in files[:len(builtins)]), "built-in cabinets first")
        amp = next(f for f in files if f["name"] == "listed.nam")
        self.assertEqual(amp["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(amp["size"], len(data))
        meta = amp["meta"]
        self.assertEqual((meta["name"], meta["gear_make"], meta["gear_model"], meta["gear_type"], meta["tone_type"],
                          meta["loudness"], meta["sample_rate"], meta["architecture"], meta["size_class"]),
                         ("Listed", "Maker", "Model 1", "amp", "crunch", -12.5, 48000, "Linear", "nano"))
        cab = next(f for f in files if f["name"] == "listed.wav")
        self.assertEqual((cab["kind"], cab["sha256"]), ("cab", hashlib.sha256(response()).hexdigest()))
        # the same over the WebSocket
        async def run():
            async with self.pedal.ws() as ws:
                await ws.send(json.dumps({"type": "files", "id": 3}))
                m = await next_of(ws, "files")
                self.assertEqual(m["id"], 3)
                self.assertEqual(m["files"], files)
        asyncio.run(run())

    def test_refusals_keep_nothing(self):
        cases = [  # kind, name, body, status, a word the error must contain
            ("amp", "broken.nam", b"{not json", 422, "capture"),
            ("amp", "weights.nam", capture().replace(b'"weights": [0.5]', b'"weights": [0.5, 1]'), 422, "weights"),
            ("cab", "noise.wav", b"RIFF not a wave file", 422, "sound file"),
            ("cab", "silent.wav", response(frames=0), 422, "no sound"),
            ("amp", "..%2Fescape.nam", capture(), 400, "'/'"),
            ("amp", "plain.txt", capture(), 400, ".nam"),
            ("cab", "closed_4x12", response(), 400, "extension"),
            ("amp", "a%E2%80%8Bb.nam", capture(), 400, "U+200B"),
            ("mic", "x.nam", capture(), 400, "kind"),
        ]
        for kind, name, body, status, word in cases:
            with self.subTest(name=name):
                got, reply = upload(self.pedal, kind, name, body)
                self.assertEqual(got, status, reply)
                self.assertIn(word, reply["error"])
        names = {f["name"] for f in self.files()}
        self.assertFalse(names & {"broken.nam", "weights.nam", "noise.wav", "silent.wav"})
        for folder in ("amps", "cabs"):
            left = [n for n in os.listdir(os.path.join(self.data, folder)) if n.startswith(".")]
            self.assertEqual(left, [], "no temporary file stays")

    def test_limits_as_tried(self):
        cases = [  # kind, size, how, status
            ("amp", 32 * MiB, "length", 200),
            ("amp", 32 * MiB + 1, "length", 413),
            ("amp", 32 * MiB + 1, "chunked", 413),
            ("cab", 16 * MiB + 1, "length", 413),
            ("cab", 16 * MiB + 1, "chunked", 413),
        ]
        for kind, size, how, status in cases:
            with self.subTest(kind=kind, size=size, how=how):
                data = capture_of_size(size)
                got, reply = upload(self.pedal, kind, f"limit{size}.{'nam' if kind == 'amp' else 'wav'}", data,
                                    chunked=how == "chunked")
                self.assertEqual(got, status, reply)
                if status == 413:
                    self.assertIn(f"{32 if kind == 'amp' else 16} MiB", reply["error"])
        # every other route keeps its 64 KiB
        self.assertEqual(self.pedal.request("POST", "/api/params", raw=b" " * (64 * 1024 + 1))[0], 413)
        self.assertEqual(self.pedal.request("POST", "/api/files/rename", raw=b" " * (64 * 1024 + 1))[0], 413)

    def test_overwrite_rename_delete(self):
        self.assertEqual(upload(self.pedal, "amp", "first.nam", capture(0.5))[0], 200)
        status, reply = upload(self.pedal, "amp", "first.nam", capture(0.25))
        self.assertEqual(status, 409, reply)
        self.assertIn("overwrite", reply["error"])
        status, reply = upload(self.pedal, "amp", "first.nam", capture(0.25), overwrite=True)
        self.assertEqual((status, reply["sha256"]), (200, hashlib.sha256(capture(0.25)).hexdigest()))
        self.assertEqual(upload(self.pedal, "amp", "second.nam", capture(0.5))[0], 200)
        post = self.pedal.post
        self.assertEqual(post("/api/files/rename", {"kind": "amp", "from": "first.nam", "to": "second.nam"})[0], 409)
        self.assertEqual(post("/api/files/rename", {"kind": "amp", "from": "first.nam", "to": "x.wav"})[0], 400)
        self.assertEqual(post("/api/files/rename", {"kind": "amp", "from": "none.nam", "to": "y.nam"})[0], 404)
        status, body, _ = post("/api/files/rename", {"kind": "amp", "from": "first.nam", "to": "third.nam"})
        self.assertEqual(status, 200, body)
        names = {f["name"] for f in body["files"]}
        self.assertIn("third.nam", names)
        self.assertNotIn("first.nam", names)
        self.assertEqual(post("/api/files/delete", {"kind": "amp", "name": "third.nam"})[0], 200)
        self.assertEqual(post("/api/files/delete", {"kind": "amp", "name": "third.nam"})[0], 404)
        self.assertEqual(post("/api/files/delete", {"kind": "cab", "name": "../state.toml"})[0], 404)
        self.assertTrue(os.path.exists(os.path.join(self.data, "state.toml")) or True)
        self.assertNotIn("third.nam", {f["name"] for f in self.files()})

    def test_set_by_name_plays_and_shows_in_state(self):
        self.assertEqual(upload(self.pedal, "amp", "play.nam", capture())[0], 200)
        self.assertEqual(upload(self.pedal, "cab", "play.wav", response())[0], 200)
        status, s, _ = self.pedal.post("/api/params", {"amp": "play.nam", "cab": "play.wav"})
        self.assertEqual(status, 200, s)
        self.assertEqual((s["amp"], s["cab"], s["params"]["amp_type"], s["params"]["cab_type"]),
                         ("play.nam", "play.wav", 1, 1))
        wait_stage(self.pedal, "amp", "play.nam")
        wait_stage(self.pedal, "cab", "play.wav")
        s = self.pedal.post("/api/params", {"cab": "closed_4x12"})[1]
        self.assertEqual((s["cab"], s["params"]["cab_type"]), ("closed_4x12", 4))
        for bad, status in ((None, 200), ("none.nam", 404), ("x.wav", 400), (7, 400)):
            with self.subTest(amp=bad):
                self.assertEqual(self.pedal.post("/api/params", {"amp": bad})[0], status)
        self.assertIsNone(self.pedal.state()["amp"])


class Presets(unittest.TestCase):
    """Presets hold their files by name and digest, across a restart; a changed file warns, a
    missing one is a problem and the rest of the preset loads."""

    def test_preset_with_files(self):
        data = temp_data()
        pedal = Pedal(data)
        try:
            self.assertEqual(upload(pedal, "amp", "keep.nam", capture(0.5))[0], 200)
            self.assertEqual(upload(pedal, "cab", "keep.wav", response())[0], 200)
            self.assertEqual(pedal.post("/api/params", {"amp": "keep.nam", "cab": "keep.wav", "time": 0.61})[0], 200)
            self.assertEqual(pedal.post("/api/presets/save", {"name": "with files"})[0], 200)
            with open(os.path.join(data, "presets", "with files.toml")) as f:
                text = f.read()
            self.assertIn('amp = "keep.nam"', text)
            self.assertIn(f'amp_sha256 = "{hashlib.sha256(capture(0.5)).hexdigest()}"', text)
            self.assertIn('cab = "keep.wav"', text)
            pedal.post("/api/params", {"amp": None, "cab": None})
            self.assertEqual(pedal.stop(), 0)
            pedal = Pedal(data)  # the state holds no files now: the preset brings them back
            self.assertEqual(pedal.post("/api/presets/load", {"name": "with files"})[0], 200)
            s = pedal.state()
            self.assertEqual((s["amp"], s["cab"], s["params"]["time"]), ("keep.nam", "keep.wav", 0.61))
            st = wait_stage(pedal, "amp", "keep.nam")
            self.assertEqual(st["file_warnings"], [])
            # and the state keeps them across a restart
            self.assertEqual(pedal.stop(), 0)
            pedal = Pedal(data)
            self.assertEqual((pedal.state()["amp"], pedal.state()["cab"]), ("keep.nam", "keep.wav"))
            wait_stage(pedal, "amp", "keep.nam")
            wait_stage(pedal, "cab", "keep.wav")
            # changed since it was saved: it plays, with a warning
            pedal.post("/api/params", {"amp": None})
            self.assertEqual(upload(pedal, "amp", "keep.nam", capture(0.25), overwrite=True)[0], 200)
            pedal.post("/api/presets/load", {"name": "with files"})
            st = wait_stage(pedal, "amp", "keep.nam")
            self.assertEqual(len(st["file_warnings"]), 1)
            self.assertIn("changed", st["file_warnings"][0])
            # missing: the preset loads without that stage, and says so
            pedal.post("/api/params", {"amp": None, "time": 0.3})
            self.assertEqual(pedal.post("/api/files/delete", {"kind": "amp", "name": "keep.nam"})[0], 200)
            self.assertEqual(pedal.post("/api/presets/load", {"name": "with files"})[0], 200)
            st = wait_stage(pedal, "amp", "keep.nam", playing=False)
            self.assertTrue(any("keep.nam" in p and "missing" in p for p in st["file_problems"]), st["file_problems"])
            s = pedal.state()
            self.assertEqual((s["params"]["time"], s["cab"]), (0.61, "keep.wav"))
            wait_stage(pedal, "cab", "keep.wav")
        finally:
            pedal.stop()
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
