#include "SpectralSeparator.h"

#include <QFile>
#include <algorithm>
#include <cblas.h>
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

// The stereo filter's settings (SpectralSeparator::Impl::spatialFilters): images
// are averaged over about four seconds of frames (at the trained hop), keep a
// floor of width, and the inverse is regularised.
constexpr double spatialKeep = 1.0 - 1.0 / 344;
constexpr double spatialFloor = 0.02;
constexpr double spatialRidge = 0.01;

// A 2×2 complex matrix, row-major: [a b; c d].
struct Matrix2 {
    using Value = std::complex<double>;
    Value a, b, c, d;

    static Matrix2 identity(double scale) { return {scale, 0, 0, scale}; }
    Matrix2 operator*(const Matrix2& o) const
    {
        return {a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d};
    }
    Matrix2 operator*(double k) const { return {a * k, b * k, c * k, d * k}; }
    Matrix2 operator+(const Matrix2& o) const { return {a + o.a, b + o.b, c + o.c, d + o.d}; }
    Matrix2 operator-(const Matrix2& o) const { return {a - o.a, b - o.b, c - o.c, d - o.d}; }
    Matrix2& operator+=(const Matrix2& o) { return *this = *this + o; }
    Matrix2 adjoint() const { return {std::conj(a), std::conj(c), std::conj(b), std::conj(d)}; }
    Matrix2 inverse() const
    {
        const Value det = a * d - b * c;
        return {d / det, -b / det, -c / det, a / det};
    }
};

// About 46 ms at every rate, as a power of two: the frame the estimator was
// trained on at 44.1 kHz (2048 points).
int fftSizeFor(double sampleRate)
{
    int size = 256;
    while (size < 32768 && double(size) < 0.035 * sampleRate)
        size *= 2;
    return size;
}

// Reads the little-endian weights file written by the trainer.
class Reader
{
public:
    explicit Reader(const QByteArray& bytes) : at(bytes.constData()), end(bytes.constData() + bytes.size()) {}

    bool ok() const { return good; }
    bool atEnd() const { return at == end; }

    int32_t integer()
    {
        uint32_t v = 0;
        if (take(4))
            for (int i = 0; i < 4; ++i)
                v |= uint32_t(uint8_t(at[i - 4])) << (8 * i);
        return int32_t(v);
    }
    float real()
    {
        const auto bits = uint32_t(integer());
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    bool magic(const char* text)
    {
        const size_t n = std::strlen(text);
        return take(n) && std::memcmp(at - n, text, n) == 0;
    }

private:
    bool take(size_t n)
    {
        if (!good || size_t(end - at) < n)
            return good = false;
        at += n;
        return true;
    }
    const char* at;
    const char* end;
    bool good = true;
};

// A dense layer: y = W·x + b as one matrix-vector product through BLAS, whose
// kernels suit the processor the program runs on.
struct Layer {
    int inputs = 0, outputs = 0;
    std::vector<float> weights; // [output][input], as the file holds them
    std::vector<float> bias;

    bool read(Reader& r, int in, int out)
    {
        inputs = in, outputs = out;
        weights.resize(size_t(in) * size_t(out));
        bias.resize(size_t(out));
        for (float& w : weights)
            w = r.real();
        for (float& b : bias)
            b = r.real();
        return r.ok();
    }

    void apply(const float* x, float* y, bool relu) const
    {
        std::copy(bias.begin(), bias.end(), y);
        cblas_sgemv(CblasRowMajor, CblasNoTrans, outputs, inputs, 1.0f, weights.data(), inputs, x, 1, 1.0f, y,
                    1);
        if (relu)
            for (int o = 0; o < outputs; ++o)
                y[o] = std::max(y[o], 0.0f);
    }
};

// The mask estimator (bench/separation_quality/train.py): per frame, the
// mixture's mid and side band energies in logarithms are encoded; the codes
// of a few frames around it pass two hidden layers; a softmax across the stems
// gives each band its share per stem.
struct Estimator {
    int sampleRate = 0, fftSize = 0, hop = 0, bands = 0, stems = 0, encoded = 0, hidden = 0;
    std::vector<int> offsets; // frames of context, ascending
    std::vector<int> edges;   // first bin of each band at the trained rate, then the bin count
    float energyFloor = 0;
    Layer encode, hidden1, hidden2, out;

    static const Estimator& shared()
    {
        static const Estimator estimator = load();
        return estimator;
    }

    static Estimator load()
    {
        QFile file(QStringLiteral(":/separate/mask_estimator.bin"));
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("the separator's mask estimator is missing");
        const QByteArray bytes = file.readAll();
        Reader r(bytes);
        Estimator e;
        bool ok = r.magic("QMMASK01");
        e.sampleRate = r.integer(), e.fftSize = r.integer(), e.hop = r.integer(), e.bands = r.integer();
        e.stems = r.integer(), e.encoded = r.integer(), e.hidden = r.integer();
        const int context = r.integer();
        ok = ok && r.ok() && e.sampleRate > 0 && e.fftSize > 0 && e.hop > 0 && e.bands > 0 &&
             e.bands <= 4096 && e.stems == 6 && e.encoded > 0 && e.encoded <= 4096 && e.hidden > 0 &&
             e.hidden <= 4096 && context > 0 && context <= 64;
        if (ok) {
            for (int i = 0; i < context; ++i)
                e.offsets.push_back(r.integer());
            for (int i = 0; i <= e.bands; ++i)
                e.edges.push_back(r.integer());
            e.energyFloor = r.real();
            ok =
                r.ok() && std::is_sorted(e.offsets.begin(), e.offsets.end()) && e.offsets.front() <= 0 &&
                e.offsets.back() >= 0 && e.offsets.back() - e.offsets.front() < 256 && e.edges.front() == 0 &&
                std::adjacent_find(e.edges.begin(), e.edges.end(), std::greater_equal<>()) == e.edges.end() &&
                e.edges.back() == e.fftSize / 2 + 1 && e.energyFloor > 0;
        }
        ok = ok && e.encode.read(r, 2 * e.bands, e.encoded) &&
             e.hidden1.read(r, context * e.encoded, e.hidden) && e.hidden2.read(r, e.hidden, e.hidden) &&
             e.out.read(r, e.hidden, e.stems * e.bands) && r.atEnd();
        if (!ok)
            throw std::runtime_error("the separator's mask estimator is damaged");
        return e;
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

// One short-time Fourier stage. Every hop a frame is analysed and encoded; a
// frame is masked once the last frame of its context has been analysed, so a
// ring holds the frames from the earliest to the latest the estimator looks at.
// The masked stems are resynthesised by overlap-add; the last stem is the input
// minus the others, computed in the time domain, so the stems always add up to
// the input.
struct SpectralSeparator::Impl {
    using Complex = std::complex<float>;

    const Estimator& net;
    int channels = 0, stemCount = 0, masked = 0;
    int fftSize = 0, hop = 0, bins = 0;
    int lookBack = 0, lookAhead = 0, ring = 0;
    std::vector<int> modelStem; // the estimator's stem for each masked output
    std::vector<int> bandStart; // first bin of every band at this rate, then `bins`
    float energyScale = 1;      // brings band energies to the trained frame size

    std::vector<float> window; // square root of a periodic Hann window
    float synthesisScale = 0;  // undoes the transform gain and the windows' overlap
    float* fftTime = nullptr;
    fftwf_complex* fftBins = nullptr;
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;

    std::vector<float> analysis;  // [channel][fftSize]: a new hop enters at the end
    std::vector<Complex> spectra; // [slot][channel][bin]
    std::vector<float> heads;     // [slot][channel][hop]: the frame's first hop of input
    std::vector<float> codes;     // [slot][encoded]
    std::vector<float> overlap;   // [output][channel][fftSize]
    std::vector<float> streams;   // [output + 1][channel][hop], the last is the remainder
    std::vector<float> featureBuffer, contextBuffer, hidden1, hidden2, logits, bandMasks, binMask;

    // Stereo only (see spatialFilters): every stem's spatial image per band and
    // the filters of the frame being masked.
    bool spatial = false;
    std::vector<Matrix2> images;     // [stem][band]: running sum of the stem's expected covariance
    std::vector<Matrix2> filters;    // [output][band]
    std::vector<double> shares;      // [stem]: the band's share per stem, the last for the remainder
    std::vector<Matrix2> bandImages; // [stem]

    std::vector<float> pending; // [channel][hop]
    int pendingFrames = 0;
    int64_t framesIn = 0, analysed = 0, padding = 0, emitted = 0, emitLimit = -1;

    std::vector<float> planar;        // [channel][block] deinterleaved input
    std::vector<const float*> planes; // one pointer per channel into planar
    std::vector<float> interleave;    // [frames][channel]
    const Sink* sink = nullptr;       // the caller's, during push() and finish()
    bool finished = false;

    Impl(double sampleRate, int channelCount, int stems)
        : net(Estimator::shared()), channels(channelCount), stemCount(stems), masked(stems - 1),
          fftSize(fftSizeFor(sampleRate)), hop(fftSize / 4), bins(fftSize / 2 + 1)
    {
        // Four stems: Vocals, Bass, Drums and the rest; six: Vocals, Guitar,
        // Piano, Bass, Drums and the rest (the estimator's own order).
        modelStem = stems == 6 ? std::vector<int>{0, 1, 2, 3, 4} : std::vector<int>{0, 3, 4};
        lookBack = -net.offsets.front();
        lookAhead = net.offsets.back();
        ring = lookBack + lookAhead + 1;

        // The bands keep their frequencies at any rate; a band that falls
        // between two bins of a coarser transform stays empty.
        const double trainedHzPerBin = double(net.sampleRate) / net.fftSize, hzPerBin = sampleRate / fftSize;
        for (int b = 0; b <= net.bands; ++b) {
            const int bin = int(std::lround(net.edges[size_t(b)] * trainedHzPerBin / hzPerBin));
            bandStart.push_back(std::clamp(bin, bandStart.empty() ? 0 : bandStart.back(), bins));
        }
        bandStart.back() = bins;
        const double ratio = double(net.fftSize) / fftSize;
        energyScale = float(ratio * ratio);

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
        spectra.assign(size_t(ring) * c * nb, Complex{});
        heads.assign(size_t(ring) * c * h, 0.0f);
        codes.assign(size_t(ring) * size_t(net.encoded), 0.0f);
        overlap.assign(size_t(masked) * c * n, 0.0f);
        streams.assign(size_t(masked + 1) * c * h, 0.0f);
        featureBuffer.resize(size_t(2 * net.bands));
        contextBuffer.resize(net.offsets.size() * size_t(net.encoded));
        hidden1.resize(size_t(net.hidden));
        hidden2.resize(size_t(net.hidden));
        logits.resize(size_t(net.stems * net.bands));
        bandMasks.resize(size_t(masked) * size_t(net.bands));
        binMask.resize(nb);
        pending.assign(c * h, 0.0f);
        interleave.resize(h * c);
        spatial = channels == 2;
        if (spatial) {
            images.assign(size_t(stemCount) * size_t(net.bands), Matrix2{});
            filters.assign(size_t(masked) * size_t(net.bands), Matrix2{});
            shares.resize(size_t(stemCount));
            bandImages.resize(size_t(stemCount));
        }
        // Before the song, the context is silence.
        std::fill(featureBuffer.begin(), featureBuffer.end(), std::log(net.energyFloor));
        for (int s = 0; s < ring; ++s)
            net.encode.apply(featureBuffer.data(), codes.data() + size_t(s) * size_t(net.encoded), true);
        // The stream starts with fftSize - hop silent frames so that the first
        // frame is covered by as many windows as every other frame.
        padding = fftSize - hop;
    }
    ~Impl()
    {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(fftTime);
        fftwf_free(fftBins);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    const Complex* spectrum(int slot, int channel) const
    {
        return spectra.data() + (size_t(slot) * size_t(channels) + size_t(channel)) * size_t(bins);
    }
    const float* stream(int output, int channel) const
    {
        return streams.data() + (size_t(output) * size_t(channels) + size_t(channel)) * size_t(hop);
    }

    // Feeds `count` frames, one pointer per channel.
    void push(const float* const* planes, int count)
    {
        const size_t h = size_t(hop);
        for (int f = 0; f < count; ++f) {
            for (int c = 0; c < channels; ++c)
                pending[size_t(c) * h + size_t(pendingFrames)] = planes[c][f];
            if (++pendingFrames == hop)
                analyseHop();
        }
        framesIn += count;
    }

    // After this every stem has given exactly as many frames as were pushed.
    void finish()
    {
        emitLimit = framesIn;
        // Silence after the end lets the last frames see their full context.
        while (emitted < emitLimit) {
            for (int c = 0; c < channels; ++c)
                std::fill(pending.begin() + c * hop + pendingFrames, pending.begin() + (c + 1) * hop, 0.0f);
            pendingFrames = hop;
            analyseHop();
        }
    }

    void analyseHop()
    {
        const int slot = int(analysed % ring);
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
        encodeFrame(slot);
        ++analysed;
        pendingFrames = 0;
        const int64_t ready = analysed - 1 - lookAhead;
        if (ready >= 0)
            synthesise(int(ready % ring));
    }

    // The estimator's view of one frame: the mid and side energy of every band
    // (a single channel is all mid), in logarithms, then its code.
    void encodeFrame(int slot)
    {
        const Complex* left = spectrum(slot, 0);
        const Complex* right = channels > 1 ? spectrum(slot, 1) : nullptr;
        float* midFeature = featureBuffer.data();
        float* sideFeature = featureBuffer.data() + net.bands;
        for (int band = 0; band < net.bands; ++band) {
            float mid = 0, side = 0;
            for (int b = bandStart[size_t(band)]; b < bandStart[size_t(band) + 1]; ++b) {
                if (right) {
                    mid += std::norm(0.5f * (left[b] + right[b]));
                    side += std::norm(0.5f * (left[b] - right[b]));
                } else {
                    mid += std::norm(left[b]);
                }
            }
            midFeature[band] = std::log(mid * energyScale + net.energyFloor);
            sideFeature[band] = std::log(side * energyScale + net.energyFloor);
        }
        net.encode.apply(featureBuffer.data(), codes.data() + size_t(slot) * size_t(net.encoded), true);
    }

    // Each masked output's share of every band of the frame in `slot`.
    void estimate(int slot)
    {
        const size_t e = size_t(net.encoded);
        for (size_t i = 0; i < net.offsets.size(); ++i) {
            const int at = (slot + net.offsets[i] + ring) % ring;
            std::copy_n(codes.data() + size_t(at) * e, e, contextBuffer.data() + i * e);
        }
        net.hidden1.apply(contextBuffer.data(), hidden1.data(), true);
        net.hidden2.apply(hidden1.data(), hidden2.data(), true);
        net.out.apply(hidden2.data(), logits.data(), false);
        const size_t nb = size_t(net.bands);
        for (size_t band = 0; band < nb; ++band) {
            float top = logits[band];
            for (int s = 1; s < net.stems; ++s)
                top = std::max(top, logits[size_t(s) * nb + band]);
            float sum = 0;
            for (int s = 0; s < net.stems; ++s) {
                float& v = logits[size_t(s) * nb + band];
                v = std::exp(v - top);
                sum += v;
            }
            for (int o = 0; o < masked; ++o)
                bandMasks[size_t(o) * nb + band] = logits[size_t(modelStem[size_t(o)]) * nb + band] / sum;
        }
    }

    // Stereo songs get a multichannel Wiener filter per band instead of plain
    // masks. Within a band, stem j is modelled as m_j·P·R_j: its share m_j of the
    // band's power P (the estimator's mask) times its spatial image R_j, a 2×2
    // covariance of trace 2 learnt as the song goes. Stem j's filter is
    // F_j = m_j·R_j·(Σ_k m_k·R_k + δ·I)⁻¹. With equal images it is the plain mask
    // m_j; where instruments sit at different places in the stereo field it
    // gives each bin to the stems whose place it comes from. The images are
    // running sums, over the last few seconds, of each stem's expected
    // covariance given the mixture (one expectation-maximisation step per
    // frame): the filtered covariance F·S·Fᴴ plus what the filter leaves
    // uncertain, (I − F)·m·P·R.
    void spatialFilters(int slot)
    {
        const size_t nbands = size_t(net.bands);
        const Complex* left = spectrum(slot, 0);
        const Complex* right = spectrum(slot, 1);
        for (size_t band = 0; band < nbands; ++band) {
            double ll = 0, rr = 0;
            std::complex<double> lr = 0;
            for (int b = bandStart[band]; b < bandStart[band + 1]; ++b) {
                ll += std::norm(left[b]);
                rr += std::norm(right[b]);
                lr += std::complex<double>(left[b]) * std::conj(std::complex<double>(right[b]));
            }
            const Matrix2 covariance{ll, lr, std::conj(lr), rr};
            const double power = 0.5 * (ll + rr);
            double rest = 1;
            for (int o = 0; o < masked; ++o)
                rest -= shares[size_t(o)] = bandMasks[size_t(o) * nbands + band];
            shares[size_t(masked)] = std::max(rest, 0.0);

            Matrix2 total = Matrix2::identity(spatialRidge);
            for (int j = 0; j < stemCount; ++j) {
                const Matrix2& sum = images[size_t(j) * nbands + band];
                const double trace = (sum.a + sum.d).real();
                Matrix2& image = bandImages[size_t(j)];
                // An image not yet seen is taken as wide: no place preferred.
                image = trace > 1e-20
                            ? sum * (2 * (1 - spatialFloor) / trace) + Matrix2::identity(spatialFloor)
                            : Matrix2::identity(1);
                total += image * shares[size_t(j)];
            }
            const Matrix2 inverse = total.inverse();
            for (int j = 0; j < stemCount; ++j) {
                const Matrix2& image = bandImages[size_t(j)];
                const Matrix2 filter = image * inverse * shares[size_t(j)];
                Matrix2& sum = images[size_t(j) * nbands + band];
                sum = sum * spatialKeep + filter * covariance * filter.adjoint() +
                      (Matrix2::identity(1) - filter) * image * (power * shares[size_t(j)]);
                if (j < masked)
                    filters[size_t(j) * nbands + band] = filter;
            }
        }
    }

    void synthesiseSpatial(int slot)
    {
        spatialFilters(slot);
        const Complex* left = spectrum(slot, 0);
        const Complex* right = spectrum(slot, 1);
        auto* y = reinterpret_cast<Complex*>(fftBins);
        for (int s = 0; s < masked; ++s) {
            for (int c = 0; c < 2; ++c) {
                for (int band = 0; band < net.bands; ++band) {
                    const Matrix2& f = filters[size_t(s) * size_t(net.bands) + size_t(band)];
                    const Complex a(c == 0 ? f.a : f.c), b(c == 0 ? f.b : f.d);
                    for (int k = bandStart[size_t(band)]; k < bandStart[size_t(band) + 1]; ++k)
                        y[k] = a * left[k] + b * right[k];
                }
                overlapAdd(s, c);
            }
        }
    }

    // Every bin of a band gets the band's share as a soft mask.
    void synthesiseMasked(int slot)
    {
        auto* y = reinterpret_cast<Complex*>(fftBins);
        for (int s = 0; s < masked; ++s) {
            const float* share = bandMasks.data() + size_t(s) * size_t(net.bands);
            for (int band = 0; band < net.bands; ++band)
                std::fill(binMask.begin() + bandStart[size_t(band)],
                          binMask.begin() + bandStart[size_t(band) + 1], share[band]);
            for (int c = 0; c < channels; ++c) {
                const Complex* x = spectrum(slot, c);
                for (int b = 0; b < bins; ++b)
                    y[b] = x[b] * binMask[size_t(b)];
                overlapAdd(s, c);
            }
        }
    }

    // Resynthesises the spectrum in fftBins into output `s`, channel `c`.
    void overlapAdd(int s, int c)
    {
        const size_t n = size_t(fftSize);
        fftwf_execute(inverse);
        float* acc = overlap.data() + (size_t(s) * size_t(channels) + size_t(c)) * n;
        for (size_t i = 0; i < n; ++i)
            acc[i] += fftTime[i] * window[i] * synthesisScale;
    }

    void synthesise(int slot)
    {
        const size_t n = size_t(fftSize), h = size_t(hop), nc = size_t(channels);
        estimate(slot);
        if (spatial)
            synthesiseSpatial(slot);
        else
            synthesiseMasked(slot);
        // The first hop of every accumulator is now complete: no later frame reaches it.
        for (int c = 0; c < channels; ++c) {
            float* remainder = streams.data() + (size_t(masked) * nc + size_t(c)) * h;
            std::memcpy(remainder, heads.data() + (size_t(slot) * nc + size_t(c)) * h, h * sizeof(float));
            for (int s = 0; s < masked; ++s) {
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

    void deliver(int first, int count)
    {
        const size_t nc = size_t(channels);
        for (int stem = 0; stem <= masked; ++stem) {
            for (int i = 0; i < count; ++i)
                for (int c = 0; c < channels; ++c)
                    interleave[size_t(i) * nc + size_t(c)] = stream(stem, c)[first + i];
            (*sink)(stem, interleave.data(), count);
        }
    }
};

SpectralSeparator::SpectralSeparator(double sampleRate, int channels, int stemCount)
{
    if (channels < 1 || (stemCount != 4 && stemCount != 6) || !(sampleRate > 0))
        throw std::invalid_argument("unsupported separator configuration");
    impl = std::make_unique<Impl>(sampleRate, channels, stemCount);
    // One frame's products are too small to share among threads: waking them costs
    // more than they save, and the separator runs on one core.
    openblas_set_num_threads(1);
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
    d.planes.resize(nc);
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
        d.push(d.planes.data(), count);
    }
}

void SpectralSeparator::finish(const Sink& sink)
{
    Impl& d = *impl;
    if (d.finished)
        return;
    d.finished = true;
    d.sink = &sink;
    d.finish();
}
