#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The model's short-time Fourier transform and its inverse: a periodic Hann window
// of `fftSize` samples, a hop of a quarter of it, orthonormal scaling, and the
// model's padding, so that a signal of `length` samples gives exactly
// ceil(length / hop) frames and fftSize / 2 bins (the highest bin is dropped), and
// the inverse gives back `length` samples.
//
// Thread contract: construct on any thread; forward() and inverse() are const and
// may run concurrently.
class DemucsSpectrogram
{
public:
    explicit DemucsSpectrogram(int fftSize);
    ~DemucsSpectrogram();
    DemucsSpectrogram(const DemucsSpectrogram&) = delete;
    DemucsSpectrogram& operator=(const DemucsSpectrogram&) = delete;

    int bins() const { return fftSize_ / 2; }
    int hop() const { return fftSize_ / 4; }
    int64_t frames(int64_t length) const { return (length + hop() - 1) / hop(); }

    // `signal` of `length` samples → `real` and `imag`, each bins() × frames(length), row-major.
    void forward(const float* signal, int64_t length, float* real, float* imag) const;
    // The inverse of forward(): bins() × frames(length) → `length` samples.
    void inverse(const float* real, const float* imag, int64_t length, float* signal) const;

private:
    int fftSize_;
    std::vector<float> window_;
    struct Plans;
    std::unique_ptr<Plans> plans_;
};
