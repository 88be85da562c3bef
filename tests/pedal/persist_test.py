"""What the pedal keeps: presets, set list and state survive restarts and a SIGKILL at any moment
(every file is then the old or the new version, and parses), and broken files are reported with
file and line, set aside, and never stop the pedal."""
import glob
import os
import random
import shutil
import signal
import threading
import time
import tomllib
import unittest

from pedal_fixture import Pedal, temp_data, SLOW


def all_files(data):
    files = [data + "/state.toml", data + "/setlist.toml"] + glob.glob(data + "/presets/*")
    return [f for f in files if os.path.exists(f)]


class Persist(unittest.TestCase):
    def setUp(self):
        self.data = temp_data()

    def tearDown(self):
        shutil.rmtree(self.data, ignore_errors=True)

    def test_state_comes_back_after_a_stop_and_after_a_kill(self):
        p = Pedal(self.data)
        p.post("/api/params", {"fb": 0.55, "rev_type": "plate"})
        self.assertEqual(p.post("/api/presets/save", {"name": "keep"})[0], 200)
        p.post("/api/params", {"time": 0.77})
        p.post("/api/bypass", {"on": True})
        p.post("/api/tuner", {"on": True, "mute": True})
        p.post("/api/setlist", {"setlist": ["keep", "slapback"]})
        before = p.state()
        self.assertEqual(p.stop(), 0)
        p = Pedal(self.data)
        after = p.state()
        # the tuner starts off, so a restart never leaves the output muted
        self.assertEqual(after, {**before, "tuner": False})
        self.assertEqual(after["preset"], "keep")
        self.assertTrue(after["modified"])
        self.assertEqual(p.get("/api/presets")[1]["setlist"], ["keep", "slapback"])
        # autosave: a change is on disk within a second, so a kill after that loses nothing
        p.post("/api/params", {"time": 1.25})
        p.post("/api/bypass", {"on": False})
        changed = p.state()
        time.sleep(1.0 * SLOW)
        p.stop(signal.SIGKILL)
        p = Pedal(self.data)
        self.assertEqual(p.state(), changed)
        p.stop()

    def test_a_failed_save_is_shown_and_tried_again(self):
        p = Pedal(self.data)
        try:
            # a folder in the state file's place: the rename fails, for root too
            os.makedirs(self.data + "/state.toml/in-the-way")

            def problems():
                return p.get("/api/status")[1]["file_problems"]

            def wait_for(check, what):
                deadline = time.time() + 10 * SLOW
                while not check():
                    self.assertLess(time.time(), deadline, what)
                    time.sleep(0.1)
            self.assertEqual(p.post("/api/params", {"fb": 0.71})[0], 200)
            wait_for(lambda: any("state.toml" in x for x in problems()), "the failed save is not shown")
            shutil.rmtree(self.data + "/state.toml")
            wait_for(lambda: problems() == [], "the problem is still shown after the save got through")
            with open(self.data + "/state.toml", "rb") as fh:
                self.assertEqual(tomllib.load(fh)["sound"]["fb"], 0.71)
            p.stop(signal.SIGKILL)
            p = Pedal(self.data)
            self.assertEqual(p.state()["params"]["fb"], 0.71)
        finally:
            p.stop()

    def test_files_are_old_or_new_after_sigkill_during_saves(self):
        rng = random.Random(21)
        for round_ in range(6):
            p = Pedal(self.data)
            acked = [None]
            sending = [None]
            stop = threading.Event()

            def saves():
                k = round_ * 1000
                while not stop.is_set():
                    k += 1
                    sending[0] = k
                    try:
                        p.post("/api/params", {"fb": k % 1000 / 1000})
                        if p.post("/api/presets/save", {"name": "loop"})[0] == 200:
                            acked[0] = k
                        p.post("/api/setlist", {"setlist": ["loop"] * (1 + k % 3)})
                    except OSError:
                        return

            t = threading.Thread(target=saves)
            t.start()
            time.sleep(rng.uniform(0.3, 1.5) * SLOW)
            p.stop(signal.SIGKILL)
            stop.set()
            t.join()
            self.assertIsNotNone(acked[0], "no save got through before the kill")
            for f in all_files(self.data):
                with open(f, "rb") as fh:
                    tomllib.load(fh)  # raises on a torn file
            with open(self.data + "/presets/loop.toml", "rb") as fh:
                fb = tomllib.load(fh)["loop"].get("fb", 0.4)
            # the last acknowledged save, or the one in flight when the kill came
            self.assertIn(round(fb * 1000), {acked[0] % 1000, sending[0] % 1000}, f"round {round_}")
        p = Pedal(self.data)
        self.assertEqual(p.get("/api/status")[1]["file_problems"], [])
        self.assertEqual([f for f in os.listdir(self.data + "/presets") if f.startswith(".")], [],
                         "leftover temporary files are cleared at start")
        p.stop()

    def test_broken_files_are_reported_and_set_aside(self):
        os.makedirs(self.data + "/presets")
        files = {  # file, text, what the report must say
            "presets/bad.toml": ("[bad]\ntime = 0.5\nfb = \n", "presets/bad.toml:3:"),
            "presets/range.toml": ("[range]\n\nfb = 2\n", "presets/range.toml:3: bad value for fb"),
            "presets/good.toml": ("[good]\ntime = 0.5\n", None),
            "setlist.toml": ("setlist = [\"good\", 3]\n", "setlist.toml:1:"),
            "state.toml": ("bypass = true\n[sound]\ntime = nan\n", "state.toml:3: bad value for time"),
        }
        for name, (text, _) in files.items():
            with open(f"{self.data}/{name}", "w") as f:
                f.write(text)
        p = Pedal(self.data)
        errors = p.errors()
        problems = "\n".join(p.get("/api/status")[1]["file_problems"])
        for name, (_, report) in files.items():
            path = f"{self.data}/{name}"
            if report is None:
                self.assertTrue(os.path.exists(path))
                continue
            self.assertIn(self.data + "/" + report, errors)
            self.assertIn(self.data + "/" + report, problems)
            self.assertFalse(os.path.exists(path), name)
            self.assertTrue(os.path.exists(path + ".broken"), name)
        names = [e["name"] for e in p.get("/api/presets")[1]["presets"] if not e["factory"]]
        self.assertEqual(names, ["good"])
        self.assertFalse(p.state()["bypass"])
        self.assertEqual(p.post("/api/presets/load", {"name": "good"})[0], 200)
        self.assertEqual(p.stop(), 0)


if __name__ == "__main__":
    unittest.main()
