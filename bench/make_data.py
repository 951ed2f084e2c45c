#!/usr/bin/env python3
"""Writes the benchmark's number text files, from a fixed seed, so every run
reads the same bytes.

    python3 bench/make_data.py PATH [COUNT] [--shape SHAPE] [--table TABLE]

COUNT numbers (20 million unless given) go to PATH. The default shape,
mixed, is the standard file: random numbers from -32768 to 65535, 16 to a
CR LF line. --table also writes TABLE, the bytes nqpack must make of the
text (each number modulo 256, as Python's % gives it), so that the
benchmark checks nqpack against numbers it never had to read back.
"""
import argparse
import collections
import os
import random

SEED = 20261222

# A file of this size still takes only a fraction of a second to convert,
# and all the shapes together stay well inside a page cache.
MAX_BYTES = 250_000_000

# What a shape's numbers are and how they are written: values from low to
# high, per_line of them to a line, sep between them, end after each line
# (None: no line end at all, one single line), form turns a value into text.
# The shapes are those of shapes.txt, which the reader's micro-benchmark
# reads too.
Shape = collections.namedtuple("Shape", "low high per_line sep end form about")


def read_shapes(path=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                  "shapes.txt")):
    shapes = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            name, low, high, per_line, sep, end, form, about = \
                line.split(maxsplit=7)
            shapes[name] = Shape(
                int(low), int(high), int(per_line),
                {"space": " ", "tab": "\t"}[sep],
                {"crlf": "\r\n", "lf": "\n", "none": None}[end],
                {"-": str, "+": "+{}".format}.get(
                    form, ("{:0" + form[1:] + "d}").format),
                about.strip())
    return shapes


SHAPES = read_shapes()


def count_for(name, count):
    """How many numbers a file of this shape gets: COUNT, or fewer where
    COUNT of them could pass MAX_BYTES (rounded down to 100,000s)."""
    shape = SHAPES[name]
    longest = max(len(shape.form(shape.low)), len(shape.form(shape.high)))
    per_number = longest + max(len(shape.sep), len(shape.end or ""))
    return min(count, MAX_BYTES // per_number // 100_000 * 100_000)


def write(path, count, name="mixed", table_path=None):
    shape = SHAPES[name]
    rng = random.Random(SEED)
    table = open(table_path, "wb") if table_path else None
    with open(path, "wb") as out:
        done = 0
        while done < count:
            n = min(shape.per_line, count - done)
            values = [rng.randint(shape.low, shape.high) for _ in range(n)]
            text = shape.sep.join(shape.form(v) for v in values)
            if shape.end is None:
                # One line: the groups are joined like the numbers in them.
                if done:
                    text = shape.sep + text
            else:
                text += shape.end
            out.write(text.encode("ascii"))
            if table:
                table.write(bytes(v % 256 for v in values))
            done += n
    if table:
        table.close()


def main():
    parser = argparse.ArgumentParser(
        description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog="shapes: " + "; ".join(f"{name}: {shape.about}"
                                      for name, shape in SHAPES.items()))
    parser.add_argument("path")
    parser.add_argument("count", nargs="?", type=int, default=20_000_000)
    parser.add_argument("--shape", choices=SHAPES, default="mixed")
    parser.add_argument("--table", help="also write the byte table nqpack must make")
    args = parser.parse_args()
    write(args.path, args.count, args.shape, args.table)


if __name__ == "__main__":
    main()
