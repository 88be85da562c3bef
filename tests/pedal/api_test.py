"""The pedal's API on a running orv-pedal: WebSocket clients kept in sync, bad input refused
whole with the connection left open, values reaching the engine, and the preset operations."""
import asyncio
import json
import time
import unittest

from pedal_fixture import PedalCase, next_of, SLOW


class Api(PedalCase):
    def test_two_clients_stay_in_sync(self):
        async def run():
            async with self.pedal.ws() as a, self.pedal.ws() as b:
                for c in (a, b):  # the table first, then the state
                    first = json.loads(await c.recv())
                    self.assertEqual(first["type"], "params")
                    self.assertEqual(json.loads(await c.recv())["type"], "state")
                changes = [
                    (a, {"type": "set", "params": {"time": 0.52, "rev_type": "hall"}},
                     lambda s: s["params"]["time"] == 0.52 and s["params"]["rev_type"] == 3),
                    (b, {"type": "bypass", "on": True}, lambda s: s["bypass"] and s["params"]["on"] == 0),
                    (None, ("/api/bypass", {"on": False}), lambda s: not s["bypass"]),
                    (b, {"type": "preset.load", "name": "slapback"},
                     lambda s: s["preset"] == "slapback" and not s["modified"]),
                    (a, {"type": "set", "params": {"fb": 0.2}}, lambda s: s["modified"]),
                ]
                for sender, msg, check in changes:
                    if sender is None:
                        self.assertEqual(self.pedal.post(*msg)[0], 200)
                    else:
                        await sender.send(json.dumps(msg))
                    for c in (a, b):
                        s = await next_of(c, "state")
                        self.assertTrue(check(s), (msg, s))
        asyncio.run(run())

    def test_bad_message_leaves_connection_open_and_state_unchanged(self):
        cases = [  # message, a word the error must contain
            ("not json", "JSON"),
            ("[1, 2]", "object"),
            ('{"params": {}}', "type"),
            ('{"type": "warp"}', "warp"),
            ('{"type": "set"}', "parameters"),
            ('{"type": "set", "params": {"time": NaN}}', "JSON"),
            ('{"type": "set", "params": {"time": 1e999}}', "JSON"),  # past a double: not a number
            ('{"type": "set", "params": {"time": 9}}', "time"),
            ('{"type": "set", "params": {"time": "0.5"}}', "time"),
            ('{"type": "set", "params": {"dly_type": 1.5}}', "dly_type"),
            ('{"type": "set", "params": {"dly_type": 4}}', "dly_type"),
            ('{"type": "set", "params": {"trails": 0.5}}', "trails"),
            ('{"type": "set", "params": {"rev_type": "cathedral"}}', "rev_type"),
            # one bad key refuses the whole update: time must not change
            ('{"type": "set", "params": {"time": 0.9, "bogus": 1}}', "bogus"),
            ('{"type": "set", "params": {"time": 0.9, "fb": -1}}', "fb"),
            ('{"type": "bypass", "on": "yes"}', "on"),
            ('{"type": "preset.load", "name": 7}', "name"),
            ('{"type": "preset.load", "name": "no-such"}', "no-such"),
            ('{"type": "preset.save", "name": "../x"}', "../x"),
            ('{"type": "preset.save", "name": "lead "}', "space"),  # would read as "lead"
            ('{"type": "preset.save", "name": "lead\\u200b"}', "U+200B"),
            ('{"type": "preset.save", "name": "\\u202edael"}', "U+202E"),
        ]

        async def run():
            async with self.pedal.ws() as c:
                await next_of(c, "state")
                before = self.pedal.state()
                for text, word in cases:
                    await c.send(text)
                    m = await next_of(c, "error")
                    self.assertIn(word, m["error"], text)
                    await c.send('{"type": "state", "id": 5}')
                    s = await next_of(c, "state")
                    self.assertEqual(s["id"], 5)
                    self.assertEqual(self.pedal.state(), before, text)
                await c.send('{"type": "warp", "id": "x1"}')
                self.assertEqual((await next_of(c, "error"))["id"], "x1")
        asyncio.run(run())

    def test_a_change_answers_with_its_id(self):
        async def run():
            async with self.pedal.ws() as a, self.pedal.ws() as b:
                for c in (a, b):
                    await next_of(c, "state")
                cases = [  # message, the answers the sender must get with its id
                    ({"type": "set", "params": {"fb": 0.33}, "id": 11}, ["state"]),
                    ({"type": "set", "params": {"fb": 0.33}, "id": "same"}, ["state"]),  # no change
                    ({"type": "bypass", "on": True, "id": 12}, ["state"]),
                    ({"type": "preset.save", "name": "with id", "id": 13}, ["state", "presets"]),
                    ({"type": "preset.delete", "name": "with id", "id": 14}, ["state", "presets"]),
                ]
                for msg, kinds in cases:
                    await a.send(json.dumps(msg))
                    for kind in kinds:
                        self.assertEqual((await next_of(a, kind)).get("id"), msg["id"], (msg, kind))
                # the others hear of the change once, and without the sender's id
                s = await next_of(b, "state")
                self.assertNotIn("id", s)
                self.assertEqual(s["params"]["fb"], 0.33)
                await a.send(json.dumps({"type": "bypass", "on": False}))
                self.assertNotIn("id", await next_of(a, "state"))
        asyncio.run(run())

    def test_http_errors_name_what_was_wrong(self):
        before = self.pedal.state()
        cases = [  # method, path, raw body, status, word
            ("GET", "/api/nothing", None, 404, "/api/nothing"),
            ("DELETE", "/api/state", None, 405, "DELETE"),
            ("POST", "/api/params", b"{time: 1}", 400, "JSON"),
            ("POST", "/api/params", b'{"time": 0.9, "eq_q": 11}', 400, "eq_q"),
            ("POST", "/api/params", b'{"time": 0.9, "P_TIME": 1}', 400, "P_TIME"),
            ("POST", "/api/params", b'{"time": Infinity}', 400, "JSON"),
            ("POST", "/api/bypass", b"{}", 400, "on"),
            ("POST", "/api/tuner", b'{"mute": 1}', 400, "mute"),
            ("GET", "/panel/../token", None, 404, "/panel/../token"),  # the page's files only, by name
            ("GET", "/panel/", None, 404, "/panel/"),
            ("POST", "/", None, 405, "GET"),
        ]
        for method, path, raw, status, word in cases:
            got, body, _ = self.pedal.request(method, path, raw=raw)
            self.assertEqual(got, status, (path, raw, body))
            self.assertIn(word, body["error"], (path, raw))
        self.assertEqual(self.pedal.state(), before)

    def test_values_by_name_and_number_reach_the_engine(self):
        ok = [({"dly_type": "tape"}, "dly_type", 2), ({"dly_type": 3}, "dly_type", 3),
              ({"trails": False}, "trails", 0), ({"trails": "on"}, "trails", 1),
              ({"mod_rate": 0.02}, "mod_rate", 0.02), ({"gate_thresh": -50}, "gate_thresh", -50),
              ({"time": 0.25}, "time", 0.25)]
        for body, key, want in ok:
            status, s, _ = self.pedal.post("/api/params", body)
            self.assertEqual(status, 200, s)
            self.assertEqual(s["params"][key], want)
        # the delay glides to a new time: the engine's own read-out gets there
        self.assertEqual(self.pedal.post("/api/params", {"time": 0.61})[0], 200)
        deadline = time.time() + 5 * SLOW
        while True:
            got = self.pedal.get("/api/status")[1]["status"]["delay_time"]
            if abs(got - 0.61) < 1e-3 or time.time() > deadline:
                break
            time.sleep(0.05)
        self.assertAlmostEqual(got, 0.61, delta=1e-3)

    def test_params_table_comes_from_the_library(self):
        status, body, _ = self.pedal.get("/api/params")
        self.assertEqual(status, 200)
        table = {e["name"]: e for e in body["params"]}
        self.assertEqual(len(table), 52)  # the 37, then drive quality, gate, amp and cabinet rows
        self.assertEqual(table["gate_thresh"]["unit"], "dB")
        self.assertEqual(table["rev_type"]["values"], ["off", "room", "plate", "hall"])
        self.assertEqual(table["rev_type"]["kind"], "enum")
        self.assertEqual(table["time"]["unit"], "s")
        self.assertEqual((table["time"]["min"], table["time"]["max"]), (0.001, 2.7))
        self.assertEqual(table["on"]["kind"], "switch")
        self.assertEqual(set(self.pedal.state()["params"]), set(table))
        self.assertEqual([table[n]["group"] for n in ("on", "time", "eq_q", "gate_hold")],
                         ["global", "delay", "equaliser", "gate"])

    def test_the_page_is_served_from_the_program_under_a_policy(self):
        status, _, r = self.pedal.get("/", headers={"Authorization": None})
        self.assertEqual(status, 200)
        self.assertTrue(r.getheader("Content-Type").startswith("text/html"))
        self.assertIn("default-src 'self'", r.getheader("Content-Security-Policy"))
        self.assertEqual(r.getheader("X-Content-Type-Options"), "nosniff")
        status, _, r = self.pedal.get("/panel/main.js")
        self.assertEqual((status, r.getheader("Content-Type")), (200, "text/javascript; charset=utf-8"))

    def test_presets(self):
        p = self.pedal
        p.post("/api/bypass", {"on": True})
        p.post("/api/tuner", {"on": True, "mute": True})
        # a preset holds the sound, never bypass, tuner or mute
        s = p.post("/api/presets/load", {"name": "ambient-swell"})[1]
        self.assertEqual((s["bypass"], s["tuner"], s["mute"], s["params"]["on"]), (True, True, True, 0))
        self.assertEqual(s["params"]["rev_type"], 3)
        p.post("/api/tuner", {"on": False})
        p.post("/api/bypass", {"on": False})
        refused = [  # path, body, status
            ("/api/presets/save", {"name": "slapback"}, 403),
            ("/api/presets/delete", {"name": "slapback"}, 403),
            ("/api/presets/rename", {"from": "slapback", "to": "x"}, 403),
            ("/api/presets/save", {"name": "../x"}, 400),
            ("/api/presets/save", {"name": "a/b"}, 400),
            ("/api/presets/save", {"name": ""}, 400),
            ("/api/presets/save", {"name": ".hidden"}, 400),
            ("/api/presets/save", {"name": "x" * 65}, 400),
            ("/api/presets/delete", {"name": "never-saved"}, 404),
            ("/api/setlist", {"setlist": ["slapback", "never-saved"]}, 400),
        ]
        for path, body, status in refused:
            self.assertEqual(p.post(path, body)[0], status, (path, body))
        p.post("/api/params", {"fb": 0.33})
        self.assertEqual(p.post("/api/presets/save", {"name": "x" * 64})[0], 200)
        self.assertEqual(p.post("/api/presets/save", {"name": "my tone"})[0], 200)
        s = p.state()
        self.assertEqual((s["preset"], s["modified"]), ("my tone", False))
        names = p.get("/api/presets")[1]
        self.assertIn({"name": "my tone", "factory": False}, names["presets"])
        self.assertEqual(names["setlist"][:7], ["slapback", "pingpong-plate", "ambient-swell", "fuzz-phaser",
                                                "clean-room", "high-gain", "clean-combo"])
        self.assertEqual(names["setlist"][7:], ["my tone", "x" * 64])
        self.assertEqual(p.post("/api/presets/rename", {"from": "my tone", "to": "my sound"})[0], 200)
        self.assertEqual(p.state()["preset"], "my sound")
        self.assertEqual(p.post("/api/setlist", {"setlist": ["my sound", "clean-room"]})[0], 200)
        self.assertEqual(p.post("/api/presets/next")[1]["preset"], "clean-room")
        self.assertEqual(p.post("/api/presets/next")[1]["preset"], "my sound")
        self.assertEqual(p.post("/api/presets/previous")[1]["preset"], "clean-room")
        p.post("/api/presets/load", {"name": "my sound"})
        self.assertEqual(p.state()["params"]["fb"], 0.33)
        self.assertEqual(p.post("/api/presets/delete", {"name": "my sound"})[0], 200)
        after = p.get("/api/presets")[1]
        self.assertEqual(after["setlist"], ["clean-room"])
        self.assertIsNone(p.state()["preset"])
        p.post("/api/presets/delete", {"name": "x" * 64})


if __name__ == "__main__":
    unittest.main()
