"""What the dashboard's browser test and its screenshot share: a simulator
started on a free loopback port, and small media files made on the spot."""
import os
import re
import socket
import struct
import subprocess
import time
import zlib

WAIT = 10  # seconds any one condition may take
CHROMIUM = "/usr/bin/chromium"
DRIVER = "/usr/bin/chromedriver"


def free_port():
    """A loopback port that was free a moment ago."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, process, what):
    deadline = time.monotonic() + WAIT
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return
        except OSError:
            if process.poll() is not None:
                break
            time.sleep(0.05)
    raise RuntimeError(what + " did not start")


def chromium(work, width=1400, height=1000):
    """Headless Chromium under Selenium, with a fresh profile in `work`.

    Chromium and ChromeDriver are started here and reached on 127.0.0.1 by
    address: left to themselves they meet at "localhost", which a machine
    without an /etc/hosts (a bare debootstrap) cannot resolve."""
    from selenium import webdriver
    flags = ["--headless", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--window-size=%d,%d" % (width, height),
             "--user-data-dir=" + os.path.join(work, "profile")]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to run as root otherwise
    devtools, driver_port = free_port(), free_port()
    browser = subprocess.Popen(
        [CHROMIUM, *flags, "--remote-debugging-address=127.0.0.1",
         "--remote-debugging-port=%d" % devtools, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = subprocess.Popen(
        [DRIVER, "--port=%d" % driver_port, "--allowed-ips=127.0.0.1"],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_port(devtools, browser, "chromium")
        wait_for_port(driver_port, driver, "chromedriver")
        options = webdriver.ChromeOptions()
        options.debugger_address = "127.0.0.1:%d" % devtools
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        session = webdriver.Remote(command_executor="http://127.0.0.1:%d" % driver_port,
                                   options=options)
    except Exception:
        browser.kill()
        driver.kill()
        raise
    plain_quit = session.quit

    def quit():
        try:
            plain_quit()
        finally:
            for process in (browser, driver):
                process.terminate()
                try:
                    process.wait(5)
                except subprocess.TimeoutExpired:
                    process.kill()
    session.quit = quit
    return session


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
    """gateway-sim on a free loopback port; gives the process, its log and its base.

    The simulator writes the log in append mode and this side reads it through a
    handle of its own: with one shared handle, a seek here would move the
    simulator's write offset too, and its next line would overwrite the first."""
    path = os.path.join(work, "gateway-sim.log")
    log = open(path, "a")
    process = subprocess.Popen(
        [sim, "--listen", "127.0.0.1:0", "--accounts", accounts, "--seed", "1", *extra],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + WAIT
    text = ""
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as reader:
            text = reader.read()
        found = re.search(r"^gateway-sim: listening on (\S+)$", text, re.M)
        if found:
            return process, log, found.group(1)
        if process.poll() is not None:
            break
        time.sleep(0.05)
    process.kill()
    process.wait()
    with open(path, encoding="utf-8", errors="replace") as reader:
        text = reader.read()
    log.close()
    raise RuntimeError("gateway-sim did not start: " + text)
