#pragma once

#include "DemucsCheckpoint.h"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

// Reads a Demucs checkpoint: a PyTorch archive (a zip file holding "<top>/data.pkl",
// one "<top>/data/<key>" file per storage and maybe "<top>/version" and
// "<top>/byteorder") whose pickle is the package {klass, args, kwargs, state,
// training_args}.
//
// A pickle is a program for Python's unpickler, so this one runs none of it: it
// knows only the instructions such files use, and of the names a pickle may refer
// to it accepts a short list (the model class under "demucs.", the ordered
// dictionary, the tensor rebuild, the half and single precision storages and
// fractions), treating each as data it recognises; nothing is ever looked up,
// imported or called. Every size, count and depth is bounded, and no length in
// the file is trusted before it is checked against the bytes that are there.
//
// Tensors come out as float32 whatever they were stored as (half or single
// precision), contiguous, whatever their strides and offsets in the storage.
// Whether the state fits the model is for the model to check.
//
// Every failure throws std::runtime_error with a text for the user that says what
// is wrong (and, for a refused name, which name). Thread-safe: no shared state.

// Reads the checkpoint file at `path`.
DemucsCheckpoint readDemucsCheckpoint(const std::string& path);

// The same for a checkpoint file's bytes in memory.
DemucsCheckpoint readDemucsCheckpointBytes(const void* data, size_t size);

// Decodes the package's pickle alone; `storage(key)` gives the bytes of the
// archive's "data/<key>" file (or throws). The zip layer of the two above.
DemucsCheckpoint decodeDemucsPackage(std::string_view pickle,
                                     const std::function<std::string_view(const std::string& key)>& storage);
