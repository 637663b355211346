#!/usr/bin/env python3
"""Cuts a Standard MIDI File after SECONDS: notes that start later are dropped,
notes still sounding are ended there, and the song's tempo map decides where
that is. Lets the training set render a song's first minute without rendering
loops that go on for half an hour.

Usage: cut_midi.py SONG.mid SECONDS OUT.mid
"""
import struct
import sys

from split_midi import parse, write


def main():
    song, seconds, out = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    with open(song, "rb") as f:
        data = f.read()
    _, division, tracks = parse(data)
    if division & 0x8000:  # SMPTE time: ticks are a fixed length
        fps, per_frame = 256 - (division >> 8), division & 0xFF
        end_tick = int(seconds * fps * per_frame)
    else:
        tempos = sorted((tick, int.from_bytes(event[3:6], "big"))
                        for events in tracks for tick, event in events
                        if event[:2] == b"\xff\x51" and len(event) >= 6)
        end_tick, at_tick, at_seconds, tempo = None, 0, 0.0, 500000
        for tick, new_tempo in tempos + [(1 << 62, 500000)]:
            span = (tick - at_tick) * tempo / 1e6 / division
            if at_seconds + span >= seconds:
                end_tick = at_tick + int((seconds - at_seconds) * 1e6 * division / tempo)
                break
            at_seconds += span
            at_tick, tempo = tick, new_tempo
    cut = []
    for events in tracks:
        kept, sounding = [], set()
        for tick, event in events:
            if tick > end_tick:
                break
            status = event[0]
            if 0x90 <= status <= 0x9F and event[2] > 0:
                if tick == end_tick:
                    continue
                sounding.add((status & 0x0F, event[1]))
            elif 0x80 <= status <= 0x9F:
                sounding.discard((status & 0x0F, event[1]))
            kept.append((tick, event))
        kept += [(end_tick, bytes([0x80 | channel, key, 0])) for channel, key in sorted(sounding)]
        cut.append(kept)
    write(out, division, cut)


if __name__ == "__main__":
    main()
