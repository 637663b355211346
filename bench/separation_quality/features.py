"""The mask estimator's view of a song, shared by the training-set builder and
the trainer. It must match what SpectralSeparator computes frame by frame:

- short-time spectra of 2048 points (about 46 ms at 44.1 kHz), hop 512, with a
  square-root periodic Hann window;
- mid = (left + right) / 2 and side = (left - right) / 2 per bin;
- bands: one bin each up to bin 16, then each band about 1/16 of its start
  frequency wide (a little more than a semitone), up to the last bin;
- a band's energy is the sum over its bins of |X|².
"""
import numpy as np

SAMPLE_RATE = 44100
FFT_SIZE = 2048
HOP = FFT_SIZE // 4
STEMS = ["Vocals", "Guitar", "Piano", "Bass", "Drums", "Other"]


def band_edges(bins=FFT_SIZE // 2 + 1, per_octave_divisor=16):
    """Start bin of every band, plus `bins` at the end."""
    edges, start = [0], 0
    while start < bins:
        start += max(1, start // per_octave_divisor)
        edges.append(min(start, bins))
    return np.array(edges)


EDGES = band_edges()
BANDS = len(EDGES) - 1


def read_wav(path):
    """Stereo float32 frames of a WAV (float or 16-bit PCM; mono is doubled)."""
    with open(path, "rb") as f:
        data = f.read()
    pos, fmt, channels, bits = 12, 3, 2, 32
    while pos + 8 <= len(data):
        kind, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], "little")
        body = data[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            fmt = int.from_bytes(body[0:2], "little")
            channels = int.from_bytes(body[2:4], "little")
            bits = int.from_bytes(body[14:16], "little")
            if fmt == 0xFFFE:  # extensible: the sub-format's first two bytes
                fmt = int.from_bytes(body[24:26], "little")
        elif kind == b"data":
            # A header left unfinished says 0 or too much; take what is there.
            body = data[pos + 8:] if size == 0 or pos + 8 + size > len(data) else body
            if fmt == 3 and bits == 32:
                x = np.frombuffer(body[:len(body) // 4 * 4], dtype="<f4")
            elif bits == 16:
                x = np.frombuffer(body[:len(body) // 2 * 2], dtype="<i2").astype(np.float32) / 32768
            else:
                raise ValueError(f"{path}: unsupported WAV format {fmt}/{bits}")
            x = x[:len(x) // channels * channels].reshape(-1, channels)
            return np.repeat(x, 2, axis=1) if channels == 1 else x[:, :2].astype(np.float32)
        pos += 8 + size + (size & 1)
    raise ValueError(f"{path}: no audio")


def window():
    n = np.arange(FFT_SIZE)
    return np.sqrt(0.5 - 0.5 * np.cos(2 * np.pi * n / FFT_SIZE)).astype(np.float32)


def spectra(x):
    """Complex spectra [frame, channel, bin] of stereo frames, framed like the
    separator: the first frame ends with the first hop of the song."""
    pad = np.zeros((FFT_SIZE - HOP, 2), np.float32)
    x = np.concatenate([pad, x, np.zeros((FFT_SIZE, 2), np.float32)])
    frames = (len(x) - FFT_SIZE) // HOP + 1
    idx = np.arange(FFT_SIZE)[None, :] + HOP * np.arange(frames)[:, None]
    w = window()[None, :, None]
    return np.fft.rfft(x[idx] * w, axis=1).transpose(0, 2, 1)  # frame, channel, bin


def band_energies(spec):
    """(mid, side) band energies [frame, band] of spectra from spectra()."""
    mid = 0.5 * (spec[:, 0] + spec[:, 1])
    side = 0.5 * (spec[:, 0] - spec[:, 1])
    out = []
    for part in (mid, side):
        power = (part.real ** 2 + part.imag ** 2).astype(np.float64)
        cumulative = np.concatenate([np.zeros((len(power), 1)), np.cumsum(power, axis=1)], axis=1)
        out.append((cumulative[:, EDGES[1:]] - cumulative[:, EDGES[:-1]]).astype(np.float32))
    return out


def song_features(stems):
    """Given the six stems' stereo frames (equal lengths), returns an array
    [7, 2, frame, band] of band amplitudes (square roots of energies): the six
    stems, then the true mixture; index 1 of the second axis: 0 mid, 1 side."""
    mix = sum(stems)
    out = []
    for x in list(stems) + [mix]:
        mid, side = band_energies(spectra(x))
        out.append(np.stack([np.sqrt(mid), np.sqrt(side)]))
    return np.stack(out)
