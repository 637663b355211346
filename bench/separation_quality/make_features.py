#!/usr/bin/env python3
"""Writes a rendered song's band amplitudes (features.song_features) as a
float16 array OUT.npy, from FOLDER/<Stem>.wav, using the first SECONDS.

Usage: make_features.py FOLDER SECONDS OUT.npy
"""
import sys

import numpy as np

import features


def main():
    folder, seconds, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    limit = int(seconds * features.SAMPLE_RATE)
    stems = []
    for name in features.STEMS:
        try:
            stems.append(features.read_wav(f"{folder}/{name}.wav")[:limit])
        except (OSError, ValueError):
            stems.append(np.zeros((0, 2), np.float32))
    length = max(len(s) for s in stems)
    stems = [np.pad(s, ((0, length - len(s)), (0, 0))) for s in stems]
    np.save(out, features.song_features(stems).astype(np.float16))


if __name__ == "__main__":
    main()
