"""orv-pedal as a JACK client of a private dummy-backend server that comes back at another rate:
the pedal makes a new engine at the server's rate, with the same sound and connections, where the
old one would play silence."""
import os
import shutil
import subprocess
import time
import unittest

from pedal_fixture import SLOW, Pedal, temp_data

SERVER = f"orv_pedal_test_{os.getpid()}"
CLIENT = "orvpedal"


def connections():
    return subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True).stdout


def wait_for(check, seconds):
    deadline = time.time() + seconds * SLOW
    while not check():
        if time.time() > deadline:
            return False
        time.sleep(0.05)
    return True


class JackServer:
    """Synchronous, so that every cycle waits for the pedal: a busy machine delays, never drops."""

    def __init__(self, rate):
        self.proc = subprocess.Popen(["jackd", "--no-realtime", "--sync", "-n", SERVER, "-d", "dummy",
                                      "-r", str(rate), "-p", "256"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: "system:playback_1" in connections(), 10):
            self.stop()
            raise RuntimeError(f"jackd did not start at {rate} Hz")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


@unittest.skipUnless(shutil.which("jackd") and shutil.which("jack_lsp"), "jackd2 not installed")
class FollowsTheServersRate(unittest.TestCase):
    def setUp(self):
        os.environ.update(JACK_DEFAULT_SERVER=SERVER, JACK_NO_START_SERVER="1", JACK_NO_AUDIO_RESERVATION="1")
        self.data = temp_data()
        self.server = JackServer(48000)
        self.addCleanup(shutil.rmtree, self.data, ignore_errors=True)
        try:
            self.pedal = Pedal(self.data, "--jack", CLIENT, "--rate", "48000")
        except RuntimeError as err:
            self.server.stop()
            if "libjack.so.0" in str(err):
                self.skipTest("the pedal cannot load libjack")
            raise

    def tearDown(self):
        self.pedal.stop()
        self.server.stop()

    def status(self):
        return self.pedal.get("/api/status")[1]

    def test_a_new_engine_at_the_new_rate_with_the_same_sound_and_connections(self):
        self.assertEqual(self.pedal.post("/api/params", {"time": 0.61, "rev_type": "hall"})[0], 200)
        self.assertTrue(wait_for(lambda: abs(self.status()["status"]["delay_time"] - 0.61) < 1e-3, 5))
        self.assertIn(f"{CLIENT}:out_1\n   system:playback_1", connections())
        state = self.pedal.state()

        self.server.stop()
        self.server = JackServer(44100)
        # the old client comes back within a second, silent at 44.1 kHz; the pedal then makes
        # a new engine, whose block count runs
        seen = []

        def running_at_44k1():
            a = self.status()
            time.sleep(0.2)
            b = self.status()
            seen[:] = [b]
            return (a["status"]["cap_rate"] == b["status"]["cap_rate"] == 44100 and b["status"]["play_open"] == 1
                    and b["status"]["blocks"] > a["status"]["blocks"] + 5)
        self.assertTrue(wait_for(running_at_44k1, 10), seen)
        s = seen[0]
        self.assertEqual(self.status()["devices"]["play_error"], "")
        # the sound as it was, and the routing
        self.assertAlmostEqual(s["status"]["delay_time"], 0.61, delta=1e-3)
        self.assertEqual(self.pedal.state(), state)
        self.assertTrue(wait_for(lambda: f"{CLIENT}:out_1\n   system:playback_1" in connections(), 5), connections())
        # the tuner follows too: it answers at the new rate
        self.assertEqual(self.pedal.get("/api/tuner")[0], 200)


if __name__ == "__main__":
    unittest.main()
