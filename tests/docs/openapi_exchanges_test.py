#!/usr/bin/python3
"""Every answer the end-to-end tests got from the real agent, against
docs/openapi.yaml.

The tests' HTTP client (tests/support/harness.cpp) appends each exchange, one
JSON object per line, to a file of its process in the directory named by
AGENT_API_EXCHANGES. Each answer must be one the description gives for its
request: the operation of its path and method (or, for none, the listener's
x-no-route answers; on any request, x-engine-refusals), its status, every
header beyond Date and Content-Length described there with a value its
schema takes, required headers present, and a body of a described media
type that its schema takes, or no body and no Content-Type where the answer
has none. The schemas are JSON Schema 2020-12, checked by python3-jsonschema.

Usage: openapi_exchanges_test.py OPENAPI_YAML EXCHANGES_DIR
Exit status 77 (skipped) when no exchange was recorded, unless CI=true.
"""

import json
import os
import re
import sys
from pathlib import Path
from urllib.parse import unquote_to_bytes

import jsonschema
import yaml

# Framing the engine adds to every answer; described once, in info.
FRAMING = {"date", "content-length"}


def dereferenced(node, root):
    """node with every local $ref replaced by its target (the description has
    no cycles)."""
    if isinstance(node, dict):
        if "$ref" in node:
            target = root
            for part in node["$ref"].removeprefix("#/").split("/"):
                target = target[part.replace("~1", "/").replace("~0", "~")]
            merged = dict(dereferenced(target, root))
            merged.update({k: dereferenced(v, root) for k, v in node.items() if k != "$ref"})
            return merged
        return {k: dereferenced(v, root) for k, v in node.items()}
    if isinstance(node, list):
        return [dereferenced(v, root) for v in node]
    return node


class Description:
    METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")

    def __init__(self, path):
        raw = yaml.safe_load(Path(path).read_text())
        self.doc = dereferenced(raw, raw)
        # A path item with servers of its own is the metrics listener's.
        self.routes = {"api": [], "metrics": []}
        for template, item in self.doc["paths"].items():
            listener = "metrics" if "servers" in item else "api"
            pattern = re.compile("^" + re.sub(r"\\\{[^/]+?\\\}", "[^/]+", re.escape(template)) + "$")
            params = template.count("{")
            self.routes[listener].append((params, template, pattern, item))
        for routes in self.routes.values():
            routes.sort(key=lambda r: r[0])  # a static path wins over a parameter
        self.refusals = self.doc["x-engine-refusals"]["responses"]
        self.no_route = self.doc["x-no-route"]

    def candidates(self, listener, method, path):
        """(where, responses) to try, in order, for a request."""
        for _, template, pattern, item in self.routes[listener]:
            if pattern.match(path) and method.lower() in item:
                return [(f"{method} {template}", item[method.lower()]["responses"]),
                        ("x-engine-refusals", self.refusals)]
        return [(f"x-no-route {listener}", self.no_route[listener]),
                ("x-engine-refusals", self.refusals)]


def media_type(value):
    return ";".join(part.strip() for part in value.split(";")).lower()


def mismatch(response, reply, head_request):
    """Why the reply is not this response; None when it is."""
    headers = {}
    for name, value in reply["headers"]:
        if name.lower() in headers:
            return f"header {name} sent twice"
        headers[name.lower()] = value
    described = {name.lower(): spec for name, spec in response.get("headers", {}).items()}
    for name, value in headers.items():
        if name in FRAMING or name == "content-type":
            continue
        if name not in described:
            return f"header {name}: {value} is not described"
        try:
            jsonschema.Draft202012Validator(described[name]["schema"]).validate(value)
        except jsonschema.ValidationError as e:
            return f"header {name}: {e.message}"
    for name, spec in described.items():
        if spec.get("required") and name not in headers:
            return f"no header {name}"

    body = reply["body"].encode("latin-1")
    content = response.get("content")
    if not content:
        if "content-type" in headers or body:
            return f"a body ({headers.get('content-type')}, {body[:80]!r}) where none is described"
        return None
    if "content-type" not in headers:
        return "no Content-Type"
    types = {media_type(t): spec for t, spec in content.items()}
    spec = types.get(media_type(headers["content-type"]))
    if spec is None:
        return f"Content-Type {headers['content-type']} is not one of {list(content)}"
    if head_request:
        return f"a body in the answer to HEAD: {body[:80]!r}" if body else None
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return f"a body that is not UTF-8: {body[:80]!r}"
    try:
        instance = json.loads(text) if media_type(headers["content-type"]).startswith("application/json") else text
    except json.JSONDecodeError as e:
        return f"a body that is not JSON ({e}): {text[:80]!r}"
    try:
        jsonschema.Draft202012Validator(spec["schema"]).validate(instance)
    except jsonschema.ValidationError as e:
        return f"body {text[:120]!r}: {e.message}"
    return None


def check(description, exchange):
    """None, or why the exchange is not described."""
    request, reply = exchange["request"], exchange["response"]
    target = request["target"]
    raw_path = target.split("?", 1)[0]
    # The routes match the percent-decoded path, as the agent does.
    path = unquote_to_bytes(raw_path).decode("latin-1")
    reasons = []
    for where, responses in description.candidates(exchange["listener"], request["method"], path):
        response = responses.get(str(reply["status"]))
        if response is None:
            reasons.append(f"{where}: status {reply['status']} is not described")
            continue
        why = mismatch(response, reply, request["method"] == "HEAD")
        if why is None:
            return None
        reasons.append(f"{where} {reply['status']}: {why}")
    return "; ".join(reasons)


def main():
    description = Description(sys.argv[1])
    directory = Path(sys.argv[2])
    files = sorted(directory.glob("*.jsonl")) if directory.is_dir() else []
    checked, failures = 0, []
    seen = set()
    for file in files:
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            exchange = json.loads(line)
            checked += 1
            why = check(description, exchange)
            request = exchange["request"]
            seen.add((exchange["listener"], request["method"], exchange["response"]["status"]))
            if why:
                failures.append(f"{exchange.get('test', '?')} ({file.name}:{number}): "
                                f"{request['method']} {request['target']} on {exchange['listener']}: {why}")
    if checked == 0:
        print(f"no exchanges recorded in {directory}")
        return 1 if os.environ.get("CI") == "true" else 77
    for failure in failures:
        print(failure)
    kinds = ", ".join(f"{'' if l == 'api' else l + ' '}{m} {s}" for l, m, s in sorted(seen))
    print(f"{checked} exchanges checked against {sys.argv[1]}, {len(failures)} not described; "
          f"answers seen: {kinds}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
