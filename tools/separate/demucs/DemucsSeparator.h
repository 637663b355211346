#pragma once

#include "HTDemucs.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// Splits a whole song with one model or a bag of models, the way the reference
// command line applies them: the mix normalised by the mean and standard deviation
// of its channels' average, cut into segments of the model's length overlapping by a
// quarter, each segment's stems weighted by a triangle peaking at its middle, the
// models' stems averaged with per-stem weights, and the normalisation undone. No
// random shifts: the same mix always gives the same stems.
//
// Thread contract: construct on any thread; separate() runs on the calling thread
// and uses `threads` BLAS and OpenMP threads; one separate() at a time per program
// (the thread counts are process-wide).
class DemucsSeparator
{
public:
    // A bag: one or more models with the same sources, rate and channels; `weights`
    // one row per model, one weight per source (empty: all ones; every source needs
    // a positive total). `segmentSeconds` 0 = the models' own (no longer than theirs);
    // `threads` 0 = all cores. Throws std::invalid_argument when they do not fit.
    DemucsSeparator(std::vector<std::unique_ptr<HTDemucs>> models, std::vector<std::vector<float>> weights,
                    double segmentSeconds = 0, int threads = 0);
    ~DemucsSeparator();

    const std::vector<std::string>& sources() const;
    int sampleRate() const;
    int audioChannels() const;

    // Receives finished stems in order, covering [0, frames) exactly once: `stems` is
    // planar sources × audioChannels × count.
    using Sink = std::function<void(int64_t firstFrame, int64_t count, const float* stems)>;

    // `mix` planar audioChannels × frames at sampleRate(). `progress(fraction 0..1)`
    // on the calling thread as segments finish; `stop` is polled between layers, so a
    // stop takes effect well within a second; then throws DemucsStopped.
    void separate(const float* mix, int64_t frames, const Sink& sink,
                  const std::function<void(double)>& progress, const std::atomic<bool>& stop);

private:
    std::vector<std::unique_ptr<HTDemucs>> models_;
    std::vector<std::vector<float>> weights_;
    int64_t segmentFrames_ = 0;
    int threads_ = 0;
};
