"""A preset switch with a tone playing leaves no gap: in the engine's own record of its output
(the scope's last 149 ms, read just after each switch), no run of over 1 ms below -60 dBFS."""
import math
import shutil
import time
import unittest

from pedal_fixture import Pedal, temp_data, SLOW

RATE = 48000
QUIET = 10 ** (-60 / 20)   # -60 dBFS
LONGEST = RATE // 1000     # 1 ms of frames


def longest_quiet_run(frames):
    """Frames as [l, r, l, r, ...]: the longest run of frames with both channels below QUIET."""
    run = longest = 0
    for i in range(0, len(frames), 2):
        if max(abs(frames[i]), abs(frames[i + 1])) < QUIET:
            run += 1
            longest = max(longest, run)
        else:
            run = 0
    return longest


class Gap(unittest.TestCase):
    def test_preset_switch_leaves_no_gap(self):
        data = temp_data()
        p = Pedal(data)
        try:
            # the card's input is a 220 Hz sine at -10 dBFS: at its zero crossings it stays
            # below -60 dBFS for 2 * 0.001 / (0.3 * 2 pi 220) = 5 us, far from 1 ms
            presets = ["slapback", "fuzz-phaser", "clean-room", "ambient-swell", "pingpong-plate"] * 2
            p.post("/api/presets/load", {"name": presets[-1]})
            time.sleep(0.3)
            for name in presets:
                self.assertEqual(p.post("/api/presets/load", {"name": name})[0], 200)
                time.sleep(0.06)  # the switch lies inside the scope's window
                scope = p.get("/api/scope")[1]
                self.assertEqual(len(scope["output"]), 2 * 7168)
                self.assertGreater(max(map(abs, scope["input"])), 0.25, "the tone plays")
                gap = longest_quiet_run(scope["output"])
                self.assertLessEqual(gap, LONGEST, f"a gap of {gap} frames switching to {name}")
        finally:
            p.stop()
            shutil.rmtree(data, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
