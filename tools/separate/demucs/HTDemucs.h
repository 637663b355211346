#pragma once

#include "DemucsCheckpoint.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// Thrown by a separation that was asked to stop.
class DemucsStopped : public std::runtime_error
{
public:
    DemucsStopped() : std::runtime_error("The separation was stopped.") {}
};

// The hybrid transformer Demucs model: a frequency branch on the complex
// spectrogram (real and imaginary parts as channels) and a time branch on the
// waveform, each an encoder of strided convolutions with residual dilated branches,
// joined by a cross-domain transformer, and decoders back to one spectrogram and one
// waveform per source, which are summed.
//
// Built from a checkpoint's keyword arguments and state: option values this
// implementation does not run are refused, naming the option; every tensor must be
// present with the shape the options give, and no other may be.
//
// Thread contract: construct on any thread (throws std::runtime_error with a readable
// message); every const member may run concurrently.
class HTDemucs
{
public:
    explicit HTDemucs(const DemucsCheckpoint& checkpoint);
    ~HTDemucs();
    HTDemucs(const HTDemucs&) = delete;
    HTDemucs& operator=(const HTDemucs&) = delete;

    // Source names in output order, e.g. {"drums", "bass", "other", "vocals"}.
    const std::vector<std::string>& sources() const;
    int sampleRate() const;
    int audioChannels() const;
    // The length the model was trained on and always runs on.
    double segmentSeconds() const;
    int64_t segmentFrames() const;

    // Splits one segment: `mix` is planar audioChannels() × `frames` samples at
    // sampleRate(), frames ≤ segmentFrames() (a shorter mix is padded with silence
    // and the output cut back). Returns planar sources × audioChannels() × frames.
    // Runs on the calling thread, the OpenMP threads and the BLAS threads. `stop`, when
    // given, is polled between layers; once set, throws DemucsStopped.
    std::vector<float> forward(const float* mix, int64_t frames,
                               const std::atomic<bool>* stop = nullptr) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
