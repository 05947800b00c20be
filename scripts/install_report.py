#!/usr/bin/env python3
"""What a launcher run did to an installation, and whether it now holds the
game build byte for byte.

  install_report.py snapshot LAYOUT.json INSTALL BEFORE.json
      records every file of INSTALL/DataNew (or, before the first start, of the
      old INSTALL/Data layout, which the launcher moves to DataNew)
  install_report.py report LAYOUT.json BEFORE.json INSTALL SOURCE
      prints the files installed, repaired, removed and kept; exits 1 when
      INSTALL/DataNew differs from SOURCE beyond the kept (protected) entries

LAYOUT.json holds the launcher's own names for these folders and entries, as
the build's print_install_layout writes them.
"""
import hashlib
import json
import os
import sys


def files(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return found


def protected(layout, relative):
    """Kept by the launcher though unlisted: its kept file, and whatever lies directly in its kept folder."""
    parts = relative.split(os.sep)
    return relative == layout["keptFile"] or (len(parts) == 2 and parts[0] == layout["keptFolder"])


def main():
    with open(sys.argv[2], encoding="utf-8") as f:
        layout = json.load(f)
    if sys.argv[1] == "snapshot":
        install, out = sys.argv[3:5]
        root = os.path.join(install, layout["installFolder"])
        if not os.path.isdir(root):
            root = os.path.join(install, layout["oldInstallFolder"])
        with open(out, "w") as f:
            json.dump(files(root) if os.path.isdir(root) else {}, f)
        return 0
    before_file, install, source = sys.argv[3:6]
    before = json.load(open(before_file))
    after, wanted = files(os.path.join(install, layout["installFolder"])), files(source)
    installed = sorted(p for p in after if p not in before)
    repaired = sorted(p for p in after if p in before and before[p] != after[p])
    removed = sorted(p for p in before if p not in after)
    kept = sorted(p for p in after if p not in wanted)
    for label, paths in (("installed", installed), ("repaired", repaired), ("removed", removed),
                         ("kept though unlisted", kept)):
        shown = ", ".join(paths[:6]) + (", ..." if len(paths) > 6 else "")
        print("  %-21s %4d  %s" % (label, len(paths), shown))
    wrong = sorted(p for p in wanted if after.get(p) != wanted[p]) + [p for p in kept if not protected(layout, p)]
    if wrong:
        print("  differs from the game build: %s" % ", ".join(wrong[:10]))
        return 1
    print("  %s holds the game build byte for byte" % layout["installFolder"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
