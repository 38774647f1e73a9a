import os
import pathlib
import subprocess

SCRIPT = pathlib.Path(__file__).with_name("send-sms.sh")


def send(sim, script, mobile, text):
    env = dict(os.environ, SMS_PASSWORD="demo123")
    run = subprocess.run(["sh", str(script), sim.base, "1001", "demo", mobile, text],
                         env=env, capture_output=True, text=True, check=True)
    return run.stdout.strip()


def test_one_message_arrives_and_its_late_report_comes(gateway_sim):
    reply = send(gateway_sim, SCRIPT, "13800000006", "hello from the script")
    assert reply.startswith("100 ")
    message = gateway_sim.assert_sent("13800000006", text="hello from the script", parts=1)
    assert message["recipients"][0]["reports"][0]["fetched"] is False
    gateway_sim.advance(30)  # 13800000006 is reported 30 s late: no waiting
    assert gateway_sim.counts()["reports"]["due"] == 1


def test_the_digest_without_upper_casing_is_named(gateway_sim, tmp_path):
    # The script as it was before upper-casing the login: refused, and why.
    old = tmp_path / "send-sms-old.sh"
    old.write_text(SCRIPT.read_text().replace(" | tr a-z A-Z", ""))
    assert send(gateway_sim, old, "13800000001", "hi") == "203 wrong password digest"
    refused = [r for r in gateway_sim.requests() if r["digest"]]
    assert refused[0]["digest"]["mistakes"] == "login-not-upper-cased"
    print(refused[0]["digest"]["explanation"])
    assert gateway_sim.counts()["messages"] == 0
