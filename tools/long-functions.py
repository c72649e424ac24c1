#!/usr/bin/python3
"""List the functions of C++ sources longer than a number of lines.

Usage: tools/long-functions.py [--min N] [FILE|DIR ...]   (default: --min 100 src)

A function is a brace block opened at namespace level whose opening line
(or the text before the brace) holds a ')' : records, enums, tables and
namespaces are not counted.  Lines are counted from the line of the
signature's start to the closing brace.  Output: lines, file:line, name,
longest first.
"""
import argparse
import os
import re
import sys


def strip_code(text):
    """Blank out comments, string and character literals, keeping newlines."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i-1].isalnum() or text[i-1] == '_')):
            k = text.find("(", i + 2)
            delim = ")" + text[i + 2:k] + '"'
            j = text.find(delim, k)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        code = strip_code(f.read())
    lines = code.split("\n")
    depth = 0
    ns_depths = []          # depths at which a namespace or extern block opened
    head_start = None       # line where the current top-level text began
    head = ""
    found = []
    opened = None
    for lineno, line in enumerate(lines, 1):
        if line.lstrip().startswith("#"):
            continue
        for ch in line:
            top = depth == len(ns_depths)
            if top and opened is None:
                if head_start is None and not ch.isspace():
                    head_start = lineno
                if ch not in "{};":
                    head += ch
            if ch == "{":
                if top and opened is None:
                    h = head.strip()
                    if re.match(r"(namespace\b|extern\s*$)", h) or h.startswith("extern"):
                        ns_depths.append(depth + 1)
                    elif ")" in h and not re.search(r"=\s*$", h):
                        name = re.search(r"([~\w:]+)\s*\(", h)
                        opened = (head_start, name.group(1) if name else h[:40], depth + 1)
                    head, head_start = "", None
                depth += 1
            elif ch == "}":
                depth -= 1
                if opened and depth == opened[2] - 1:
                    found.append((lineno - opened[0] + 1, path, opened[0], opened[1]))
                    opened = None
                    head, head_start = "", None
                elif ns_depths and depth == ns_depths[-1] - 1:
                    ns_depths.pop()
                    head, head_start = "", None
            elif ch == ";" and depth == len(ns_depths) and opened is None:
                head, head_start = "", None
    return found


def main(argv):
    parser = argparse.ArgumentParser(
        prog="long-functions.py",
        description="List the functions of C++ sources longer than a number "
                    "of lines, longest first.")
    parser.add_argument("--min", type=int, default=100, metavar="N",
                        help="list functions longer than N lines (default 100)")
    parser.add_argument("paths", nargs="*", metavar="FILE|DIR",
                        help="sources, or folders whose .cpp, .h and .cc files "
                             "are read (default: src)")
    args = parser.parse_args(argv)
    paths = []
    for a in args.paths or ["src"]:
        if os.path.isdir(a):
            for name in sorted(os.listdir(a)):
                if name.endswith((".cpp", ".h", ".cc")):
                    paths.append(os.path.join(a, name))
        elif os.path.isfile(a):
            paths.append(a)
        else:
            parser.error(f"no such file or folder: {a}")
    rows = [r for p in paths for r in functions(p) if r[0] > args.min]
    for length, path, line, name in sorted(rows, key=lambda r: (-r[0], r[1], r[2])):
        print(f"{length:5d}  {path}:{line}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
