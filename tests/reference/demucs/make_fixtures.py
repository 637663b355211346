#!/usr/bin/python3
"""Builds the Demucs reference fixtures that tests/tools/DemucsModelTest.cpp checks the
native engine against. Developer-only: CI never runs it; its output is committed.

Needs Debian's python3-torch and the public Demucs source (read only, never vendored):

    git clone https://github.com/facebookresearch/demucs /tmp/demucs-repo
    mkdir -p /tmp/demucs-src && git -C /tmp/demucs-repo archive HEAD demucs | tar -x -C /tmp/demucs-src
    /usr/bin/python3 tests/reference/demucs/make_fixtures.py /tmp/demucs-src tests/tools/demucs-fixtures

Each model is a small hybrid transformer model with seeded random weights, saved in the
released file format (a torch.save'd {klass, args, kwargs, state, training_args}), in
float16 or float32. The reference applies it (or a bag of them) to a short stereo mix
with shifts 0 and overlap 0.25, normalised by the mix's mean and standard deviation as
its command line does; the stems are stored as raw little-endian float32, planar
sources x channels x frames.

With --plain the script also writes NAME.plain.json / NAME.plain.f32 (kwargs and the
state as plain float32), for checking the model without the checkpoint reader.
"""
import argparse
import fractions
import json
import math
import sys
import types

import numpy as np
import torch


def stub_modules():
    """The source imports a few packages Debian lacks; none of them is used on the
    inference path of the hybrid transformer model except einops' rearrange, which is
    written out here for the patterns the model uses."""

    def rearrange(x, pattern, **sizes):
        left, right = [side.strip() for side in pattern.split("->")]

        def groups(side):
            out, i, tokens = [], 0, side.replace("(", " ( ").replace(")", " ) ").split()
            while i < len(tokens):
                if tokens[i] == "(":
                    j = tokens.index(")", i)
                    out.append(tokens[i + 1:j])
                    i = j + 1
                else:
                    out.append([tokens[i]])
                    i += 1
            return out

        lg, rg = groups(left), groups(right)
        dims = dict(sizes)
        for group, size in zip(lg, x.shape):
            known = math.prod(dims[n] for n in group if n in dims)
            unknown = [n for n in group if n not in dims]
            assert len(unknown) <= 1
            if unknown:
                dims[unknown[0]] = size // known
        flat = [n for group in lg for n in group]
        x = x.reshape([dims[n] for n in flat])
        order = [n for group in rg for n in group]
        x = x.permute([flat.index(n) for n in order])
        return x.reshape([math.prod(dims[n] for n in group) for group in rg])

    einops = types.ModuleType("einops")
    einops.rearrange = rearrange
    sys.modules["einops"] = einops
    for name in ["openunmix", "openunmix.filtering"]:
        module = types.ModuleType(name)
        module.wiener = None
        sys.modules[name] = module
    julius = types.ModuleType("julius")
    sys.modules["julius"] = julius
    tqdm = types.ModuleType("tqdm")
    tqdm.tqdm = lambda x, **kw: x
    sys.modules["tqdm"] = tqdm
    for name in ["dora", "dora.log"]:
        module = types.ModuleType(name)
        module.fatal = lambda *a: None
        sys.modules[name] = module
    omegaconf = types.ModuleType("omegaconf")
    omegaconf.OmegaConf = None
    sys.modules["omegaconf"] = omegaconf
    diffq = types.ModuleType("diffq")
    sys.modules["diffq"] = diffq


SAMPLERATE = 8000

# Small variants of the released option values: the same structure (complex as channels,
# DConv in encoder and decoder, 3x3 rewrite, frequency embedding, 5 transformer layers
# with layer scale and norms), with few channels and a short segment.
BASE = dict(
    audio_channels=2, samplerate=SAMPLERATE, channels=4, growth=2, nfft=512, cac=True,
    depth=3, rewrite=True, multi_freqs=[], freq_emb=0.2, emb_scale=10, emb_smooth=True,
    kernel_size=8, stride=4, time_stride=2, context=1, context_enc=0, norm_starts=4,
    norm_groups=4, dconv_mode=3, dconv_depth=2, dconv_comp=2, dconv_init=1e-3,
    bottom_channels=0, t_layers=3, t_emb="sin", t_hidden_scale=4.0, t_heads=4,
    t_dropout=0.0, t_norm_in=True, t_norm_in_group=False, t_group_norm=False,
    t_norm_first=True, t_norm_out=True, t_max_period=10000.0, t_layer_scale=True,
    t_gelu=True, t_weight_pos_embed=1.0, t_sin_random_shift=0, t_cross_first=False,
    wiener_iters=0, end_iters=0, wiener_residual=False, rescale=0.1,
    use_train_segment=True,
)
FOUR = ["drums", "bass", "other", "vocals"]
SIX = ["drums", "bass", "other", "vocals", "guitar", "piano"]

MODELS = {
    # float32, 4 sources, no bottom channels.
    "small4_f32": dict(half=False, seed=1, kwargs=dict(sources=FOUR, segment=fractions.Fraction(1, 8))),
    # float16, 4 sources, bottom channels, the released depth and transformer layers, a
    # wider transform.
    "small4_bottom_f16": dict(half=True, seed=2, kwargs=dict(
        sources=FOUR, segment=fractions.Fraction(1, 4), depth=4, nfft=2048, channels=2,
        bottom_channels=12, t_layers=5)),
    # float16, 6 sources.
    "small6_f16": dict(half=True, seed=3, kwargs=dict(sources=SIX, segment=fractions.Fraction(1, 8), channels=2)),
    # A bag of two models with per-stem weights.
    "bag_a_f16": dict(half=True, seed=4, kwargs=dict(sources=FOUR, segment=fractions.Fraction(1, 8), channels=2)),
    "bag_b_f16": dict(half=True, seed=5, kwargs=dict(sources=FOUR, segment=fractions.Fraction(1, 8), channels=2)),
}
BAG_WEIGHTS = [[1.0, 0.5, 0.0, 0.25], [0.0, 0.5, 1.0, 0.75]]

TRAINING_ARGS = {"dset": {"name": "fixture", "sources": FOUR, "samplerate": SAMPLERATE},
                 "seed": 42, "epochs": 1, "lr": 3e-4, "ema": {"batch": [0.9995], "epoch": []},
                 "model": "htdemucs", "quant": None, "misc": {"verbose": False}}


def build(name, spec, torch_half):
    from demucs.htdemucs import HTDemucs
    torch.manual_seed(spec["seed"])
    kwargs = dict(BASE)
    kwargs.update(spec["kwargs"])
    model = HTDemucs(**kwargs)
    # Randomise every parameter, layer scales included, so no branch is near zero.
    with torch.no_grad():
        for pname, p in model.named_parameters():
            if pname.endswith("scale"):
                p.uniform_(0.2, 1.0)
            elif "norm" in pname and pname.endswith("weight"):
                p.uniform_(0.5, 1.5)
            elif p.dim() > 1:
                fan_in = p[0].numel()
                p.normal_(0, 1.0 / math.sqrt(fan_in))
            else:
                p.normal_(0, 0.1)
    model.eval()
    dtype = torch.half if torch_half else None
    state = {k: v.data.to(device="cpu", dtype=dtype) for k, v in model.state_dict().items()}
    # The model that makes the reference uses the stored values (rounded to half).
    model.load_state_dict({k: v.float() for k, v in state.items()})
    package = {"klass": HTDemucs, "args": [], "kwargs": kwargs, "state": state,
               "training_args": TRAINING_ARGS}
    return model, package


def write_plain(path_stem, package):
    kwargs = {}
    for k, v in package["kwargs"].items():
        if isinstance(v, fractions.Fraction):
            v = {"fraction": [v.numerator, v.denominator]}
        kwargs[k] = v
    tensors, offset = [], 0
    with open(path_stem + ".plain.f32", "wb") as f:
        for k, v in package["state"].items():
            values = v.float().numpy().astype("<f4")
            f.write(values.tobytes())
            tensors.append({"name": k, "shape": list(v.shape), "offset": offset})
            offset += values.size
    with open(path_stem + ".plain.json", "w") as f:
        json.dump({"kwargs": kwargs, "tensors": tensors}, f)


def separate(model, mix):
    """The command line's road: mono reference for mean and std, apply, undo."""
    from demucs.apply import apply_model
    wav = mix.clone()
    ref = wav.mean(0)
    wav -= ref.mean()
    wav /= ref.std() + 1e-8
    out = apply_model(model, wav[None], shifts=0, split=True, overlap=0.25, progress=False)
    out *= ref.std() + 1e-8
    out += ref.mean()
    return out[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("demucs_src")
    parser.add_argument("out_dir")
    parser.add_argument("--plain", action="store_true")
    options = parser.parse_args()
    sys.path.insert(0, options.demucs_src)
    stub_modules()
    from demucs.apply import BagOfModels
    torch.set_num_threads(1)

    # 2.3 segments of the shorter models: overlap and the short last segment both happen.
    frames = int(2.3 * SAMPLERATE / 8)
    rng = np.random.default_rng(7)
    t = np.arange(frames) / SAMPLERATE
    left = 0.3 * np.sin(2 * np.pi * 220 * t) + 0.1 * rng.standard_normal(frames)
    right = 0.2 * np.sin(2 * np.pi * 330 * t + 1) + 0.1 * rng.standard_normal(frames) + 0.05
    mix = torch.tensor(np.stack([left, right]), dtype=torch.float32)
    mix.numpy().astype("<f4").tofile(f"{options.out_dir}/mix.f32")

    models = {}
    for name, spec in MODELS.items():
        model, package = build(name, spec, spec["half"])
        models[name] = model
        torch.save(package, f"{options.out_dir}/{name}.th")
        if options.plain:
            write_plain(f"{options.out_dir}/{name}", package)

    for name in ["small4_f32", "small4_bottom_f16", "small6_f16"]:
        stems = separate(BagOfModels([models[name]]), mix)
        stems.numpy().astype("<f4").tofile(f"{options.out_dir}/{name}.stems.f32")
    bag = BagOfModels([models["bag_a_f16"], models["bag_b_f16"]], BAG_WEIGHTS)
    separate(bag, mix).numpy().astype("<f4").tofile(f"{options.out_dir}/bag.stems.f32")
    # One segment straight through the model, for a check of the forward pass alone.
    with torch.no_grad():
        segment = models["small4_f32"](mix[None, :, : SAMPLERATE // 8])[0]
    segment.numpy().astype("<f4").tofile(f"{options.out_dir}/small4_f32.forward.f32")


if __name__ == "__main__":
    main()
