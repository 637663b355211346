#!/usr/bin/python3
"""The reference implementation on PyTorch, for a side-by-side run with
bench/demucs_bench.cpp: the same layout (the released htdemucs options, random
weights), the same kind of 4-minute stereo song at 44.1 kHz, applied as the
reference command line does (shifts 0, overlap 0.25), on a given number of threads.
Prints wall and processor seconds per second of audio and the peak resident memory.

    /usr/bin/python3 bench/demucs/reference_bench.py /tmp/demucs-src [--threads N] [--seconds S] [--six] [--models M]

/tmp/demucs-src holds the public Demucs source's `demucs` folder (see
tests/reference/demucs/make_fixtures.py for how to get it); it is read, never vendored.
"""
import argparse
import fractions
import os
import resource
import sys
import time

import numpy as np
import torch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("demucs_src")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--seconds", type=float, default=240)
    parser.add_argument("--six", action="store_true")
    parser.add_argument("--models", type=int, default=1)
    options = parser.parse_args()
    sys.path.insert(0, options.demucs_src)
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "reference", "demucs"))
    import make_fixtures
    make_fixtures.stub_modules()
    from demucs.apply import BagOfModels, apply_model
    from demucs.htdemucs import HTDemucs

    torch.set_num_threads(options.threads)
    sources = make_fixtures.SIX if options.six else make_fixtures.FOUR
    kwargs = dict(make_fixtures.BASE)
    kwargs.update(sources=sources, samplerate=44100, segment=fractions.Fraction(39, 5), channels=48,
                  nfft=4096, depth=4, dconv_comp=8, bottom_channels=512, t_layers=5, t_heads=8)
    models = []
    for m in range(options.models):
        torch.manual_seed(m + 1)
        model = HTDemucs(**kwargs)
        model.eval()
        models.append(model)
    weights = None
    if options.models > 1:
        weights = [[1.0 if s == m else 0.0 for s in range(len(sources))] for m in range(options.models)]
    bag = BagOfModels(models, weights)

    rate = 44100
    frames = int(options.seconds * rate)
    t = np.arange(frames) / rate
    rng = np.random.default_rng(5)
    tone = 0.2 * np.sin(2 * np.pi * 110 * t) + 0.1 * np.sin(2 * np.pi * 440 * t)
    mix = torch.tensor(np.stack([tone + rng.normal(0, 0.05, frames), 0.8 * tone + rng.normal(0, 0.05, frames)]),
                       dtype=torch.float32)

    wall, cpu = time.perf_counter(), time.process_time()
    with torch.no_grad():
        ref = mix.mean(0)
        wav = (mix - ref.mean()) / (ref.std() + 1e-8)
        out = apply_model(bag, wav[None], shifts=0, split=True, overlap=0.25, progress=False)
        out = out * (ref.std() + 1e-8) + ref.mean()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"threads={options.threads} seconds={options.seconds} wall_s/audio_s={wall / options.seconds:.4f} "
          f"cpu_s/audio_s={cpu / options.seconds:.4f} peak_MB={peak:.0f} checksum={float(out.abs().mean()):.6f}")


if __name__ == "__main__":
    main()
