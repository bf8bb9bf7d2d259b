#!/usr/bin/env python3
"""Writes the 10,000 pull request world for the bench build.

    bench/scale_world.py CANONICAL_JSON OUT_JSON [COUNT]

Reads the canonical world (src/twin/scenarios/quayside_open_queue.json) and
writes a scenario named quayside_scale_10k with the same clock, repository,
users, git data, branches and commits, and COUNT (10000) pull requests
numbered 1..COUNT: copies of the canonical ones, cycling, with number, id,
node_id, urls and title adjusted, each with copies of its file rows. The
output is a build product of the bench build only, never checked in.
"""
import json
import re
import sys


def main():
    src, out = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    with open(src, encoding="utf-8") as f:
        world = json.load(f)
    seed = world["seed"]
    pulls = seed["state_pull_request"]
    files = seed["state_pull_request_file"]
    templates = []
    for key in sorted(pulls, key=lambda k: pulls[k]["number"]):
        pr = pulls[key]
        old = pr["number"]
        rows = [(k.split("#", 1)[1], v) for k, v in sorted(files.items()) if v.get("pull_number") == old]
        templates.append((old, json.dumps(pr, ensure_ascii=False, sort_keys=True), rows))

    new_pulls = {}
    new_files = {}
    for n in range(1, count + 1):
        old, text, rows = templates[(n - 1) % len(templates)]
        text = re.sub(r"(/pulls/|/pull/|/issues/)%d\b" % old, lambda m: m.group(1) + str(n), text)
        text = text.replace("-pr-%d-" % old, "-pr-%d-" % n)
        pr = json.loads(text)
        pr["number"] = n
        pr["id"] = 2000000 + n
        pr["title"] = "%s (%d)" % (pr["title"], n)
        new_pulls["tb-owner/tb-repo#%d" % n] = pr
        for name, row in rows:
            row = dict(row)
            row["pull_number"] = n
            new_files["%d#%s" % (n, name)] = row
    seed["state_pull_request"] = new_pulls
    seed["state_pull_request_file"] = new_files
    world["name"] = "quayside_scale_10k"
    world["summary"] = "the canonical world grown to %d pull requests, for the bench build's scale figures" % count
    with open(out, "w", encoding="utf-8") as f:
        json.dump(world, f, ensure_ascii=False, sort_keys=False, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
