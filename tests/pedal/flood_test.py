"""The owner gets through while others flood the pedal with connections that never finish a
request (idle sockets, and headers trickled a byte at a time, reopened as the pedal lets them go),
and the state is still saved when the pedal's descriptors are scarce. Loopback only, a few
hundred sockets, every loop bounded in count and time."""
import asyncio
import select
import shutil
import signal
import socket
import threading
import time
import tomllib
import unittest

from pedal_fixture import Pedal, next_of, temp_data, SLOW

TRICKLE = b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 60 + b"\r\n\r\n"


class Flood:
    """Holds idle and trickling sockets open on a thread, reopening those the pedal closes."""

    def __init__(self, port, idle, trickle, period=0.5):
        self.port, self.period = port, period
        self.want = [False] * idle + [True] * trickle  # trickles or not, per socket
        self.socks = [None] * len(self.want)
        self.sent = [0] * len(self.want)
        self.reopened = 0
        self.stop_flag = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _open(self, i):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=1)
            s.setblocking(False)
        except OSError:
            s = None
        self.socks[i], self.sent[i] = s, 0

    def _run(self):
        end = time.monotonic() + 120 * SLOW  # stops by itself whatever the test does
        for i in range(len(self.want)):
            self._open(i)
        next_trickle = time.monotonic()
        while not self.stop_flag.is_set() and time.monotonic() < end:
            live = [s for s in self.socks if s is not None]
            poll = select.poll()  # not select(): a flood's descriptors go past 1024
            for s in live:
                poll.register(s, select.POLLIN)
            readable = {fd for fd, _ in poll.poll(50)} if live else set()
            for i, s in enumerate(self.socks):
                closed = s is None
                if s is not None and s.fileno() in readable:
                    try:
                        closed = s.recv(65536) == b""
                    except OSError:
                        closed = True
                if closed:
                    if s is not None:
                        s.close()
                        self.reopened += 1
                    self._open(i)
            if time.monotonic() >= next_trickle:
                next_trickle += self.period
                for i, s in enumerate(self.socks):
                    if s is not None and self.want[i] and self.sent[i] < len(TRICKLE) - 1:
                        try:
                            s.send(TRICKLE[self.sent[i]:self.sent[i] + 1])
                            self.sent[i] += 1
                        except OSError:
                            pass
            if not live:
                time.sleep(0.05)

    def stop(self):
        self.stop_flag.set()
        self.thread.join()
        for s in self.socks:
            if s is not None:
                s.close()


class ConnectionFlood(unittest.TestCase):
    def setUp(self):
        self.data = temp_data()
        self.pedals = []

    def tearDown(self):
        for p in self.pedals:
            p.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def start(self, *args, **kw):
        p = Pedal(self.data, *args, **kw)
        self.pedals.append(p)
        return p

    def test_owner_gets_through_idle_and_trickling_connections(self):
        p = self.start("--require-token")
        flood = Flood(p.port, idle=300, trickle=40)  # more than the pool holds
        try:
            time.sleep(1.0 * SLOW)  # the flood is in place
            for k in range(10):
                self.assertEqual(p.get("/api/state")[0], 200, f"request {k}")
                status, s, _ = p.post("/api/params", {"fb": round(0.3 + k / 100, 2)})
                self.assertEqual(status, 200, f"change {k}")
                self.assertEqual(s["params"]["fb"], round(0.3 + k / 100, 2))

            async def ws():
                async with p.ws() as c:
                    return (await next_of(c, "state"))["params"]["fb"]
            self.assertEqual(asyncio.run(ws()), 0.39)
        finally:
            flood.stop()
        self.assertGreater(flood.reopened, 0, "the pedal held every flooding connection")

    def test_a_trickled_header_is_cut_off_before_it_ends(self):
        p = self.start()
        s = socket.create_connection(("127.0.0.1", p.port), timeout=10 * SLOW)
        request = TRICKLE.replace(b"Host: 127.0.0.1", f"Host: 127.0.0.1:{p.port}".encode())
        answer, sent = b"", 0
        try:
            # a byte every 0.25 s: the whole header would take about 25 s
            while sent < len(request):
                try:
                    s.send(request[sent:sent + 1])
                except OSError:
                    break
                sent += 1
                if select.select([s], [], [], 0.25)[0]:
                    answer = s.recv(65536)
                    break
        finally:
            s.close()
        self.assertLess(sent, len(request), "the whole trickled header was taken")
        self.assertEqual(answer, b"", "a header that never ended was answered")

    def test_state_is_saved_with_few_descriptors(self):
        # 128 descriptors at most: far fewer than the flood's sockets. (Fewer still, below what
        # the pending pool needs, the pool shrinks to a few connections, each let go within a
        # millisecond under this flood: too short for a sanitized or emulated owner to count on.)
        p = self.start(limit_files=128)
        flood = Flood(p.port, idle=300, trickle=0)
        try:
            time.sleep(1.0 * SLOW)
            status, s, _ = p.post("/api/params", {"fb": 0.27})
            self.assertEqual(status, 200, s)
            deadline = time.time() + 10 * SLOW
            while True:
                try:
                    with open(self.data + "/state.toml", "rb") as fh:
                        if tomllib.load(fh)["sound"].get("fb") == 0.27:
                            break
                except (OSError, tomllib.TOMLDecodeError):
                    pass
                self.assertLess(time.time(), deadline, "the change was not saved")
                time.sleep(0.1)
            self.assertEqual(p.get("/api/status")[1]["file_problems"], [])
        finally:
            flood.stop()
        p.stop(signal.SIGKILL)
        self.assertEqual(self.start().state()["params"]["fb"], 0.27)


if __name__ == "__main__":
    unittest.main()
