#!/usr/bin/env python3
"""Checks that every relative link in the README and docs/ resolves: the file exists and, for a
link with #anchor, the target Markdown file has a heading with that anchor (GitHub's rule: lower
case, punctuation dropped, spaces to hyphens, -1, -2 … for repeats). Links to other sites are not
followed. Prints each broken link and exits 1 if there is one."""
import re
import sys
import urllib.parse
from pathlib import Path

root = Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
files = [root / "README.md"] + sorted((root / "docs").glob("*.md"))

link_re = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)|<img [^>]*src=\"([^\"]+)\"")
heading_re = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
fence_re = re.compile(r"^\s*(```|~~~)")


def anchors_of(path: Path) -> set[str]:
    seen: dict[str, int] = {}
    out: set[str] = set()
    in_fence = False
    for line in path.read_text(encoding="utf-8").splitlines():
        if fence_re.match(line):
            in_fence = not in_fence
            continue
        m = None if in_fence else heading_re.match(line)
        if not m:
            continue
        text = re.sub(r"`|\*\*|\*|_(?=\w)|(?<=\w)_", "", m.group(2))
        text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
        slug = "".join(c for c in text.lower() if c.isalnum() or c in " -_").replace(" ", "-")
        n = seen.get(slug, 0)
        seen[slug] = n + 1
        out.add(slug if n == 0 else f"{slug}-{n}")
    for m in re.finditer(r"<a (?:name|id)=\"([^\"]+)\"", path.read_text(encoding="utf-8")):
        out.add(m.group(1))
    return out


broken = []
cache: dict[Path, set[str]] = {}
for f in files:
    in_fence = False
    for no, line in enumerate(f.read_text(encoding="utf-8").splitlines(), 1):
        if fence_re.match(line):
            in_fence = not in_fence
            continue
        if in_fence:
            continue
        for m in link_re.finditer(line):
            target = m.group(1) or m.group(2)
            if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):
                continue  # another site, mail, …
            path_part, _, anchor = target.partition("#")
            dest = f if not path_part else (f.parent / urllib.parse.unquote(path_part)).resolve()
            where = f"{f.relative_to(root)}:{no}: {target}"
            if not dest.exists():
                broken.append(f"{where}: no such file")
                continue
            if anchor and dest.suffix == ".md":
                if dest not in cache:
                    cache[dest] = anchors_of(dest)
                if urllib.parse.unquote(anchor).lower() not in cache[dest]:
                    broken.append(f"{where}: no heading with that anchor in {dest.relative_to(root)}")

for b in broken:
    print(b)
print(f"{len(files)} files, {len(broken)} broken links")
sys.exit(1 if broken else 0)
