#pragma once

#include <QString>
#include <stop_token>
#include <vector>

// The waveform overview of one stem for its lane: a fixed number of peak columns
// whatever the stem's length, and the stem's length.
struct StemOverview {
    static constexpr int columns = 65536;

    std::vector<float> peaks; // one peak per column, the largest absolute sample in it
    double duration = 0;      // seconds

    // Reads the peaks of the whole audio file at `path`. Throws AppError: the file's
    // opening and reading errors, or AppError::cancelled() once `stop` is requested
    // (checked before every read).
    // Background threads only; blocks while reading the whole file.
    static StemOverview read(const QString& path, std::stop_token stop = {});

    friend bool operator==(const StemOverview&, const StemOverview&) = default;
};
