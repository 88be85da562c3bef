"""Playing the running pedal: MIDI from a FIFO (learn, a CC flood, program change, an action),
tap tempo through the API, and the tuner on the card's 220 Hz input."""
import asyncio
import os
import shutil
import time
import tomllib
import unittest

from pedal_fixture import Pedal, next_of, temp_data, SLOW


def wait_for(fn, what, timeout=5.0):
    end = time.time() + timeout * SLOW
    while True:
        got = fn()
        if got or time.time() > end:
            return got
        time.sleep(0.02)


class Play(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = temp_data()
        cls.fifo = cls.data + "/midi-in"
        os.mkfifo(cls.fifo)
        cls.pedal = Pedal(cls.data, "--midi", cls.fifo)
        cls.midi = os.open(cls.fifo, os.O_WRONLY)

    @classmethod
    def tearDownClass(cls):
        os.close(cls.midi)
        cls.pedal.stop()
        shutil.rmtree(cls.data, ignore_errors=True)

    def send(self, *data):
        os.write(self.midi, bytes(data))

    def test_midi_learn_flood_program_and_action(self):
        p = self.pedal
        self.assertEqual(p.post("/api/midi/learn", {"param": "mix"})[1]["learning"], {"param": "mix"})
        self.send(0xB0, 7, 64)  # the next CC binds
        self.assertTrue(wait_for(lambda: p.get("/api/midi")[1]["bindings"], "a binding"))
        self.assertEqual(p.get("/api/midi")[1]["bindings"], [{"cc": 7, "channel": 1, "param": "mix", "min": 0, "max": 1}])
        with open(self.data + "/midi.toml", "rb") as f:
            self.assertEqual(tomllib.load(f)["bind"][0]["param"], "mix")
        # an expression pedal's sweep, with running status: the last value wins
        sweep = [0xB0]
        for v in list(range(0, 128)) * 4 + [127, 0]:
            sweep += [7, v]
        self.send(*sweep)
        self.assertTrue(wait_for(lambda: p.state()["params"]["mix"] == 0, "the sweep's last value"))
        self.send(0xB0, 7, 127)
        self.assertTrue(wait_for(lambda: p.state()["params"]["mix"] == 1, "CC 127 is the top"))
        # program change 2: the set list's third preset
        self.send(0xC0, 2)
        third = p.get("/api/presets")[1]["setlist"][2]
        self.assertTrue(wait_for(lambda: p.state()["preset"] == third, "program change"))
        # a footswitch learnt for bypass toggles it on each press
        p.post("/api/midi/learn", {"action": "bypass"})
        self.send(0xB0, 80, 127, 0xB0, 80, 0)
        self.assertTrue(wait_for(lambda: len(p.get("/api/midi")[1]["bindings"]) == 2, "second binding"))
        before = p.state()["bypass"]
        self.send(0xB0, 80, 127)
        self.assertTrue(wait_for(lambda: p.state()["bypass"] != before, "bypass toggled"))
        self.send(0xB0, 80, 0)
        self.assertEqual(p.post("/api/midi/delete", {"cc": 80})[0], 200)
        self.assertEqual(p.post("/api/midi/delete", {"cc": 80})[0], 404)
        p.post("/api/bypass", {"on": False})

    def test_tap_tempo_sets_the_delay_time(self):
        p = self.pedal
        p.post("/api/tap/division", {"division": "quarter"})
        send1 = time.monotonic()
        p.post("/api/tap")
        recv1 = time.monotonic()
        time.sleep(0.4)
        send2 = time.monotonic()
        s = p.post("/api/tap")[1]
        recv2 = time.monotonic()
        # the pedal took each tap between its request's sending and its answer's arrival
        self.assertGreaterEqual(s["params"]["time"], send2 - recv1 - 1e-3)
        self.assertLessEqual(s["params"]["time"], recv2 - send1 + 1e-3)

    def test_tuner_reads_the_input(self):
        async def run():
            async with self.pedal.ws() as c:
                await next_of(c, "state")
                self.pedal.post("/api/tuner", {"on": True})
                # The first readings may see the tuner's own start, and while the ring settles on
                # the cards' clocks (under load, seconds) the chain's input really is a few cents
                # off: the pitch is right once the drift has settled.
                m = await next_of(c, "tuner")
                for _ in range(int(50 * SLOW)):
                    if m.get("note") == "A3" and abs(m["cents"]) < 5:
                        break
                    m = await next_of(c, "tuner")
                self.assertEqual(m["note"], "A3")  # the card's 220 Hz sine
                self.assertLess(abs(m["cents"]), 5)
                self.pedal.post("/api/tuner", {"on": False})
        asyncio.run(run())
        self.assertEqual(self.pedal.get("/api/tuner")[1]["note"], "A3")


if __name__ == "__main__":
    unittest.main()
