#!/usr/bin/python3
"""Writes the benchmark's input trees, the same bytes for the same arguments.

  make_tree.py small DEST FILES DIRS   FILES text files of 0-4096 bytes spread
                                       over DIRS directories, two levels deep
  make_tree.py big DEST FILES          FILES random binary files of 0.5-2 MiB
                                       in ten directories
  make_tree.py cookiecutter TREE JSON  the cookiecutter.json for TREE: the one
                                       variable, and the files that hold Jinja
                                       syntax (GitHub's ${{ }}) copied unrendered,
                                       as their author would have to

Small files are text (base64 lines) so that cookiecutter renders them as it
would a real template; big files are binary, which cookiecutter copies as is.
"""
import base64
import json
import os
import random
import sys


def small(dest, files, dirs):
    rnd = random.Random(f"small-{files}-{dirs}")
    # One directory in 25 sits at the top level, the others one level below.
    top = max(1, dirs // 25)
    paths = [f"mod{t:02d}" for t in range(top)]
    for s in range(dirs - top):
        paths.append(f"mod{s % top:02d}/pkg{s // top:02d}")
    for p in paths:
        os.makedirs(os.path.join(dest, p), exist_ok=True)
    for i in range(files):
        size = rnd.randint(0, 4096)
        text = base64.b64encode(rnd.randbytes(size)).decode()
        body = "\n".join(text[k:k + 63] for k in range(0, len(text), 63))
        data = (body + "\n").encode()[:size]
        with open(os.path.join(dest, paths[i % dirs], f"file{i:04d}.py"), "wb") as f:
            f.write(data)


def big(dest, files):
    rnd = random.Random(f"big-{files}")
    for i in range(files):
        d = os.path.join(dest, f"data{i % 10:02d}")
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, f"blob{i:03d}.bin"), "wb") as f:
            f.write(rnd.randbytes(rnd.randint(512 * 1024, 2 * 1024 * 1024)))


def cookiecutter(tree, json_path):
    verbatim = []
    for top, dirs, files in os.walk(tree):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(top, f)
            with open(path, "rb") as stream:
                data = stream.read()
            if b"{{" in data or b"{%" in data or b"{#" in data:
                verbatim.append(os.path.relpath(path, tree))
    context = {"project_slug": "app"}
    if verbatim:
        context["_copy_without_render"] = verbatim
    with open(json_path, "w") as f:
        json.dump(context, f, indent=2)


def main(argv):
    if len(argv) == 5 and argv[1] == "small":
        small(argv[2], int(argv[3]), int(argv[4]))
    elif len(argv) == 4 and argv[1] == "big":
        big(argv[2], int(argv[3]))
    elif len(argv) == 4 and argv[1] == "cookiecutter":
        cookiecutter(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
