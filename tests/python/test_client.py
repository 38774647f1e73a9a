"""The gateway_sim module as a test suite uses it: assert_sent and what its
failure says, the filters, the admin forms, and the simulator's refusals."""

import os
import subprocess
import urllib.error
import warnings

import pytest
import gateway_sim as module
from gateway_sim import SimulatorError

from conftest import Client, md5


def send(sim, mobs, text, link_id=""):
    client = Client(sim)
    challenge = client.challenge()
    digest = md5(md5("1001DEMOdemo123") + challenge)
    return client.submit("1001", "demo", digest, challenge, mobs, text, link_id)


def test_assert_sent_finds_one_message_and_lists_what_came_when_not(gateway_sim):
    assert send(gateway_sim, "13800000001,13800000002", "hello").startswith("100 ")
    message = gateway_sim.assert_sent("13800000002", text="hello", parts=1)
    assert [r["outcome"] for r in message["recipients"]] == ["delivered", "failed"]
    with pytest.raises(AssertionError) as wrong_text:
        gateway_sim.assert_sent("13800000001", text="goodbye")
    assert str(wrong_text.value) == (
        "expected one message to 13800000001 with text 'goodbye', found 0; what arrived:\n"
        "  #%d 1001 normal, 1 part(s): 'hello'\n"
        "    13800000001 delivered: DELIVRD\n"
        "    13800000002 failed: UNDELIV" % message["id"])
    with pytest.raises(AssertionError, match="went in 1 part\\(s\\), not 2"):
        gateway_sim.assert_sent("13800000001", parts=2)
    # Nothing to that number: everything that came is listed.
    with pytest.raises(AssertionError, match="to 13900000000, found 0; what arrived:\n  #"):
        gateway_sim.assert_sent("13900000000")
    assert send(gateway_sim, "13800000001", "hello").startswith("100 ")
    with pytest.raises(AssertionError, match="found 2"):
        gateway_sim.assert_sent("13800000001", text="hello")


def test_filters_incoming_and_faults(gateway_sim):
    send(gateway_sim, "13800000001", "first")
    send(gateway_sim, "13800000005", "x" * 200, link_id="2000")
    assert [m["text"] for m in gateway_sim.messages(kind="long")] == ["x" * 200]
    assert [m["parts"] for m in gateway_sim.messages(text="first")] == [1]
    assert gateway_sim.messages(since="2999-01-01 00:00:00") == []
    assert gateway_sim.counts()["parts"] == 3

    id = gateway_sim.queue_incoming("1001", "13800138000", "你好 1+1", sub_number="01")
    assert id > 0
    assert gateway_sim.counts()["incoming"] == {"waiting": 1, "fetched": 0}
    with pytest.raises(SimulatorError, match="201 unknown CorpID: 9999"):
        gateway_sim.queue_incoming("9999", "13800138000", "nobody's")

    fault = gateway_sim.fault("submit:status=503:next=1")
    assert fault == 1
    with pytest.raises(urllib.error.HTTPError, match="503"):
        send(gateway_sim, "13800000001", "refused by the fault")
    assert gateway_sim.requests()[-1]["faults"] == ["submit:status=503:next=1"]
    gateway_sim.fault("report:stall")
    gateway_sim.clear_faults()


def test_the_simulators_refusals_are_errors(gateway_sim):
    with pytest.raises(SimulatorError, match=r"no message 424242 \(HTTP 404\)") as error:
        gateway_sim.report(424242, "13800000001")
    assert error.value.status == 404
    with pytest.raises(SimulatorError, match="only goes forward"):
        gateway_sim.advance(-5)
    with pytest.raises(SimulatorError, match="since: Unix seconds"):
        gateway_sim.messages(since="yesterday")



def test_the_module_is_the_simulators_version():
    run = subprocess.run([os.environ["GATEWAY_SIM"], "--version"], capture_output=True, text=True,
                         check=True)
    assert run.stdout.strip() == "gateway-sim " + module.__version__


def test_a_listing_cut_at_its_limit_warns_and_keeps_what_it_has(gateway_sim):
    for text in ("one", "two", "three"):
        assert send(gateway_sim, "13800000001", text).startswith("100 ")
    with pytest.warns(module.ListingCut, match="the first 2 messages only, and more match"):
        cut = gateway_sim.messages(limit=2)
    assert [m["text"] for m in cut] == ["one", "two"]
    with pytest.warns(module.ListingCut, match="the first message only, and more match"):
        assert [m["text"] for m in gateway_sim.messages(to="13800000001", limit=1)] == ["one"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a listing that holds everything warns of nothing
        assert [m["text"] for m in gateway_sim.messages(limit=3)] == ["one", "two", "three"]
        assert len(gateway_sim.messages()) == 3
        assert gateway_sim.messages(text="two", limit=1)[0]["text"] == "two"
    for beyond in (0, 10001):
        with pytest.raises(SimulatorError):
            gateway_sim.messages(limit=beyond)
