"""A HAR file checked against the HAR 1.2 format: every field the format
requires, of the type it gives, and each entry's time the sum of its
timings. Written from the format's own description, not from either HAR
writer under test."""

import datetime
import math

REQUIRED = {
    "log": {"version": str, "creator": dict, "entries": list},
    "creator": {"name": str, "version": str},
    "entry": {"startedDateTime": str, "time": (int, float), "request": dict, "response": dict,
              "cache": dict, "timings": dict},
    "request": {"method": str, "url": str, "httpVersion": str, "cookies": list, "headers": list,
                "queryString": list, "headersSize": int, "bodySize": int},
    "response": {"status": int, "statusText": str, "httpVersion": str, "cookies": list,
                 "headers": list, "content": dict, "redirectURL": str, "headersSize": int,
                 "bodySize": int},
    "pair": {"name": str, "value": str},  # a cookie, a header, a query parameter
    "content": {"size": int, "mimeType": str},
    "postData": {"mimeType": str},
    "param": {"name": str},
    "timings": {"send": (int, float), "wait": (int, float), "receive": (int, float)},
}


def fields(what, value, where):
    assert isinstance(value, dict), "%s: %s is not an object" % (where, what)
    for name, kind in REQUIRED[what].items():
        assert name in value, "%s: %s has no %r" % (where, what, name)
        assert isinstance(value[name], kind) and not isinstance(value[name], bool), \
            "%s: %s.%s is %r" % (where, what, name, value[name])


def check(har):
    """Raises AssertionError naming the first place the HAR breaks the format;
    gives its entries."""
    assert set(har) == {"log"}, har.keys()
    log = har["log"]
    fields("log", log, "log")
    assert log["version"] == "1.2"
    fields("creator", log["creator"], "log.creator")
    for i, entry in enumerate(log["entries"]):
        where = "entries[%d]" % i
        fields("entry", entry, where)
        started = datetime.datetime.fromisoformat(entry["startedDateTime"].replace("Z", "+00:00"))
        assert started.tzinfo is not None, where + ": startedDateTime without its offset"
        request, response = entry["request"], entry["response"]
        fields("request", request, where + ".request")
        assert request["url"].startswith("http://127.0.0.1:"), request["url"]
        for list_name in ("cookies", "headers", "queryString"):
            for pair in request[list_name]:
                fields("pair", pair, where + ".request." + list_name)
        if "postData" in request:
            fields("postData", request["postData"], where + ".request.postData")
            for param in request["postData"].get("params", []):
                fields("param", param, where + ".request.postData.params")
        fields("response", response, where + ".response")
        for list_name in ("cookies", "headers"):
            for pair in response[list_name]:
                fields("pair", pair, where + ".response." + list_name)
        fields("content", response["content"], where + ".response.content")
        timings = entry["timings"]
        fields("timings", timings, where + ".timings")
        for name in ("send", "wait", "receive"):
            assert timings[name] >= 0, "%s.timings.%s is %r" % (where, name, timings[name])
        for name in ("blocked", "dns", "connect", "ssl"):
            if name in timings:
                assert timings[name] == -1 or timings[name] >= 0, (where, name, timings[name])
        # ssl is a part of connect; the others add up to the entry's time.
        total = sum(v for k, v in timings.items()
                    if k in ("blocked", "dns", "connect", "send", "wait", "receive") and v > 0)
        assert math.isclose(entry["time"], total, rel_tol=1e-6, abs_tol=1e-3), \
            "%s: time %r, timings add up to %r" % (where, entry["time"], total)
    return log["entries"]
