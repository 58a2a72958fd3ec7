#!/usr/bin/env python3
"""Compares two snapshots of a Wine user's state: an exported HKEY_CURRENT_USER
(.reg, UTF-16 as Wine's reg writes it) and a list of the user's files.

  state_diff.py BEFORE_REG AFTER_REG BEFORE_FILES AFTER_FILES [--allow REGEX]...

Every key, value and file that was added, removed or changed is printed,
except those matching an --allow pattern (matched against "key [KEY]",
"value [KEY] NAME" and "file PATH"). Exit code 1 when anything is left."""
import re
import sys


def read_reg(path):
    raw = open(path, "rb").read()
    text = raw.decode("utf-16") if raw[:2] in (b"\xff\xfe", b"\xfe\xff") else raw.decode("utf-8", "replace")
    keys, key, pending = {}, None, ""
    for line in text.replace("\r", "").split("\n"):
        if pending:
            line, pending = pending + line.lstrip(), ""
        if line.endswith("\\") and key is not None and not line.startswith("["):
            pending = line[:-1]
            continue
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1].lower()
            keys.setdefault(key, {})
        elif key is not None and "=" in line:
            m = re.match(r'^(@|"(?:[^"\\]|\\.)*")=(.*)$', line)
            if m:
                keys[key][m.group(1).lower()] = m.group(2)
    return keys


def main(argv):
    before_reg, after_reg, before_files, after_files = argv[1:5]
    allow = [re.compile(p, re.I) for i, p in enumerate(argv) if i > 0 and argv[i - 1] == "--allow"]
    changes = []
    a, b = read_reg(before_reg), read_reg(after_reg)
    for key in sorted(set(a) | set(b)):
        if key not in a:
            changes.append(f"added key [{key}]")
        elif key not in b:
            changes.append(f"removed key [{key}]")
        for name in sorted(set(a.get(key, {})) | set(b.get(key, {}))):
            old, new = a.get(key, {}).get(name), b.get(key, {}).get(name)
            if old != new:
                changes.append(f"{'added' if old is None else 'removed' if new is None else 'changed'} "
                               f"value [{key}] {name}")
    fa = set(open(before_files).read().split("\n")) - {""}
    fb = set(open(after_files).read().split("\n")) - {""}
    changes += [f"added file {p}" for p in sorted(fb - fa)] + [f"removed file {p}" for p in sorted(fa - fb)]
    left = [c for c in changes if not any(p.search(c.split(" ", 1)[1]) for p in allow)]
    for c in left:
        print(c)
    return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
