"""gateway-sim in an integrator's tests: start the simulator, drive its test
API, and assert on what it received.

    from gateway_sim import start

    with start(accounts=[("1001", "demo", "demo123")]) as sim:
        ...  # point the code under test at sim.base
        sim.assert_sent("13800000001", text="hello", parts=1)
        sim.advance(30)  # a report due in 30 s is due now

With pytest the fixture ``gateway_sim`` does the starting and stopping
(gateway_sim.pytest_plugin). Only the standard library is used.

A listing of messages is cut at its limit: 1000 unless ``limit`` (up to
10000) says otherwise. A cut listing still returns the messages it has,
oldest first, and warns with ``ListingCut`` (a UserWarning: pytest shows
it in its summary, ``pytest.warns(ListingCut)`` expects it, and
``-W error::gateway_sim.ListingCut`` makes it fail the test); a larger
``limit`` or a filter (``to``, ``corp``, ``text``, ``kind``, ``since``)
lists the rest.
"""

import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
import warnings

__all__ = ["Simulator", "SimulatorError", "ListingCut", "start", "DEMO_ACCOUNTS"]
__version__ = "1.0.0"

# The accounts of the simulator's demo file: (CorpID, LoginName, Password).
DEMO_ACCOUNTS = [("1001", "demo", "demo123"), ("1002", "测试员", "mima8888")]

START_SECONDS = 10  # the most the simulator may take to listen


class ListingCut(UserWarning):
    """A listing of messages stopped at its limit while more matched."""


class SimulatorError(Exception):
    """The simulator refused a request of the test API, or could not start."""

    def __init__(self, message, status=None):
        super().__init__(message)
        self.status = status


class Simulator:
    """A running gateway-sim reached at ``base`` ("http://127.0.0.1:PORT")."""

    def __init__(self, base):
        self.base = base.rstrip("/")

    # ---- The test API ---------------------------------------------------------

    def messages(self, to=None, corp=None, text=None, kind=None, since=None, limit=None):
        """Messages received, oldest first, each with its recipients, parts,
        outcomes and reports; filtered by recipient, CorpID, contained text,
        kind (normal, long, multimedia, push) or creation time. At most
        ``limit`` of them (1000 when None; up to 10000): when more matched,
        the first ``limit`` are returned and a ListingCut warning says so."""
        query = {"to": to, "corp": corp, "text": text, "kind": kind, "since": since,
                 "limit": limit}
        reply = self._get("/sim/api/messages", query)
        listed = reply["messages"]
        if reply.get("more"):
            first = "message" if len(listed) == 1 else "%d messages" % len(listed)
            warnings.warn(
                "gateway_sim: the first %s only, and more match (limit= up to 10000 lists "
                "more; to=, corp=, text=, kind= or since= narrow the listing)" % first,
                ListingCut, stacklevel=2)
        return listed

    def requests(self, corp=None):
        """The request journal: the last requests to the gateway's addresses,
        with their fields (secrets "(hidden)"), replies, faults, the account
        matched and, for a refused digest, the mistake it matches."""
        return self._get("/sim/api/requests", {"corp": corp})["requests"]

    def har(self, corp=None):
        """The request journal as HAR 1.2."""
        return self._get("/sim/api/requests.har", {"corp": corp})

    def counts(self, corp=None):
        """Messages, recipients, parts, reports (pending, due, fetched),
        incoming messages (waiting, fetched) and uploads."""
        return self._get("/sim/api/counts", {"corp": corp})

    def reset(self, corp=None):
        """Clears one CorpID's messages, reports, incoming messages, uploads
        and journal entries, or everything's (faults too)."""
        return self._post_json("/sim/api/reset", {"corp": corp} if corp else {})

    def report(self, message, mobile, part=1, status="DELIVRD"):
        """Makes a report for one recipient and part of a message due now."""
        body = {"message": message, "mobile": str(mobile), "part": part, "status": status}
        return self._post_json("/sim/api/report", body)["report"]

    def advance(self, seconds):
        """Moves the simulator's clock forward: reports come due and
        challenges expire as if the time had passed. Gives the total offset."""
        return self._post_json("/sim/api/clock", {"advance": seconds})["offset"]

    def queue_incoming(self, corp, mobile, text, sub_number=None):
        """Queues an incoming message for a CorpID; gives its id."""
        fields = {"CorpID": corp, "Mobile": str(mobile), "Text": text}
        if sub_number is not None:
            fields["SubNumber"] = sub_number
        return int(self._post_form("/sim/mo", fields).split()[1])

    def fault(self, rule):
        """Adds a fault ("submit:status=500:next=1"); gives its id."""
        return int(self._post_form("/sim/faults", {"fault": rule}).split()[1])

    def clear_faults(self, fault_id=None):
        """Clears one fault, or all of them."""
        self._post_form("/sim/faults/clear", {} if fault_id is None else {"id": str(fault_id)})

    # ---- Assertions -----------------------------------------------------------

    def assert_sent(self, to, text=None, parts=None):
        """Asserts that exactly one message went to ``to`` (with exactly this
        text, when given) and, when given, in this many parts; gives it. A
        failure lists what did arrive."""
        to = str(to)
        found = [m for m in self.messages(to=to) if text is None or m["text"] == text]
        if len(found) != 1:
            arrived = self.messages(to=to) or self.messages()
            want = "one message to %s%s" % (to, "" if text is None else " with text %r" % text)
            raise AssertionError("expected %s, found %d; what arrived:\n%s"
                                 % (want, len(found), describe(arrived)))
        message = found[0]
        if parts is not None and message["parts"] != parts:
            raise AssertionError("message #%d to %s went in %d part(s), not %d:\n%s"
                                 % (message["id"], to, message["parts"], parts,
                                    describe([message])))
        return message

    # ---- HTTP -------------------------------------------------------------------

    def _get(self, path, query):
        query = {k: str(v) for k, v in query.items() if v is not None}
        url = self.base + path + ("?" + urllib.parse.urlencode(query) if query else "")
        return json.loads(self._open(urllib.request.Request(url)))

    def _post_json(self, path, body):
        request = urllib.request.Request(self.base + path, data=json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        return json.loads(self._open(request))

    def _post_form(self, path, fields):
        request = urllib.request.Request(self.base + path,
                                         data=urllib.parse.urlencode(fields).encode())
        reply = self._open(request).decode()
        if not reply.startswith("100"):
            raise SimulatorError(reply)
        return reply

    @staticmethod
    def _open(request):
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return reply.read()
        except urllib.error.HTTPError as e:
            text = e.read().decode(errors="replace")
            try:
                text = json.loads(text)["error"]
            except (ValueError, KeyError, TypeError):
                pass
            raise SimulatorError("%s (HTTP %d)" % (text, e.code), e.code) from None


def describe(messages):
    """The messages as lines a failed assertion can show."""
    if not messages:
        return "  (nothing)"
    lines = []
    for m in messages:
        lines.append("  #%d %s %s, %d part(s): %r" % (m["id"], m["corpId"], m["kind"], m["parts"],
                                                      m["text"]))
        for r in m["recipients"]:
            reports = ", ".join(x["status"] for x in r["reports"])
            lines.append("    %s %s%s" % (r["mobile"], r["outcome"],
                                          ": " + reports if reports else ""))
    return "\n".join(lines)


class RunningSimulator(Simulator):
    """A gateway-sim this process started; stop() ends it. ``log`` is what it
    wrote on standard error (its request log); wait_for_log() waits for a
    line to be there."""

    def __init__(self, process, base, work, log_path):
        super().__init__(base)
        self.process = process
        self.work = work
        self._log_path = log_path

    @property
    def log(self):
        with open(self._log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_for_log(self, text, timeout=START_SECONDS):
        """Whether ``text`` is in the request log within ``timeout`` seconds. A
        request's line is written a moment after its reply is sent, so a line
        looked for right after the reply may not be there yet."""
        deadline = time.monotonic() + timeout
        while text not in self.log:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=START_SECONDS)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        if self._owns_work:
            shutil.rmtree(self.work, ignore_errors=True)

    _owns_work = False


def program_path(program=None):
    """The gateway-sim to run: the one given, else $GATEWAY_SIM, else the one on PATH."""
    found = program or os.environ.get("GATEWAY_SIM") or shutil.which("gateway-sim")
    if not found:
        raise SimulatorError("no gateway-sim: install morvix-gateway-sim, or set GATEWAY_SIM")
    return found


def start(accounts=DEMO_ACCOUNTS, rules=None, work=None, program=None, args=()):
    """Starts gateway-sim on a free loopback port with a database of its own
    in ``work`` (a temporary folder by default), the accounts given as
    (CorpID, LoginName, Password) triples, and ``rules`` (a dict as a rules
    file holds, or None for the built-in magic numbers). Gives a
    RunningSimulator once it listens."""
    owns = work is None
    work = work or tempfile.mkdtemp(prefix="gateway-sim-")
    accounts_path = os.path.join(work, "accounts.csv")
    # Written with the owner's permissions only: the file holds passwords.
    descriptor = os.open(accounts_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w", encoding="utf-8") as f:
        for corp, login, password in accounts:
            f.write("%s,%s,%s\n" % (corp, login, password))
    command = [program_path(program), "--listen", "127.0.0.1:0", "--accounts", accounts_path,
               "--db", os.path.join(work, "gateway-sim.db")]
    if rules is not None:
        rules_path = os.path.join(work, "rules.json")
        with open(rules_path, "w", encoding="utf-8") as f:
            json.dump(rules, f)
        command += ["--rules", rules_path]
    command += list(args)
    log_path = os.path.join(work, "gateway-sim.log")
    with open(log_path, "wb") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    deadline = time.monotonic() + START_SECONDS
    marker = "gateway-sim: listening on "
    while True:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        if marker in text and "\n" in text[text.index(marker):]:
            base = text[text.index(marker) + len(marker):].split("\n", 1)[0].strip()
            break
        if process.poll() is not None or time.monotonic() > deadline:
            process.kill()
            process.wait()
            raise SimulatorError("gateway-sim did not start:\n" + text)
        time.sleep(0.02)
    sim = RunningSimulator(process, base, work, log_path)
    sim._owns_work = owns
    return sim


def digest(corp, login, password, challenge):
    """The password digest as the gateway checks it: md5hex(md5hex(CorpID +
    LoginName with a-z upper-cased + Password) + challenge), each text as
    ASCII with "?" for other characters. For tests that speak the protocol
    themselves."""
    def md5(text):
        return hashlib.md5(text.encode("ascii", "replace")).hexdigest()
    upper = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in login)
    return md5(md5(corp + upper + password) + challenge)
