#!/usr/bin/python3
"""Renders the simulator's dashboard to a PNG after an integrator's session:
text messages to the magic numbers, a long message, a multimedia message, a
fault met, incoming messages queued, reports fetched.

    dashboard_screenshot.py --sim gateway-sim --morvix morvix --accounts FILE OUT.png
"""
import argparse
import os
import shutil
import subprocess
import tempfile
import urllib.parse
import urllib.request

from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from simtools import WAIT, chromium, png, start_simulator


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--morvix", required=True)
    parser.add_argument("--accounts", required=True)
    parser.add_argument("out")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="morvix-dashboard-shot-")
    sim, log, base = start_simulator(args.sim, args.accounts, work)
    env = dict(os.environ, MORVIX_GATEWAY=base, MORVIX_CORP="1001", MORVIX_LOGIN="demo",
               MORVIX_PASSWORD="demo123", XDG_CACHE_HOME=os.path.join(work, "cache"),
               XDG_DATA_HOME=os.path.join(work, "data"))

    def morvix(*command):
        subprocess.run([args.morvix, *command], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)

    def admin(path, **fields):
        data = urllib.parse.urlencode(fields).encode()
        urllib.request.urlopen(base + path, data=data, timeout=WAIT).read()

    try:
        picture = os.path.join(work, "sunrise.png")
        with open(picture, "wb") as f:
            f.write(png(160, 100, lambda x, y: (250 - y, 120 + x // 2, 60 + y)))
        morvix("send", "--to", "13800000001,13800000002,13800000003,13800000004",
               "--text", "会议改到下午三点，请准时参加。")
        morvix("send", "--kind", "long", "--to", "13800000005,13800138000", "--text",
               "Build 1042 passed on all targets. " * 6)
        morvix("mms", "--to", "13800138000", "--title", "早上好", "--picture", picture,
               "--sound", base + "/samples/ring.mid", "--play-time", "6", "--text", "早上好！")
        morvix("report")
        admin("/sim/mo", CorpID="1001", Mobile="+8613900139000", Text="收到，谢谢 1+1=2")
        admin("/sim/mo", CorpID="1001", Mobile="13700137000", SubNumber="66",
              Text="第一行\n第二行")
        admin("/sim/faults", fault="submit:status=500:next=1")
        morvix("send", "--to", "13800138000", "--text", "<script>alert(1)</script> shown as text")
        morvix("send", "--to", "13800138000", "--text", "<script>alert(1)</script> shown as text")
        admin("/sim/faults", fault="all:delay=2000:p=0.1")
        admin("/sim/faults", fault="challenge:expired:next=3")

        driver = chromium(work, 1400, 1000)
        try:
            driver.get(base + "/sim/")
            wait = WebDriverWait(driver, WAIT)
            wait.until(lambda d: d.find_element(By.ID, "live").text == "live")
            wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#messages .message")) == 4)
            wait.until(lambda d: d.execute_script(
                "const i = document.querySelector('img.picture'); return i && i.complete;"))
            height = driver.execute_script("return document.documentElement.scrollHeight;")
            driver.set_window_size(1400, min(max(height, 800), 2400))
            driver.save_screenshot(args.out)
        finally:
            driver.quit()
    finally:
        sim.terminate()
        sim.wait(timeout=WAIT)
        log.close()
        shutil.rmtree(work, ignore_errors=True)
    print("Wrote " + args.out)


if __name__ == "__main__":
    main()
