"""The pedal's page in a real browser (headless Chromium through Selenium), on the virtual card:
what a player does with it, read back from the engine through the API."""
import json
import math
import os
import shutil
import time
import unittest

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from files_test import capture, response, upload, wait_stage
from pedal_fixture import Pedal, temp_data, SLOW

CHROMIUM = os.environ.get("ORV_CHROMIUM", "/usr/bin/chromium")
DRIVER = os.environ.get("ORV_CHROMEDRIVER", "/usr/bin/chromedriver")
SHOTS = os.environ.get("ORV_SCREENSHOT_DIR")

# Every message the page sends, stamped: injected before the page's own scripts run.
RECORD_SENDS = """
window.__sent = [];
const send = WebSocket.prototype.send;
WebSocket.prototype.send = function (data) {
  window.__sent.push([performance.now(), String(data)]);
  return send.call(this, data);
};
"""


def browser(width=1280, height=800):
    opts = webdriver.ChromeOptions()
    opts.binary_location = CHROMIUM
    for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
              "--no-first-run", "--disable-extensions", f"--window-size={width},{height}"):
        opts.add_argument(a)
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    d = webdriver.Chrome(service=Service(DRIVER), options=opts)
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_SENDS})
    viewport(d, width, height)
    return d


def viewport(d, width, height, mobile=False):
    d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                      {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": mobile})


def wait(d, fn, what, timeout=10.0):
    try:
        return WebDriverWait(d, timeout * SLOW, poll_frequency=0.02).until(lambda _: fn())
    except TimeoutException:
        raise AssertionError("timed out waiting for " + what) from None


def problems(d):
    """The console's errors and warnings since the last call."""
    return [e for e in d.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]


def control(d, name):
    return d.find_element(By.CSS_SELECTOR, f'[data-param="{name}"]')


def action(d, name):
    return d.find_element(By.CSS_SELECTOR, f'[data-action="{name}"]')


# What a control shows, as the engine's number: a slider's aria-valuenow, a select's index, a
# checkbox's or the footswitch's state; null for anything else.
SHOWN = """
function shown(el) {
  if (el.getAttribute('role') === 'slider') return parseFloat(el.getAttribute('aria-valuenow'));
  if (el.tagName === 'SELECT') return el.selectedIndex;
  if (el.type === 'checkbox') return el.checked ? 1 : 0;
  if (el.hasAttribute('aria-pressed')) return el.getAttribute('aria-pressed') === 'true' ? 1 : 0;
  return null;
}
"""


def shown_value(el):
    return el.parent.execute_script(SHOWN + "return shown(arguments[0]);", el)


def shown_values(d):
    """Every parameter control's value at once: one round trip, not one per control."""
    return d.execute_script(SHOWN + """
        const out = {};
        for (const el of document.querySelectorAll('[data-param]')) out[el.dataset.param] = shown(el);
        return out;""")


def close(a, b):
    return math.isclose(a, b, rel_tol=1e-4, abs_tol=1e-6)


def in_step(d, state, table):
    """True when every slider, select, checkbox and the footswitch shows the state's value."""
    shown = shown_values(d)
    return all(shown.get(n) is None or close(float(shown[n]), float(state["params"][n])) for n in table)


def dialog_asks(d, words):
    """Waits for the page's dialog to show a question naming words."""
    el = d.find_element(By.CSS_SELECTOR, '[data-view="dialog-text"]')
    wait(d, lambda: el.is_displayed() and words in el.text, f"a question about {words}")


def answer_dialog(d, name):
    """Types name into the page's dialog and confirms it."""
    field = d.find_element(By.CSS_SELECTOR, '[data-control="preset-name"]')
    wait(d, field.is_displayed, "the name field")
    field.clear()
    field.send_keys(name)
    action(d, "dialog-ok").click()


def save_as(d, name):
    action(d, "save-as").click()
    answer_dialog(d, name)


def open_page(d, pedal, table):
    d.get(f"http://127.0.0.1:{pedal.port}/")
    wait(d, lambda: len(d.find_elements(By.CSS_SELECTOR, "[data-param]")) >= len(table), "the controls")
    wait(d, lambda: in_step(d, pedal.state(), table), "the page to show the state")


class Panel(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = temp_data()
        fifo = cls.data + "/midi-in"
        os.mkfifo(fifo)
        cls.pedal = Pedal(cls.data, "--midi", fifo)
        cls.midi = os.open(fifo, os.O_WRONLY)
        cls.table = {e["name"]: e for e in cls.pedal.get("/api/params")[1]["params"]}
        cls.d = browser()

    @classmethod
    def tearDownClass(cls):
        cls.d.quit()
        os.close(cls.midi)
        cls.pedal.stop()
        shutil.rmtree(cls.data, ignore_errors=True)

    def setUp(self):
        open_page(self.d, self.pedal, self.table)
        problems(self.d)

    def tearDown(self):
        self.assertEqual(problems(self.d), [])

    def test_one_labelled_control_per_parameter(self):
        d = self.d
        for name, e in self.table.items():
            els = d.find_elements(By.CSS_SELECTOR, f'[data-param="{name}"]')
            self.assertEqual(len(els), 1, name)
            el = els[0]
            if e["kind"] in ("linear", "log"):
                self.assertEqual(el.get_attribute("role"), "slider", name)
                self.assertTrue(close(float(el.get_attribute("aria-valuemin")), e["min"]), name)
                self.assertTrue(close(float(el.get_attribute("aria-valuemax")), e["max"]), name)
                self.assertIn(e["unit"], el.get_attribute("aria-valuetext"), name)
            # the table's label is the control's accessible name, and can be seen
            label = d.execute_script("""
                const el = arguments[0];
                const ids = el.getAttribute('aria-labelledby');
                const l = ids ? document.getElementById(ids) : (el.labels && el.labels[0]);
                return l ? l.textContent : null;""", el)
            self.assertIsNotNone(label, name)
            self.assertIn(e["label"], label, name)

    def test_keyboard_sets_the_engine(self):
        d, p = self.d, self.pedal
        p.post("/api/params", {"dly_type": "digital", "time": 0.5})
        wait(d, lambda: close(shown_value(control(d, "time")), 0.5), "time 0.5 on the page")
        el = control(d, "time")
        d.execute_script("arguments[0].focus()", el)
        e = self.table["time"]
        span = e["max"] - e["min"]
        cases = [  # key, the value it leads to from the one before
            (Keys.HOME, e["min"]),
            (Keys.END, e["max"]),
            (Keys.PAGE_DOWN, e["max"] - span / 10),
            (Keys.ARROW_LEFT, e["max"] - span / 10 - span / 100),
            (Keys.ARROW_UP, e["max"] - span / 10),
        ]
        for key, want in cases:
            ActionChains(d).send_keys(key).perform()
            wait(d, lambda: close(p.state()["params"]["time"], want), f"time {want} after {key!r}")
            self.assertTrue(close(shown_value(el), want))
        # the delay glides there: the engine's own read-out arrives
        wait(d, lambda: abs(p.get("/api/status")[1]["status"]["delay_time"] - want) < 1e-3, "the delay's time")
        # double-click goes back to the table's default
        ActionChains(d).double_click(el).perform()
        wait(d, lambda: close(p.state()["params"]["time"], e["default"]), "the default time")

    def test_drag_sends_at_most_thirty_a_second_and_lands_where_released(self):
        d, p = self.d, self.pedal
        el = control(d, "mix")
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", el)
        d.execute_script("window.__sent.length = 0")
        w = el.size["width"]
        chain = ActionChains(d, duration=0).move_to_element_with_offset(el, int(-w * 0.4), 0).click_and_hold()
        for _ in range(60):  # a second's sweep, a move every 16 ms as a screen's frames come
            chain.move_by_offset(max(1, int(w * 0.8 / 60)), 0).pause(1 / 60)
        chain.release().perform()
        sent = [(t, json.loads(m)) for t, m in d.execute_script("return window.__sent")]
        sets = [(t, m) for t, m in sent if m.get("type") == "set" and "mix" in m.get("params", {})]
        self.assertGreater(len(sets), 5)
        times = [t for t, _ in sets]
        for i, t in enumerate(times):  # no second holds more than about 30
            self.assertLessEqual(sum(1 for u in times[i:] if u - t < 1000), 32)
        last = sets[-1][1]["params"]["mix"]
        wait(d, lambda: close(p.state()["params"]["mix"], last), "the last value in the engine")
        self.assertTrue(close(shown_value(el), last))
        self.assertGreater(last, 0.5)  # it went right

    def test_changes_from_elsewhere_show(self):
        d, p = self.d, self.pedal
        for preset in [e["name"] for e in p.get("/api/presets")[1]["presets"] if e["factory"]][:3]:
            s = p.post("/api/presets/load", {"name": preset})[1]
            wait(d, lambda: in_step(d, s, self.table), f"every control after loading {preset}")
            picker = Select(d.find_element(By.CSS_SELECTOR, '[data-control="preset"]'))
            self.assertIn(preset, picker.first_selected_option.text)
        for bypass in (True, False):
            s = p.post("/api/bypass", {"on": bypass})[1]
            wait(d, lambda: in_step(d, s, self.table), f"the footswitch with bypass {bypass}")

    def test_save_as_rename_and_delete(self):
        d, p = self.d, self.pedal
        names = lambda: [e["name"] for e in p.get("/api/presets")[1]["presets"]]
        d.execute_script("arguments[0].focus()", control(d, "rev_mix"))
        ActionChains(d).send_keys(Keys.END).perform()
        wait(d, lambda: p.state()["params"]["rev_mix"] == 1, "the reverb mix up")
        save_as(d, "my sound")
        wait(d, lambda: p.state()["preset"] == "my sound", "the new preset current")
        self.assertFalse(p.state()["modified"])
        # saving over it again asks first; cancelled, nothing happens
        action(d, "save-as").click()
        answer_dialog(d, "my sound")
        dialog_asks(d, '"my sound"')
        action(d, "dialog-cancel").click()
        action(d, "rename").click()
        answer_dialog(d, "live set")
        wait(d, lambda: "live set" in names() and "my sound" not in names(), "the rename")
        picker = Select(d.find_element(By.CSS_SELECTOR, '[data-control="preset"]'))
        wait(d, lambda: any("live set" in o.text for o in picker.options), "the new name in the picker")
        action(d, "delete").click()
        dialog_asks(d, '"live set"')
        action(d, "dialog-ok").click()
        wait(d, lambda: "live set" not in names(), "the delete")

    def test_learn_an_expression_pedal_and_a_footswitch(self):
        d, p = self.d, self.pedal
        bindings = lambda: p.get("/api/midi")[1]["bindings"]
        p.post("/api/params", {"drv_type": "drive"})  # unfolds the drive's controls
        learn = d.find_element(By.CSS_SELECTOR, '[data-action="learn"][data-learn-param="drv_amt"]')
        d.execute_script("arguments[0].scrollIntoView({block: 'center'})", learn)
        learn.click()
        wait(d, lambda: learn.get_attribute("aria-pressed") == "true", "the learn button waiting")
        os.write(self.midi, bytes([0xB0, 11, 0]))
        wait(d, lambda: any(b.get("param") == "drv_amt" for b in bindings()), "the binding")
        wait(d, lambda: learn.get_attribute("aria-pressed") == "false", "the learn button done")
        os.write(self.midi, bytes([0xB0, 11, 127]))  # heel to toe
        wait(d, lambda: shown_value(control(d, "drv_amt")) == 1.0, "the pedal's move on the page")
        # a footswitch learnt for bypass, through its own learn button
        foot = d.find_element(By.CSS_SELECTOR, '[data-action="learn"][data-learn-action="bypass"]')
        foot.click()
        os.write(self.midi, bytes([0xB0, 80, 127, 0xB0, 80, 0]))
        wait(d, lambda: any(b.get("action") == "bypass" for b in bindings()), "the footswitch binding")
        before = p.state()["bypass"]
        os.write(self.midi, bytes([0xB0, 80, 127, 0xB0, 80, 0]))
        wait(d, lambda: shown_value(action(d, "bypass")) == float(before), "the footswitch's press on the page")
        self.assertEqual(p.state()["bypass"], not before)
        p.post("/api/bypass", {"on": False})
        # the page lists both and deletes them
        rows = lambda: d.find_elements(By.CSS_SELECTOR, '[data-action="midi-delete"]')
        wait(d, lambda: len(rows()) == 2, "two bindings listed")
        for _ in range(2):
            rows()[0].click()
            time.sleep(0.05)
        wait(d, lambda: bindings() == [], "the bindings deleted")
        wait(d, lambda: rows() == [], "the list empty")

    def test_next_and_previous_step_the_set_list(self):
        d, p = self.d, self.pedal
        setlist = p.get("/api/presets")[1]["setlist"]
        p.post("/api/presets/load", {"name": setlist[0]})
        action(d, "next").click()
        wait(d, lambda: p.state()["preset"] == setlist[1], "the next preset")
        action(d, "previous").click()
        action(d, "previous").click()  # wraps
        wait(d, lambda: p.state()["preset"] == setlist[-1], "the last preset")

    def test_tuner_reads_the_cards_sine(self):
        d, p = self.d, self.pedal
        action(d, "tuner").click()
        wait(d, lambda: p.state()["tuner"], "the tuner on")
        note = d.find_element(By.CSS_SELECTOR, '[data-view="tuner-note"]')
        cents = d.find_element(By.CSS_SELECTOR, '[data-view="tuner-cents"]')
        # until the ring has settled on the cards' clocks the input is a little off pitch
        wait(d, lambda: note.text == "A3" and abs(float(cents.get_attribute("data-cents"))) < 1,
             "A3 within a cent", timeout=40)
        action(d, "tuner").click()
        wait(d, lambda: not p.state()["tuner"], "the tuner off")


class OwnPedal(unittest.TestCase):
    """Tests that start (and may restart) a pedal of their own, with browsers of their own."""
    LISTEN = "127.0.0.1:0"

    def setUp(self):
        self.data = temp_data()
        self.p = Pedal(self.data, listen=self.LISTEN)
        self.table = {e["name"]: e for e in self.p.get("/api/params")[1]["params"]}
        self.browsers = []

    def tearDown(self):
        for d in self.browsers:
            d.quit()
        self.p.stop()
        shutil.rmtree(self.data, ignore_errors=True)

    def browser(self, *size):
        self.browsers.append(browser(*size))
        return self.browsers[-1]


class TwoPages(OwnPedal):
    def test_two_pages_stay_in_step(self):
        p, a, b = self.p, self.browser(), self.browser(390, 844)
        for d in (a, b):
            open_page(d, p, self.table)
        Select(control(a, "rev_type")).select_by_index(2)
        wait(b, lambda: shown_value(control(b, "rev_type")) == 2, "the other page's reverb type")
        a.execute_script("arguments[0].focus()", control(a, "rev_mix"))
        ActionChains(a).send_keys(Keys.END).perform()
        wait(b, lambda: shown_value(control(b, "rev_mix")) == 1.0, "the other page's reverb mix")
        self.assertEqual(p.state()["params"]["rev_mix"], 1.0)
        for d in (a, b):
            self.assertEqual(problems(d), [])


class Restart(OwnPedal):
    def test_the_page_reconnects_and_catches_up(self):
        d = self.browser()
        open_page(d, self.p, self.table)
        offline = d.find_element(By.CSS_SELECTOR, '[data-view="offline"]')
        self.assertFalse(offline.is_displayed())
        save_as(d, "kept")
        wait(d, lambda: self.p.state()["preset"] == "kept", "the saved preset")
        self.p.stop()
        wait(d, offline.is_displayed, "the offline sign")
        self.p = Pedal(self.data, listen=f"127.0.0.1:{self.p.port}")
        s = self.p.post("/api/params", {"fb": 0.77, "mod_type": "phaser"})[1]
        wait(d, lambda: not offline.is_displayed(), "the page back online")
        wait(d, lambda: in_step(d, s, self.table), "the page to catch up")
        picker = Select(d.find_element(By.CSS_SELECTOR, '[data-control="preset"]'))
        self.assertTrue(any(o.text == "kept" for o in picker.options))
        problems(d)  # the refused connections while it was down are the browser's own notes


class Token(OwnPedal):
    LISTEN = "0.0.0.0:0"

    def test_off_loopback_the_page_needs_the_token(self):
        p, d = self.p, self.browser()
        self.assertIsNotNone(p.token)
        d.get(f"http://127.0.0.1:{p.port}/")
        self.assertEqual(self.status_of(d), "401")
        self.assertEqual(d.find_elements(By.CSS_SELECTOR, "[data-param]"), [])
        d.get(f"http://127.0.0.1:{p.port}/?token={p.token}")
        wait(d, lambda: len(d.find_elements(By.CSS_SELECTOR, "[data-param]")) >= len(self.table), "the controls")
        self.assertNotIn(p.token, d.current_url)
        self.assertNotIn(p.token, d.page_source)
        self.assertNotIn(p.token, d.execute_script("return document.cookie"))  # HttpOnly
        # the page's WebSocket carries the cookie: a change goes through
        d.execute_script("arguments[0].focus()", control(d, "fb"))
        ActionChains(d).send_keys(Keys.HOME).perform()
        wait(d, lambda: p.state()["params"]["fb"] == 0, "the change through the page")

    @staticmethod
    def status_of(d):
        entries = d.execute_script("return performance.getEntriesByType('navigation')")
        return str(entries[0].get("responseStatus", "")) if entries else ""


class FilesPage(OwnPedal):
    """Captures and responses from the page: uploaded, picked, refused, kept in a preset."""

    def pick_file(self, d, kind, path):
        box = d.find_element(By.CSS_SELECTOR, f'[data-control="{kind}-upload"]')
        d.execute_script("arguments[0].hidden = false", box)  # a hidden file input takes no keys
        box.send_keys(path)

    def shown_error(self, d, kind):
        el = d.find_element(By.CSS_SELECTOR, f'[data-view="{kind}-error"]')
        return el.text if el.is_displayed() else ""

    def test_upload_pick_refuse_keep(self):
        p, d = self.p, self.browser()
        files = {"crunch.nam": capture(0.5, "Crunch"), "room.wav": response(), "broken.nam": b"{not a capture"}
        here = temp_data()  # the player's own disk, apart from the pedal's folder
        local = {n: os.path.join(here, n) for n in files}
        for name, data in files.items():
            with open(local[name], "wb") as f:
                f.write(data)
        try:
            open_page(d, p, self.table)
            for kind, name in (("amp", "crunch.nam"), ("cab", "room.wav")):
                self.pick_file(d, kind, os.path.abspath(local[name]))
                wait(d, lambda: p.state()[kind] == name, f"{name} picked")
                wait_stage(p, kind, name, timeout=1.0)  # playing within a second of being kept
                sel = Select(d.find_element(By.CSS_SELECTOR, f'[data-control="{kind}-file"]'))
                wait(d, lambda: sel.first_selected_option.get_attribute("value") == name, f"{name} shown")
            meta = d.find_element(By.CSS_SELECTOR, '[data-view="amp-meta"]').text
            for word in ("Crunch", "Maker Model 1", "crunch", "-12.5 dB"):
                self.assertIn(word, meta)
            # the built-in cabinets come first in the cabinet's picker
            values = [o.get_attribute("value") for o in
                      Select(d.find_element(By.CSS_SELECTOR, '[data-control="cab-file"]')).options]
            self.assertEqual(values[:5], ["", "open_1x12", "closed_2x12", "closed_4x12", "bass_1x15"])
            # a bad file is refused with the loader's words, and the capture plays on
            self.pick_file(d, "amp", os.path.abspath(local["broken.nam"]))
            wait(d, lambda: "not kept" in self.shown_error(d, "amp"), "the refusal")
            self.assertIn("not a capture", self.shown_error(d, "amp"))
            self.assertEqual(p.state()["amp"], "crunch.nam")
            self.assertNotIn("broken.nam", {f["name"] for f in p.get("/api/files")[1]["files"]})
            # the console notes the refused request, and nothing else
            self.assertEqual([e["message"] for e in problems(d) if "422" not in e["message"]], [])
            # saved with both, and back after a restart
            save_as(d, "with both")
            wait(d, lambda: p.state()["preset"] == "with both", "the preset saved")
            p.post("/api/params", {"amp": None, "cab": "closed_2x12"})
            p.stop()
            self.p = p = Pedal(self.data)
            d.get("about:blank")
            problems(d)  # the old page's lost connection
            open_page(d, p, self.table)
            p.post("/api/presets/load", {"name": "with both"})
            for kind, name in (("amp", "crunch.nam"), ("cab", "room.wav")):
                sel = Select(d.find_element(By.CSS_SELECTOR, f'[data-control="{kind}-file"]'))
                wait(d, lambda: sel.first_selected_option.get_attribute("value") == name, f"{name} back")
                wait_stage(p, kind, name)
            # a missing file is shown as a problem in its section
            p.post("/api/params", {"amp": None})
            self.assertEqual(p.post("/api/files/delete", {"kind": "amp", "name": "crunch.nam"})[0], 200)
            p.post("/api/presets/load", {"name": "with both"})
            wait(d, lambda: "missing" in self.shown_error(d, "amp"), "the missing capture shown")
            self.assertIn("crunch.nam", self.shown_error(d, "amp"))
            self.assertEqual(problems(d), [])
        finally:
            shutil.rmtree(here, ignore_errors=True)


    def test_rename_and_delete_ask_first(self):
        p, d = self.p, self.browser()
        self.assertEqual(upload(p, "amp", "old name.nam", capture())[0], 200)
        p.post("/api/params", {"amp": "old name.nam"})
        open_page(d, p, self.table)
        wait(d, lambda: action(d, "amp-rename").is_enabled(), "rename offered for the playing capture")
        action(d, "amp-rename").click()
        dialog_asks(d, "old name.nam")
        answer_dialog(d, "new name.nam")
        wait(d, lambda: p.state()["amp"] == "new name.nam", "the state following the rename")
        names = lambda: {f["name"] for f in p.get("/api/files")[1]["files"]}
        self.assertIn("new name.nam", names())
        action(d, "amp-delete").click()
        dialog_asks(d, "Delete")
        action(d, "dialog-cancel").click()
        self.assertIn("new name.nam", names())  # cancelled: still there
        action(d, "amp-delete").click()
        dialog_asks(d, "Delete")
        action(d, "dialog-ok").click()
        wait(d, lambda: "new name.nam" not in names(), "the capture deleted")
        self.assertEqual(problems(d), [])


class Layout(OwnPedal):
    def test_phone_and_laptop(self):
        p, d = self.p, self.browser()
        p.post("/api/presets/load", {"name": p.get("/api/presets")[1]["setlist"][0]})
        upload(p, "amp", "Crunch.nam", capture(0.5, "Crunch"))
        upload(p, "cab", "Room.wav", response())
        p.post("/api/params", {"amp": "Crunch.nam", "cab": "Room.wav"})
        for w, h, mobile, shot in ((360, 780, True, None), (390, 844, True, "pedal-phone.png"),
                                   (1280, 800, False, "pedal-laptop.png")):
            viewport(d, w, h, mobile)
            open_page(d, p, self.table)
            self.assertLessEqual(d.execute_script("return document.documentElement.scrollWidth"), w)
            small = d.execute_script("""
                const out = [];
                for (const el of document.querySelectorAll('button, select, [role=slider], input')) {
                  const t = el.closest('label') || el;
                  const r = t.getBoundingClientRect();
                  if (r.width === 0 && r.height === 0) continue;  // folded away
                  if (r.width < 44 || r.height < 44)
                    out.push((el.dataset.param || el.dataset.action || el.tagName) + ' ' + r.width + 'x' + r.height);
                }
                return out;""")
            self.assertEqual(small, [], f"touch targets under 44 px at {w} px")
            if shot and SHOTS:
                os.makedirs(SHOTS, exist_ok=True)
                d.save_screenshot(os.path.join(SHOTS, shot))
        self.assertEqual(problems(d), [])


if __name__ == "__main__":
    unittest.main()
