#!/usr/bin/env python3
"""Splits a Standard MIDI File into one file per stem, by General MIDI program.

Every output file keeps all of the song's non-note events (tempo, meters,
program changes, controllers, pitch bends) so each stem renders with the same
timing, panning and expression as in the whole song; only the notes differ.
A note belongs to the stem of the program its channel has when the note starts
(programs may change during a song); its note-off follows it.

Stems (six; the four-stem truth is Vocals, Bass, Drums and the sum of the rest):
  Drums   channel 10, whatever its program
  Vocals  the sung lines: choir and voice programs 53-55 (0-based 52-54), and,
          because General MIDI has no voice of its own, the melody programs
          that carry a tune the way a singer would: reeds, pipes and synth
          leads (0-based 64-87)
  Guitar  0-based 24-31
  Piano   0-based 0-7
  Bass    0-based 32-39
  Other   everything else (organs, strings, brass, pads, chromatic percussion...)

Usage: split_midi.py SONG.mid OUT_DIR   (writes OUT_DIR/<Stem>.mid and prints
the stems that hold notes)
"""
import struct
import sys

STEMS = ["Vocals", "Guitar", "Piano", "Bass", "Drums", "Other"]


def stem_of(channel, program):
    if channel == 9:
        return "Drums"
    if 52 <= program <= 54 or 64 <= program <= 87:
        return "Vocals"
    if 24 <= program <= 31:
        return "Guitar"
    if 0 <= program <= 7:
        return "Piano"
    if 32 <= program <= 39:
        return "Bass"
    return "Other"


def read_varlen(data, pos):
    value = 0
    while True:
        byte = data[pos]
        pos += 1
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            return value, pos


def write_varlen(value):
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    return bytes(reversed(out))


def parse(data):
    """Returns (format, division, tracks); a track is a list of (tick, bytes)."""
    if data[:4] != b"MThd":
        raise ValueError("not a Standard MIDI File")
    length, fmt, count, division = struct.unpack(">IHHH", data[4:14])
    pos = 8 + length
    tracks = []
    while pos + 8 <= len(data) and len(tracks) < count:
        kind, size = data[pos:pos + 4], struct.unpack(">I", data[pos + 4:pos + 8])[0]
        pos += 8
        chunk = data[pos:pos + size]
        pos += size
        if kind != b"MTrk":
            continue
        events, tick, at, status = [], 0, 0, 0
        while at < len(chunk):
            delta, at = read_varlen(chunk, at)
            tick += delta
            byte = chunk[at]
            if byte == 0xFF:
                length, body = read_varlen(chunk, at + 2)
                events.append((tick, chunk[at:body + length]))
                at = body + length
            elif byte in (0xF0, 0xF7):
                length, body = read_varlen(chunk, at + 1)
                events.append((tick, chunk[at:body + length]))
                at = body + length
            else:
                if byte & 0x80:
                    status = byte
                    at += 1
                kind = status & 0xF0
                size = 1 if kind in (0xC0, 0xD0) else 2
                events.append((tick, bytes([status]) + chunk[at:at + size]))
                at += size
        tracks.append(events)
    return fmt, division, tracks


def split(tracks):
    """Returns {stem: [track events]} keeping every non-note event everywhere."""
    merged = []
    for index, events in enumerate(tracks):
        for order, (tick, event) in enumerate(events):
            merged.append((tick, index, order, event))
    merged.sort(key=lambda e: (e[0], e[1], e[2]))
    programs = [0] * 16
    sounding = {}  # (channel, key) -> [stems], one per overlapping note-on
    out = {stem: [[] for _ in tracks] for stem in STEMS}
    used = set()
    for tick, index, _, event in merged:
        status = event[0]
        targets = STEMS
        if status < 0xF0:
            channel, kind = status & 0x0F, status & 0xF0
            if kind == 0xC0:
                programs[channel] = event[1]
            elif kind == 0x90 and event[2] > 0:
                stem = stem_of(channel, programs[channel])
                sounding.setdefault((channel, event[1]), []).append(stem)
                targets = [stem]
                used.add(stem)
            elif kind == 0x80 or (kind == 0x90 and event[2] == 0):
                stack = sounding.get((channel, event[1]))
                targets = [stack.pop(0)] if stack else []
            elif kind == 0xA0:  # polyphonic pressure belongs with the notes
                targets = [stem_of(channel, programs[channel])]
        for stem in targets:
            out[stem][index].append((tick, event))
    return out, used


def write(path, division, tracks):
    chunks = []
    for events in tracks:
        body, last = bytearray(), 0
        for tick, event in events:
            body += write_varlen(tick - last) + event
            last = tick
        if not events or events[-1][1][:2] != b"\xff\x2f":
            body += b"\x00\xff\x2f\x00"
        chunks.append(b"MTrk" + struct.pack(">I", len(body)) + bytes(body))
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 1, len(tracks), division) + b"".join(chunks))


def main():
    song, folder = sys.argv[1], sys.argv[2]
    with open(song, "rb") as f:
        _, division, tracks = parse(f.read())
    stems, used = split(tracks)
    for stem in STEMS:
        write(f"{folder}/{stem}.mid", division, stems[stem])
    print(" ".join(s for s in STEMS if s in used))


if __name__ == "__main__":
    main()
