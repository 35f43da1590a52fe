#!/usr/bin/python3
"""Checks the OpenAPI document, then every answer the API tests received.

1. The document against a reduced OpenAPI 3.1 structure schema (the objects
   the document uses), every Schema Object in it as JSON Schema 2020-12 (the
   dialect of OpenAPI 3.1), and every $ref resolving.
2. Every recorded answer whose path and method the document describes: the
   status must be one the operation lists, and a JSON body must match that
   response's schema. Answers to paths the document does not describe (the
   tests' own routes, unknown paths) are not checked.

Usage: openapi_check.py openapi.json structure-schema.json answers.tsv
"""
import json
import re
import sys
import urllib.parse

import jsonschema


def schema_objects(doc):
    """Every Schema Object of the document, with where it is."""
    comps = doc.get("components", {})
    for name, s in comps.get("schemas", {}).items():
        yield "components.schemas." + name, s
    for name, p in comps.get("parameters", {}).items():
        if "schema" in p:
            yield "components.parameters." + name, p["schema"]
    for where, resp in responses(doc):
        for mt, media in resp.get("content", {}).items():
            if "schema" in media:
                yield where + "." + mt, media["schema"]
        for h, header in resp.get("headers", {}).items():
            if "schema" in header:
                yield where + ".headers." + h, header["schema"]
    for path, item in doc.get("paths", {}).items():
        for method, op in item.items():
            for p in op.get("parameters", []) if isinstance(op, dict) else []:
                if "schema" in p:
                    yield "%s %s parameter %s" % (method, path, p.get("name")), p["schema"]


def responses(doc):
    for name, r in doc.get("components", {}).get("responses", {}).items():
        yield "components.responses." + name, r
    for path, item in doc.get("paths", {}).items():
        for method, op in item.items():
            if not isinstance(op, dict):
                continue
            for status, r in op.get("responses", {}).items():
                yield "%s %s %s" % (method, path, status), r


def refs(node):
    if isinstance(node, dict):
        for k, v in node.items():
            if k == "$ref" and isinstance(v, str):
                yield v
            else:
                yield from refs(v)
    elif isinstance(node, list):
        for v in node:
            yield from refs(v)


def resolve(doc, ref):
    if not ref.startswith("#/"):
        raise KeyError(ref)
    node = doc
    for part in ref[2:].split("/"):
        node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


def check_document(doc, structure):
    problems = []
    for e in jsonschema.Draft202012Validator(structure).iter_errors(doc):
        problems.append("document: %s at %s" % (e.message, "/".join(map(str, e.absolute_path))))
    for where, s in schema_objects(doc):
        try:
            jsonschema.Draft202012Validator.check_schema(s)
        except jsonschema.exceptions.SchemaError as e:
            problems.append("%s: not a JSON Schema: %s" % (where, e.message))
    for ref in refs(doc):
        try:
            resolve(doc, ref)
        except (KeyError, TypeError):
            problems.append("unresolved $ref " + ref)
    for path, item in doc.get("paths", {}).items():
        names = set(re.findall(r"{([^}]+)}", path))
        for method, op in item.items():
            declared = set()
            for p in op.get("parameters", []):
                p = resolve(doc, p["$ref"]) if "$ref" in p else p
                if p["in"] == "path":
                    declared.add(p["name"])
            if declared != names:
                problems.append("%s %s: path parameters %s, declared %s"
                                % (method, path, sorted(names), sorted(declared)))
    return problems


def template_regex(path):
    return re.compile("^" + re.sub(r"\\{[^}]+\\}", "[^/]+", re.escape(path)) + "$")


def read_answers(path):
    with open(path, encoding="ascii") as f:
        for line in f:
            method, target, status, ctype, cenc, body = line.rstrip("\n").split("\t")
            yield (bytes.fromhex(method).decode(), bytes.fromhex(target).decode("latin-1"),
                   int(status), bytes.fromhex(ctype).decode(), bytes.fromhex(cenc).decode(),
                   bytes.fromhex(body))


def check_answers(doc, answers_path):
    routes = [(template_regex(p), p) for p in doc["paths"]]
    # A literal path wins over a template, as in the router.
    routes.sort(key=lambda r: r[1].count("{"))
    resolver = jsonschema.RefResolver.from_schema(doc)
    problems, checked, covered = [], 0, set()
    for method, target, status, ctype, cenc, body in read_answers(answers_path):
        raw_path = target.split("?", 1)[0]
        # The document describes paths as the router matches them: "%2F"
        # inside a segment stays part of that segment.
        path = urllib.parse.unquote(raw_path.replace("%2F", "%252F").replace("%2f", "%252f"))
        match = next((p for rx, p in routes if rx.match(path)), None)
        if match is None:
            continue
        op = doc["paths"][match].get(method.lower())
        if op is None:
            if status != 405:
                problems.append("%s %s: %d for a method the document does not list"
                                % (method, target, status))
            continue
        where = "%s %s -> %d" % (method, target, status)
        resp = op["responses"].get(str(status))
        if resp is None:
            # Empty 500 and 504 bodies are the middlewares' own, described once.
            if status in (500, 504) and not body:
                continue
            problems.append(where + ": status not in the document")
            continue
        resp = resolve(doc, resp["$ref"]) if "$ref" in resp else resp
        if cenc or method == "HEAD":
            continue
        mtype = ctype.split(";")[0].strip()
        content = resp.get("content", {})
        if mtype not in content:
            problems.append("%s: Content-Type %r not in the document" % (where, ctype))
            continue
        covered.add((method, match, status))
        if mtype != "application/json":
            continue
        try:
            value = json.loads(body)
        except ValueError as e:
            problems.append("%s: body is not JSON: %s" % (where, e))
            continue
        validator = jsonschema.Draft202012Validator(content[mtype]["schema"], resolver=resolver)
        for e in validator.iter_errors(value):
            problems.append("%s: %s at /%s" % (where, e.message, "/".join(map(str, e.absolute_path))))
        checked += 1
    return problems, checked, covered


def main():
    doc = json.load(open(sys.argv[1], encoding="utf-8"))
    structure = json.load(open(sys.argv[2], encoding="utf-8"))
    problems = check_document(doc, structure)
    answers, checked, covered = check_answers(doc, sys.argv[3])
    problems += answers
    for p in problems:
        print(p)
    print("openapi: %d JSON bodies checked over %d (operation, status) pairs" % (checked, len(covered)))
    # Not a failure: endpoints whose tests live elsewhere show up here.
    for path, item in sorted(doc["paths"].items()):
        for method, op in item.items():
            for status in op["responses"]:
                if (method.upper(), path, int(status)) not in covered:
                    print("openapi: no answer seen for %s %s %s" % (method.upper(), path, status))
    if checked == 0:
        print("openapi: no answer was recorded; did the API tests run?")
        return 1
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
