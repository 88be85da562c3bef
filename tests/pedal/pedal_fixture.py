"""Runs a real orv-pedal on the virtual sound card, on 127.0.0.1 and a free port, and talks to it.

ORV_PEDAL names the program (with an emulator in front in a cross build); ALSA_CONFIG_PATH
must name the virtual card's configuration.
"""
import asyncio
import http.client
import json
import os
import queue
import resource
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
import time

import websockets

RUN = shlex.split(os.environ.get("ORV_PEDAL", "orv-pedal"))
# Under an emulator everything is slower: waits stretch by this.
SLOW = float(os.environ.get("ORV_PEDAL_SLOW", "1"))
_bus = [0]


class Pedal:
    def __init__(self, data, *extra, listen="127.0.0.1:0", limit_files=None):
        """limit_files: the pedal's descriptor limit (soft and hard), to run it short of them."""
        _bus[0] += 1
        bus = f"pedal{os.getpid()}_{_bus[0]}"
        self.data = data
        cmd = RUN + ["--listen", listen, "--data", data, "--frames", "256",
                     "--play", f"vcard:BUS={bus},ELASTIC=1",
                     "--capture", f"vcard:BUS={bus}_in,SRC=sine,FREQ=220,AMP=0.3,ELASTIC=1", *extra]
        limit = None
        if limit_files:
            def limit():
                resource.setrlimit(resource.RLIMIT_NOFILE, (limit_files, limit_files))
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     preexec_fn=limit)
        self.lines = queue.Queue()
        self.stderr = []
        self.pumps = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines.put), daemon=True),
                      threading.Thread(target=self._pump, args=(self.proc.stderr, self.stderr.append), daemon=True)]
        for t in self.pumps:
            t.start()
        self.url = None
        deadline = time.time() + 20 * SLOW
        while self.url is None:
            try:
                line = self.lines.get(timeout=max(0.1, deadline - time.time()))
            except queue.Empty:
                self.proc.kill()
                raise RuntimeError("orv-pedal did not start: " + self.errors())
            if line is None:
                raise RuntimeError("orv-pedal ended: " + self.errors())
            if "open http://" in line:
                self.url = line.split("open ", 1)[1].strip()
        hostport = self.url.split("//", 1)[1].split("/", 1)[0]
        self.host, self.port = hostport.rsplit(":", 1)
        self.port = int(self.port)
        self.token = self.url.split("token=", 1)[1] if "token=" in self.url else None
        # the card is open and the engine runs before any test looks
        while True:
            status = self.get("/api/status")[1]
            if status["status"]["play_open"] == 1 and status["status"]["blocks"] > 0:
                break
            if time.time() > deadline:
                self.stop()
                raise RuntimeError(f"the virtual card did not open: {status['devices']}")
            time.sleep(0.05)

    def errors(self):
        return "".join(line for line in self.stderr if line)

    @staticmethod
    def _pump(stream, put):
        for line in stream:
            put(line)
        put(None)

    def request(self, method, path, body=None, headers=None, raw=None):
        """(status, parsed JSON or None, response headers). raw: bytes sent as the body as they are."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10 * SLOW)
        h = {"Host": f"127.0.0.1:{self.port}"}
        if self.token:
            h["Authorization"] = "Bearer " + self.token
        h.update(headers or {})
        data = raw if raw is not None else (json.dumps(body) if body is not None else None)
        conn.request(method, path, body=data, headers={k: v for k, v in h.items() if v is not None})
        r = conn.getresponse()
        text = r.read()
        conn.close()
        try:
            parsed = json.loads(text)
        except ValueError:
            parsed = None
        return r.status, parsed, r

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body if body is not None else {}, **kw)

    def state(self):
        status, s, _ = self.get("/api/state")
        assert status == 200, s
        return s

    def ws(self, **kw):
        headers = {}
        if self.token:
            headers["Authorization"] = "Bearer " + self.token
        return websockets.connect(f"ws://127.0.0.1:{self.port}/ws", extra_headers=headers,
                                  open_timeout=10 * SLOW, **kw)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            rc = self.proc.wait(timeout=20 * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        for t in self.pumps:
            t.join()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rc


async def next_of(ws, kind, timeout=3.0):
    """The next message of one type, skipping the meters and anything else in between."""
    end = time.monotonic() + timeout * SLOW
    while True:
        left = end - time.monotonic()
        if left <= 0:
            raise TimeoutError(f"no {kind} message")
        m = json.loads(await asyncio.wait_for(ws.recv(), left))
        if m.get("type") == kind:
            return m


def temp_data():
    return tempfile.mkdtemp(prefix="orv-pedal-test-")


class PedalCase(unittest.TestCase):
    """Tests that share one pedal, started with ARGS on a state folder of its own."""
    ARGS = ()

    @classmethod
    def setUpClass(cls):
        cls.data = temp_data()
        cls.pedal = Pedal(cls.data, *cls.ARGS)

    @classmethod
    def tearDownClass(cls):
        cls.pedal.stop()
        shutil.rmtree(cls.data, ignore_errors=True)
