#!/usr/bin/env python3
"""Averages mask-estimator weight files of one shape (written by train.py),
parameter by parameter, into one.

Runs warm-started from the same weights stay close enough to one another that
their average is itself a good estimator, and on songs none of them trained
on a slightly better one than any of them alone: what each run learnt of its
own clips averages out, what they share stays.

Usage: average_weights.py OUT.bin IN.bin IN.bin [...]
"""
import sys

import numpy as np

from train import read_header


def main():
    out, paths = sys.argv[1], sys.argv[2:]
    if not paths:
        raise SystemExit(__doc__)
    parts = []
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        _, start = read_header(data, path)
        parts.append((data[:start], np.frombuffer(data[start:], "<f4")))
    header, first = parts[0]
    for path, (h, w) in zip(paths, parts):
        if h != header or len(w) != len(first):
            raise SystemExit(f"{path} is of another shape than {paths[0]}")
    mean = np.mean([w.astype(np.float64) for _, w in parts], axis=0)
    with open(out, "wb") as f:
        f.write(header + mean.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
