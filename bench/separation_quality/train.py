#!/usr/bin/env python3
"""Trains the spectral separator's mask estimator and writes its weights.

The estimator sees, for every short-time frame, the mixture's band energies
(features.py: mid and side, in logarithms) of a few frames around it, and
gives every band a share per stem (a softmax across the six stems, so the
shares add up to one). The separator applies a band's shares to all of its
bins, as soft (Wiener-like) masks.

Loss: the separator is judged by SDR, so the loss is minus the SDR of every
stem, in both layouts (six stems, and four with Guitar, Piano and Other as
one), over a batch of 1.5 s clips taken as one song (each clip brought to the
same loudness). Within a band, with mask m, mixture energy X and stem energy
S, the masked stem's error energy is m²X − 2mS + S when the stems are
uncorrelated, which needs only band energies. Energy put into a stem that is
silent counts as error like any other.

Augmentation: random gains per stem (sometimes muting one), then the mixture's
band energies are the stems' sum; and a random overall level.

Usage: train.py DATA_DIR OUT.bin [--minutes M] [--threads N] [--seed S]
                [--init EARLIER.bin] [--rate R] [--keep best|last]
                [--made-up-share F]
   DATA_DIR holds train-*/<song>.npy (build_training_set.sh), never the
   held-out set. --init goes on from weights an earlier run wrote. OUT.bin
   gets the weights that did best on the songs set aside, or with --keep last
   those of the last step (for a set too small to set enough songs aside).
   --made-up-share draws that share of the clips from the made-up songs
   (make_songs.py) and the rest from the others, whatever their numbers. For
   experiments, QM_ENCODED and QM_HIDDEN set the layer widths (256, 512),
   QM_DROPOUT and QM_DECAY the regularisation (0.1, 0.01), QM_BACK and
   QM_AHEAD the context, QM_TILT, QM_WIDTH, QM_REMIX and QM_MUTE_VOCALS the
   augmentation.
"""
import argparse
import glob
import math
import os

# OpenBLAS (libopenblas0-pthread, which build_training_set.sh installs: the
# reference BLAS is some fifteen times slower) takes its thread count from here.
# One thread: on a machine busy with other work, threads that wait for each
# other at every operation made a step ten times slower than one thread alone.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import random
import struct
import time
import zlib

import numpy as np
import torch

import features

STEMS = len(features.STEMS)
BANDS = features.BANDS
# Frames of context: QM_BACK back (8) and QM_AHEAD of look-ahead (3).
OFFSETS = list(range(-int(os.environ.get("QM_BACK", 8)), int(os.environ.get("QM_AHEAD", 3)) + 1))
ENCODED = int(os.environ.get("QM_ENCODED", 256))
HIDDEN = int(os.environ.get("QM_HIDDEN", 512))
DROPOUT = float(os.environ.get("QM_DROPOUT", 0.1))
# Augmentation beyond gains: a random smooth tilt of every stem's spectrum, of up
# to QM_TILT (6) dB (soundfonts voice the same instrument brighter or duller), and a
# random stereo width per stem unless QM_WIDTH is 0 (mid against side energy, the
# stem's total kept, as panning a source does).
TILT = float(os.environ.get("QM_TILT", 6))
WIDTH = os.environ.get("QM_WIDTH", "1") == "1"
# The share of clips whose stems come from different songs (QM_REMIX, 0.5): new
# combinations of instruments from the same recordings.
REMIX = float(os.environ.get("QM_REMIX", 0.5))
# The chance that an augmented clip loses a stem, and its Vocals (QM_MUTE_VOCALS,
# MUTE unless set): clips whose tune is left to the other instruments, which a
# melody-taking estimator must learn not to call Vocals.
MUTE = 0.12
MUTE_VOCALS = float(os.environ.get("QM_MUTE_VOCALS", MUTE))
CLIP = 128
FLOOR = 1e-3  # −30 dB of the mixture: where a stem absent from a song stops counting
ENERGY_FLOOR = 1e-3  # added before the logarithm: far below any audible band
# How the loss scores a batch: "song" or "clip" (sdr_loss).
LOSS = os.environ.get("QM_LOSS", "song")
if LOSS not in ("song", "clip"):
    raise SystemExit("QM_LOSS is song or clip")
# A warm start's learning rate rises over its first QM_WARMUP (300) steps, so that
# the optimiser's first steps, before it knows the gradients' scale, do not throw
# the earlier run's weights away.
WARMUP = int(os.environ.get("QM_WARMUP", 300))


class Estimator(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.encode = torch.nn.Linear(2 * BANDS, ENCODED)
        # One weight matrix per frame of context: a convolution along time.
        self.hidden1 = torch.nn.Conv1d(ENCODED, HIDDEN, len(OFFSETS))
        self.hidden2 = torch.nn.Linear(HIDDEN, HIDDEN)
        self.out = torch.nn.Linear(HIDDEN, STEMS * BANDS)
        self.drop = torch.nn.Dropout(DROPOUT)

    def forward(self, x):
        """x: [batch, frames, 2·BANDS] of normalised log energies; returns
        masks [batch, frames − span, STEMS, BANDS] for the frames that have
        their whole context."""
        e = torch.relu(self.encode(x))
        frames = x.shape[1] - (OFFSETS[-1] - OFFSETS[0])
        h = self.drop(torch.relu(self.hidden1(self.drop(e).transpose(1, 2)).transpose(1, 2)))
        h = self.drop(torch.relu(self.hidden2(h)))
        logits = self.out(h).view(x.shape[0], frames, STEMS, BANDS)
        return torch.softmax(logits, dim=2)


def load(data, skip=()):
    songs = []
    for path in sorted(glob.glob(os.path.join(data, "train-*", "*.npy"))):
        if path in skip or path.endswith(".tmp.npy"):  # skip, or still being written
            continue
        # Mapped, not read: the pages are shared by every trainer on the machine
        # and only the clips drawn are ever read.
        a = np.load(path, mmap_mode="r")
        if a.shape[2] > CLIP + 20:
            songs.append((path, a))
    return songs


def log_features(mid, side):
    return torch.log(torch.cat([mid, side], dim=-1) + ENERGY_FLOOR)


# Share of the clips drawn from the made-up songs; None draws every song alike.
MADE_UP_SHARE = None


def made_up(path):
    return os.path.basename(path).startswith("synth-")


def picker(songs, rng):
    """Draws a song, from the made-up ones MADE_UP_SHARE of the time."""
    if MADE_UP_SHARE is None:
        return lambda: songs[rng.randrange(len(songs))]
    groups = ([s for s in songs if made_up(s[0])], [s for s in songs if not made_up(s[0])])
    def pick():
        group = groups[0] if rng.random() < MADE_UP_SHARE else groups[1]
        group = group or groups[0] or groups[1]
        return group[rng.randrange(len(group))]
    return pick


def batch(songs, size, rng, augment=True):
    span = OFFSETS[-1] - OFFSETS[0]
    length = CLIP + span
    pick = picker(songs, rng)
    stems_mid, stems_side, mix_mid, mix_side = [], [], [], []
    for _ in range(size):
        _, a = pick()
        start = rng.randrange(a.shape[2] - length)
        clip = a[:, :, start:start + length].astype(np.float32) ** 2  # energies
        remixed = augment and rng.random() < REMIX
        if remixed:  # every stem from a song and a time of its own
            for s in range(STEMS):
                _, other = pick()
                at = rng.randrange(other.shape[2] - length)
                clip[s] = other[s, :, at:at + length].astype(np.float32) ** 2
        if remixed or (augment and rng.random() < 0.7):
            gains = np.array([10 ** (rng.uniform(-9, 6) / 10) for _ in range(STEMS)], np.float32)
            for s in range(STEMS):
                if rng.random() < (MUTE_VOCALS if s == 0 else MUTE):
                    gains[s] = 0
            stems = clip[:STEMS] * gains[:, None, None, None]
            if TILT > 0:
                position = np.arange(BANDS, dtype=np.float32) / BANDS
                for s in range(STEMS):
                    db = sum(rng.uniform(-1, 1) * np.cos(np.pi * k * position) for k in (1, 2, 3))
                    stems[s] *= (10 ** (TILT / 3 * db / 10)).astype(np.float32)[None, None, :]
            if WIDTH:
                for s in range(STEMS):
                    share = rng.uniform(0, 0.5)  # of the stem's energy in the side
                    total = stems[s, 0] + stems[s, 1]
                    old_share = stems[s, 1] / (total + 1e-12)
                    blend = rng.random()  # keep some of the stem's own width
                    side = total * (blend * old_share + (1 - blend) * share)
                    stems[s, 0], stems[s, 1] = total - side, side
            mix = stems.sum(axis=0)
        else:
            stems, mix = clip[:STEMS], clip[STEMS]
        level = 10 ** (rng.uniform(-25, 10) / 10) if augment else 1.0
        stems_mid.append(stems[:, 0] * level)
        stems_side.append(stems[:, 1] * level)
        mix_mid.append(mix[0] * level)
        mix_side.append(mix[1] * level)
    t = lambda v: torch.from_numpy(np.stack(v))
    return t(stems_mid), t(stems_side), t(mix_mid), t(mix_side)


def sdr_loss(masks, stems_energy, mixture):
    """masks [B, T, K, F], stems_energy [B, K, T, F] (K stems, the mixture
    being their sum), mixture [B] the clips' energies; returns the mean over
    stems of −SDR in dB. Each clip is brought to the same loudness first. With
    QM_LOSS=song the batch is taken as one song (the clips' energies summed, as
    a song's SDR sums over the whole song); with clip every clip is scored as a
    song of its own and the scores averaged, so a stem that takes energy in a
    clip that lacks it is charged for that clip, not diluted by the others."""
    s = stems_energy.permute(0, 2, 1, 3)  # B, T, K, F
    x = s.sum(dim=2, keepdim=True)
    error = (masks * masks * x - 2 * masks * s + s).clamp(min=0).sum(dim=(1, 3))  # B, K
    signal = s.sum(dim=(1, 3))
    scale = 1 / (mixture[:, None] + 1e-3)
    error = error * scale
    signal = signal * scale
    if LOSS == "clip":
        return (10 * torch.log10((error + FLOOR) / (signal + FLOOR))).mean()
    floor = FLOOR * masks.shape[0]
    return (10 * torch.log10((error.sum(dim=0) + floor) / (signal.sum(dim=0) + floor))).mean()


def four(masks_or_energy, axis):
    v, g, p, b, d, o = [masks_or_energy.select(axis, i) for i in range(STEMS)]
    return torch.stack([v, b, d, g + p + o], dim=axis)


def losses(model, stems_mid, stems_side, mix_mid, mix_side, norm):
    x = (log_features(mix_mid, mix_side) - norm[0]) / norm[1]
    masks = model(x)
    lo = -OFFSETS[0]
    energy = (stems_mid + stems_side)[:, :, lo:lo + masks.shape[1]]
    mixture = energy.sum(dim=(1, 2, 3))
    six = sdr_loss(masks, energy, mixture)
    four_stems = sdr_loss(four(masks, 2), four(energy, 1), mixture)
    return four_stems, six


def export(model, norm, path):
    """Writes the weights as the separator reads them: a header, then each
    layer's matrix (row-major, [out][in]) and bias as little-endian float32.
    The input normalisation is folded into the first layer."""
    mean, std = norm[0].reshape(-1).double(), norm[1].reshape(-1).double()
    w = model.encode.weight.detach().double()
    b = model.encode.bias.detach().double()
    w_folded = w / std[None, :]
    b_folded = b - (w * (mean / std)[None, :]).sum(dim=1)
    layers = [(w_folded, b_folded)]
    # The convolution as one matrix over the frames' codes, frame by frame.
    conv = model.hidden1.weight.detach().double()  # [out][in][frame]
    layers.append((conv.permute(0, 2, 1).reshape(HIDDEN, -1), model.hidden1.bias.detach().double()))
    for layer in (model.hidden2, model.out):
        layers.append((layer.weight.detach().double(), layer.bias.detach().double()))
    with open(path, "wb") as f:
        f.write(b"QMMASK01")
        header = [features.SAMPLE_RATE, features.FFT_SIZE, features.HOP, BANDS, STEMS, ENCODED, HIDDEN,
                  len(OFFSETS)] + OFFSETS
        f.write(struct.pack("<%di" % len(header), *header))
        f.write(struct.pack("<%di" % (BANDS + 1), *features.EDGES.tolist()))
        f.write(struct.pack("<f", ENERGY_FLOOR))
        for weight, bias in layers:
            f.write(weight.float().numpy().astype("<f4").tobytes())
            f.write(bias.float().numpy().astype("<f4").tobytes())


def read_header(data, path):
    """The header fields of a file export() wrote (sample rate, frame size,
    hop, bands, stems, code width, hidden width, context frames) and where its
    first layer starts."""
    if data[:8] != b"QMMASK01":
        raise SystemExit(f"{path} is not a mask estimator")
    header = struct.unpack("<8i", data[8:40])
    return header, 40 + 4 * header[7] + 4 * (header[3] + 1) + 4


class LayerReader:
    """Reads the layers of a file export() wrote, one after another, from
    `pos` (where read_header says the first starts)."""

    def __init__(self, data, pos):
        self.data, self.pos = data, pos

    def take(self, rows, columns):
        """The next layer's weights [rows][columns] and bias."""
        w = np.frombuffer(self.data[self.pos:self.pos + 4 * rows * columns], "<f4").reshape(rows, columns)
        self.pos += 4 * rows * columns
        b = np.frombuffer(self.data[self.pos:self.pos + 4 * rows], "<f4")
        self.pos += 4 * rows
        return w, b

    def at_end(self):
        return self.pos == len(self.data)


def warm_start(model, norm, path):
    """Loads weights that export() wrote, undoing the folded normalisation for
    this run's own `norm`, so training can go on from an earlier run."""
    with open(path, "rb") as f:
        data = f.read()
    header, start = read_header(data, path)
    if header[3:7] != (BANDS, STEMS, ENCODED, HIDDEN) or header[7] != len(OFFSETS):
        raise SystemExit(f"{path} is of another shape")
    layers = LayerReader(data, start)

    def take(rows, columns):
        return tuple(torch.tensor(a.copy()) for a in layers.take(rows, columns))

    with torch.no_grad():
        w, b = take(ENCODED, 2 * BANDS)
        mean, std = norm[0].reshape(-1), norm[1].reshape(-1)
        model.encode.weight.copy_(w * std[None, :])
        model.encode.bias.copy_(b + (w * mean[None, :]).sum(dim=1))
        w, b = take(HIDDEN, len(OFFSETS) * ENCODED)
        model.hidden1.weight.copy_(w.reshape(HIDDEN, len(OFFSETS), ENCODED).permute(0, 2, 1))
        model.hidden1.bias.copy_(b)
        for layer, rows, columns in ((model.hidden2, HIDDEN, HIDDEN), (model.out, STEMS * BANDS, HIDDEN)):
            w, b = take(rows, columns)
            layer.weight.copy_(w)
            layer.bias.copy_(b)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data")
    parser.add_argument("out")
    parser.add_argument("--minutes", type=float, default=25)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--init", help="weights of an earlier run to start from")
    parser.add_argument("--rate", type=float, default=1e-3, help="the first learning rate")
    parser.add_argument("--keep", choices=("best", "last"), default="best",
                        help="the weights to write: best on the songs set aside, or the last step's")
    parser.add_argument("--made-up-share", type=float,
                        help="share of the clips drawn from the made-up songs (default: as many as they are)")
    args = parser.parse_args()
    global MADE_UP_SHARE
    MADE_UP_SHARE = args.made_up_share
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = random.Random(args.seed)

    songs = load(args.data)
    # Songs kept aside to pick the best weights: a fixed one in twelve by name,
    # in every soundfont, so runs share them and none is heard in training.
    aside = lambda path: zlib.crc32(os.path.basename(path).encode()) % 12 == 0
    validation = [song for song in songs if aside(song[0])]
    training = [song for song in songs if not aside(song[0])]
    print(f"{len(training)} training songs, {len(validation)} for validation", flush=True)

    # Feature normalisation from a sample of the training set.
    sample = batch(training, 256, rng)
    f = log_features(sample[2], sample[3]).reshape(-1, 2 * BANDS)
    norm = (f.mean(dim=0), f.std(dim=0) + 1e-3)

    model = Estimator()
    if args.init:
        warm_start(model, norm, args.init)
    decay = float(os.environ.get("QM_DECAY", 0.01))
    optimiser = torch.optim.AdamW(model.parameters(), lr=args.rate, weight_decay=decay)
    fixed = random.Random(7)
    checks = [batch(validation, 16, fixed, augment=False) for _ in range(16)]
    started = time.time()
    deadline = started + 60 * args.minutes
    step, best = 0, math.inf
    reloaded = time.time()
    while time.time() < deadline:
        if time.time() - reloaded > 300:  # songs the builder has finished since
            fresh = load(args.data, {path for path, _ in songs})
            training += [song for song in fresh if not aside(song[0])]
            songs += fresh
            reloaded = time.time()
            print(f"{len(training)} training songs", flush=True)
        progress = (time.time() - started) / (deadline - started)
        ramp = min(1.0, (step + 1) / WARMUP) if args.init and WARMUP else 1.0
        for group in optimiser.param_groups:  # cosine decay to a tenth
            group["lr"] = ramp * args.rate * (0.1 + 0.9 * 0.5 * (1 + math.cos(math.pi * progress)))
        model.train()
        l4, l6 = losses(model, *batch(training, 16, rng), norm)
        loss = l4 + 0.5 * l6
        optimiser.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        optimiser.step()
        step += 1
        if step % 100 == 0:
            model.eval()
            with torch.no_grad():
                v = [losses(model, *c, norm) for c in checks]
            v4 = sum(a for a, _ in v).item() / len(v)
            v6 = sum(b for _, b in v).item() / len(v)
            print(f"step {step} {time.time() - started:.0f}s train −SDR 4:{l4.item():.2f} 6:{l6.item():.2f} "
                  f"validation 4:{v4:.2f} 6:{v6:.2f}", flush=True)
            if v4 + 0.5 * v6 < best:
                best = v4 + 0.5 * v6
                if args.keep == "best":
                    export(model, norm, args.out)
    if args.keep == "last":
        export(model, norm, args.out)
    print(f"best validation {best:.2f}; {args.keep} weights in {args.out} after {step} steps")


if __name__ == "__main__":
    main()
