#include "SpectralSeparator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fftw3.h>
#include <stdexcept>
#include <vector>

namespace
{

constexpr double pi = 3.141592653589793;

// Median filter lengths: 17 frames across time (about 0.4 s at 44.1 kHz) and 17
// bins across frequency (about 180 Hz). Half-widths are used below.
constexpr int timeHalf = 8;
constexpr int timeWindow = 2 * timeHalf + 1;
constexpr int binHalf = 8;
constexpr int binWindow = 2 * binHalf + 1;

// Band edges in Hz; each edge is a raised-cosine crossfade between two values.
constexpr double bassFullBelowHz = 150, bassNoneAboveHz = 250;
constexpr double voiceFullBelowHz = 8000, voiceNoneAboveHz = 11000;
constexpr double lowRegisterFullBelowHz = 1000, lowRegisterNoneAboveHz = 1500;
constexpr double highRegisterFullBelowHz = 4000, highRegisterNoneAboveHz = 6000;

// How sharply the centre weight falls off as a bin moves away from the centre.
// The similarity is raised to this power: 0.95 keeps two thirds, 0.6 almost nothing.
constexpr int centreSharpnessDoublings = 3; // power 8

// Without a second channel there is no panning to tell a voice from an
// instrument, so the two share the harmonic mid band.
constexpr float monoCentreWeight = 0.5f;

// 1 below `fullHz`, 0 above `noneHz`, a raised cosine between.
float lowPass(double hz, double fullHz, double noneHz)
{
    if (hz <= fullHz)
        return 1.0f;
    if (hz >= noneHz)
        return 0.0f;
    return float(0.5 * (1.0 + std::cos(pi * (hz - fullHz) / (noneHz - fullHz))));
}

// Replaces one occurrence of `oldValue` in the ascending array `a` of length `n`
// by `newValue`, keeping it sorted. The value moves only as far as it must, which
// for slowly changing spectra is usually a step or two.
void replaceSorted(float* a, int n, float oldValue, float newValue)
{
    int i = int(std::lower_bound(a, a + n, oldValue) - a);
    if (i >= n)
        i = n - 1; // cannot happen for exact copies; stay in bounds regardless
    if (newValue > a[i]) {
        while (i + 1 < n && a[i + 1] < newValue) {
            a[i] = a[i + 1];
            ++i;
        }
    } else {
        while (i > 0 && a[i - 1] > newValue) {
            a[i] = a[i - 1];
            --i;
        }
    }
    a[i] = newValue;
}

int fftSizeFor(double sampleRate)
{
    // About 93 ms at every rate, as a power of two.
    int size = 256;
    while (size < 32768 && double(size) < 0.07 * sampleRate)
        size *= 2;
    return size;
}

} // namespace

QStringList SpectralSeparator::stemNames(int stemCount)
{
    if (stemCount == 6)
        return {QStringLiteral("Vocals"), QStringLiteral("Guitar"), QStringLiteral("Piano"),
                QStringLiteral("Bass"),   QStringLiteral("Drums"),  QStringLiteral("Other")};
    return {QStringLiteral("Vocals"), QStringLiteral("Bass"), QStringLiteral("Drums"),
            QStringLiteral("Other")};
}

struct SpectralSeparator::Impl {
    using Complex = std::complex<float>;

    int channels = 0;
    int stemCount = 0;
    int fftSize = 0;
    int hop = 0;
    int bins = 0;
    // Stems made by a mask; the last stem (Other) is the time-domain remainder.
    int maskedStems = 0;
    int vocals = 0, guitar = -1, piano = -1, bass = 0, drums = 0;

    std::vector<float> window; // square root of a periodic Hann window
    float synthesisScale = 0;  // undoes the transform gain and the windows' overlap
    std::vector<float> bassBand, voiceBand, lowRegister, highRegister;

    float* fftTime = nullptr;
    fftwf_complex* fftBins = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    // Sliding analysis window per channel, fftSize samples; a new hop enters at the end.
    std::vector<float> analysis;
    // Rings of the last timeWindow frames, indexed by frame % timeWindow.
    std::vector<Complex> spectra; // [slot][channel][bin]
    std::vector<float> power;     // [slot][bin], mean over channels of |X|²
    std::vector<float> heads;     // [slot][channel][hop]: the frame's first hop of input
    // Per bin, the powers of the last timeWindow frames in ascending order.
    std::vector<float> timeSorted; // [bin][timeWindow]
    // Overlap-add accumulators of the masked stems.
    std::vector<float> overlap; // [stem][channel][fftSize]

    std::vector<float> masks; // [stem][bin]
    std::vector<float> acrossBins;
    std::vector<float> timeMedian, binMedian;
    std::vector<float> stemHop;    // [stem][channel][hop]
    std::vector<float> interleave; // [hop][channel]

    std::vector<float> pending; // deinterleaved input not yet a whole hop: [channel][hop]
    int pendingFrames = 0;
    int64_t framesIn = 0;
    int64_t analysed = 0;   // frames analysed so far
    int64_t padding = 0;    // leading padding frames still to drop from the output
    int64_t emitted = 0;    // song frames sent to the sink
    int64_t emitLimit = -1; // set by finish(): total frames to send
    bool finished = false;

    Impl(double sampleRate, int channelCount, int stems);
    ~Impl();

    void analyseHop(const Sink& sink);
    void synthesise(int64_t frame, const Sink& sink);
    void computeMasks(int slot);
    void deliver(const Sink& sink);
};

SpectralSeparator::Impl::Impl(double sampleRate, int channelCount, int stems)
    : channels(channelCount), stemCount(stems)
{
    if (channels < 1 || (stemCount != 4 && stemCount != 6) || !(sampleRate > 0))
        throw std::invalid_argument("unsupported separator configuration");
    fftSize = fftSizeFor(sampleRate);
    hop = fftSize / 4;
    bins = fftSize / 2 + 1;
    maskedStems = stemCount - 1;
    if (stemCount == 6) {
        vocals = 0, guitar = 1, piano = 2, bass = 3, drums = 4;
    } else {
        vocals = 0, bass = 1, drums = 2;
    }

    window.resize(size_t(fftSize));
    double energy = 0;
    for (int i = 0; i < fftSize; ++i) {
        window[size_t(i)] = float(std::sqrt(0.5 - 0.5 * std::cos(2 * pi * i / fftSize)));
        energy += double(window[size_t(i)]) * window[size_t(i)];
    }
    // Analysis and synthesis windows multiply to a Hann window, whose copies at
    // this hop add up to energy / hop everywhere.
    synthesisScale = float(1.0 / (double(fftSize) * energy / hop));

    bassBand.resize(size_t(bins));
    voiceBand.resize(size_t(bins));
    lowRegister.resize(size_t(bins));
    highRegister.resize(size_t(bins));
    for (int b = 0; b < bins; ++b) {
        const double hz = b * sampleRate / fftSize;
        bassBand[size_t(b)] = lowPass(hz, bassFullBelowHz, bassNoneAboveHz);
        voiceBand[size_t(b)] = lowPass(hz, voiceFullBelowHz, voiceNoneAboveHz);
        lowRegister[size_t(b)] = lowPass(hz, lowRegisterFullBelowHz, lowRegisterNoneAboveHz);
        highRegister[size_t(b)] =
            lowPass(hz, highRegisterFullBelowHz, highRegisterNoneAboveHz) - lowRegister[size_t(b)];
    }

    fftTime = fftwf_alloc_real(size_t(fftSize));
    fftBins = fftwf_alloc_complex(size_t(bins));
    forward = fftwf_plan_dft_r2c_1d(fftSize, fftTime, fftBins, FFTW_ESTIMATE);
    inverse = fftwf_plan_dft_c2r_1d(fftSize, fftBins, fftTime, FFTW_ESTIMATE);

    const auto c = size_t(channels);
    analysis.assign(c * size_t(fftSize), 0.0f);
    spectra.assign(size_t(timeWindow) * c * size_t(bins), Complex{});
    power.assign(size_t(timeWindow) * size_t(bins), 0.0f);
    heads.assign(size_t(timeWindow) * c * size_t(hop), 0.0f);
    timeSorted.assign(size_t(bins) * timeWindow, 0.0f);
    overlap.assign(size_t(maskedStems) * c * size_t(fftSize), 0.0f);
    masks.assign(size_t(maskedStems) * size_t(bins), 0.0f);
    acrossBins.resize(binWindow);
    timeMedian.resize(size_t(bins));
    binMedian.resize(size_t(bins));
    stemHop.assign(size_t(stemCount) * c * size_t(hop), 0.0f);
    interleave.resize(size_t(hop) * c);
    pending.assign(c * size_t(hop), 0.0f);
    // The stream starts with fftSize - hop silent frames so that the song's first
    // frame is covered by as many windows as every other frame.
    padding = fftSize - hop;
}

SpectralSeparator::Impl::~Impl()
{
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(fftTime);
    fftwf_free(fftBins);
}

void SpectralSeparator::Impl::analyseHop(const Sink& sink)
{
    const int slot = int(analysed % timeWindow);
    const size_t n = size_t(fftSize), h = size_t(hop), nb = size_t(bins);
    for (int c = 0; c < channels; ++c) {
        float* a = analysis.data() + size_t(c) * n;
        std::memmove(a, a + h, (n - h) * sizeof(float));
        std::memcpy(a + n - h, pending.data() + size_t(c) * h, h * sizeof(float));
        std::memcpy(heads.data() + (size_t(slot) * size_t(channels) + size_t(c)) * h, a, h * sizeof(float));

        for (size_t i = 0; i < n; ++i)
            fftTime[i] = a[i] * window[i];
        fftwf_execute(forward);
        std::memcpy(static_cast<void*>(spectra.data() + (size_t(slot) * size_t(channels) + size_t(c)) * nb),
                    fftBins, nb * sizeof(Complex));
    }

    // The mean power over channels drives the harmonic/percussive split; medians
    // of power give the same order as medians of magnitude, without square roots.
    float* p = power.data() + size_t(slot) * nb;
    const Complex* first = spectra.data() + size_t(slot) * size_t(channels) * nb;
    const float perChannel = 1.0f / float(channels);
    for (size_t b = 0; b < nb; ++b) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += std::norm(first[size_t(c) * nb + b]);
        const float value = sum * perChannel;
        replaceSorted(timeSorted.data() + b * timeWindow, timeWindow, p[b], value);
        p[b] = value;
    }
    ++analysed;
    pendingFrames = 0;

    // A frame's masks need timeHalf frames after it.
    const int64_t ready = analysed - 1 - timeHalf;
    if (ready >= 0)
        synthesise(ready, sink);
}

void SpectralSeparator::Impl::computeMasks(int slot)
{
    const size_t nb = size_t(bins);
    const float* p = power.data() + size_t(slot) * nb;
    for (size_t b = 0; b < nb; ++b)
        timeMedian[b] = timeSorted[b * timeWindow + timeHalf];

    // Median across frequency, sliding one bin at a time; beyond the ends counts as silence.
    for (int i = 0; i < binWindow; ++i) {
        const int b = i - binHalf;
        acrossBins[size_t(i)] = b >= 0 && b < bins ? p[b] : 0.0f;
    }
    std::sort(acrossBins.begin(), acrossBins.end());
    for (int b = 0; b < bins; ++b) {
        binMedian[size_t(b)] = acrossBins[binHalf];
        const int leaving = b - binHalf, entering = b + binHalf + 1;
        replaceSorted(acrossBins.data(), binWindow, leaving >= 0 ? p[leaving] : 0.0f,
                      entering < bins ? p[entering] : 0.0f);
    }

    const Complex* left = spectra.data() + size_t(slot) * size_t(channels) * nb;
    const Complex* right = channels > 1 ? left + nb : left;
    for (size_t b = 0; b < nb; ++b) {
        const float sustained = timeMedian[b], struck = binMedian[b];
        const float total = sustained + struck;
        const float percussive = total > 0 ? struck / total : 0.0f;
        const float harmonic = 1.0f - percussive;

        float centre = monoCentreWeight;
        if (channels > 1) {
            const float energy = std::norm(left[b]) + std::norm(right[b]);
            float similarity = energy > 0 ? 2.0f * (left[b] * std::conj(right[b])).real() / energy : 1.0f;
            similarity = std::clamp(similarity, 0.0f, 1.0f);
            for (int i = 0; i < centreSharpnessDoublings; ++i)
                similarity *= similarity;
            centre = similarity;
        }

        const float bassShare = harmonic * bassBand[b];
        const float above = harmonic - bassShare;
        const float vocalShare = above * centre * voiceBand[b];
        const float rest = above - vocalShare;

        masks[size_t(drums) * nb + b] = percussive;
        masks[size_t(bass) * nb + b] = bassShare;
        masks[size_t(vocals) * nb + b] = vocalShare;
        if (guitar >= 0) {
            masks[size_t(guitar) * nb + b] = rest * lowRegister[b];
            masks[size_t(piano) * nb + b] = rest * highRegister[b];
        }
    }
}

void SpectralSeparator::Impl::synthesise(int64_t frame, const Sink& sink)
{
    const int slot = int(frame % timeWindow);
    const size_t n = size_t(fftSize), h = size_t(hop), nb = size_t(bins), nc = size_t(channels);
    computeMasks(slot);

    for (int s = 0; s < maskedStems; ++s) {
        const float* mask = masks.data() + size_t(s) * nb;
        for (int c = 0; c < channels; ++c) {
            const Complex* x = spectra.data() + (size_t(slot) * nc + size_t(c)) * nb;
            auto* y = reinterpret_cast<Complex*>(fftBins);
            for (size_t b = 0; b < nb; ++b)
                y[b] = x[b] * mask[b];
            fftwf_execute(inverse);
            float* acc = overlap.data() + (size_t(s) * nc + size_t(c)) * n;
            for (size_t i = 0; i < n; ++i)
                acc[i] += fftTime[i] * window[i] * synthesisScale;
        }
    }

    // The first hop of every accumulator is now complete: no later frame reaches it.
    for (int c = 0; c < channels; ++c) {
        float* remainder = stemHop.data() + (size_t(maskedStems) * nc + size_t(c)) * h;
        std::memcpy(remainder, heads.data() + (size_t(slot) * nc + size_t(c)) * h, h * sizeof(float));
        for (int s = 0; s < maskedStems; ++s) {
            float* acc = overlap.data() + (size_t(s) * nc + size_t(c)) * n;
            float* out = stemHop.data() + (size_t(s) * nc + size_t(c)) * h;
            std::memcpy(out, acc, h * sizeof(float));
            for (size_t i = 0; i < h; ++i)
                remainder[i] -= out[i];
            std::memmove(acc, acc + h, (n - h) * sizeof(float));
            std::fill(acc + n - h, acc + n, 0.0f);
        }
    }
    deliver(sink);
}

void SpectralSeparator::Impl::deliver(const Sink& sink)
{
    int64_t first = 0, count = hop;
    if (padding > 0) {
        const int64_t dropped = std::min<int64_t>(padding, count);
        padding -= dropped;
        first = dropped;
        count -= dropped;
    }
    if (emitLimit >= 0)
        count = std::min(count, emitLimit - emitted);
    if (count <= 0)
        return;
    const size_t nc = size_t(channels), h = size_t(hop);
    for (int s = 0; s < stemCount; ++s) {
        for (int64_t i = 0; i < count; ++i)
            for (size_t c = 0; c < nc; ++c)
                interleave[size_t(i) * nc + c] = stemHop[(size_t(s) * nc + c) * h + size_t(first + i)];
        sink(s, interleave.data(), count);
    }
    emitted += count;
}

SpectralSeparator::SpectralSeparator(double sampleRate, int channels, int stemCount)
    : impl(std::make_unique<Impl>(sampleRate, channels, stemCount))
{
}

SpectralSeparator::~SpectralSeparator() = default;

void SpectralSeparator::push(const float* interleaved, int64_t frames, const Sink& sink)
{
    Impl& d = *impl;
    if (d.finished)
        return;
    const size_t nc = size_t(d.channels), h = size_t(d.hop);
    for (int64_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < nc; ++c) {
            const float v = interleaved[size_t(f) * nc + c];
            d.pending[c * h + size_t(d.pendingFrames)] = std::isfinite(v) ? v : 0.0f;
        }
        if (++d.pendingFrames == d.hop)
            d.analyseHop(sink);
    }
    d.framesIn += frames;
}

void SpectralSeparator::finish(const Sink& sink)
{
    Impl& d = *impl;
    if (d.finished)
        return;
    d.finished = true;
    d.emitLimit = d.framesIn;
    // Silence after the end lets the last frames see their full median window.
    while (d.emitted < d.emitLimit) {
        for (size_t i = size_t(d.pendingFrames); i < size_t(d.hop); ++i)
            for (int c = 0; c < d.channels; ++c)
                d.pending[size_t(c) * size_t(d.hop) + i] = 0.0f;
        d.pendingFrames = d.hop;
        d.analyseHop(sink);
    }
}
