#!/usr/bin/python3
"""The check of recorded exchanges against docs/openapi.yaml on answers made
up here: the agent's real answers pass, and each way an answer can stray from
the description fails, so that a check that lets everything through can't
pass the end-to-end tests' answers unseen.

Usage: openapi_exchanges_selftest.py OPENAPI_YAML
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from openapi_exchanges_test import Description, check  # noqa: E402

DATE = ["Date", "Thu, 17 Dec 2026 17:16:23 GMT"]
JSON = ["Content-Type", "application/json; charset=utf-8"]
CLOSE = ["Connection", "close"]


def exchange(method, target, status, headers, body="", listener="api"):
    length = [] if status == 204 else [["Content-Length", str(len(body))]]
    return {"listener": listener,
            "request": {"method": method, "target": target, "headers": [], "body": ""},
            "response": {"status": status, "headers": headers + [DATE] + length, "body": body}}


# (name, exchange, whether the description gives it)
CASES = [
    ("list", exchange("GET", "/allowed-ip/", 200, [JSON, CLOSE], '{"addresses":["10.0.0.1","::1.2.3.4"]}'), True),
    ("list under another key", exchange("GET", "/allowed-ip/", 200, [JSON, CLOSE], '{"address":[]}'), False),
    ("list of a non-address", exchange("GET", "/allowed-ip/", 200, [JSON], '{"addresses":["10.0.0.01"]}'), False),
    ("test", exchange("GET", "/allowed-ip/10.0.0.1", 200, [JSON], "true"), True),
    ("test answered as text", exchange("GET", "/allowed-ip/10.0.0.1", 200, [["Content-Type", "text/plain"]], "true"),
     False),
    ("test answered with a string", exchange("GET", "/allowed-ip/10.0.0.1", 200, [JSON], '"true"'), False),
    ("add", exchange("POST", "/allowed-ip/", 204, [CLOSE]), True),
    ("add with a body", exchange("POST", "/allowed-ip/", 204, [JSON], "{}"), False),
    ("add with a header not described", exchange("POST", "/allowed-ip/", 204, [["X-Powered-By", "x"]]), False),
    ("remove with a status not described", exchange("DELETE", "/allowed-ip/10.0.0.1", 200, [JSON], "true"), False),
    ("replace over capacity", exchange("PATCH", "/allowed-ip/", 507, [CLOSE]), True),
    ("bad address", exchange("GET", "/ip/router/mac", 400, [CLOSE]), True),
    ("mac found", exchange("GET", "/ip/10.9.0.5/mac", 200, [JSON], '{"found":true,"mac":"aa:bb:cc:dd:ee:ff"}'), True),
    ("mac found without one", exchange("GET", "/ip/10.9.0.5/mac", 200, [JSON], '{"found":true,"mac":""}'), False),
    ("body too large without close", exchange("GET", "/allowed-ip/", 413, []), False),
    ("redirect", exchange("GET", "/allowed-ip", 301, [["Location", "/allowed-ip/"],
                                                       ["Content-Type", "text/html; charset=utf-8"], CLOSE],
                          '<a href="/allowed-ip/">Moved Permanently</a>.\n\n'), True),
    ("redirect without Location", exchange("DELETE", "/allowed-ip/10.0.0.1/", 307, [CLOSE]), False),
    ("no route", exchange("PUT", "/allowed-ip/", 404, [["Content-Type", "text/plain"], CLOSE],
                          "404 page not found"), True),
    ("an answer on a route that is not described",
     exchange("GET", "/version", 200, [JSON], '{"version":"0.1.0"}'), False),
    ("engine refusal", exchange("GET", "/allowed-ip/", 417, [["Content-Type", "text/plain; charset=utf-8"], CLOSE],
                                "417 Expectation Failed"), True),
    ("scrape", exchange("GET", "/metrics", 200, [["Content-Type", "text/plain; version=0.0.4; charset=utf-8"]],
                        "# HELP agent_build_info x\n", listener="metrics"), True),
    ("scrape on the API's listener", exchange("GET", "/metrics", 200, [["Content-Type", "text/plain"]], "# HELP x\n"),
     False),
]


def main():
    description = Description(sys.argv[1])
    wrong = 0
    for name, case, described in CASES:
        why = check(description, case)
        if (why is None) != described:
            wrong += 1
            print(f"{name}: {'refused' if described else 'passed'}{': ' + why if why else ''}")
    if wrong:
        return 1
    print(f"{len(CASES)} made-up answers judged as they should be")
    return 0


if __name__ == "__main__":
    sys.exit(main())
