#!/usr/bin/env python3
"""Writes the small checkpoint files that the checkpoint reader's tests read.

Developer-only (needs Debian's python3-torch; CI reads the committed files):

    /usr/bin/python3 tests/tools/checkpoints/make_checkpoints.py

Each file is a PyTorch archive holding a Demucs-style package
{klass, args, kwargs, state, training_args}, as torch.save writes it. The tensors'
values are their flat index in a known pattern, so a test can check every value,
and some are views with offsets and strides into shared storages.
"""
import collections
import fractions
import io
import os
import sys
import tempfile
import zipfile

import torch

here = os.path.dirname(os.path.abspath(__file__))


def model_class():
    # A stand-in for the model class, under the module name the real one has:
    # the pickle records only the name.
    package = tempfile.mkdtemp()
    os.makedirs(os.path.join(package, "demucs"))
    open(os.path.join(package, "demucs", "__init__.py"), "w").close()
    with open(os.path.join(package, "demucs", "htdemucs.py"), "w") as f:
        f.write("class HTDemucs:\n    pass\n")
    sys.path.insert(0, package)
    from demucs.htdemucs import HTDemucs
    return HTDemucs


def package(dtype):
    base = torch.arange(24, dtype=torch.float32) / 8 - 1  # -1, -0.875, ... 1.875
    state = collections.OrderedDict()
    state["encoder.0.conv.weight"] = base[:12].reshape(2, 3, 2).to(dtype)
    # A view: transposed, with an offset into a storage it shares with no one else.
    state["encoder.0.conv.bias"] = base.reshape(4, 6).t()[1:3, 1:].to(dtype)
    # Two names for slices of one storage.
    shared = base.to(dtype)
    state["decoder.0.scale"] = shared[4:7]
    state["decoder.1.scale"] = shared[10:12]
    state["freq_emb.scale"] = torch.tensor(0.5, dtype=dtype)
    state["empty"] = torch.zeros(0, 3, dtype=dtype)
    kwargs = {
        "sources": ["drums", "bass", "other", "vocals"],
        "audio_channels": 2,
        "samplerate": 44100,
        "segment": fractions.Fraction(39, 5),
        "cac": True,
        "t_emb": "sin",
        "rewrite": True,
        "norm_groups": 4,
        "dconv_init": 1e-4,
        "bottom_channels": 0,
        "wiener_residual": False,
        "t_sin_random_shift": 0,
        "nothing": None,
        "negative": -3,
        "big": 2**40,
    }
    training_args = {"dset": {"name": "x", "sources": ["a", "b"]}, "epochs": 360, "lr": 3e-4, "misc": [1, None, True]}
    return {"klass": model_class(), "args": (), "kwargs": kwargs, "state": state, "training_args": training_args}


def rename_top(path, top):
    """Rewrites the archive with its top folder named `top`, as other torch versions name it."""
    with zipfile.ZipFile(path) as source:
        entries = [(info.filename, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as target:
        for name, data in entries:
            target.writestr(top + "/" + name.split("/", 1)[1], data)
        target.writestr(top + "/byteorder", b"little")


def main():
    torch.save(package(torch.float16), os.path.join(here, "half.th"))
    path = os.path.join(here, "single.th")
    torch.save(package(torch.float32), path)
    rename_top(path, "archive")


if __name__ == "__main__":
    main()
