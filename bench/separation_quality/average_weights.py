#!/usr/bin/env python3
"""Averages mask-estimator weight files of one shape (written by train.py),
parameter by parameter, into one.

Runs warm-started from the same weights stay close enough to one another that
their average is itself a good estimator, and on songs none of them trained
on a slightly better one than any of them alone: what each run learnt of its
own clips averages out, what they share stays.

Usage: average_weights.py OUT.bin IN.bin IN.bin [...]
"""
import struct
import sys

import numpy as np


def split(data):
    """The file's header (everything before the first layer) and its weights."""
    context = struct.unpack("<i", data[36:40])[0]
    bands = struct.unpack("<i", data[20:24])[0]
    start = 40 + 4 * context + 4 * (bands + 1) + 4
    return data[:start], np.frombuffer(data[start:], "<f4")


def main():
    out, paths = sys.argv[1], sys.argv[2:]
    if not paths:
        raise SystemExit(__doc__)
    parts = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        if data[:8] != b"QMMASK01":
            raise SystemExit(f"{path} is not a mask estimator")
        parts.append(split(data))
    header, first = parts[0]
    for path, (h, w) in zip(paths, parts):
        if h != header or len(w) != len(first):
            raise SystemExit(f"{path} is of another shape than {paths[0]}")
    mean = np.mean([w.astype(np.float64) for _, w in parts], axis=0)
    with open(out, "wb") as f:
        f.write(header + mean.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
