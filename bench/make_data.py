#!/usr/bin/env python3
"""Writes the benchmark's number text file: COUNT random numbers from -32768
to 65535, 16 to a CR LF line, from a fixed seed, so every run reads the same
bytes."""
import random
import sys


def main():
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000_000
    rng = random.Random(20261222)
    with open(path, "wb") as out:
        done = 0
        while done < count:
            n = min(16, count - done)
            line = " ".join(str(rng.randint(-32768, 65535)) for _ in range(n))
            out.write(line.encode("ascii") + b"\r\n")
            done += n


if __name__ == "__main__":
    main()
