#include "SpectralSeparator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <fftw3.h>
#include <functional>
#include <stdexcept>
#include <vector>

namespace
{

constexpr double pi = 3.141592653589793;

// 1 below `fullHz`, 0 above `noneHz`, a raised cosine between.
float lowPass(double hz, double fullHz, double noneHz)
{
    if (hz <= fullHz)
        return 1.0f;
    if (hz >= noneHz)
        return 0.0f;
    return float(0.5 * (1.0 + std::cos(pi * (hz - fullHz) / (noneHz - fullHz))));
}

// 0 at or below `low`, 1 at or above `high`, smooth between.
float smoothStep(float x, float low, float high)
{
    const float t = std::clamp((x - low) / (high - low), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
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

// One streaming short-time Fourier stage: it splits its input into `outputs`
// masked streams plus the remainder (input minus those streams, computed in the
// time domain so the streams always add up to the input). It keeps a ring of the
// last 2·timeHalf + 1 frames; a frame's masks are made once timeHalf later frames
// are known, so the masks can look both back and ahead. Both medians of the
// harmonic/percussive split are kept up to date here, since every stage uses them.
struct Stage {
    using Complex = std::complex<float>;
    // Called with the frame's ring slot once it can be masked; fills masks().
    std::function<void(int slot)> masker;
    // Called with `count` new frames of every stream from offset `first`.
    using Emit = std::function<void(int first, int count)>;

    int channels = 0, fftSize = 0, hop = 0, bins = 0;
    int timeHalf = 0, timeWindow = 0, binHalf = 0, binWindow = 0;
    int outputs = 0;

    std::vector<float> window; // square root of a periodic Hann window
    float synthesisScale = 0;  // undoes the transform gain and the windows' overlap
    float* fftTime = nullptr;
    fftwf_complex* fftBins = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    std::vector<float> analysis;   // [channel][fftSize]: a new hop enters at the end
    std::vector<Complex> spectra;  // [slot][channel][bin]
    std::vector<float> powers;     // [slot][bin], mean over channels of |X|²
    std::vector<float> heads;      // [slot][channel][hop]: the frame's first hop of input
    std::vector<float> timeSorted; // [bin][timeWindow]: the ring's powers, ascending
    std::vector<float> overlap;    // [output][channel][fftSize]
    std::vector<float> maskData;   // [output][bin]
    std::vector<float> acrossBins, timeMedian, binMedian;
    std::vector<float> streams; // [output + 1][channel][hop], the last is the remainder

    std::vector<float> pending; // [channel][hop]
    int pendingFrames = 0;
    int64_t framesIn = 0, analysed = 0, padding = 0, emitted = 0, emitLimit = -1;

    Stage(int channelCount, int size, int timeHalfFrames, int binHalfBins, int outputCount)
        : channels(channelCount), fftSize(size), hop(size / 4), bins(size / 2 + 1), timeHalf(timeHalfFrames),
          timeWindow(2 * timeHalfFrames + 1), binHalf(binHalfBins), binWindow(2 * binHalfBins + 1),
          outputs(outputCount)
    {
        window.resize(size_t(fftSize));
        double energy = 0;
        for (int i = 0; i < fftSize; ++i) {
            window[size_t(i)] = float(std::sqrt(0.5 - 0.5 * std::cos(2 * pi * i / fftSize)));
            energy += double(window[size_t(i)]) * window[size_t(i)];
        }
        // Analysis and synthesis windows multiply to a Hann window, whose copies at
        // this hop add up to energy / hop everywhere.
        synthesisScale = float(1.0 / (double(fftSize) * energy / hop));
        fftTime = fftwf_alloc_real(size_t(fftSize));
        fftBins = fftwf_alloc_complex(size_t(bins));
        forward = fftwf_plan_dft_r2c_1d(fftSize, fftTime, fftBins, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(fftSize, fftBins, fftTime, FFTW_ESTIMATE);

        const auto c = size_t(channels), nb = size_t(bins), n = size_t(fftSize), h = size_t(hop);
        analysis.assign(c * n, 0.0f);
        spectra.assign(size_t(timeWindow) * c * nb, Complex{});
        powers.assign(size_t(timeWindow) * nb, 0.0f);
        heads.assign(size_t(timeWindow) * c * h, 0.0f);
        timeSorted.assign(nb * size_t(timeWindow), 0.0f);
        overlap.assign(size_t(outputs) * c * n, 0.0f);
        maskData.assign(size_t(outputs) * nb, 0.0f);
        acrossBins.resize(size_t(binWindow));
        timeMedian.resize(nb);
        binMedian.resize(nb);
        streams.assign(size_t(outputs + 1) * c * h, 0.0f);
        pending.assign(c * h, 0.0f);
        // The stream starts with fftSize - hop silent frames so that the first
        // frame is covered by as many windows as every other frame.
        padding = fftSize - hop;
    }
    ~Stage()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(fftTime);
        fftwf_free(fftBins);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    float* masks(int output) { return maskData.data() + size_t(output) * size_t(bins); }
    const float* power(int slot) const { return powers.data() + size_t(slot) * size_t(bins); }
    // The power `offset` frames from the frame in `slot` (|offset| ≤ timeHalf).
    const float* powerAt(int slot, int offset) const
    {
        return power((slot + offset + timeWindow) % timeWindow);
    }
    const Complex* spectrum(int slot, int channel) const
    {
        return spectra.data() + (size_t(slot) * size_t(channels) + size_t(channel)) * size_t(bins);
    }
    const float* stream(int output, int channel) const
    {
        return streams.data() + (size_t(output) * size_t(channels) + size_t(channel)) * size_t(hop);
    }

    // Feeds `count` frames, one pointer per channel.
    void push(const float* const* planes, int count, const Emit& deliver)
    {
        const size_t h = size_t(hop);
        for (int f = 0; f < count; ++f) {
            for (int c = 0; c < channels; ++c)
                pending[size_t(c) * h + size_t(pendingFrames)] = planes[c][f];
            if (++pendingFrames == hop)
                analyseHop(deliver);
        }
        framesIn += count;
    }

    // After this every stream has given exactly as many frames as were pushed.
    void finish(const Emit& deliver)
    {
        emitLimit = framesIn;
        // Silence after the end lets the last frames see their full median window.
        while (emitted < emitLimit) {
            for (int c = 0; c < channels; ++c)
                std::fill(pending.begin() + c * hop + pendingFrames, pending.begin() + (c + 1) * hop, 0.0f);
            pendingFrames = hop;
            analyseHop(deliver);
        }
    }

    void analyseHop(const Emit& deliver)
    {
        const int slot = int(analysed % timeWindow);
        const size_t n = size_t(fftSize), h = size_t(hop), nb = size_t(bins);
        for (int c = 0; c < channels; ++c) {
            float* a = analysis.data() + size_t(c) * n;
            std::memmove(a, a + h, (n - h) * sizeof(float));
            std::memcpy(a + n - h, pending.data() + size_t(c) * h, h * sizeof(float));
            std::memcpy(heads.data() + (size_t(slot) * size_t(channels) + size_t(c)) * h, a,
                        h * sizeof(float));
            for (size_t i = 0; i < n; ++i)
                fftTime[i] = a[i] * window[i];
            fftwf_execute(forward);
            std::memcpy(
                static_cast<void*>(spectra.data() + (size_t(slot) * size_t(channels) + size_t(c)) * nb),
                fftBins, nb * sizeof(Complex));
        }
        // Medians of power give the same order as medians of magnitude, without square roots.
        float* p = powers.data() + size_t(slot) * nb;
        const Complex* first = spectrum(slot, 0);
        const float perChannel = 1.0f / float(channels);
        for (size_t b = 0; b < nb; ++b) {
            float sum = 0;
            for (int c = 0; c < channels; ++c)
                sum += std::norm(first[size_t(c) * nb + b]);
            const float value = sum * perChannel;
            replaceSorted(timeSorted.data() + b * size_t(timeWindow), timeWindow, p[b], value);
            p[b] = value;
        }
        ++analysed;
        pendingFrames = 0;
        const int64_t ready = analysed - 1 - timeHalf;
        if (ready >= 0)
            synthesise(int(ready % timeWindow), deliver);
    }

    void medians(int slot)
    {
        const float* p = power(slot);
        for (int b = 0; b < bins; ++b)
            timeMedian[size_t(b)] = timeSorted[size_t(b) * size_t(timeWindow) + size_t(timeHalf)];
        // Median across frequency, sliding one bin at a time; beyond the ends counts as silence.
        for (int i = 0; i < binWindow; ++i) {
            const int b = i - binHalf;
            acrossBins[size_t(i)] = b >= 0 && b < bins ? p[b] : 0.0f;
        }
        std::sort(acrossBins.begin(), acrossBins.end());
        for (int b = 0; b < bins; ++b) {
            binMedian[size_t(b)] = acrossBins[size_t(binHalf)];
            const int leaving = b - binHalf, entering = b + binHalf + 1;
            replaceSorted(acrossBins.data(), binWindow, leaving >= 0 ? p[leaving] : 0.0f,
                          entering < bins ? p[entering] : 0.0f);
        }
    }

    void synthesise(int slot, const Emit& deliver)
    {
        const size_t n = size_t(fftSize), h = size_t(hop), nb = size_t(bins), nc = size_t(channels);
        medians(slot);
        masker(slot);
        for (int s = 0; s < outputs; ++s) {
            const float* mask = masks(s);
            for (int c = 0; c < channels; ++c) {
                const Complex* x = spectrum(slot, c);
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
            float* remainder = streams.data() + (size_t(outputs) * nc + size_t(c)) * h;
            std::memcpy(remainder, heads.data() + (size_t(slot) * nc + size_t(c)) * h, h * sizeof(float));
            for (int s = 0; s < outputs; ++s) {
                float* acc = overlap.data() + (size_t(s) * nc + size_t(c)) * n;
                float* out = streams.data() + (size_t(s) * nc + size_t(c)) * h;
                std::memcpy(out, acc, h * sizeof(float));
                for (size_t i = 0; i < h; ++i)
                    remainder[i] -= out[i];
                std::memmove(acc, acc + h, (n - h) * sizeof(float));
                std::fill(acc + n - h, acc + n, 0.0f);
            }
        }
        int first = 0, count = hop;
        if (padding > 0) {
            const int dropped = int(std::min<int64_t>(padding, count));
            padding -= dropped;
            first = dropped;
            count -= dropped;
        }
        if (emitLimit >= 0)
            count = int(std::min<int64_t>(count, emitLimit - emitted));
        if (count <= 0)
            return;
        emitted += count;
        deliver(first, count);
    }
};

} // namespace

QStringList SpectralSeparator::stemNames(int stemCount)
{
    if (stemCount == 6)
        return {QStringLiteral("Vocals"), QStringLiteral("Guitar"), QStringLiteral("Piano"),
                QStringLiteral("Bass"),   QStringLiteral("Drums"),  QStringLiteral("Other")};
    return {QStringLiteral("Vocals"), QStringLiteral("Bass"), QStringLiteral("Drums"),
            QStringLiteral("Other")};
}

// Two stages in a row. The transient stage (about 23 ms frames) takes the drum
// hits, whose onsets a long frame would smear, with a soft harmonic/percussive
// mask. The tonal stage (about 93 ms frames, fine enough in frequency to resolve
// bass notes) splits what is left: the noise-like rest of the drums (cymbal
// washes), the bass, the lead line, and in six stems guitar and piano; Other is
// its remainder. The drums of the first stage wait in a queue for the second.
struct SpectralSeparator::Impl {
    using Complex = std::complex<float>;

    double rate = 0;
    int channels = 0;
    int stemCount = 0;
    // Stem indices in the sink's order.
    int vocals = 0, guitar = -1, piano = -1, bass = 0, drums = 0, other = 0;
    // Output indices of the tonal stage.
    enum { tonalDrums, tonalBass, tonalVocals, tonalGuitar, tonalPiano };

    Stage transient;
    Stage tonal;
    float hzPerBin = 0;

    std::vector<float> drumQueue; // [channel][queued frames] of the transient stage's drums
    size_t queued = 0;

    std::vector<float> harmonic, magnitude, bassComb, leadComb;
    std::vector<float> lowBand, leadBand, guitarBand;
    std::vector<float> planar;                    // [channel][block] deinterleaved input
    std::vector<const float*> planes, tonalInput; // one pointer per channel
    const Sink* sink = nullptr;                   // the caller's, during push() and finish()
    Stage::Emit transientOut, tonalOut;
    std::vector<float> interleave; // [frames][channel]
    bool finished = false;

    // The figures below were set on rendered multi-track songs with known stems
    // (the separation quality bench), preferring round values that held across
    // songs over the best value for any one.
    //
    // Drums: a bin counts as percussive by the squared ratio of the frequency
    // median to the time median (a soft mask), with sustained power weighted 4×
    // so that note onsets and tonal attacks stay with their instruments. The
    // short frames take only half of what they judge percussive: they blur
    // frequency, so they are trusted for timing, not for pitch.
    static constexpr float sustainedWeight = 4, transientShare = 0.5f;
    // Every stem cut from the harmonic part gets only part of the bin its model
    // claims: the model is a guess, and a shared bin scores better shared than
    // given whole to the wrong stem (the Wiener estimate of an uncertain source).
    static constexpr float bassShare = 0.6f, leadShare = 0.6f;
    // Bass partials up to 1.5 kHz, each tooth 0.9 of the one below; a tooth is
    // a Gaussian about one bin wide, wider with frequency for vibrato.
    static constexpr float bassTopHz = 1500, bassRolloff = 0.9f, combWidth = 1.0f;
    // The lead is trusted from 15 % of the harmonic energy on its series, fully
    // from 40 %; a fully side-panned bin keeps half of its lead share.
    static constexpr float leadLow = 0.15f, leadHigh = 0.4f, centreStrength = 0.8f;
    // Struck or plucked: how far a partial falls within the look-ahead (as an
    // amplitude ratio), and what share of that guitar and piano each take.
    static constexpr float decayLow = 0.2f, decayHigh = 0.8f, guitarShare = 0.5f, pianoShare = 0.5f;

    Impl(double sampleRate, int channelCount, int stems)
        : rate(sampleRate), channels(channelCount), stemCount(stems),
          transient(channelCount, fftSizeFor(sampleRate) / 4, int(16), int(8), 1),
          tonal(channelCount, fftSizeFor(sampleRate), 8, 8, stems == 6 ? 5 : 3)
    {
        if (stemCount == 6) {
            guitar = 1, piano = 2, bass = 3, drums = 4, other = 5;
        } else {
            bass = 1, drums = 2, other = 3;
        }
        hzPerBin = float(rate / tonal.fftSize);
        const auto nb = size_t(tonal.bins);
        harmonic.resize(nb);
        magnitude.resize(nb);
        bassComb.resize(nb);
        leadComb.resize(nb);
        lowBand.resize(nb);
        leadBand.resize(nb);
        guitarBand.resize(nb);
        for (size_t b = 0; b < nb; ++b) {
            const double hz = double(b) * hzPerBin;
            lowBand[b] = lowPass(hz, 60, 110);
            leadBand[b] = lowPass(hz, 8000, 11000);
            guitarBand[b] = lowPass(hz, 2500, 4000) * (1.0f - lowPass(hz, 60, 90));
        }
        drumQueue.assign(size_t(channels) * size_t(tonal.fftSize * 4), 0.0f);
        interleave.resize(size_t(tonal.hop) * size_t(channels));
        planes.resize(size_t(channels));
        tonalInput.resize(size_t(channels));
        transient.masker = [this](int slot) { transientMasks(slot); };
        transientOut = [this](int first, int count) { passOn(first, count); };
        tonalOut = [this](int first, int count) { emitStems(first, count); };
        tonal.masker = [this](int slot) { tonalMasks(slot); };
    }

    void transientMasks(int slot)
    {
        Stage& s = transient;
        float* drum = s.masks(0);
        for (int b = 0; b < s.bins; ++b) {
            const float sustained = s.timeMedian[size_t(b)], struck = s.binMedian[size_t(b)];
            drum[b] = transientShare * percussiveShare(struck, sustained);
        }
        (void)slot;
    }

    static float percussiveShare(float struck, float sustained)
    {
        const float a = struck * struck, c = sustainedWeight * sustainedWeight * sustained * sustained;
        return a + c > 0 ? a / (a + c) : 0.0f;
    }

    void tonalMasks(int slot)
    {
        Stage& s = tonal;
        const int nb = s.bins;
        float* drum = s.masks(tonalDrums);
        float* bassMask = s.masks(tonalBass);
        float* leadMask = s.masks(tonalVocals);
        const float* p = s.power(slot);
        for (int b = 0; b < nb; ++b) {
            const float sustained = s.timeMedian[size_t(b)], struck = s.binMedian[size_t(b)];
            const float percussive = percussiveShare(struck, sustained);
            drum[b] = percussive;
            harmonic[size_t(b)] = 1.0f - percussive;
            magnitude[size_t(b)] = std::sqrt(p[b] * (1.0f - percussive));
        }
        // Bass: the lowest sustained harmonic series. Its fundamental is the
        // lowest clear peak of the harmonic power between 30 and 260 Hz; its
        // partials are then taken wherever they fall, not only inside a band.
        std::fill(bassComb.begin(), bassComb.end(), 0.0f);
        const float bassHz = lowestPeakHz(30, 260);
        // The lead line: the most salient harmonic series from 140 Hz to 1.1 kHz
        // once the bass's two lowest partials are set aside, taken only while it
        // stands out of the rest.
        if (bassHz > 0)
            addComb(bassComb, bassHz, 2.5f * bassHz, 1.0f);
        for (int b = 0; b < nb; ++b)
            magnitude[size_t(b)] *= 1.0f - bassComb[size_t(b)];
        std::fill(leadComb.begin(), leadComb.end(), 0.0f);
        float confidence = 0, onSeries = 0;
        const float leadHz = mostSalientHz(140, 1100, confidence, onSeries);
        if (leadHz > 0 && confidence > 0)
            addComb(leadComb, leadHz, 8000, 1.0f);
        // The bass's upper partials, where the lead does not claim them.
        float bassDominance = 0;
        if (bassHz > 0) {
            addComb(bassComb, bassHz, bassTopHz, bassRolloff);
            double on = 0, all = 0;
            for (int b = 0; b < nb; ++b) {
                bassComb[size_t(b)] *= 1.0f - confidence * leadComb[size_t(b)];
                if (float(b) * hzPerBin < 300) {
                    const double power = double(p[b]) * harmonic[size_t(b)];
                    all += power;
                    on += power * bassComb[size_t(b)];
                }
            }
            bassDominance = all > 0 ? float(on / all) : 0.0f;
        }
        // A series that holds nearly all of its register is taken whole; one
        // among others only in part (see bassShare and leadShare).
        const float bassTake = bassShare + (1 - bassShare) * smoothStep(bassDominance, 0.5f, 0.9f);
        const float leadTake = leadShare + (1 - leadShare) * smoothStep(onSeries, 0.3f, 0.6f);
        const Complex* left = s.spectrum(slot, 0);
        const Complex* right = channels > 1 ? s.spectrum(slot, 1) : left;
        for (int b = 0; b < nb; ++b) {
            const float h = harmonic[size_t(b)];
            const float bassPart = h * bassTake * std::max(lowBand[size_t(b)], bassComb[size_t(b)]);
            bassMask[b] = bassPart;
            float centre = 1.0f;
            if (channels > 1) {
                const float energy = std::norm(left[b]) + std::norm(right[b]);
                const float similarity =
                    energy > 0
                        ? std::clamp(2.0f * (left[b] * std::conj(right[b])).real() / energy, 0.0f, 1.0f)
                        : 1.0f;
                const float squared = similarity * similarity;
                centre = 1.0f - centreStrength * (1.0f - squared * squared);
            }
            leadMask[b] =
                leadTake * (h - bassPart) * leadComb[size_t(b)] * confidence * centre * leadBand[size_t(b)];
        }
        if (stemCount == 6) {
            // Guitar and piano are struck or plucked: a partial that starts with a
            // hit and then dies away within the next few frames. What sustains
            // (organs, strings, pads, brass) stays in Other. Between the two, the
            // register decides: a guitar's partials rarely reach far above 3 kHz
            // or below 80 Hz, a piano's span the keyboard.
            float* guitarMask = s.masks(tonalGuitar);
            float* pianoMask = s.masks(tonalPiano);
            const float* now = s.power(slot);
            const float* later = s.powerAt(slot, s.timeHalf);
            const float* soon = s.powerAt(slot, s.timeHalf / 2);
            for (int b = 0; b < nb; ++b) {
                const float rest = harmonic[size_t(b)] - bassMask[b] - leadMask[b];
                const float held = now[b] > 0 ? std::sqrt(std::max(later[b], soon[b]) / now[b]) : 1.0f;
                const float struck = smoothStep(1.0f - held, decayLow, decayHigh);
                guitarMask[b] = std::max(0.0f, rest) * struck * guitarShare * guitarBand[size_t(b)];
                pianoMask[b] = std::max(0.0f, rest) * struck * pianoShare;
            }
        }
    }

    // The harmonic magnitude at a fractional bin, by linear interpolation.
    float magnitudeAt(float bin) const
    {
        const int b = int(bin);
        if (b < 0 || b + 1 >= tonal.bins)
            return 0.0f;
        const float t = bin - float(b);
        return magnitude[size_t(b)] * (1 - t) + magnitude[size_t(b + 1)] * t;
    }

    // Refines a peak near `bin` by a parabola through the log magnitudes.
    float refinedPeak(int bin) const
    {
        if (bin < 1 || bin + 1 >= tonal.bins)
            return float(bin);
        const float a = std::log(magnitude[size_t(bin - 1)] + 1e-12f),
                    c = std::log(magnitude[size_t(bin)] + 1e-12f),
                    d = std::log(magnitude[size_t(bin + 1)] + 1e-12f);
        const float denominator = a - 2 * c + d;
        const float offset = denominator < 0 ? 0.5f * (a - d) / denominator : 0.0f;
        return float(bin) + std::clamp(offset, -0.5f, 0.5f);
    }

    // The lowest local maximum of the harmonic magnitude within [lowHz, highHz]
    // that reaches half of the range's highest one (a quarter of its power); 0 if
    // the range is silent.
    float lowestPeakHz(float lowHz, float highHz) const
    {
        const int first = std::max(1, int(std::ceil(lowHz / hzPerBin)));
        const int last = std::min(tonal.bins - 2, int(highHz / hzPerBin));
        float highest = 0;
        for (int b = first; b <= last; ++b)
            highest = std::max(highest, magnitude[size_t(b)]);
        if (highest <= 1e-6f)
            return 0.0f;
        for (int b = first; b <= last; ++b) {
            const float m = magnitude[size_t(b)];
            if (m >= 0.5f * highest && m >= magnitude[size_t(b - 1)] && m >= magnitude[size_t(b + 1)])
                return refinedPeak(b) * hzPerBin;
        }
        return 0.0f;
    }

    // The fundamental in [lowHz, highHz] whose harmonics hold the most magnitude,
    // less what lies halfway between them (which rules out a fundamental an
    // octave too low). `confidence` says how much of the harmonic energy from
    // lowHz to 5 kHz the series holds.
    float mostSalientHz(float lowHz, float highHz, float& confidence, float& onSeries) const
    {
        confidence = 0, onSeries = 0;
        float best = 0, bestHz = 0;
        for (float hz = lowHz; hz <= highHz; hz *= 1.0194f) { // a third of a semitone
            float salience = 0, weight = 1;
            for (int k = 1; k <= 8; ++k, weight *= 0.85f) {
                const float bin = float(k) * hz / hzPerBin;
                salience += weight * (magnitudeAt(bin) - 0.5f * magnitudeAt(bin - 0.5f * hz / hzPerBin));
            }
            if (salience > best)
                best = salience, bestHz = hz;
        }
        if (bestHz <= 0)
            return 0.0f;
        // Settle the fundamental on the nearest spectral peak.
        int peak = int(std::lround(bestHz / hzPerBin));
        for (int b = int(bestHz * 0.97f / hzPerBin); b <= int(bestHz * 1.03f / hzPerBin) + 1; ++b)
            if (b > 0 && b < tonal.bins && magnitude[size_t(b)] > magnitude[size_t(peak)])
                peak = b;
        const float hz = refinedPeak(peak) * hzPerBin;
        double on = 0, all = 0;
        const int top = std::min(tonal.bins - 1, int(5000 / hzPerBin));
        for (int b = int(lowHz / hzPerBin); b <= top; ++b) {
            const double power = double(magnitude[size_t(b)]) * magnitude[size_t(b)];
            all += power;
            const float k = std::round(float(b) * hzPerBin / hz);
            if (k >= 1 && std::abs(float(b) * hzPerBin - k * hz) <= 1.5f * hzPerBin + 0.01f * k * hz)
                on += power;
        }
        onSeries = all > 0 ? float(on / all) : 0.0f;
        confidence = smoothStep(onSeries, leadLow, leadHigh);
        return hz;
    }

    // Adds a comb of Gaussian teeth at the harmonics of `f0` up to `topHz` to
    // `comb` (taking the larger value per bin), each tooth `rolloff` times the last.
    void addComb(std::vector<float>& comb, float f0, float topHz, float rolloff)
    {
        float height = 1;
        for (int k = 1; float(k) * f0 <= topHz; ++k, height *= rolloff) {
            float centre = float(k) * f0 / hzPerBin;
            // From the third partial on, a tooth stands only on a spectral peak
            // close to where the series puts it: a partial of another note a
            // little off the series must not be taken for ours.
            if (k >= 3 && !anchor(centre, 0.5f + 0.02f * float(k)))
                continue;
            const float width = combWidth + 0.006f * centre; // in bins
            const int from = std::max(0, int(centre - 3 * width)),
                      to = std::min(tonal.bins - 1, int(centre + 3 * width) + 1);
            for (int b = from; b <= to; ++b) {
                const float d = (float(b) - centre) / width;
                comb[size_t(b)] = std::max(comb[size_t(b)], height * std::exp(-0.5f * d * d));
            }
        }
    }

    // Moves `centre` (in bins) onto the harmonic magnitude's peak within
    // `tolerance` bins of it; false if there is none.
    bool anchor(float& centre, float tolerance) const
    {
        const int from = std::max(1, int(std::floor(centre - tolerance - 1))),
                  to = std::min(tonal.bins - 2, int(std::ceil(centre + tolerance + 1)));
        float best = -1, bestBin = 0;
        for (int b = from; b <= to; ++b) {
            const float m = magnitude[size_t(b)];
            if (m > 0 && m >= magnitude[size_t(b - 1)] && m >= magnitude[size_t(b + 1)] && m > best) {
                const float at = refinedPeak(b);
                if (std::abs(at - centre) <= tolerance)
                    best = m, bestBin = at;
            }
        }
        if (best < 0)
            return false;
        centre = bestBin;
        return true;
    }

    void queueDrums(int first, int count)
    {
        const size_t capacity = drumQueue.size() / size_t(channels);
        if (queued + size_t(count) > capacity) {
            // The tonal stage holds back at most its latency; grow only if a rate
            // or block size makes that larger than planned.
            std::vector<float> larger(size_t(channels) * (capacity * 2 + size_t(count)), 0.0f);
            const size_t newCapacity = larger.size() / size_t(channels);
            for (int c = 0; c < channels; ++c)
                std::copy_n(drumQueue.begin() + std::ptrdiff_t(size_t(c) * capacity), queued,
                            larger.begin() + std::ptrdiff_t(size_t(c) * newCapacity));
            drumQueue.swap(larger);
        }
        const size_t cap = drumQueue.size() / size_t(channels);
        for (int c = 0; c < channels; ++c)
            std::copy_n(transient.stream(0, c) + first, count,
                        drumQueue.begin() + std::ptrdiff_t(size_t(c) * cap + queued));
        queued += size_t(count);
    }

    void emitStems(int first, int count)
    {
        const size_t cap = drumQueue.size() / size_t(channels);
        const size_t nc = size_t(channels);
        auto send = [&](int stem, auto&& sample) {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < channels; ++c)
                    interleave[size_t(i) * nc + size_t(c)] = sample(c, i);
            (*sink)(stem, interleave.data(), count);
        };
        const Stage& t = tonal;
        const int rest = t.outputs;
        send(vocals, [&](int c, int i) { return t.stream(tonalVocals, c)[first + i]; });
        if (guitar >= 0) {
            send(guitar, [&](int c, int i) { return t.stream(tonalGuitar, c)[first + i]; });
            send(piano, [&](int c, int i) { return t.stream(tonalPiano, c)[first + i]; });
        }
        send(bass, [&](int c, int i) { return t.stream(tonalBass, c)[first + i]; });
        send(drums, [&](int c, int i) {
            return drumQueue[size_t(c) * cap + size_t(i)] + t.stream(tonalDrums, c)[first + i];
        });
        send(other, [&](int c, int i) { return t.stream(rest, c)[first + i]; });
        for (int c = 0; c < channels; ++c) {
            auto begin = drumQueue.begin() + std::ptrdiff_t(size_t(c) * cap);
            std::copy(begin + count, begin + std::ptrdiff_t(queued), begin);
        }
        queued -= size_t(count);
    }

    // Passes the transient stage's remainder on to the tonal stage.
    void passOn(int first, int count)
    {
        queueDrums(first, count);
        for (int c = 0; c < channels; ++c)
            tonalInput[size_t(c)] = transient.stream(transient.outputs, c) + first;
        tonal.push(tonalInput.data(), count, tonalOut);
    }
};

SpectralSeparator::SpectralSeparator(double sampleRate, int channels, int stemCount)
{
    if (channels < 1 || (stemCount != 4 && stemCount != 6) || !(sampleRate > 0))
        throw std::invalid_argument("unsupported separator configuration");
    impl = std::make_unique<Impl>(sampleRate, channels, stemCount);
}

SpectralSeparator::~SpectralSeparator() = default;

void SpectralSeparator::push(const float* interleaved, int64_t frames, const Sink& sink)
{
    Impl& d = *impl;
    if (d.finished)
        return;
    constexpr int64_t block = 4096;
    const size_t nc = size_t(d.channels);
    d.planar.resize(nc * size_t(block));
    d.sink = &sink;
    for (int64_t start = 0; start < frames; start += block) {
        const int count = int(std::min(block, frames - start));
        for (size_t c = 0; c < nc; ++c) {
            float* plane = d.planar.data() + c * size_t(block);
            for (int f = 0; f < count; ++f) {
                const float v = interleaved[size_t(start + f) * nc + c];
                plane[f] = std::isfinite(v) ? v : 0.0f;
            }
            d.planes[c] = plane;
        }
        d.transient.push(d.planes.data(), count, d.transientOut);
    }
}

void SpectralSeparator::finish(const Sink& sink)
{
    Impl& d = *impl;
    if (d.finished)
        return;
    d.finished = true;
    d.sink = &sink;
    d.transient.finish(d.transientOut);
    d.tonal.finish(d.tonalOut);
}
