/*
 * Turns a signal into windowed spectra and back, with one pair of FFTW plans shared by concurrent
 * calls. forward() pads the signal by reflection, then cuts and transforms the frames in parallel.
 * inverse() transforms them back in parallel, adds them up on one thread and divides by the summed
 * squared window. Plans are made and destroyed under a global lock, while the transforms run
 * without it on arrays that belong to one slice.
 */
#include "DemucsSpectrogram.h"

#include "DemucsThreads.h"

#include <algorithm>
#include <cmath>
#include <fftw3.h>
#include <mutex>
#include <stdexcept>

namespace
{

// FFTW's planner is not thread-safe; execution with fresh arrays is.
std::mutex plannerMutex;

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

template <typename T> std::unique_ptr<T[], FftwFree> fftwArray(size_t count)
{
    return std::unique_ptr<T[], FftwFree>(static_cast<T*>(fftwf_malloc(sizeof(T) * count)));
}

// The model pads with reflection around the signal's ends; a signal too short to
// reflect is first lengthened with zeros, as the model does.
std::vector<float> reflectPadded(const float* signal, int64_t length, int64_t left, int64_t right)
{
    std::vector<float> source(signal, signal + length);
    const int64_t widest = std::max(left, right);
    // Reflection reads up to `widest` samples beyond the edge sample, so the source needs widest +
    // 1. For length 5, left 6 and right 7, three zeros go on the right and right falls to 4; the
    // padded size stays 18.
    if (length <= widest) {
        const int64_t extra = widest - length + 1;
        const int64_t extraRight = std::min(right, extra);
        const int64_t extraLeft = extra - extraRight;
        source.insert(source.begin(), size_t(extraLeft), 0.f);
        source.insert(source.end(), size_t(extraRight), 0.f);
        left -= extraLeft;
        right -= extraRight;
    }
    const int64_t n = int64_t(source.size());
    std::vector<float> out(size_t(n + left + right));
    for (int64_t i = 0; i < int64_t(out.size()); ++i) {
        // The edge sample is not repeated: index -1 reads sample 1, and with n = 8 index 8 reads
        // sample 6.
        int64_t j = i - left;
        if (j < 0)
            j = -j;
        else if (j >= n)
            j = 2 * (n - 1) - j;
        out[size_t(i)] = source[size_t(j)];
    }
    return out;
}

} // namespace

struct DemucsSpectrogram::Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

DemucsSpectrogram::DemucsSpectrogram(int fftSize) : fftSize_(fftSize), plans_(std::make_unique<Plans>())
{
    if (fftSize < 16 || fftSize % 4 != 0)
        throw std::runtime_error("The transform size must be a multiple of 4 of at least 16.");
    window_.resize(size_t(fftSize));
    // Dividing by fftSize and not by fftSize - 1 makes the window periodic: 0 at n = 0 and 1 at
    // fftSize / 2.
    for (int n = 0; n < fftSize; ++n)
        window_[size_t(n)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * n / fftSize));
    auto time = fftwArray<float>(size_t(fftSize));
    auto spectrum = fftwArray<fftwf_complex>(size_t(fftSize / 2 + 1));
    std::lock_guard<std::mutex> lock(plannerMutex);
    // These arrays serve for planning alone. FFTW_UNALIGNED lets the plans run later on arrays of
    // other alignment, and FFTW_ESTIMATE chooses a plan without timing trials.
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    plans_->forward = fftwf_plan_dft_r2c_1d(fftSize, time.get(), spectrum.get(), flags);
    plans_->inverse = fftwf_plan_dft_c2r_1d(fftSize, spectrum.get(), time.get(), flags | FFTW_DESTROY_INPUT);
}

DemucsSpectrogram::~DemucsSpectrogram()
{
    // Destroying a plan touches the planner's shared state, so it takes the same lock as planning.
    std::lock_guard<std::mutex> lock(plannerMutex);
    fftwf_destroy_plan(plans_->forward);
    fftwf_destroy_plan(plans_->inverse);
}

void DemucsSpectrogram::forward(const float* signal, int64_t length, float* real, float* imag) const
{
    const int64_t hopSize = hop(), frameCount = frames(length);
    // With fftSize 4096 the hop is 1024 and pad 1536. A length of 441000 gives 431 frames and 431
    // * 1024 + 2 * 1536 = 444416 padded samples, which is just where the last frame, starting at
    // 430 * 1024, ends.
    const int64_t pad = hopSize / 2 * 3;
    // Frame j covers padded samples [j·hop, j·hop + fftSize).
    const std::vector<float> padded = reflectPadded(signal, length, pad, pad + frameCount * hopSize - length);
    const float scale = 1.f / std::sqrt(float(fftSize_));
    const int binCount = bins();
    demucs::parallelFor(frameCount, [&](int64_t sliceBegin, int64_t sliceEnd) {
        auto time = fftwArray<float>(size_t(fftSize_));
        auto spectrum = fftwArray<fftwf_complex>(size_t(fftSize_ / 2 + 1));
        for (int64_t j = sliceBegin; j < sliceEnd; ++j) {
            const float* frame = padded.data() + j * hopSize;
            for (int n = 0; n < fftSize_; ++n)
                time[size_t(n)] = frame[n] * window_[size_t(n)];
            fftwf_execute_dft_r2c(plans_->forward, time.get(), spectrum.get());
            for (int k = 0; k < binCount; ++k) {
                real[k * frameCount + j] = spectrum[size_t(k)][0] * scale;
                imag[k * frameCount + j] = spectrum[size_t(k)][1] * scale;
            }
        }
    });
}

void DemucsSpectrogram::inverse(const float* real, const float* imag, int64_t length, float* signal) const
{
    const int64_t hopSize = hop(), frameCount = frames(length);
    const int64_t pad = hopSize / 2 * 3;
    // FFTW's round trip multiplies by fftSize; this factor and the equal one in forward() cancel
    // that.
    const float scale = 1.f / std::sqrt(float(fftSize_));
    const int binCount = bins();
    // Overlap-add in padded coordinates: frame j starts at j·hop; output sample n is
    // padded sample n + pad. Two silent frames on each side take part in the window
    // sum as in the model's inverse.
    const int64_t total = frameCount * hopSize + 2 * pad;
    std::vector<float> sum(static_cast<size_t>(total), 0.f), envelope(static_cast<size_t>(total), 0.f);
    std::vector<std::vector<float>> frameSignals(static_cast<size_t>(frameCount));
    demucs::parallelFor(frameCount, [&](int64_t sliceBegin, int64_t sliceEnd) {
        auto time = fftwArray<float>(size_t(fftSize_));
        auto spectrum = fftwArray<fftwf_complex>(size_t(fftSize_ / 2 + 1));
        for (int64_t j = sliceBegin; j < sliceEnd; ++j) {
            for (int k = 0; k < binCount; ++k) {
                spectrum[size_t(k)][0] = real[k * frameCount + j];
                spectrum[size_t(k)][1] = imag[k * frameCount + j];
            }
            // forward() dropped the highest bin, but the transform back reads it, so it is given
            // as 0. The spectrum is refilled for each frame because the transform overwrites it.
            spectrum[size_t(binCount)][0] = 0.f;
            spectrum[size_t(binCount)][1] = 0.f;
            fftwf_execute_dft_c2r(plans_->inverse, spectrum.get(), time.get());
            std::vector<float>& out = frameSignals[size_t(j)];
            out.resize(size_t(fftSize_));
            for (int n = 0; n < fftSize_; ++n)
                out[size_t(n)] = time[size_t(n)] * scale * window_[size_t(n)];
        }
    });
    // Neighbouring frames overlap, so adding them inside the slices would race. The fixed order
    // also keeps the rounding independent of the thread count.
    for (int64_t j = 0; j < frameCount; ++j)
        for (int n = 0; n < fftSize_; ++n)
            sum[size_t(j * hopSize + n)] += frameSignals[size_t(j)][size_t(n)];
    // The squared windows of four overlapping frames add up to 1.5. At fftSize 4096, frames -2 and
    // -1 supply the share missing at the start, so the first output sample is divided by 1.5 as
    // well and not by a smaller sum.
    for (int64_t j = -2; j < frameCount + 2; ++j)
        for (int n = 0; n < fftSize_; ++n) {
            const int64_t at = j * hopSize + n;
            if (at >= 0 && at < total)
                envelope[size_t(at)] += window_[size_t(n)] * window_[size_t(n)];
        }
    for (int64_t n = 0; n < length; ++n) {
        const int64_t at = n + pad;
        signal[n] = envelope[size_t(at)] > 1e-11f ? sum[size_t(at)] / envelope[size_t(at)] : 0.f;
    }
}
