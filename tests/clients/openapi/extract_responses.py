#!/usr/bin/env python3
"""Writes rest_responses.json: the success response schemas of the REST
operations the twin routes, cut from the service's published OpenAPI
description, with the component schemas they reach.

    extract_responses.py DESCRIPTION [OUT]

DESCRIPTION is the published description (api.github.com.json, OpenAPI
3.0), a file path or an http(s) URL. The operations are the (method, path)
rows of src/twin/routes.cpp that the description has; their 2xx answers
are kept, with the schema of a JSON body, or as {} where the answer has no
body (a 204). Texts meant for readers (description, summary, example,
examples) are dropped, everything that constrains a value is kept as
published. OUT defaults to rest_responses.json beside this script.
"""

import json
import os
import re
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROUTES = os.path.join(HERE, "..", "..", "..", "src", "twin", "routes.cpp")
# Rows are QS_ROW(...) or, where a row needs more fields, RouteRow{...}.
ROUTE_ROW = re.compile(r'(?:QS_ROW\(|RouteRow\{)"([A-Z]+)", "([^"]+)"')
READER_TEXTS = {"description", "summary", "example", "examples"}
SCHEMA_MAPS = {"properties", "patternProperties", "definitions"}
SCHEMA_LISTS = {"allOf", "anyOf", "oneOf"}
COMPONENT = "#/components/schemas/"


def load(source):
    if re.match(r"https?://", source):
        with urllib.request.urlopen(source) as answer:
            return json.load(answer)
    with open(source, encoding="utf-8") as f:
        return json.load(f)


def routed_operations():
    with open(ROUTES, encoding="utf-8") as f:
        return sorted(set(ROUTE_ROW.findall(f.read())))


def schema_only(node, reached):
    """The schema without reader texts; every component it names is added
    to reached."""
    if isinstance(node, list):
        return [schema_only(n, reached) for n in node]
    if not isinstance(node, dict):
        return node
    out = {}
    for key, value in node.items():
        if key in READER_TEXTS:
            continue
        if key == "$ref" and isinstance(value, str) and value.startswith(COMPONENT):
            reached.add(value[len(COMPONENT):])
        if key in SCHEMA_MAPS and isinstance(value, dict):
            out[key] = {name: schema_only(s, reached) for name, s in value.items()}
        elif key in SCHEMA_LISTS or key in ("items", "additionalProperties", "not"):
            out[key] = schema_only(value, reached)
        else:
            out[key] = value if key in ("enum", "required", "default") else schema_only(value, reached)
    return out


def resolve(doc, node):
    """A response object, following a $ref to the description's responses."""
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def extract(doc, operations):
    paths, reached, served = {}, set(), []
    for method, path in operations:
        op = doc.get("paths", {}).get(path, {}).get(method.lower())
        if op is None:
            continue
        responses = {}
        for status, response in sorted(op.get("responses", {}).items()):
            response = resolve(doc, response)
            schema = response.get("content", {}).get("application/json", {}).get("schema")
            if not status.startswith("2"):
                continue
            if schema is not None:
                responses[status] = {"content": {"application/json": {"schema": schema_only(schema, reached)}}}
            elif not response.get("content"):
                responses[status] = {}
        if responses:
            paths.setdefault(path, {})[method.lower()] = {"operationId": op.get("operationId", ""),
                                                          "responses": responses}
            served.append(f"{method} {path}")
    schemas, todo = {}, sorted(reached)
    while todo:
        name = todo.pop()
        if name in schemas:
            continue
        more = set()
        schemas[name] = schema_only(doc["components"]["schemas"][name], more)
        todo.extend(sorted(more - set(schemas)))
    return {
        "openapi": doc.get("openapi", ""),
        "info": {"title": doc.get("info", {}).get("title", ""), "version": doc.get("info", {}).get("version", "")},
        "paths": paths,
        "components": {"schemas": dict(sorted(schemas.items()))},
    }, served


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    out = argv[2] if len(argv) == 3 else os.path.join(HERE, "rest_responses.json")
    extracted, served = extract(load(argv[1]), routed_operations())
    with open(out, "w", encoding="utf-8") as f:
        json.dump(extracted, f, indent=1, sort_keys=True)
        f.write("\n")
    print(f"{len(served)} operations, {len(extracted['components']['schemas'])} component schemas -> {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
