#!/usr/bin/env python3
"""What a launcher run did to an installation, and whether it now holds the
game build byte for byte.

  install_report.py snapshot INSTALL BEFORE.json
      records every file of INSTALL/DataNew (or, before the first start, of the
      old INSTALL/Data layout, which the launcher moves to DataNew)
  install_report.py report BEFORE.json INSTALL SOURCE
      prints the files installed, repaired, removed and kept; exits 1 when
      INSTALL/DataNew differs from SOURCE beyond the kept (protected) entries
"""
import hashlib
import json
import os
import sys

PROTECTED = ("VelClient.dll", "Screenshots")


def files(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def protected(relative):
    first = relative.split(os.sep)[0]
    return relative == PROTECTED[0] or (first == PROTECTED[1] and relative.count(os.sep) == 1)


def main():
    if sys.argv[1] == "snapshot":
        install, out = sys.argv[2:4]
        root = os.path.join(install, "DataNew")
        if not os.path.isdir(root):
            root = os.path.join(install, "Data")
        with open(out, "w") as f:
            json.dump(files(root) if os.path.isdir(root) else {}, f)
        return 0
    before_file, install, source = sys.argv[2:5]
    before = json.load(open(before_file))
    after, wanted = files(os.path.join(install, "DataNew")), files(source)
    installed = sorted(p for p in after if p not in before)
    repaired = sorted(p for p in after if p in before and before[p] != after[p])
    removed = sorted(p for p in before if p not in after)
    kept = sorted(p for p in after if p not in wanted)
    for label, paths in (("installed", installed), ("repaired", repaired), ("removed", removed),
                         ("kept though unlisted", kept)):
        shown = ", ".join(paths[:6]) + (", ..." if len(paths) > 6 else "")
        print("  %-21s %4d  %s" % (label, len(paths), shown))
    wrong = sorted(p for p in wanted if after.get(p) != wanted[p]) + [p for p in kept if not protected(p)]
    if wrong:
        print("  differs from the game build: %s" % ", ".join(wrong[:10]))
        return 1
    print("  DataNew holds the game build byte for byte")
    return 0


if __name__ == "__main__":
    sys.exit(main())
