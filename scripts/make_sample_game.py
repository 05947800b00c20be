#!/usr/bin/env python3
"""A sample game build for the demo and the publishing tests: nested folders,
files of assorted sizes (some repetitive, some random, one large), Thai names,
a hidden file, an empty file, and the game's starter. The same arguments give
the same bytes.

  make_sample_game.py --out DIR --starter FILE [--files N] [--large-mib M] [--seed S]
"""
import argparse
import os
import random
import shutil

FOLDERS = ["maps", "maps/harbor", "textures", "textures/ui", "sounds", "sounds/ambient", "scripts",
           "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22"]  # "Thai language"
THAI_NAME = "\u0e41\u0e1c\u0e19\u0e17\u0e35\u0e48 %d.dat"  # "map N.dat"


def content(rng, size):
    """Runs of repeated bytes between random stretches: compresses like game data, roughly."""
    out = bytearray()
    while len(out) < size:
        run = min(size - len(out), rng.choice((512, 4096, 65536)))
        if rng.random() < 0.5:
            out += rng.randbytes(run)
        else:
            out += bytes([rng.randrange(256)]) * run
    return bytes(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--starter", required=True, help="program installed as VelLauncher.exe")
    p.add_argument("--files", type=int, default=300)
    p.add_argument("--large-mib", type=int, default=50)
    p.add_argument("--seed", type=int, default=14)
    args = p.parse_args()
    rng = random.Random(args.seed)

    def write(relative, data):
        path = os.path.join(args.out, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    for i in range(args.files):
        folder = FOLDERS[i % len(FOLDERS)]
        name = THAI_NAME % i if folder == FOLDERS[-1] else "asset-%03d.dat" % i
        size = int(rng.choice((1, 4, 16, 64, 256)) * 1024 * rng.uniform(0.5, 2.0))
        write(os.path.join(folder, name), content(rng, size))
    write("GameAssembly.dll", rng.randbytes(300000))
    write(os.path.join("maps", "harbor.dat"), b"harbour map\n" * 2000)
    write(".settings", b"hidden files are published too\n")
    write(os.path.join("sounds", "silence.wav"), b"")
    if args.large_mib:
        write(os.path.join("data", "world.pak"), content(rng, args.large_mib << 20))
    starter = os.path.join(args.out, "VelLauncher.exe")
    shutil.copyfile(args.starter, starter)
    shutil.copymode(args.starter, starter)


if __name__ == "__main__":
    main()
