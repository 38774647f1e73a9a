#!/usr/bin/python3
"""The simulator's dashboard in a real browser: headless Chromium driven by
Selenium against a gateway-sim on a loopback port, with morvix as the
integrator's client.

    test_dashboard.py --sim build/simulator/gateway-sim --morvix build/cli/morvix \
        --accounts simulator/demo-accounts.csv

Exits 77 (a skip for CTest) when Chromium, its driver or Selenium is not
installed. Waits for conditions, never for fixed times.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from simtools import CHROMIUM, DRIVER, WAIT, chromium, png, start_simulator, wav

SKIP = 77

try:
    from selenium import webdriver
    from selenium.common.exceptions import NoAlertPresentException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError:
    webdriver = None

ARGS = None


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="morvix-dashboard-")
        cls.sim, cls.log, cls.base = start_simulator(ARGS.sim, ARGS.accounts, cls.work)
        cls.driver = chromium(cls.work)
        cls.driver.get(cls.base + "/sim/")
        cls.wait = WebDriverWait(cls.driver, WAIT)
        cls.wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
        # Gone if the page is ever loaded again: updates must come without.
        cls.driver.execute_script("window.notReloaded = true;")

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.sim.terminate()
        try:
            cls.sim.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            cls.sim.kill()
        cls.log.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def morvix(self, *args):
        env = dict(os.environ, MORVIX_GATEWAY=self.base, MORVIX_CORP="1001", MORVIX_LOGIN="demo",
                   MORVIX_PASSWORD="demo123", XDG_CACHE_HOME=os.path.join(self.work, "cache"),
                   XDG_DATA_HOME=os.path.join(self.work, "data"))
        run = subprocess.run([ARGS.morvix, "--json", *args], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=30)
        return run.returncode, json.loads(run.stdout) if run.stdout.strip() else {}, run.stderr

    def card_with_text(self, text):
        def find(driver):
            for card in driver.find_elements(By.CSS_SELECTOR, "#messages .message"):
                for shown in card.find_elements(By.CSS_SELECTOR, "pre.text"):
                    if shown.text == text:
                        return card
            return False
        return self.wait.until(find)

    def test_a_sent_message_appears_without_reload(self):
        text = "你好 dashboard 1+1"
        code, reply, _ = self.morvix("send", "--to", "13800000001,13800000002,13800000004",
                                     "--text", text)
        self.assertEqual(code, 1, reply)  # accepted for some recipients, refused for one
        self.assertTrue(reply["text"].startswith("100 "), reply)
        card = self.card_with_text(text)
        rows = {row.find_element(By.CLASS_NAME, "mobile").text:
                row.find_element(By.CLASS_NAME, "outcome").text
                for row in card.find_elements(By.CSS_SELECTOR, "tr")}
        self.assertEqual(rows, {"13800000001": "delivered", "13800000002": "failed",
                                "13800000004": "refused 303 refused number"})
        self.assertIn("UCS-2", card.find_element(By.CLASS_NAME, "check").text)
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true;"))

    def test_markup_in_a_message_is_shown_as_text(self):
        text = "<script>window.pwned = 1</script><b>bold</b> & <img src=x>"
        code, reply, _ = self.morvix("send", "--to", "13800138000", "--text", text)
        self.assertEqual(code, 0, reply)
        card = self.card_with_text(text)
        self.assertEqual(card.find_elements(By.TAG_NAME, "b"), [])
        self.assertEqual(card.find_elements(By.TAG_NAME, "img"), [])
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, "#messages script"), [])
        self.assertIsNone(self.driver.execute_script("return window.pwned;"))
        with self.assertRaises(NoAlertPresentException):
            self.driver.switch_to.alert.text

    def test_an_incoming_message_queued_through_the_form_is_fetched_by_the_client(self):
        d = self.driver
        text = "你好 1+1=2\n第二行"
        # The CorpID is chosen from the simulator's accounts, not typed.
        corp = Select(d.find_element(By.ID, "mo-corp"))
        self.wait.until(lambda d: "1001" in [o.text for o in corp.options])
        corp.select_by_value("1001")
        mobile = d.find_element(By.ID, "mo-mobile")
        mobile.clear()
        mobile.send_keys("+8613900139000")
        # Typed as a person would: Chinese, "+", and a line break in the box.
        d.find_element(By.ID, "mo-text").send_keys(text)
        d.find_element(By.ID, "mo-send").click()
        self.wait.until(lambda d: d.find_element(By.ID, "mo-result").text.startswith("100 "))
        code, reply, _ = self.morvix("mo")
        self.assertEqual(code, 0, reply)
        lines = reply["text"].split("\n")
        self.assertEqual(lines[0], "100 1")
        mobile_field, _, _, encoded = lines[1].split("|")
        self.assertEqual(mobile_field, "+8613900139000")
        # Decoded here, by Python, not by the client under test.
        self.assertEqual(urllib.parse.unquote(encoded, encoding="utf-8"), text)
        self.wait.until(lambda d: "fetched" in d.find_element(By.ID, "incoming").text)

    def test_a_fault_added_through_the_form_fails_the_next_request(self):
        d = self.driver
        d.find_element(By.ID, "fault-spec").send_keys("submit:status=503:next=1")
        d.find_element(By.ID, "fault-add").click()
        self.wait.until(lambda d: "submit:status=503:next=1" in d.find_element(By.ID, "faults").text)
        code, reply, err = self.morvix("send", "--to", "13800138000", "--text", "after the fault")
        self.assertEqual(code, 3, err)
        self.assertEqual(reply["text"], "HTTP/1.1 503 Service Unavailable")
        # Used once, it is gone; the request that met it says so.
        self.wait.until(lambda d: "submit:status=503" not in d.find_element(By.ID, "faults").text)
        self.wait.until(lambda d: "fault=submit:status=503:next=1" in
                        d.find_element(By.ID, "requests").text)
        code, reply, _ = self.morvix("send", "--to", "13800138000", "--text", "after the fault")
        self.assertEqual(code, 0, reply)

    def test_a_multimedia_message_shows_its_frame(self):
        picture = os.path.join(self.work, "photo.png")
        with open(picture, "wb") as f:
            f.write(png(40, 30, (30, 120, 200)))
        sound = os.path.join(self.work, "beep.wav")
        with open(sound, "wb") as f:
            f.write(wav())
        for sound_arg, expect_player in ((sound, True), (self.base + "/samples/ring.mid", False)):
            code, reply, err = self.morvix("mms", "--to", "13800138000", "--title", "frame",
                                           "--picture", picture, "--sound", sound_arg,
                                           "--play-time", "7", "--text", "早上好")
            self.assertEqual(code, 0, err)
            message_id = reply["text"].split()[1] if "text" in reply else None
            card = self.wait.until(lambda d: d.find_element(By.ID, "message-" + message_id))
            image = self.wait.until(lambda d: card.find_element(By.CSS_SELECTOR, "img.picture"))
            # Loaded under the page's policy: it has its size.
            self.wait.until(lambda d: d.execute_script(
                "return arguments[0].complete && arguments[0].naturalWidth;", image) == 40)
            self.assertEqual(card.find_element(By.CLASS_NAME, "frame-text").text, "早上好")
            self.assertIn("play time 7 s", card.text)
            if expect_player:
                card.find_element(By.CSS_SELECTOR, "audio.sound")
            else:
                # No browser plays MIDI: a link to take the file away.
                link = card.find_element(By.CSS_SELECTOR, "a.sound-link")
                self.assertTrue(link.get_attribute("href").endswith("/samples/ring.mid"))
                self.assertIsNotNone(link.get_attribute("download"))
        self.wait.until(lambda d: "photo.png" in d.find_element(By.ID, "uploads").text)

    def test_a_frame_that_names_another_host_through_a_backslash_links_nothing(self):
        # A browser reads "/\evil.example/x" as "//evil.example/x": another host.
        picture = self.base + "/\\evil.example/x.png"
        sound = self.base + "/\\evil.example/x.mid"
        code, reply, err = self.morvix("mms", "--to", "13800138000", "--title", "odd", "--picture", picture,
                                       "--sound", sound, "--play-time", "5", "--text", "odd paths")
        self.assertEqual(code, 0, err)
        message_id = reply["text"].split()[1]
        card = self.wait.until(lambda d: d.find_element(By.ID, "message-" + message_id))
        self.wait.until(lambda d: "picture: " + picture in card.text)
        self.assertIn("sound: " + sound, card.text)
        self.assertEqual(card.find_elements(By.CSS_SELECTOR, "img, audio, a[href]"), [])

    def test_the_page_holds_to_a_strict_policy(self):
        with urllib.request.urlopen(self.base + "/sim/") as reply:
            policy = reply.headers["Content-Security-Policy"]
            self.assertEqual(reply.headers["X-Content-Type-Options"], "nosniff")
            page = reply.read().decode()
        self.assertIn("script-src 'self'", policy)
        self.assertNotIn("unsafe-inline", policy)
        self.assertNotIn("unsafe-eval", policy)
        # Every script is a file of its own.
        self.assertEqual(re.findall(r"<script(?![^>]*\bsrc=)[^>]*>", page), [])
        self.assertNotIn("password", self.driver.find_element(By.ID, "accounts").text.lower())
        self.assertNotIn("demo123", self.driver.page_source)
        violations = [entry["message"] for entry in self.driver.get_log("browser")
                      if "Content Security Policy" in entry["message"]]
        self.assertEqual(violations, [])

    def test_a_refused_digest_is_explained_in_the_request_list(self):
        # A naive client: the password itself in the Password field.
        opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor())
        with opener.open(self.base + "/sms/getMD5str/", timeout=WAIT) as reply:
            challenge = reply.read().decode()
        query = urllib.parse.urlencode({"CorpID": "1001", "LoginName": "demo",
                                        "Password": "demo123", "MD5str": challenge})
        with opener.open(self.base + "/sms/getReport/?" + query, timeout=WAIT) as reply:
            self.assertEqual(reply.read().decode(), "203 wrong password digest")
        self.wait.until(lambda d: "digest: Password holds the password itself" in
                        d.find_element(By.ID, "requests").text)
        self.assertNotIn("demo123", self.driver.find_element(By.ID, "requests").text)

    def test_y_the_header_shows_the_clock_and_reset_clears_everything(self):
        # Runs late (by name): it clears what the others sent.
        code, reply, _ = self.morvix("send", "--to", "13800138000", "--text", "before the reset")
        self.assertEqual(code, 0, reply)
        self.card_with_text("before the reset")
        request = urllib.request.Request(self.base + "/sim/api/clock", data=b'{"advance": 60}',
                                         headers={"Content-Type": "application/json"})
        urllib.request.urlopen(request, timeout=WAIT).read()
        self.wait.until(lambda d: d.find_element(By.ID, "clock").text == "clock +60 s")
        d = self.driver
        d.find_element(By.ID, "reset").click()
        # It asks first; dismissed, nothing goes.
        self.wait.until(lambda d: d.switch_to.alert).dismiss()
        self.assertEqual(d.find_element(By.ID, "reset-result").text, "")
        d.find_element(By.ID, "reset").click()
        self.wait.until(lambda d: d.switch_to.alert).accept()
        self.wait.until(lambda d: d.find_element(By.ID, "reset-result").text == "reset")
        self.wait.until(lambda d: d.find_element(By.ID, "messages").text ==
                        "No message submitted yet.")
        with urllib.request.urlopen(self.base + "/sim/api/counts", timeout=WAIT) as reply:
            self.assertEqual(json.loads(reply.read())["messages"], 0)

    def test_z_sigterm_ends_the_stream_and_a_stalled_request(self):
        # Runs last (by name): it stops the simulator.
        urllib.request.urlopen(self.base + "/sim/faults", data=b"fault=mo:stall", timeout=WAIT)
        env = dict(os.environ, MORVIX_GATEWAY=self.base, MORVIX_CORP="1001", MORVIX_LOGIN="demo",
                   MORVIX_PASSWORD="demo123")
        stalled = subprocess.Popen([ARGS.morvix, "mo"], env=env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.wait.until(lambda d: "met 1 time" in d.find_element(By.ID, "faults").text)
        started = time.monotonic()
        self.sim.terminate()
        self.assertEqual(self.sim.wait(timeout=WAIT), 0)
        # Nothing was in progress but the stall and the page's stream: no
        # 5 s grace is waited out for them.
        self.assertLess(time.monotonic() - started, 3)
        self.assertEqual(stalled.wait(timeout=WAIT), 3, stalled.stderr.read())
        self.wait.until(lambda d: d.find_element(By.ID, "live").text != "live")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--morvix", required=True)
    parser.add_argument("--accounts", required=True)
    ARGS, rest = parser.parse_known_args()
    missing = [what for what, there in (("chromium", os.path.exists(CHROMIUM)),
                                        ("chromium-driver", os.path.exists(DRIVER)),
                                        ("python3-selenium", webdriver is not None)) if not there]
    if missing:
        print("SKIPPED: the dashboard browser test needs " + ", ".join(missing) +
              " (apt-get install chromium chromium-driver python3-selenium)")
        return SKIP
    program = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    result = program.result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
