"""The request journal as HAR 1.2: a send and an upload, each entry with
what HAR requires, the secrets hidden and the file's bytes left out."""

import json
import os
import subprocess
import urllib.parse

import har
from conftest import Client, md5


def right(challenge):
    return md5(md5("1001DEMOdemo123") + challenge)


def test_the_simulators_har_of_a_send_and_an_upload(gateway_sim):
    client = Client(gateway_sim)
    challenge = client.challenge()
    assert client.submit("1001", "demo", right(challenge), challenge, "13800000001",
                         "Tom & Jerry 1+1").startswith("100 ")
    challenge = client.challenge()
    data = bytes(range(256)) * 4
    assert client.upload("1001", "demo", right(challenge), challenge, "frame.bin", data,
                         "application/octet-stream").startswith("100 ")
    challenge = client.challenge()
    assert client.get_report("1001", "demo", "demo123", challenge) == "203 wrong password digest"

    entries = har.check(gateway_sim.har())
    assert [(e["request"]["method"], urllib.parse.urlsplit(e["request"]["url"]).path)
            for e in entries] == [
        ("GET", "/sms/getMD5str/"), ("POST", "/sms/putMt/"), ("GET", "/sms/getMD5str/"),
        ("POST", "/sms/FileUpLoad/"), ("GET", "/sms/getMD5str/"), ("GET", "/sms/getReport/")]
    challenge_entry, send, _, upload, _, query = entries
    # The challenge's cookie goes out with its reply and back with the send.
    session = challenge_entry["response"]["cookies"][0]
    assert session["name"] == "MORVIXSID"
    assert {"name": "MORVIXSID", "value": session["value"]} in send["request"]["cookies"]
    params = {p["name"]: p.get("value") for p in send["request"]["postData"]["params"]}
    assert params["Msg"] == "Tom & Jerry 1+1"
    assert urllib.parse.parse_qs(send["request"]["postData"]["text"])["Msg"] == ["Tom & Jerry 1+1"]
    assert send["response"]["content"]["text"].startswith("100 ")
    assert send["_account"] == "1001/demo"
    # The upload: the file named, its bytes not there.
    file_part = [p for p in upload["request"]["postData"]["params"] if p["name"] == "F"][0]
    assert file_part["fileName"] == "frame.bin"
    assert "value" not in file_part
    assert upload["request"]["bodySize"] > len(data)
    assert upload["request"]["postData"]["text"] == ""
    # The refused query: its Password hidden in the fields and the url.
    password = [q for q in query["request"]["queryString"] if q["name"] == "Password"][0]
    assert password["value"] == "(hidden)"
    assert "demo123" not in json.dumps(entries)
    assert query["_digestMistake"] == "password-itself"


def test_morvix_writes_the_har_of_a_send_and_an_upload(gateway_sim, tmp_path):
    env = dict(os.environ, MORVIX_GATEWAY=gateway_sim.base, MORVIX_CORP="1001",
               MORVIX_LOGIN="demo", MORVIX_PASSWORD="demo123",
               XDG_CACHE_HOME=str(tmp_path / "cache"), XDG_DATA_HOME=str(tmp_path / "data"))
    send_har, upload_har = tmp_path / "send.har", tmp_path / "upload.har"
    subprocess.run([os.environ["MORVIX"], "--trace-har", str(send_har), "send", "--to",
                    "13800000001", "--text", "你好 Tom & Jerry"], env=env, check=True,
                   capture_output=True)
    picture = tmp_path / "photo.png"
    picture.write_bytes(b"\x89PNG\r\n\x1a\n" + bytes(range(256)))
    subprocess.run([os.environ["MORVIX"], "--trace-har", str(upload_har), "upload", str(picture)],
                   env=env, check=True, capture_output=True)
    first_stage = md5("1001DEMOdemo123")
    for path in (send_har, upload_har):
        text = path.read_text(encoding="utf-8")
        assert "demo123" not in text and first_stage not in text
        entries = har.check(json.loads(text))
        assert [e["request"]["method"] for e in entries] == ["GET", "POST"]
        assert entries[1]["_digest"]["password"] == "(hidden)"
        assert entries[1]["_digest"]["firstStage"] == "(hidden)"
        # What the client sent is what the simulator's own HAR saw.
        assert entries[1]["response"]["content"]["text"].startswith("100 ")
    send = json.loads(send_har.read_text(encoding="utf-8"))["log"]["entries"][1]
    params = {p["name"]: p.get("value") for p in send["request"]["postData"]["params"]}
    assert params["Msg"] == "你好 Tom & Jerry"  # read back in the code page it was sent in
    upload = json.loads(upload_har.read_text(encoding="utf-8"))["log"]["entries"][1]
    file_part = [p for p in upload["request"]["postData"]["params"] if p["name"] == "F"][0]
    assert file_part["fileName"] == str(picture)
    assert file_part["contentType"] == "image/png"
    assert "value" not in file_part
    assert "<264 bytes from " in upload["request"]["postData"]["text"]
    assert "\\u0089PNG" not in upload_har.read_text() and "IHDR" not in upload_har.read_text()
    assert upload["request"]["bodySize"] > 264
    # The simulator's own HAR saw the same requests at the same addresses.
    sent = [e["request"]["url"] for f in (send_har, upload_har)
            for e in json.loads(f.read_text(encoding="utf-8"))["log"]["entries"]]
    assert [e["request"]["url"] for e in gateway_sim.har()["log"]["entries"]] == sent
