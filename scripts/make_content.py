#!/usr/bin/env python3
"""Builds a content server tree (launcher manifest, news, game manifest and
compressed game files) from a folder of game files, for the demo and the
end-to-end tests.

  make_content.py --out DIR --base-url https://localhost:8443/ --version v0.4.4
                  --game DIR [--news-pictures DIR] [--starter FILE]

Game files are compressed with the zstd tool (one frame that declares its
content size) and hashed with `xxhsum -H3`, the same XXH3-64 the launcher uses.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys


def xxh3(path):
    out = subprocess.run(["xxhsum", "-H3", path], check=True, capture_output=True, text=True).stdout
    return int(out.strip().split("=")[-1].strip(), 16)


def compress(source, target):
    os.makedirs(os.path.dirname(target), exist_ok=True)
    subprocess.run(["zstd", "-q", "-f", "-19", "--no-check", "--content-size", source, "-o", target], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--base-url", required=True, help="the server root, ending with /")
    parser.add_argument("--version", required=True, help="the launcher version to publish as current")
    parser.add_argument("--game", required=True, help="folder whose files make the game")
    parser.add_argument("--starter", help="program installed as VelLauncher.exe")
    parser.add_argument("--news-pictures", help="folder with news-1.webp .. news-3.webp")
    args = parser.parse_args()

    launcher = os.path.join(args.out, "kzpnew", "launcher")
    game = os.path.join(args.out, "kzpnew", "game")
    os.makedirs(launcher, exist_ok=True)
    launcher_url = args.base_url + "kzpnew/launcher/"

    with open(os.path.join(launcher, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"version": args.version, "hash": 0, "downloadUrl": launcher_url + "Launcher_" + args.version + ".exe"}, f, indent=4)

    news = [
        ("Harbour Festival", "Lanterns light the old harbour this week: sail in, trade and win rare lures.",
         "14 Dec 2026", "Event"),
        ("The Kestrel Rises", "A new mount takes wing above the northern peaks. ข่าวใหม่สำหรับนักผจญภัยทุกคน",
         "10 Dec 2026", "Update"),
        ("Winter Lantern Night", "Join the guilds under the lanterns for double rewards all weekend.",
         "02 Dec 2026", "News"),
    ]
    items = []
    for i, (title, description, date, kind) in enumerate(news, start=1):
        name = "news-%d.webp" % i
        if args.news_pictures:
            shutil.copyfile(os.path.join(args.news_pictures, name), os.path.join(launcher, name))
        items.append({"image": launcher_url + name, "title": title, "description": description, "date": date,
                      "type": kind, "link": args.base_url + "news/%d" % i})
    with open(os.path.join(launcher, "data.json"), "w", encoding="utf-8") as f:
        json.dump({"news": items}, f, ensure_ascii=False, indent=2)

    files = []
    sources = []
    for root, _, names in os.walk(args.game):
        for name in sorted(names):
            full = os.path.join(root, name)
            sources.append((os.path.relpath(full, args.game), full))
    if args.starter:
        sources.append(("VelLauncher.exe", args.starter))
    for relative, full in sorted(sources):
        listed = relative.replace(os.sep, "\\")
        target = os.path.join(game, "data", relative.replace(os.sep, "/") + ".kzp")
        compress(full, target)
        files.append({"path": listed, "hash": xxh3(full), "size": os.path.getsize(target)})
    with open(os.path.join(game, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump({"files": files}, f, ensure_ascii=False, indent=2)
    print("content for %d game files in %s" % (len(files), args.out))


if __name__ == "__main__":
    sys.exit(main())
