"""Reports scripted per message, seen by a client that fetches them, with
the simulator's clock moved instead of waited for; and a reset of one test's
CorpID that leaves another's as it was."""

import pytest

from conftest import Client, md5

TIMELINE = {"rules": [
    {"recipient": "139*", "outcome": "deliver",
     "reports": [{"after": 5, "status": "ACCEPTD"}, {"after": 30, "status": "DELIVRD"}]},
    {"recipient": "137*", "outcome": "deliver", "orphan": True},
    {"recipient": "*", "outcome": "deliver"},
]}


def right(corp, login, password, challenge):
    upper = "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in login)
    return md5(md5(corp + upper + password) + challenge)


def submit(sim, mobs, text, corp="1001", login="demo", password="demo123", link_id=""):
    client = Client(sim)
    challenge = client.challenge()
    reply = client.submit(corp, login, right(corp, login, password, challenge), challenge, mobs,
                          text, link_id)
    assert reply.startswith("100 "), reply
    return int(reply.split()[1].split("\n")[0])


def fetch(sim, corp="1001", login="demo", password="demo123"):
    """The report lines as (id, mobile, status, part) in the order they came."""
    client = Client(sim)
    challenge = client.challenge()
    reply = client.get_report(corp, login, right(corp, login, password, challenge), challenge)
    if reply.startswith("101"):
        return []
    lines = reply.split("\n")
    assert lines[0] == "100 %d" % (len(lines) - 1), reply
    out = []
    for line in lines[1:]:
        fields = line.split("|")
        out.append((int(fields[0]), fields[1], fields[2], fields[4] if len(fields) > 4 else None))
    return out


@pytest.mark.parametrize("gateway_sim_rules", [TIMELINE])
def test_a_timeline_arrives_in_order_without_waiting(gateway_sim):
    id = submit(gateway_sim, "13900000001", "hi")
    assert fetch(gateway_sim) == []
    gateway_sim.advance(5)
    assert fetch(gateway_sim) == [(id, "13900000001", "ACCEPTD", None)]
    gateway_sim.advance(24)
    assert fetch(gateway_sim) == []
    gateway_sim.advance(1)
    assert fetch(gateway_sim) == [(id, "13900000001", "DELIVRD", None)]
    message = gateway_sim.assert_sent("13900000001", text="hi", parts=1)
    assert [r["status"] for r in message["recipients"][0]["reports"]] == ["ACCEPTD", "DELIVRD"]
    assert message["recipients"][0]["outcome"] == "delivered"


@pytest.mark.parametrize("gateway_sim_rules", [TIMELINE])
def test_an_orphan_names_an_id_no_message_has(gateway_sim):
    id = submit(gateway_sim, "13700000001", "hi")
    lines = fetch(gateway_sim)
    assert lines[0] == (id, "13700000001", "DELIVRD", None)
    orphan = lines[1]
    assert orphan[1:] == ("13700000001", "DELIVRD", None)
    assert orphan[0] != id
    later = submit(gateway_sim, "13800138000", "later")
    assert later not in (id, orphan[0])
    assert [m["id"] for m in gateway_sim.messages()] == [id, later]
    reported = gateway_sim.messages(to="13700000001")[0]["recipients"][0]["reports"]
    assert reported[1]["reportedAs"] == orphan[0]


def test_a_duplicate_and_parts_in_reverse(gateway_sim):
    id = submit(gateway_sim, "13800000008", "one part")
    assert fetch(gateway_sim) == [(id, "13800000008", "DELIVRD", None)] * 2
    # 200 letters go in two parts of a long message (153 each at most).
    id = submit(gateway_sim, "13800000009", "a" * 200, link_id="2000")
    assert fetch(gateway_sim) == [(id, "13800000009", "DELIVRD", "2/2"),
                                  (id, "13800000009", "DELIVRD", "1/2")]
    gateway_sim.assert_sent("13800000009", parts=2)


def test_a_report_made_due_by_the_test(gateway_sim):
    id = submit(gateway_sim, "13800000003", "never reported by itself")
    assert fetch(gateway_sim) == []
    gateway_sim.report(id, "13800000003", status="REJECTD")
    assert fetch(gateway_sim) == [(id, "13800000003", "REJECTD", None)]


def test_two_corp_ids_on_one_simulator_keep_their_own_states(gateway_sim):
    mine = submit(gateway_sim, "13800000001", "mine")
    theirs = submit(gateway_sim, "13800000001", "theirs", "1002", "测试员", "mima8888")
    gateway_sim.queue_incoming("1002", "13800138000", "for them")
    gateway_sim.fault("report:delay=1")
    gateway_sim.reset(corp="1001")
    assert gateway_sim.requests(corp="1001") == []
    assert gateway_sim.counts(corp="1001")["messages"] == 0
    assert fetch(gateway_sim) == []
    assert [m["id"] for m in gateway_sim.messages()] == [theirs]
    assert gateway_sim.counts(corp="1002")["incoming"]["waiting"] == 1
    assert fetch(gateway_sim, "1002", "测试员", "mima8888") == [(theirs, "13800000001", "DELIVRD", None)]
    # Reset for everything: the fault goes too, and ids go on.
    gateway_sim.reset()
    assert gateway_sim.counts() == {
        "corp": None, "messages": 0, "recipients": 0, "parts": 0,
        "reports": {"pending": 0, "due": 0, "fetched": 0},
        "incoming": {"waiting": 0, "fetched": 0}, "uploads": 0}
    assert gateway_sim.requests() == []
    assert submit(gateway_sim, "13800000001", "after") > max(mine, theirs)


# Two tests in a row on the session's simulator: what the first leaves, the
# reset before the second takes away.
def test_shared_first_leaves_things_behind(gateway_sim_shared):
    submit(gateway_sim_shared, "13800000001", "left behind")
    gateway_sim_shared.queue_incoming("1001", "13800138000", "left behind")
    gateway_sim_shared.fault("submit:delay=1")
    assert gateway_sim_shared.counts()["messages"] == 1


def test_shared_second_finds_nothing(gateway_sim_shared):
    counts = gateway_sim_shared.counts()
    assert (counts["messages"], counts["incoming"]["waiting"], counts["reports"]["due"]) == (0, 0, 0)
    assert gateway_sim_shared.requests() == []
    assert gateway_sim_shared.messages() == []
