"""What the dashboard's browser test and its screenshot share: a simulator
started on a free loopback port, and small media files made on the spot."""
import os
import re
import struct
import subprocess
import time
import zlib

WAIT = 10  # seconds any one condition may take
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def chromium(work, width=1400, height=1000):
    """Headless Chromium under Selenium, with a fresh profile in `work`."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--window-size=%d,%d" % (width, height),
                 "--user-data-dir=" + os.path.join(work, "profile")):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=Service(DRIVER), options=options)


def png(width, height, rgb):
    """A small PNG of one colour (a tuple) or of a function of (x, y) giving one,
    made here so that no picture file is needed."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    colour = rgb if callable(rgb) else (lambda x, y: rgb)
    raw = b"".join(b"\x00" + b"".join(bytes(colour(x, y)) for x in range(width))
                   for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def wav(seconds=0.2, rate=8000):
    """A short silent 8-bit mono WAV."""
    samples = b"\x80" * int(seconds * rate)
    header = b"RIFF" + struct.pack("<I", 36 + len(samples)) + b"WAVEfmt "
    header += struct.pack("<IHHIIHH", 16, 1, 1, rate, rate, 1, 8)
    return header + b"data" + struct.pack("<I", len(samples)) + samples


def start_simulator(sim, accounts, work, *extra):
    """gateway-sim on a free loopback port; gives the process, its log and its base."""
    log = open(os.path.join(work, "gateway-sim.log"), "w+")
    process = subprocess.Popen(
        [sim, "--listen", "127.0.0.1:0", "--accounts", accounts, "--seed", "1", *extra],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        log.seek(0)
        found = re.search(r"^gateway-sim: listening on (\S+)$", log.read(), re.M)
        if found:
            return process, log, found.group(1)
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    log.seek(0)
    raise RuntimeError("gateway-sim did not start: " + log.read())
