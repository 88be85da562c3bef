"""Who may steer the pedal, and how much they may send: Host and Origin on loopback, the
pairing token elsewhere, size limits, the client limit, and a client that stops reading."""
import asyncio
import base64
import json
import os
import shutil
import socket
import stat
import struct
import time
import unittest

import websockets

from pedal_fixture import PedalCase, Pedal, next_of, temp_data, SLOW

LIMIT = 64 * 1024


def raw_ws(port, rcvbuf=4096):
    """A WebSocket client on a bare socket that reads nothing after the handshake."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /ws HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    assert head.startswith(b"HTTP/1.1 101"), head
    return s


def raw_http(port, data, timeout=10 * SLOW):
    """Sends data as it is and returns what comes back until the pedal closes (or timeout)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        got = b""
        while True:
            try:
                part = s.recv(65536)
            except socket.timeout:
                return got
            if not part:
                return got
            got += part
    finally:
        s.close()


def status_of(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.1 ") else None


def frame(text):
    """One masked text frame, as a client sends it."""
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


class Loopback(PedalCase):
    def test_host_and_origin(self):
        port = self.pedal.port
        own = f"http://127.0.0.1:{port}"
        cases = [  # Host, Origin (None: absent), status
            (f"127.0.0.1:{port}", None, 200),
            (f"localhost:{port}", f"http://localhost:{port}", 200),
            (f"[::1]:{port}", None, 200),
            (f"127.0.0.1:{port}", own, 200),
            ("evil.example", None, 403),                  # a rebound name
            (f"evil.example:{port}", None, 403),
            (f"127.0.0.1:{port + 1}", None, 403),
            (f"127.0.0.1:{port}", "http://evil.example", 403),  # another page in the browser
            (f"127.0.0.1:{port}", "null", 403),
            (f"127.0.0.1:{port}", f"https://127.0.0.1:{port}", 403),
        ]
        before = self.pedal.state()
        for host, origin, status in cases:
            for method, path in (("GET", "/api/state"), ("POST", "/api/bypass")):
                got = self.pedal.request(method, path, body={"on": True} if method == "POST" else None,
                                         headers={"Host": host, "Origin": origin})[0]
                if method == "POST" and status == 200:
                    self.pedal.post("/api/bypass", {"on": False})
                self.assertEqual(got, status, (method, host, origin))
        self.assertEqual(self.pedal.state(), before)

        async def ws(origin):
            try:
                async with websockets.connect(f"ws://127.0.0.1:{port}/ws", origin=origin) as c:
                    await next_of(c, "state")
                    return 101
            except websockets.exceptions.InvalidStatusCode as e:
                return e.status_code
        self.assertEqual(asyncio.run(ws(own)), 101)
        self.assertEqual(asyncio.run(ws(None)), 101)  # not a browser
        self.assertEqual(asyncio.run(ws("http://evil.example")), 403)

    def test_size_limits(self):
        p = self.pedal
        body = b'{"fb": 0.25}'
        fits = body + b" " * (LIMIT - len(body))
        self.assertEqual(p.request("POST", "/api/params", raw=fits)[0], 200)
        status, err, _ = p.request("POST", "/api/params", raw=fits + b" ")
        self.assertEqual(status, 413)
        self.assertIn("64 KiB", err["error"])

        async def run():
            async with p.ws(max_size=None) as c:
                await next_of(c, "state")
                await c.send('{"type": "set", "params": {"fb": 0.3}}' + " " * (LIMIT - 39))
                self.assertEqual((await next_of(c, "state"))["params"]["fb"], 0.3)
                await c.send('{"type": "set", "params": {"fb": 0.35}}' + " " * LIMIT)
                with self.assertRaises(websockets.exceptions.ConnectionClosed) as closed:
                    await next_of(c, "state")
                self.assertEqual(closed.exception.rcvd.code, 1009)
        asyncio.run(run())
        self.assertEqual(p.state()["params"]["fb"], 0.3)

    def test_framing_that_two_readers_could_read_two_ways_gets_400(self):
        port = self.pedal.port
        host = f"Host: 127.0.0.1:{port}\r\n"
        body = b'{"fb": 0.61}'
        n = len(body)
        cases = [  # headers after the request line, body
            (f"{host}Content-Length: {n}\r\nContent-Length: {n}\r\n", body),
            (f"{host}Content-Length: {n}, {n}\r\n", body),
            (f"{host}Content-Length: {n}\r\nTransfer-Encoding: chunked\r\n", body),
            (f"{host}Transfer-Encoding: chunked\r\nContent-Length: {n}\r\n", body),
            (f"{host}Content-Length: -1\r\n", body),
            (f"{host}Transfer-Encoding: gzip\r\n", body),
            (f"{host}Host: evil.example\r\nContent-Length: {n}\r\n", body),
            (f"{host}Origin: http://127.0.0.1:{port}\r\nOrigin: http://evil.example\r\nContent-Length: {n}\r\n",
             body),
            (f"{host}Authorization: Bearer a\r\nAuthorization: Bearer b\r\nContent-Length: {n}\r\n", body),
            (f"{host}Cookie: a=1\r\nCookie: orv_token=x\r\nContent-Length: {n}\r\n", body),
        ]
        before = self.pedal.state()
        for headers, data in cases:
            got = raw_http(port, f"POST /api/params HTTP/1.1\r\n{headers}\r\n".encode() + data)
            self.assertEqual(status_of(got), 400, (headers, got[:200]))
            self.assertIn(b'"error"', got)
        self.assertEqual(self.pedal.state(), before)
        # the same request framed once is taken
        ok = raw_http(port, f"POST /api/params HTTP/1.1\r\n{host}Content-Length: {n}\r\nConnection: close\r\n\r\n"
                      .encode() + body)
        self.assertEqual(status_of(ok), 200, ok[:200])

    def test_client_limit(self):
        async def run():
            held = [await websockets.connect(f"ws://127.0.0.1:{self.pedal.port}/ws").__aenter__()
                    for _ in range(32)]
            try:
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                    async with self.pedal.ws():
                        pass
                self.assertEqual(refused.exception.status_code, 503)
                self.assertEqual(self.pedal.get("/api/state")[0], 503)
                await held.pop().close()
                deadline = time.time() + 3 * SLOW
                while self.pedal.get("/api/status")[0] != 200:
                    self.assertLess(time.time(), deadline)
                    await asyncio.sleep(0.05)
            finally:
                for c in held:
                    await c.close()
        asyncio.run(run())

    def test_client_that_stops_reading_slows_nobody(self):
        slow = raw_ws(self.pedal.port)
        # requests whose answers (the parameter table, some kB each) it never reads
        for _ in range(1500):
            slow.sendall(frame('{"type": "params"}'))

        async def run():
            async with self.pedal.ws() as c:
                await next_of(c, "state")
                meters = 0
                for k in range(20):
                    fb = round(0.5 + k / 100, 2)
                    await c.send(json.dumps({"type": "set", "params": {"fb": fb}}))
                    self.assertEqual((await next_of(c, "state"))["params"]["fb"], fb)
                    meters += 1 if (await next_of(c, "meters")) else 0
                self.assertEqual(meters, 20)
        try:
            asyncio.run(run())
        except BaseException:
            slow.close()
            raise
        # the one that never read is let go
        deadline = time.time() + 10 * SLOW
        while self.pedal.get("/api/status")[1]["clients"] != 0:
            self.assertLess(time.time(), deadline, "the client that stopped reading is still held")
            time.sleep(0.1)
        slow.close()


class Token(unittest.TestCase):
    def setUp(self):
        self.data = temp_data()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def test_token_required(self):
        p = Pedal(self.data, "--require-token")
        try:
            tok = p.token
            self.assertRegex(tok, "^[0-9a-f]{64}$")
            self.assertEqual(stat.S_IMODE(os.stat(self.data + "/token").st_mode), 0o600)
            wrong = tok[:-1] + ("1" if tok[-1] == "0" else "0")  # one digit off, never the token
            cases = [  # headers, path, status
                ({"Authorization": None}, "/api/state", 401),
                ({"Authorization": "Bearer " + "0" * 64}, "/api/state", 401),
                ({"Authorization": "Bearer " + tok}, "/api/state", 200),
                ({"Authorization": None, "Cookie": "orv_token=" + tok}, "/api/state", 200),
                ({"Authorization": None, "Cookie": "orv_token=" + tok[:-1]}, "/api/state", 401),
                ({"Authorization": None}, "/?token=" + wrong, 401),
                # any Host is fine with the token: a board is reached by its own name
                ({"Host": "pi.local:8080"}, "/api/state", 200),
                ({"Origin": "http://evil.example"}, "/api/state", 403),
            ]
            for headers, path, status in cases:
                self.assertEqual(p.request("GET", path, headers=headers)[0], status, (headers, path))
            # the token URL sets the cookie and sends the browser to a clean address
            status, _, r = p.request("GET", "/?token=" + tok, headers={"Authorization": None})
            self.assertEqual(status, 303)
            self.assertEqual(r.getheader("Location"), "/")
            cookie = r.getheader("Set-Cookie")
            self.assertIn("orv_token=" + tok, cookie)
            self.assertIn("HttpOnly", cookie)
            self.assertIn("SameSite=Strict", cookie)

            async def ws(headers):
                try:
                    async with websockets.connect(f"ws://127.0.0.1:{p.port}/ws", extra_headers=headers) as c:
                        await next_of(c, "state")
                        return 101
                except websockets.exceptions.InvalidStatusCode as e:
                    return e.status_code
            self.assertEqual(asyncio.run(ws({})), 401)
            self.assertEqual(asyncio.run(ws({"Cookie": "orv_token=" + tok})), 101)
            self.assertIn(f"Max-Age={400 * 86400}", cookie, "a phone stays paired when its browser closes")

            # the token in an address only opens the page: scripts send it as a header
            for path in ("/api/state?token=" + tok, "/api/status?x=1&token=" + tok):
                self.assertEqual(p.request("GET", path, headers={"Authorization": None})[0], 401, path)

            async def ws_query():
                try:
                    async with websockets.connect(f"ws://127.0.0.1:{p.port}/ws?token={tok}") as c:
                        await next_of(c, "state")
                        return 101
                except websockets.exceptions.InvalidStatusCode as e:
                    return e.status_code
            self.assertEqual(asyncio.run(ws_query()), 401)

            # the token is checked before the body is read, and the size before it is taken
            head = f"POST /api/params HTTP/1.1\r\nHost: 127.0.0.1:{p.port}\r\n"
            auth = f"Authorization: Bearer {tok}\r\n"
            cases = [  # headers, status; no body byte is ever sent
                ("Content-Length: 60000\r\n", 401),
                (f"Content-Length: {LIMIT + 1}\r\n", 401),  # nobody learns the limit without the token
                (f"{auth}Content-Length: {LIMIT + 1}\r\n", 413),
                (f"{auth}Content-Length: 100000000000\r\n", 413),
                (f"Authorization: Bearer {wrong}\r\nContent-Length: 100\r\n", 401),
            ]
            for headers, status in cases:
                got = raw_http(p.port, (head + headers + "\r\n").encode())
                self.assertEqual(status_of(got), status, (headers, got[:200]))
            # a client that asks first is told to go on only once it may
            s = socket.create_connection(("127.0.0.1", p.port), timeout=10 * SLOW)
            body = b'{"fb": 0.42}'
            s.sendall((head + auth + f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n"
                       "Connection: close\r\n\r\n").encode())
            self.assertEqual(s.recv(25), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            got = b""
            while part := s.recv(65536):
                got += part
            s.close()
            self.assertEqual(status_of(got), 200, got[:200])
            self.assertEqual(p.state()["params"]["fb"], 0.42)
        finally:
            p.stop()
        p = Pedal(self.data, "--require-token")
        self.assertEqual(p.token, tok, "the token stays across restarts")
        p.stop()


if __name__ == "__main__":
    unittest.main()
