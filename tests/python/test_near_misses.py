"""Why a digest was refused: each known mistake made as a client's own
digest code makes it, its explanation in the journal and the HAR, and
neither the password nor the first stage anywhere the simulator shows.
Digests are computed here with hashlib, never by the code under test."""

import json

import pytest

from conftest import Client, md5

ACCOUNTS = [("1001", "demo", "demo123"), ("1002", "测试员", "mima8888"), ("1003", "josé", "pw-1"),
            ("1004", "straße", "pw-2")]


@pytest.fixture
def gateway_sim_accounts():
    return ACCOUNTS


def first(corp, login, password, upper=str.upper, encoding="ascii"):
    """md5hex(CorpID + login upper-cased + Password), as a client computes it."""
    return md5((corp + upper(login) + password).encode(encoding, "replace"))


def ascii_upper(login):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in login)


# name, account, how the client made its Password field from the challenge C,
# the mistakes the simulator names. Every digest here is wrong on purpose.
CASES = [
    ("login as typed", ACCOUNTS[0],
     lambda C: md5(first("1001", "demo", "demo123", upper=lambda s: s) + C),
     "login-not-upper-cased"),
    ("UTF-8 instead of ?", ACCOUNTS[1],
     lambda C: md5(first("1002", "测试员", "mima8888", upper=ascii_upper, encoding="utf-8") + C),
     "utf-8"),
    ("Python's upper() and UTF-8", ACCOUNTS[2],
     lambda C: md5(first("1003", "josé", "pw-1", encoding="utf-8") + C),
     "login-upper-cased-beyond-a-z+utf-8"),
    ("a line break after the challenge", ACCOUNTS[0],
     lambda C: md5(first("1001", "demo", "demo123", upper=ascii_upper) + C + "\n"),
     "challenge-line-break"),
    ("upper-case hex", ACCOUNTS[0],
     lambda C: md5(first("1001", "demo", "demo123", upper=ascii_upper).upper() + C),
     "upper-case-hex"),
    ("the first stage alone", ACCOUNTS[0],
     lambda C: first("1001", "demo", "demo123", upper=ascii_upper),
     "first-stage-alone"),
    ("the password itself", ACCOUNTS[0], lambda C: "demo123", "password-itself"),
    ("another CorpID", ACCOUNTS[0],
     lambda C: md5(first("1002", "demo", "demo123", upper=ascii_upper) + C),
     "wrong-corp-id"),
    ("a wrong password", ACCOUNTS[0],
     lambda C: md5(first("1001", "demo", "demo124", upper=ascii_upper) + C), "none"),
]


def secrets_of(corp, login, password):
    """The password and its first stages, as no reply, journal, HAR or log may show them."""
    stages = {first(corp, login, password, upper=u, encoding=e)
              for u in (ascii_upper, str.upper, lambda s: s) for e in ("ascii", "utf-8")}
    return {password} | stages | {s.upper() for s in stages}


def assert_nowhere(sim, secrets, *texts):
    shown = [json.dumps(sim.requests(), ensure_ascii=False), json.dumps(sim.har()), sim.log,
             *texts]
    for secret in secrets:
        for text in shown:
            assert secret not in text


@pytest.mark.parametrize("name,account,make,mistakes", CASES, ids=[c[0] for c in CASES])
def test_each_mistake_is_named_and_no_secret_is_shown(gateway_sim, name, account, make, mistakes):
    corp, login, password = account
    client = Client(gateway_sim)
    challenge = client.challenge()
    reply = client.get_report(corp, login, make(challenge), challenge)
    assert reply == "203 wrong password digest"
    refused = gateway_sim.requests()[-1]
    assert refused["digest"]["mistakes"] == mistakes
    assert refused["account"] is None
    har = gateway_sim.har()["log"]["entries"][-1]
    assert har["_digestMistake"] == mistakes
    assert har["comment"] == refused["digest"]["explanation"]
    # The line first: the look for secrets below reads the log too.
    assert gateway_sim.wait_for_log("digest=" + mistakes), gateway_sim.log
    assert_nowhere(gateway_sim, secrets_of(corp, login, password), reply)


def test_the_words_of_two_mistakes(gateway_sim):
    client = Client(gateway_sim)
    challenge = client.challenge()
    made = md5(first("1001", "demo", "demo123", upper=lambda s: s) + challenge + "\r\n")
    assert client.get_report("1001", "demo", made, challenge) == "203 wrong password digest"
    digest = gateway_sim.requests()[-1]["digest"]
    assert digest["mistakes"] == "login-not-upper-cased+challenge-line-break"
    assert digest["explanation"] == (
        "the login name went into the first MD5 as typed, not upper-cased (a to z); and the "
        "challenge went into the second MD5 with a line break added")


def test_a_challenge_of_another_session_used_or_expired(gateway_sim):
    right = first("1001", "demo", "demo123", upper=ascii_upper)
    one, two = Client(gateway_sim), Client(gateway_sim)
    # Made with the first client's challenge, sent with the second's.
    a, b = one.challenge(), two.challenge()
    assert two.get_report("1001", "demo", md5(right + a), b) == "203 wrong password digest"
    assert gateway_sim.requests()[-1]["digest"]["mistakes"] == "other-session-challenge"
    # b is used now: a digest made with it and sent with a fresh one.
    c = one.challenge()
    assert one.get_report("1001", "demo", md5(right + b), c) == "203 wrong password digest"
    assert gateway_sim.requests()[-1]["digest"]["mistakes"] == "used-challenge"
    d = two.challenge()
    gateway_sim.advance(301)
    e = two.challenge()
    assert two.get_report("1001", "demo", md5(right + d), e) == "203 wrong password digest"
    assert gateway_sim.requests()[-1]["digest"]["mistakes"] == "expired-challenge"


def test_a_submit_and_an_upload_of_naive_clients(gateway_sim):
    """The password in a form body and the first stage in a multipart part:
    hidden in the journal and the HAR; an upload's ASCII login ("stra?e")
    is told from the account's own."""
    client = Client(gateway_sim)
    challenge = client.challenge()
    reply = client.submit("1001", "demo", "demo123", challenge, "13800000001", "hi")
    assert reply == "203 wrong password digest"
    submitted = gateway_sim.requests()[-1]
    assert submitted["fields"]["Password"] == "(hidden)"
    assert submitted["fields"]["Msg"] == "hi"
    assert submitted["digest"]["mistakes"] == "password-itself"

    stage = first("1004", "straße", "pw-2", upper=ascii_upper)
    challenge = client.challenge()
    reply = client.upload("1004", "straße", stage, challenge, "a.txt", b"text")
    assert reply == "203 wrong password digest"
    uploaded = gateway_sim.requests()[-1]
    assert uploaded["fields"]["LoginName"] == "stra?e"
    assert uploaded["fields"]["Password"] == "(hidden)"
    assert uploaded["fields"]["F"] == {"fileName": "a.txt", "contentType": "text/plain", "size": 4}
    assert uploaded["digest"]["mistakes"] == "first-stage-alone"
    # Python's upper() makes STRASSE: a mistake only an upload's login can show.
    challenge = client.challenge()
    made = md5(first("1004", "straße", "pw-2") + challenge)
    assert client.upload("1004", "straße", made, challenge, "a.txt", b"x") == \
        "203 wrong password digest"
    assert gateway_sim.requests()[-1]["digest"]["mistakes"] == "login-upper-cased-beyond-a-z"
    assert gateway_sim.counts()["uploads"] == 0
    assert_nowhere(gateway_sim, secrets_of("1001", "demo", "demo123") |
                   secrets_of("1004", "straße", "pw-2"))


def test_a_right_digest_names_its_account(gateway_sim):
    client = Client(gateway_sim)
    challenge = client.challenge()
    made = md5(first("1002", "测试员", "mima8888", upper=ascii_upper) + challenge)
    assert client.get_report("1002", "测试员", made, challenge) == "101 no reports"
    kept = gateway_sim.requests()[-1]
    assert kept["account"] == "1002/测试员"
    assert kept["digest"] is None
    assert kept["fields"]["Password"] == made
