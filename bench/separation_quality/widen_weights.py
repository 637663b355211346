#!/usr/bin/env python3
"""Widens a mask estimator (written by train.py) without changing what it
computes, so that a larger network can go on from trained weights.

The new units of the code and hidden layers get small random weights from
everything below them and zero weights to everything above them: until
training moves those, the network gives the same masks as before. A run that
goes on from the result needs the new widths (QM_ENCODED, QM_HIDDEN).

Usage: widen_weights.py IN.bin OUT.bin ENCODED HIDDEN [SEED]
"""
import struct
import sys

import numpy as np

from train import LayerReader, read_header


def main():
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    source, target = sys.argv[1], sys.argv[2]
    encoded, hidden = int(sys.argv[3]), int(sys.argv[4])
    rng = np.random.default_rng(int(sys.argv[5]) if len(sys.argv) == 6 else 0)
    with open(source, "rb") as f:
        data = f.read()
    header, start = read_header(data, source)
    bands, stems, old_encoded, old_hidden, context = header[3:8]
    if encoded < old_encoded or hidden < old_hidden:
        raise SystemExit(f"{source} is already wider than that")

    reader = LayerReader(data, start)

    def grown(w, b, rows, columns, spread):
        """w [old rows][old columns] in the top left of [rows][columns], zero
        to the right; the new rows draw on every column at half the old spread."""
        out = np.zeros((rows, columns), np.float32)
        out[:w.shape[0], :w.shape[1]] = w
        out[w.shape[0]:] = rng.standard_normal((rows - w.shape[0], columns)) * 0.5 * spread
        return out, np.concatenate([b, np.zeros(rows - len(b), np.float32)])

    w, b = reader.take(old_encoded, 2 * bands)
    layers = [grown(w, b, encoded, 2 * bands, w.std())]
    # The context layer's columns are frame by frame: each frame's codes widen.
    w, b = reader.take(old_hidden, context * old_encoded)
    wide = np.pad(w.reshape(old_hidden, context, old_encoded), ((0, 0), (0, 0), (0, encoded - old_encoded)))
    layers.append(grown(wide.reshape(old_hidden, -1), b, hidden, context * encoded, w.std()))
    w, b = reader.take(old_hidden, old_hidden)
    layers.append(grown(w, b, hidden, hidden, w.std()))
    w, b = reader.take(stems * bands, old_hidden)
    layers.append(grown(w, b, stems * bands, hidden, w.std()))
    if not reader.at_end():
        raise SystemExit(f"{source} is not of the shape its header gives")

    with open(target, "wb") as f:
        f.write(data[:8])
        f.write(struct.pack("<8i", *header[:5], encoded, hidden, context))
        f.write(data[40:start])
        for w, b in layers:
            f.write(w.astype("<f4").tobytes())
            f.write(b.astype("<f4").tobytes())


if __name__ == "__main__":
    main()
