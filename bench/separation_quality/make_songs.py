#!/usr/bin/env python3
"""Writes short General MIDI songs made up from a seed, for the estimator's
training set: a chord progression in a random key and tempo, played by a
random band. The tunes are plain, but every stem's program is drawn from its
whole General MIDI family, so the estimator hears instruments the packaged
songs rarely use (voices and reeds carrying the melody among pads and organs,
most of all) in every register, stereo place and balance.

Usage: make_songs.py OUT_DIR COUNT [SEED] [--tunes-anywhere] [--voices-in-chords]
   (writes OUT_DIR/synth-SEED-NNNN.mid)
   --tunes-anywhere puts the tune on a voice, reed, pipe or lead only half the
   time, otherwise on a piano, mallet, organ, guitar, string, brass or ethnic
   program, and in a third of the songs adds a second tune in the other kind,
   so that carrying a tune is not by itself a sign of Vocals.
   --voices-in-chords gives a voice, reed, pipe or lead, about a third of the
   time, the chords, stabs, arpeggios or strums of another part.
"""
import os
import random
import struct
import sys

from split_midi import write_varlen as varlen

DIVISION = 480  # ticks per quarter note
SECONDS = 40

SCALES = {"major": [0, 2, 4, 5, 7, 9, 11], "minor": [0, 2, 3, 5, 7, 8, 10], "dorian": [0, 2, 3, 5, 7, 9, 10]}
PROGRESSIONS = [[0, 4, 5, 3], [0, 5, 3, 4], [0, 3, 4, 4], [5, 3, 0, 4], [0, 3, 0, 4], [1, 4, 0, 0],
                [0, 6, 5, 4], [0, 0, 3, 4], [3, 4, 2, 5], [0, 4, 5, 2, 3, 0, 3, 4]]

# 0-based General MIDI programs of every stem (split_midi.py's classes).
VOCAL_PROGRAMS = [52, 53, 54] * 4 + list(range(64, 88))
BASS_PROGRAMS = list(range(32, 40))
PIANO_PROGRAMS = list(range(0, 8))
GUITAR_PROGRAMS = list(range(24, 32))
OTHER_PROGRAMS = [p for p in range(8, 128) if not (24 <= p <= 39 or 52 <= p <= 54 or 64 <= p <= 87)
                  and p < 112]
# Programs that carry tunes without being Vocals: pianos, mallets, organs,
# guitars, strings and harp, brass, and the ethnic family (koto, sitar, fiddle...).
TUNE_PROGRAMS = list(range(0, 32)) + list(range(40, 52)) + list(range(56, 64)) + list(range(104, 112))


class Track:
    def __init__(self):
        self.events = []  # (tick, order, bytes)

    def add(self, tick, data, order=1):
        self.events.append((int(tick), order, bytes(data)))

    def note(self, channel, tick, length, pitch, velocity):
        pitch = max(0, min(127, pitch))
        self.add(tick, [0x90 | channel, pitch, max(1, min(127, velocity))], 2)
        self.add(tick + max(1, int(length)), [0x80 | channel, pitch, 0], 0)

    def encode(self):
        out, last = b"", 0
        for tick, _, data in sorted(self.events, key=lambda e: (e[0], e[1])):
            out += varlen(tick - last) + data
            last = tick
        out += b"\x00\xff\x2f\x00"
        return b"MTrk" + struct.pack(">I", len(out)) + out


def song(rng, tunes_anywhere=False, voices_in_chords=False):
    bpm = rng.uniform(70, 160)
    beat = DIVISION
    bar = 4 * beat
    bars = int(SECONDS * bpm / 60 / 4) + 1
    tonic = rng.randrange(12)
    scale = SCALES[rng.choice(list(SCALES))]
    progression = rng.choice(PROGRESSIONS)

    def chord(bar_index):
        degree = progression[bar_index % len(progression)]
        return [tonic + scale[(degree + k) % 7] + 12 * ((degree + k) // 7) for k in (0, 2, 4)]

    tracks = []
    meta = Track()
    meta.add(0, b"\xff\x51\x03" + int(60e6 / bpm).to_bytes(3, "big"))
    meta.add(0, b"\xff\x58\x04\x04\x02\x18\x08")
    tracks.append(meta)
    channels = iter([0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11])

    def part(program):
        channel = next(channels)
        t = Track()
        t.add(0, [0xC0 | channel, program])
        t.add(0, [0xB0 | channel, 7, rng.randrange(70, 128)])   # volume
        t.add(0, [0xB0 | channel, 10, rng.randrange(0, 128) if rng.random() < 0.7 else 64])  # pan
        t.add(0, [0xB0 | channel, 91, rng.randrange(0, 80)])    # reverb
        tracks.append(t)
        return t, channel

    if rng.random() < 0.85:  # drums
        t = Track()
        t.add(0, [0xB9, 7, rng.randrange(70, 128)])
        t.add(0, [0xB9, 10, rng.randrange(40, 88)])
        tracks.append(t)
        hat = rng.choice([42, 42, 44, 46, 51, 53])
        snare = rng.choice([38, 38, 40, 37, 39])
        kick = rng.choice([35, 36])
        swing = rng.random() < 0.3
        sixteenths = rng.random() < 0.3
        for b in range(bars):
            base = b * bar
            for step in range(16 if sixteenths else 8):
                at = base + step * bar // (16 if sixteenths else 8)
                if swing and step % 2:
                    at += bar // 48
                if rng.random() < 0.9:
                    t.note(9, at, beat // 4, hat, rng.randrange(50, 100))
            for q in range(4):
                at = base + q * beat
                if q in (0, 2) or rng.random() < 0.15:
                    t.note(9, at, beat // 2, kick, rng.randrange(80, 127))
                if q in (1, 3) or rng.random() < 0.08:
                    t.note(9, at, beat // 2, snare, rng.randrange(70, 120))
            if b % 4 == 3 and rng.random() < 0.5:
                for k in range(4):
                    t.note(9, base + 3 * beat + k * beat // 4, beat // 4, rng.choice([41, 43, 45, 47, 48, 50]),
                           rng.randrange(70, 120))
            if b % 8 == 0 and rng.random() < 0.6:
                t.note(9, base, beat, rng.choice([49, 57]), rng.randrange(70, 120))

    if rng.random() < 0.85:  # bass
        t, ch = part(rng.choice(BASS_PROGRAMS))
        octave = rng.choice([24, 36, 36])
        pattern = rng.choice(["roots", "eighths", "walk", "fifths"])
        for b in range(bars):
            c = chord(b)
            root = octave + c[0] % 12
            if pattern == "roots":
                for h in range(2):
                    t.note(ch, b * bar + h * 2 * beat, 2 * beat - 20, root, rng.randrange(80, 120))
            elif pattern == "eighths":
                for e in range(8):
                    t.note(ch, b * bar + e * beat // 2, beat // 2 - 10, root + (12 if e == 7 else 0),
                           rng.randrange(80, 120))
            elif pattern == "fifths":
                for q in range(4):
                    t.note(ch, b * bar + q * beat, beat - 20, root + (7 if q % 2 else 0), rng.randrange(80, 120))
            else:
                steps = [root, root + scale[2], root + 7, root + scale[5] if len(scale) > 5 else root + 9]
                for q in range(4):
                    t.note(ch, b * bar + q * beat, beat - 20, steps[q], rng.randrange(80, 120))

    def comp(program, style, low):
        t, ch = part(program)
        for b in range(bars):
            c = sorted(low + (n % 12) for n in chord(b))
            if style == "pad":
                for n in c:
                    t.note(ch, b * bar, bar - 30, n, rng.randrange(60, 100))
            elif style == "stabs":
                for q in rng.sample(range(8), rng.randrange(2, 5)):
                    for n in c:
                        t.note(ch, b * bar + q * beat // 2, beat // 2 - 20, n, rng.randrange(60, 110))
            elif style == "arpeggio":
                notes = c + [c[0] + 12]
                for e in range(8):
                    t.note(ch, b * bar + e * beat // 2, beat // 2, notes[e % len(notes)], rng.randrange(60, 110))
            else:  # strum
                for h in range(rng.choice([2, 4])):
                    at = b * bar + h * bar // 2 if h < 2 else b * bar + (h - 2) * bar // 2 + beat
                    for k, n in enumerate(c + [c[0] + 12]):
                        t.note(ch, at + 15 * k, beat - 40, n, rng.randrange(60, 110))

    def voiced(program):  # with --voices-in-chords, a voice, reed, pipe or lead sometimes takes the part
        return rng.choice(VOCAL_PROGRAMS) if voices_in_chords and rng.random() < 0.35 else program

    styles = ["pad", "stabs", "arpeggio", "strum"]
    if rng.random() < 0.5:
        comp(voiced(rng.choice(PIANO_PROGRAMS)), rng.choice(styles), rng.choice([48, 55, 60]))
    if rng.random() < 0.5:
        comp(voiced(rng.choice(GUITAR_PROGRAMS)), rng.choice(styles), rng.choice([48, 52, 55]))
    for _ in range(rng.choice([1, 1, 2, 2, 3])):
        comp(voiced(rng.choice(OTHER_PROGRAMS)), rng.choice(styles), rng.choice([48, 55, 60, 67]))

    def tune(program, low=None):
        t, ch = part(program)
        if low is None:
            low = rng.choice([55, 60, 62, 67])
        pitches = [low - 12 + o * 12 + tonic + s for o in range(4) for s in scale]
        pitches = [p for p in pitches if low - 3 <= p <= low + 19]
        at, index = 0, len(pitches) // 2
        end = bars * bar
        while at < end:
            length = rng.choice([beat // 2, beat // 2, beat, beat, beat * 3 // 2, 2 * beat, 3 * beat])
            if rng.random() < 0.15:
                at += length  # a breath
                continue
            index = max(0, min(len(pitches) - 1, index + rng.choice([-2, -1, -1, 0, 1, 1, 2, 3, -3])))
            t.note(ch, at, length - 15, pitches[index], rng.randrange(75, 120))
            if rng.random() < 0.3:  # a bend or vibrato depth from the modulation wheel
                t.add(at, [0xB0 | ch, 1, rng.randrange(0, 90)])
            at += length
            if rng.random() < 0.05:
                at += 4 * beat  # a phrase's end
        return low

    if not tunes_anywhere:
        if rng.random() < 0.85:
            tune(rng.choice(VOCAL_PROGRAMS))
    elif rng.random() < 0.9:
        vocal = rng.random() < 0.5
        low = tune(rng.choice(VOCAL_PROGRAMS if vocal else TUNE_PROGRAMS))
        if rng.random() < 1 / 3:  # a second tune, of the other kind, in another register
            tune(rng.choice(TUNE_PROGRAMS if vocal else VOCAL_PROGRAMS), low + rng.choice([-12, -7, 7, 12]))

    header = b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), DIVISION)
    return header + b"".join(t.encode() for t in tracks)


def main():
    flags = [a for a in sys.argv[1:] if a.startswith("--")]
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    unknown = set(flags) - {"--tunes-anywhere", "--voices-in-chords"}
    if unknown or len(args) < 2:
        sys.exit(__doc__ if not unknown else f"make_songs.py: unknown option {sorted(unknown)[0]}")
    out, count = args[0], int(args[1])
    seed = int(args[2]) if len(args) > 2 else 1
    os.makedirs(out, exist_ok=True)
    for i in range(count):
        rng = random.Random(seed * 100003 + i)
        with open(os.path.join(out, f"synth-{seed}-{i:04d}.mid"), "wb") as f:
            f.write(song(rng, "--tunes-anywhere" in flags, "--voices-in-chords" in flags))


if __name__ == "__main__":
    main()
