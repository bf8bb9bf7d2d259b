#!/usr/bin/env python3
"""Checks the README, the pages under docs/ and every page they link, as a newcomer reads them.

- no line of README.md, docs/*.md or a local markdown page they link (bench/README.md, say)
  passes 200 characters (they are read in a terminal);
- `make run` and `make test` stand within the README's first 40 lines, and the base URL
  and the actor header within its first 80;
- every VELMOR_ setting named in src/ is named in docs/limits.md, the reference table;
- every relative link of these pages leads to a file that exists, and its #anchor, when the
  file is one of these pages, to one of that file's headings.

Usage: check_pages.py SOURCE_ROOT. Exits 1 and names each fault when one is found.
"""
import pathlib
import re
import sys

MAX_LINE = 200


def slug(heading):
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    return {slug(m.group(1)) for m in re.finditer(r"^#+\s+(.*)$", path.read_text(encoding="utf-8"), re.M)}


def linked_pages(pages, root):
    """The local markdown pages that pages link, and the pages those link, inside root."""
    found = list(pages)
    for page in found:
        if not page.exists():
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text(encoding="utf-8")):
            file_part = target.partition("#")[0]
            if re.match(r"[a-z]+:", target) or not file_part.endswith(".md"):
                continue
            linked = (page.parent / file_part).resolve()
            if linked.is_file() and root in linked.parents and linked not in found:
                found.append(linked)
    return found


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    readme = root / "README.md"
    limits = root / "docs" / "limits.md"
    pages = linked_pages([readme] + sorted((root / "docs").glob("*.md")), root)
    faults = []

    for page in pages:
        if not page.exists():
            faults.append(f"{page.relative_to(root)}: missing")
            continue
        for n, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
            if len(line) > MAX_LINE:
                faults.append(f"{page.relative_to(root)}:{n}: {len(line)} characters (at most {MAX_LINE})")

    head = readme.read_text(encoding="utf-8").splitlines() if readme.exists() else []
    for text, within in (("make run", 40), ("make test", 40), ("http://localhost:8080", 80), ("X-Velmor-Actor", 80)):
        if not any(text in line for line in head[:within]):
            faults.append(f"README.md: `{text}` is not within its first {within} lines")

    named = set()
    for source in (root / "src").rglob("*"):
        if source.suffix in (".cpp", ".hpp", ".h", ".cc"):
            text = source.read_text(encoding="utf-8", errors="replace")
            # A name that ends in "_" is a family (VELMOR_MAX_*), not a setting.
            named.update(n for n in re.findall(r"VELMOR_[A-Z0-9_]+", text) if not n.endswith("_"))
    if not named:
        faults.append("src/: no VELMOR_ setting found (is SOURCE_ROOT right?)")
    reference = limits.read_text(encoding="utf-8") if limits.exists() else ""
    for name in sorted(named):
        if not re.search(r"`" + re.escape(name) + r"`", reference):
            faults.append(f"docs/limits.md: the setting {name}, read in src/, is not named")

    for page in pages:
        if not page.exists():
            continue
        for target in re.findall(r"\]\(([^)\s]+)\)", page.read_text(encoding="utf-8")):
            if re.match(r"[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            linked = (page.parent / file_part).resolve() if file_part else page
            if not linked.exists():
                faults.append(f"{page.relative_to(root)}: link {target} leads to no file")
            elif anchor and linked in pages and slug(anchor) not in anchors(linked):
                faults.append(f"{page.relative_to(root)}: link {target} names no heading of {linked.name}")

    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(pages)} pages, {len(named)} settings: fine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
