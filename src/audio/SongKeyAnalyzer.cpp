/*
 * Estimates a musical key and a tuning offset from audio by pooling spectral evidence over many
 * short windows. The static estimate() runs addFile() on each file; that places windows with
 * planWindows(), averages frames down to the analysis rate and passes each channel to add(). There
 * a window is transformed, its peaks are picked and its normalised evidence is added to the two
 * shared histograms and their window counts. The member estimate() reads those totals, so it has
 * to come after the add() calls. Loud or peak-rich windows get no extra say, because each
 * contributes one unit per histogram.
 */
#include "audio/SongKeyAnalyzer.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>

namespace
{

constexpr int fftSize = SongKeyAnalyzer::size;
constexpr int halfSize = fftSize / 2;
constexpr double twoPi = 2 * std::numbers::pi;

constexpr double targetRate = 11025; // Hz the windows are decimated towards
constexpr double highestSampleRate = 768000;
constexpr int maxWindowsPerFile = 72;
constexpr int maxChannels = 2;

// Spectrum search range and peak gates.
constexpr double lowestSearchHz = 45;
constexpr double highestSearchHz = 3500;
// Both limits cap the power spectrum at the same place: 4094 + 3 and 4083 + 14 are each 4097,
// which is bins 0 to 4096, the half of the transform that carries information for real input. The
// margin of 14 exceeds the widest shoulder distance of 12 used in add().
constexpr int topBin = 4094;
constexpr int narrowBinLimit = 4083;
constexpr int binMargin = 14;
constexpr double silentPower = 0.0001;
constexpr double peakToMeanRatio = 12;
constexpr double peakFloor = 0.00016; // of the window's largest power
constexpr double minTonality = 0.45;
constexpr double lowestPeakHz = 49;
constexpr double highestPeakHz = 2200;
constexpr double energyExponent = 0.45;

// Tuning evidence gates.
constexpr double tuningTonality = 0.75;
constexpr double lowestTuningHz = 90;
constexpr double highestTuningHz = 1800;
constexpr double tuningPeakFloor = 0.008;
constexpr double maxShapeError = 0.4;
constexpr double tuningExponent = 0.65;
constexpr double minWindowTuningWeight = 0.04;

// Three frequency bands share each window's unit of pitch evidence.
constexpr double bandWeights[3] = {0.23, 0.47, 0.30};
constexpr double lowBandTopHz = 160;
constexpr double midBandTopHz = 560;
constexpr double minBandTotal = 0.09;

struct Tables {
    std::array<double, fftSize> hann;
    std::array<double, halfSize> twiddleRe;
    std::array<double, halfSize> twiddleIm;
    std::array<int, fftSize> reverse;

    Tables()
    {
        // Symmetric window: the denominator is size − 1.
        for (int j = 0; j < fftSize; ++j)
            hann[size_t(j)] = 0.5 - 0.5 * std::cos(twoPi * j / (fftSize - 1));
        // Half a turn of factors is enough: transform() indexes them with k * stride, where k < m
        // / 2 and stride = fftSize / m, so the index stays below halfSize.
        for (int j = 0; j < halfSize; ++j) {
            const double theta = -twoPi * j / fftSize;
            twiddleRe[size_t(j)] = std::cos(theta);
            twiddleIm[size_t(j)] = std::sin(theta);
        }
        // Each entry derives from the one at half its index, so the table must be filled in
        // ascending order. For example, reverse[1] = 4096, reverse[2] = 4096 / 2 = 2048 and
        // reverse[3] = 4096 / 2 + 4096 = 6144.
        reverse[0] = 0;
        for (int i = 1; i < fftSize; ++i)
            reverse[size_t(i)] = reverse[size_t(i / 2)] / 2 + (i % 2 ? halfSize : 0);
    }
};

const Tables& tables()
{
    static const Tables instance;
    return instance;
}

// All four tables are indexed by semitones above the tonic, so entry 7 is the fifth. Their
// absolute level does not matter, since estimate() removes each mean and divides by the length.
// The scale tables give 0 to notes outside the scale.
constexpr double majorProfile[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr double minorProfile[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
constexpr double majorScale[12] = {4, 0, 2, 0, 3, 2, 0, 3, 0, 2, 0, 2};
constexpr double minorScale[12] = {4, 0, 2, 3, 0, 2, 0, 3, 2, 0, 2, 1};

// C++ remainders take the sign of the dividend, so a negative one is lifted into range: −3 with
// modulus 100 gives 97, a usable array index.
int positiveModulo(int64_t value, int modulus)
{
    const auto rest = int(value % modulus);
    return rest < 0 ? rest + modulus : rest;
}

// In-place iterative radix-2 decimation-in-time transform of input already in
// bit-reversed order. The gates downstream compare against hard thresholds, so
// the operation order here is part of the result and must stay as it is.
void transform(std::vector<double>& re, std::vector<double>& im)
{
    const Tables& t = tables();
    for (int m = 2; m <= fftSize; m *= 2) {
        const int half = m / 2;
        // The stride lets one full-size table serve every stage: at m = 8 it is 1024, so k = 1
        // picks the factor for an eighth of a turn.
        const int stride = fftSize / m;
        for (int g0 = 0; g0 < fftSize; g0 += m)
            for (int k = 0; k < half; ++k) {
                const size_t i = size_t(g0 + k);
                const size_t o = i + size_t(half);
                const double wr = t.twiddleRe[size_t(k * stride)];
                const double wi = t.twiddleIm[size_t(k * stride)];
                // Both products are taken before either output is stored, and the o half is
                // written before the i half, because each step still needs the old values.
                const double tr = wr * re[o] - wi * im[o];
                const double ti = wr * im[o] + wi * re[o];
                re[o] = re[i] - tr;
                im[o] = im[i] - ti;
                re[i] = re[i] + tr;
                im[i] = im[i] + ti;
            }
    }
}

struct Candidate {
    int tonic;
    bool minor;
    double score;
    double correlation; // profile correlation with the third-and-sixth evidence
};

// Finds the dominant offset on a circle of 100 cents, where bin 99 is next to bin 0. The histogram
// is smoothed with a triangle reaching 8 cents each way, its highest point is checked for strength
// and uniqueness, and the result is refined from the raw bins. Each counted window added a total
// of 1, so thresholds scale with the window count.
std::optional<double> tuningOffset(const std::array<double, 100>& histogram, int windows)
{
    if (windows < 3)
        return std::nullopt;
    std::array<double, 100> smooth{};
    for (int i = 0; i < 100; ++i) {
        double sum = 0;
        for (int e = -8; e <= 8; ++e)
            sum += (9.0 - std::abs(e)) / 9.0 * histogram[size_t(positiveModulo(i + e, 100))];
        smooth[size_t(i)] = sum;
    }
    int peak = 0;
    for (int i = 1; i < 100; ++i)
        if (smooth[size_t(i)] > smooth[size_t(peak)])
            peak = i;
    const double top = smooth[size_t(peak)];
    if (top < 0.24 * windows)
        return std::nullopt;
    // A second strong cluster far from the first makes the tuning ambiguous.
    for (int i = 0; i < 100; ++i) {
        // Distance is measured the short way round: bins 95 and 5 are 10 apart, not 90.
        const int distance = std::min(std::abs(peak - i), 100 - std::abs(peak - i));
        if (distance >= 18 && !(smooth[size_t(i)] < 0.78 * top))
            return std::nullopt;
    }
    double weight = 0;
    double moment = 0;
    for (int k = -6; k <= 6; ++k) {
        const double h = histogram[size_t(positiveModulo(peak + k, 100))];
        weight += h;
        moment += k * h;
    }
    if (!(weight > 0))
        return std::nullopt;
    // The centroid of the raw bins within 6 cents of the peak gives a fraction of a cent.
    // Subtracting whole hundreds brings it to −50 to +50, the range ReferenceTuning accepts: a
    // peak at 97 with a centroid of +0.5 gives 97.5 − 100 = −2.5.
    const double offset = peak + moment / weight;
    return offset - 100 * std::round(offset / 100);
}

} // namespace

// Gathers peaks into local arrays and touches the members only after the last rejection test, so a
// window that is silent, noisy or without enough band evidence leaves the totals and counts
// unchanged.
void SongKeyAnalyzer::add(std::span<const double> samples, double sampleRate)
{
    if (samples.size() != size_t(size) || !(sampleRate > 0))
        return;
    const Tables& t = tables();

    // On the heap: three transform-sized arrays are too much for a worker's stack.
    std::vector<double> re(fftSize, 0.0);
    std::vector<double> im(fftSize, 0.0);
    // Writing through the reverse table delivers the bit-reversed order that transform() expects.
    // The imaginary part stays zero because the samples are real.
    for (int k = 0; k < fftSize; ++k)
        re[size_t(t.reverse[size_t(k)])] = samples[size_t(k)] * t.hann[size_t(k)];
    transform(re, im);

    const double binHz = sampleRate / fftSize;
    const double lowBin = lowestSearchHz / binHz;
    const double highBin = highestSearchHz / binHz;
    int lo = 0;
    int hi = 0;
    int bins = 0;
    // The first branch applies when 3,500 Hz lies at or beyond bin 4094, which happens at rates up
    // to about 7,003 Hz. At 11,025 Hz a bin is about 1.35 Hz wide, so the search runs from bin 33
    // up to, but not including, bin 2600.
    if (highBin >= topBin) {
        if (lowBin >= topBin)
            return;
        lo = int(lowBin);
        hi = topBin;
        bins = topBin + 3;
    } else {
        lo = int(lowBin);
        hi = int(highBin);
        if (std::max(2, lo) >= hi)
            return;
        bins = std::min(hi, narrowBinLimit) + binMargin;
    }
    // Starting no lower than bin 2 leaves out the constant component and keeps the k − 1 neighbour
    // inside the array.
    const int first = std::max(2, lo);

    std::vector<double> power(static_cast<size_t>(bins));
    for (int k = 0; k < bins; ++k)
        power[size_t(k)] = re[size_t(k)] * re[size_t(k)] + im[size_t(k)] * im[size_t(k)];

    if (first >= hi)
        return;
    double loudest = power[size_t(first)];
    double total = 0;
    for (int k = first; k < hi; ++k) {
        loudest = std::max(loudest, power[size_t(k)]);
        total += power[size_t(k)];
    }
    const double mean = total / (hi - first);
    // The first test is an absolute floor for silence. The second rejects flat, noise-like
    // spectra, whose largest bin does not stand out by more than 12 times the mean.
    if (loudest <= silentPower || !(loudest > peakToMeanRatio * mean))
        return;

    std::array<std::array<double, 120>, 3> bandPitch{};
    std::array<double, 3> bandTotal{};
    std::array<double, 100> windowHistogram{};
    double tuningWeight = 0;

    for (int k = first; k < hi; ++k) {
        const double v = power[size_t(k)];
        // Strict on the left but not on the right, so two equal neighbouring bins count as one
        // peak, at the lower bin.
        if (!(v > power[size_t(k - 1)] && v > peakFloor * loudest && v >= power[size_t(k + 1)]))
            continue;
        // The shoulder distance grows with frequency, within limits: bin 100 gives 2 and is raised
        // to 3, bin 300 gives 7, and bins from 523 up use 12.
        const int width = int(std::clamp<double>(std::round(0.022 * k), 3, 12));
        if (k < width || k + width >= bins)
            continue;
        const double shoulders = (power[size_t(k - width)] + power[size_t(k + width)] +
                                  power[size_t(k - width + 1)] + power[size_t(k + width - 1)]) *
                                 0.25;
        // Near 1 for a narrow peak and lower as the surroundings fill in. Passing the 0.45 gate
        // means the mean shoulder power is below 0.55², about 30% of the peak's.
        const double tonality = 1 - std::sqrt(shoulders / v);
        if (tonality <= minTonality)
            continue;

        // Parabolic interpolation of the log power around the peak.
        const double alpha = std::log(std::max(power[size_t(k - 1)], 1e-20));
        const double beta = std::log(v);
        const double gamma = std::log(std::max(power[size_t(k + 1)], 1e-20));
        const double curvature = alpha - 2 * beta + gamma;
        double delta = 0;
        if (curvature < -1e-9)
            delta = std::clamp((alpha - gamma) / (2 * curvature), -0.5, 0.5);
        const double hz = (k + delta) * binHz;
        if (hz < lowestPeakHz || hz >= highestPeakHz)
            continue;

        // A note number in tenths of a semitone, with A at 440 Hz as 69: that gives 690, and 690
        // mod 120 = 90, the bin for A. Octaves are 120 tenths apart and so fall together.
        const auto tenths = std::llround((12 * std::log2(hz / 440) + 69) * 10);
        const int pitchBin = positiveModulo(tenths, 120);
        const double contribution = std::pow(v / loudest, energyExponent) * tonality * tonality;
        const int band = hz < lowBandTopHz ? 0 : hz < midBandTopHz ? 1 : 2;
        bandPitch[size_t(band)][size_t(pitchBin)] += contribution;
        bandTotal[size_t(band)] += contribution;

        if (tonality > tuningTonality && hz >= lowestTuningHz && hz <= highestTuningHz &&
            v > tuningPeakFloor * loudest) {
            // Offset of a Hann-windowed sinusoid from its bin, from the two
            // neighbours' amplitude ratios; a peak of the wrong shape is no evidence.
            const double below = std::sqrt(power[size_t(k - 1)] / v);
            const double above = std::sqrt(power[size_t(k + 1)] / v);
            const double d = 2 * (above - below) / (below + above + 2);
            if (std::abs(d) > 0.5)
                continue;
            const double shapeError =
                std::abs(below - (1 - d) / (2 + d)) + std::abs(above - (1 + d) / (2 - d));
            if (!(shapeError < maxShapeError))
                continue;
            const double cents = 1200 * std::log2((k + d) * binHz / 440);
            // The weight is shared between the two nearest cent bins. An offset of 12.3 puts 0.7
            // of it in bin 12 and 0.3 in bin 13; floor also handles negatives, so −3.25 puts 0.25
            // in bin 96 and 0.75 in bin 97.
            const double whole = std::floor(cents);
            const int bin = positiveModulo(int64_t(whole), 100);
            const double fraction = cents - whole;
            const double weight = (1 - shapeError) * tonality * std::pow(v / loudest, tuningExponent);
            windowHistogram[size_t(bin)] += (1 - fraction) * weight;
            windowHistogram[size_t((bin + 1) % 100)] += fraction * weight;
            tuningWeight += weight;
        }
    }

    double weightSum = 0;
    bool anyBand = false;
    for (int b = 0; b < 3; ++b)
        if (bandTotal[size_t(b)] > minBandTotal) {
            weightSum += bandWeights[b];
            anyBand = true;
        }
    if (!anyBand || !(weightSum > 0))
        return;
    for (int b = 0; b < 3; ++b) {
        if (!(bandTotal[size_t(b)] > minBandTotal))
            continue;
        // Dividing by the weights of the bands that passed makes the window add 1 in total. If
        // just the lower two pass, they contribute 0.23 / 0.70 and 0.47 / 0.70. estimate() relies
        // on this when it divides by tonalWindows.
        const double scale = bandWeights[b] / (bandTotal[size_t(b)] * weightSum);
        for (size_t bin = 0; bin < 120; ++bin)
            pitchEnergy[bin] += scale * bandPitch[size_t(b)][bin];
    }
    ++tonalWindows;

    if (tuningWeight > minWindowTuningWeight) {
        for (size_t i = 0; i < 100; ++i)
            tuningHistogram[i] += windowHistogram[i] / tuningWeight;
        ++tuningWindows;
    }
}

// Works in narrowing steps: find the semitone grid, fold the energy into 12 pitch classes, check
// that they are distinct enough, then score 24 keys. Every exit without a key still carries the
// tuning, which is judged separately.
SongKeyEstimate SongKeyAnalyzer::estimate() const
{
    const ReferenceTuning tuning(tuningOffset(tuningHistogram, tuningWindows));
    const SongKeyEstimate noKey(std::nullopt, std::nullopt, std::nullopt, tuning);
    if (tonalWindows < 3)
        return noKey;

    // Where the energy sits between the semitones: a strong common phase means
    // the recording sits on a grid, possibly shifted from A = 440 Hz.
    double phaseCos = 0;
    double phaseSin = 0;
    for (int i = 0; i < 120; ++i) {
        phaseCos += pitchEnergy[size_t(i)] * std::cos(twoPi * (i % 10) / 10);
        phaseSin += pitchEnergy[size_t(i)] * std::sin(twoPi * (i % 10) / 10);
    }
    // As each tonal window added 1, this quotient runs from 0 for evenly spread phases to 1 when
    // all energy shares one phase.
    if (!(std::sqrt(phaseCos * phaseCos + phaseSin * phaseSin) / tonalWindows > 0.12))
        return noKey;
    const double gridShift = std::atan2(phaseSin, phaseCos) / twoPi; // semitones

    std::array<double, 12> classes{};
    for (int i = 0; i < 120; ++i) {
        // Removing the common shift puts notes back on whole semitones: with a shift of 0.3, bin
        // 93 lands on 9, which is A. Energy off the grid counts less, down to 0.675 at half a
        // semitone.
        const double position = i / 10.0 - gridShift;
        const double nearest = std::round(position);
        // A position just below 0 can round to −1; adding 12 makes that 11, or B.
        const int pitchClass = positiveModulo(int64_t(nearest) + 12, 12);
        classes[size_t(pitchClass)] += (1 - 0.65 * std::abs(position - nearest)) * pitchEnergy[size_t(i)];
    }
    double total = 0;
    for (double c : classes)
        total += c;
    int present = 0;
    for (double c : classes)
        if (c > 0.045 * total)
            ++present;
    // This also stops an all-zero total, for which no class passes, before the divisions by total
    // further down.
    if (present < 3)
        return noKey;
    std::array<double, 12> centred{};
    double squares = 0;
    for (size_t i = 0; i < 12; ++i) {
        centred[i] = classes[i] - total / 12;
        squares += centred[i] * centred[i];
    }
    const double spread = std::sqrt(squares);
    // Besides rejecting nearly even distributions, this keeps spread above zero for the
    // correlations below.
    if (!(spread > 0.045 * total))
        return noKey;

    std::vector<Candidate> candidates;
    candidates.reserve(24);
    for (const bool minor : {false, true}) {
        const double* profileSource = minor ? minorProfile : majorProfile;
        const double* scaleSource = minor ? minorScale : majorScale;
        double profileSum = 0;
        double scaleSum = 0;
        for (int n = 0; n < 12; ++n) {
            profileSum += profileSource[n];
            scaleSum += scaleSource[n];
        }
        std::array<double, 12> profile{};
        std::array<double, 12> scale{};
        double profileSquares = 0;
        double scaleSquares = 0;
        for (size_t n = 0; n < 12; ++n) {
            profile[n] = profileSource[n] - profileSum / 12;
            scale[n] = scaleSource[n] - scaleSum / 12;
            profileSquares += profile[n] * profile[n];
            scaleSquares += scale[n] * scale[n];
        }
        const double profileLength = std::sqrt(profileSquares);
        const double scaleLength = std::sqrt(scaleSquares);
        for (int tonic = 0; tonic < 12; ++tonic) {
            double profileDot = 0;
            double scaleDot = 0;
            for (int n = 0; n < 12; ++n) {
                const double x = centred[size_t((tonic + n) % 12)];
                profileDot += profile[size_t(n)] * x;
                scaleDot += scale[size_t(n)] * x;
            }
            // With means removed and both lengths divided out, rho and mu are correlations between
            // −1 and 1, independent of how much evidence was pooled.
            const double rho = profileDot / (profileLength * spread);
            const double mu = scaleDot / (scaleLength * spread);
            auto at = [&](int offset) { return classes[size_t((tonic + offset) % 12)]; };
            // The minor third and sixth against the major ones.
            const double eta = std::clamp(((at(8) - at(9)) * 0.5 + (at(3) - at(4))) * 0.8 / total, -0.1, 0.1);
            const double correlation = minor ? rho + eta : rho - eta;
            candidates.push_back({tonic, minor, (2 * mu + correlation) / 3, correlation});
        }
    }
    // Stability makes ties predictable: equal scores keep insertion order, with major before minor
    // and lower tonics first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    const Candidate& best = candidates[0];
    if (!(best.score >= 0.45))
        return noKey;

    const Candidate* bestCorrelation = &candidates[0];
    for (const Candidate& c : candidates)
        if (c.correlation > bestCorrelation->correlation)
            bestCorrelation = &c;
    // A key is still returned here, but flagged as weak when evidence is short, the score is low,
    // the runner-up is within 0.08, the correlation alone prefers another key, the classes are
    // rather even, or the grid shift is close to half a semitone.
    const bool tentative = tonalWindows < 6 || best.score < 0.68 || best.score - candidates[1].score < 0.08 ||
                           bestCorrelation != &best || 0.09 * total > spread || std::abs(gridShift) > 0.4;
    return SongKeyEstimate(SongKey(best.tonic, best.minor), tentative, std::nullopt, tuning);
}

std::optional<SongKeyAnalyzer::WindowPlan> SongKeyAnalyzer::planWindows(double sampleRate, int64_t frames)
{
    if (!(sampleRate > 0) || sampleRate > highestSampleRate || frames < 1)
        return std::nullopt;
    WindowPlan plan;
    // 44,100 Hz gives 4 and 48,000 Hz also gives 4, for an analysis rate of 12,000 Hz. Rates that
    // would round to 0 use 1, so nothing is upsampled.
    plan.decimation = std::max(1, int(std::llround(sampleRate / targetRate)));
    plan.analysisRate = sampleRate / plan.decimation;
    plan.spanFrames = int64_t(size) * plan.decimation;
    const int64_t lastStart = std::max<int64_t>(0, frames - plan.spanFrames);
    const int64_t hop = plan.spanFrames / 2;
    // Windows overlap by up to half until the cap spreads them out. At 44,100 Hz, 132,300 frames
    // leave a last start of 99,532; with a hop of 16,384 that makes 7 windows, 16,588 frames
    // apart. A file shorter than one span gets a single window at 0, and the divisor of 1 avoids
    // dividing by zero.
    const int64_t count = std::min<int64_t>(maxWindowsPerFile, lastStart / hop + 1);
    const int64_t divisor = std::max<int64_t>(1, count - 1);
    for (int64_t j = 0; j < count; ++j)
        plan.starts.push_back(j * lastStart / divisor);
    return plan;
}

// Evidence goes straight into this analyser, so a cancelled call keeps what earlier windows added.
// A stereo position can raise the window counts by two, one per channel.
SongKeyAnalyzer::FileResult SongKeyAnalyzer::addFile(const QString& url, const std::stop_token& stop)
{
    std::optional<AudioFile> file;
    try {
        file.emplace(AudioFile::openForReading(url));
    } catch (const AppError&) {
        return FileResult::skipped; // an unreadable file only lowers the evidence
    }
    const int64_t frames = file->frames();
    const auto plan = planWindows(file->sampleRate(), frames);
    if (!plan)
        return FileResult::skipped;

    const int channels = file->channels();
    const int u = plan->decimation;
    std::vector<float> buffer;
    try {
        // Frames are interleaved, so the buffer needs room for every channel even though at most
        // two are analysed.
        buffer.resize(size_t(plan->spanFrames) * size_t(channels));
    } catch (const std::bad_alloc&) {
        return FileResult::skipped;
    }
    std::vector<double> samples(static_cast<size_t>(size));
    bool anythingRead = false;
    for (const int64_t start : plan->starts) {
        if (stop.stop_requested())
            return FileResult::cancelled;
        int64_t delivered = 0;
        try {
            file->seek(start);
            delivered = file->read(buffer.data(), std::min(frames - start, plan->spanFrames));
        } catch (const AppError&) {
            continue; // a window that cannot be read is left out
        }
        if (delivered <= 0)
            continue;
        // Only whole groups of u frames become samples: with u = 4, 10 delivered frames give 2
        // samples and the last 2 frames are dropped. The rest of the window stays at zero from the
        // fill below.
        const int64_t filled = delivered / u;
        for (int channel = 0; channel < std::min(channels, maxChannels); ++channel) {
            std::fill(samples.begin(), samples.end(), 0.0);
            // Box-average u frames into one sample, summed in order.
            for (int64_t l = 0; l < filled; ++l) {
                const float* frame = buffer.data() + (l * u) * channels + channel;
                double sum = 0;
                for (int q = 0; q < u; ++q)
                    sum += double(frame[q * channels]);
                samples[size_t(l)] = sum / u;
            }
            add(samples, plan->analysisRate);
        }
        anythingRead = true;
    }
    return anythingRead ? FileResult::read : FileResult::skipped;
}

SongKeyEstimate SongKeyAnalyzer::estimate(const QStringList& files, const std::stop_token& stop)
{
    SongKeyAnalyzer analyzer;
    bool anythingRead = false;
    for (const QString& url : files) {
        switch (analyzer.addFile(url, stop)) {
        case FileResult::cancelled:
            return SongKeyEstimate(std::nullopt);
        case FileResult::read:
            anythingRead = true;
            break;
        case FileResult::skipped:
            break;
        }
    }
    // Readable files without tonal content do not end here; they go to estimate(), which returns
    // no key but does not mark the result unreadable.
    if (!anythingRead)
        return SongKeyEstimate(std::nullopt, std::nullopt, true, std::nullopt);
    return analyzer.estimate();
}
