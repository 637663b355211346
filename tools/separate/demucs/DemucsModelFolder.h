#pragma once

#include <string>
#include <string_view>
#include <vector>

// The local engine's model folder, laid out as a Demucs model repository:
//
//   NAME.yaml            a bag of models: "models:" (a list of signatures) and
//                        optionally "weights:" (one row per model, one weight per
//                        source) and "segment:" (seconds)
//   SIG.th, SIG-SUM.th   one checkpoint per signature; SUM, when the name carries
//                        it, is the start of the file's SHA-256 in hexadecimal
//
// A NAME.yaml in the folder wins over the released list of the same name that is
// built in here (htdemucs, htdemucs_ft, htdemucs_6s), so a user can run another
// model of the same kind. Checkpoints of the released lists that are missing can
// be downloaded (DemucsDownload.h); any other missing checkpoint is an error.
//
// Everything here throws std::runtime_error with a text for the user.
// Thread-safe: no shared state.

// Where the released checkpoints are published; a file's address is this plus its name.
inline constexpr std::string_view releasedDemucsAddress =
    "https://dl.fbaipublicfiles.com/demucs/hybrid_transformer/";

// The model a stem layout runs: "best4" → "htdemucs_ft", "fast4" → "htdemucs",
// "six" → "htdemucs_6s"; empty for anything else.
std::string demucsModelForLayout(std::string_view layout);

struct DemucsBag {
    std::vector<std::string> signatures;
    // Empty, or one row per signature (its length is checked against the model's sources later).
    std::vector<std::vector<float>> weights;
    // Seconds per segment; 0 = each model's own.
    double segment = 0;
};

// Parses a bag file. Only the small part of YAML such files use is understood
// (top-level keys; flow lists, which may span lines; block lists of "- item";
// quoted or plain scalars; comments); anything else is refused, naming it.
DemucsBag parseDemucsBag(std::string_view yaml);

struct DemucsModelFiles {
    std::string name;
    DemucsBag bag;
    // One per signature: the checkpoint's path in the folder, existing or to be downloaded.
    std::vector<std::string> paths;
    // The released file names of the checkpoints that must be downloaded first.
    std::vector<std::string> missing;
};

// Finds the checkpoints of model `name` in `folder` (which need not exist yet).
// A checkpoint whose name carries a checksum is hashed and checked; a released
// file that fails is removed and counted as missing, any other is an error.
// `releasedOverride` ("SIG-SUM.th"), for tests only, stands for the whole
// released list of every model.
DemucsModelFiles findDemucsModel(const std::string& folder, const std::string& name,
                                 const std::string& releasedOverride = {});

// The checksum a checkpoint's file name carries ("SIG-SUM.th" → "SUM"), or empty.
std::string demucsFileChecksum(std::string_view fileName);

// The SHA-256 of the file at `path` in lower-case hexadecimal.
std::string sha256OfFile(const std::string& path);
