"""What the tests of the gateway_sim module share: requests made the way a
client of the gateway's protocol makes them, with Python's own HTTP client,
so that nothing of the project's client is under test here."""

import hashlib
import http.cookiejar
import urllib.parse
import urllib.request
import uuid

import pytest


def md5(data):
    return hashlib.md5(data if isinstance(data, bytes) else data.encode("ascii", "replace")).hexdigest()


class Client:
    """One exchange's HTTP client: its cookie jar holds the challenge's session."""

    def __init__(self, sim):
        self.sim = sim
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def challenge(self):
        with self.opener.open(self.sim.base + "/sms/getMD5str/", timeout=30) as reply:
            return reply.read().decode()

    def get_report(self, corp, login, password, challenge, login_encoding="gbk"):
        query = "CorpID=%s&LoginName=%s&Password=%s&MD5str=%s" % (
            urllib.parse.quote(corp), urllib.parse.quote(login.encode(login_encoding)),
            urllib.parse.quote(password), challenge)
        with self.opener.open(self.sim.base + "/sms/getReport/?" + query, timeout=30) as reply:
            return reply.read().decode()

    def submit(self, corp, login, password, challenge, mobs, text, link_id=""):
        body = urllib.parse.urlencode({"CorpID": corp, "LoginName": login, "Password": password,
                                       "MD5str": challenge, "MsgFormat": "2", "Mobs": mobs,
                                       "MmsTitle": "", "Msg": text, "MTLevel": "",
                                       "SubNumber": "", "LinkID": link_id}, encoding="gbk")
        with self.opener.open(self.sim.base + "/sms/putMt/", data=body.encode(), timeout=30) as reply:
            return reply.read().decode()

    def upload(self, corp, login, password, challenge, name, data, content_type="text/plain"):
        boundary = "----" + uuid.uuid4().hex
        parts = []
        for field, value in (("CorpID", corp), ("LoginName", login), ("Password", password),
                             ("MD5Str", challenge)):
            parts.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                          % (boundary, field, value)).encode("ascii", "replace"))
        parts.append(("--%s\r\nContent-Disposition: form-data; name=\"F\"; filename=\"%s\"\r\n"
                      "Content-Type: %s\r\n\r\n" % (boundary, name, content_type)).encode() +
                     data + b"\r\n")
        parts.append(("--%s--\r\n" % boundary).encode())
        request = urllib.request.Request(
            self.sim.base + "/sms/FileUpLoad/", data=b"".join(parts),
            headers={"Content-Type": "multipart/form-data; boundary=" + boundary})
        with self.opener.open(request, timeout=30) as reply:
            return reply.read().decode()


@pytest.fixture
def client(gateway_sim):
    return Client(gateway_sim)
