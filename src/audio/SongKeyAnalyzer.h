#pragma once

#include "audio/SongKeyEstimate.h"

#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

// Estimates the musical key of one or more audio files and how far the
// recording's A lies from 440 Hz.
//
// Evidence is gathered window by window: each 8,192-sample window (about 0.74 s at
// the analysis rate of about 11,025 Hz) is transformed, its tonal spectral peaks
// add energy on a grid of tenth-semitone pitch classes and their fine offsets to a
// one-cent tuning histogram. `estimate()` then folds the pitch classes and
// correlates them with major and minor key templates.
//
// A value type confined to one thread; the shared constant tables are built once,
// thread-safely, on first use.
struct SongKeyAnalyzer {
    static constexpr int size = 8192; // window and transform length, samples

    std::array<double, 120> pitchEnergy{};     // per tenth of a semitone; bin 0 = C, 90 = A
    int tonalWindows = 0;                      // windows that added to pitchEnergy
    std::array<double, 100> tuningHistogram{}; // per cent of offset from the A = 440 Hz grid
    int tuningWindows = 0;                     // windows that added to tuningHistogram

    // Analyses one window of exactly `size` samples at `sampleRate` Hz (the rate of
    // the samples given, after any decimation) and adds its evidence when it is
    // tonal. Other lengths, and rates not above 0, are ignored. Does not block.
    void add(std::span<const double> samples, double sampleRate);

    // The estimate of the evidence so far: key, whether it is a weak guess, and the
    // tuning (always present; its offset absent when the histogram is weak or
    // ambiguous). Never marks the result unreadable. Does not change the analyser.
    SongKeyEstimate estimate() const;

    // Where the windows of a file of `frames` frames at `sampleRate` Hz are read:
    // up to 72 windows of `size` × decimation frames spread evenly from the start to
    // the last full window. Absent when the file is skipped (rate not above 0 or
    // above 768,000 Hz, or no frames).
    struct WindowPlan {
        int decimation = 1;          // frames averaged into one analysed sample
        double analysisRate = 0;     // Hz, sampleRate / decimation
        int64_t spanFrames = 0;      // frames read per window
        std::vector<int64_t> starts; // first frame of each window
    };
    static std::optional<WindowPlan> planWindows(double sampleRate, int64_t frames);

    enum class FileResult { skipped, read, cancelled };

    // Feeds the planned windows of one file, the first two channels each as a
    // window of its own. A file that cannot be opened or planned is skipped, a
    // window that cannot be read is left out; `read` means at least one window
    // delivered frames. `stop` is checked before each window.
    // Any thread; blocks while reading.
    FileResult addFile(const QString& url, const std::stop_token& stop = {});

    // The pooled estimate over all `files` in order. When no window of any file
    // could be read (an empty list too) the estimate is marked unreadable. When
    // `stop` is requested before a window, an estimate with every field absent is
    // returned, to be discarded. Never throws.
    // Any thread; blocks while reading.
    static SongKeyEstimate estimate(const QStringList& files, const std::stop_token& stop = {});
};
