// Scores the spectral separator on songs whose true stems are known (made by
// prepare.sh): the mixture is the sum of the rendered stems, the separator runs
// on it in 4 and 6 stems, and every estimate is compared with its truth.
//
//   separation_quality DATA_DIR [--set NAME] [--seconds S] [--threads N] [--songs]
//
// SDR per stem and song is 10·log10(|s|² / |s − ŝ|²) over the whole excerpt and
// both channels. For each stem the table shows the median over the songs that
// hold it of: ours; the ideal ratio mask (each bin of the mixture's STFT shared
// in proportion to the true stems' powers: the limit of a mask-based separator
// at this resolution); the ideal band mask (the same at the separator's own
// frame and bands, one share per band for every bin in it: the limit of what its
// estimator can give); and the mixture ÷ N (no separation at all). A stem is
// absent from a song when its truth holds less than −30 dB of the mixture's
// energy; for those the table shows how much energy we put into it anyway,
// relative to the mixture.
#include "../../tools/separate/SpectralSeparator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fftw3.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sndfile.h>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const char* const sixNames[] = {"Vocals", "Guitar", "Piano", "Bass", "Drums", "Other"};
const char* const fourNames[] = {"Vocals", "Bass", "Drums", "Other"};
constexpr double absentBelow = 1e-3; // −30 dB of the mixture's energy
constexpr double pi = 3.141592653589793;

using Signal = std::vector<float>; // interleaved stereo

// FFTW's planner is not thread-safe: every plan is made and destroyed under this.
std::mutex planning;

Signal readStereo(const fs::path& path, int64_t maxFrames)
{
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file)
        return {};
    const int64_t frames = std::min<int64_t>(info.frames, maxFrames);
    std::vector<float> raw(size_t(frames * info.channels));
    sf_readf_float(file, raw.data(), frames);
    sf_close(file);
    Signal out(size_t(frames) * 2);
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < 2; ++c)
            out[size_t(f * 2 + c)] = raw[size_t(f * info.channels + std::min(c, info.channels - 1))];
    return out;
}

double energy(const Signal& s)
{
    double e = 0;
    for (float v : s)
        e += double(v) * v;
    return e;
}

double sdr(const Signal& truth, const Signal& estimate)
{
    double signal = 0, error = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const double d = double(truth[i]) - estimate[i];
        signal += double(truth[i]) * truth[i];
        error += d * d;
    }
    return 10 * std::log10((signal + 1e-12) / (error + 1e-12));
}

// The separator's bands (as the trainer's features.py makes them): one bin each
// up to bin 16, then each about 1/16 of its start frequency wide; the start bin
// of every band, then the bin count.
std::vector<int> separatorBands(int bins)
{
    std::vector<int> edges{0};
    for (int start = 0; start < bins;) {
        start += std::max(1, start / 16);
        edges.push_back(std::min(start, bins));
    }
    return edges;
}

// Every bin, as its own band.
std::vector<int> everyBin(int bins)
{
    std::vector<int> edges(size_t(bins) + 1);
    for (int b = 0; b <= bins; ++b)
        edges[size_t(b)] = b;
    return edges;
}

// Oracle soft masks: an STFT of n points with square-root Hann windows, every
// band of `edges` shared in proportion to the true stems' powers in it.
std::vector<Signal> idealRatioMask(const Signal& mix, const std::vector<Signal>& truths, int n, int hop,
                                   const std::vector<int>& edges)
{
    const int bins = n / 2 + 1;
    const int64_t frames = int64_t(mix.size() / 2);
    std::vector<float> window(n);
    for (int i = 0; i < n; ++i)
        window[size_t(i)] = float(std::sqrt(0.5 - 0.5 * std::cos(2 * pi * i / n)));
    const float scale = 1.0f / (float(n) * (float(n) / 2 / hop));
    std::vector<Signal> out(truths.size(), Signal(mix.size(), 0.0f));
    float* time = fftwf_alloc_real(n);
    fftwf_complex* spec = fftwf_alloc_complex(bins);
    fftwf_plan forward, inverse;
    {
        std::lock_guard lock(planning);
        forward = fftwf_plan_dft_r2c_1d(n, time, spec, FFTW_ESTIMATE);
        inverse = fftwf_plan_dft_c2r_1d(n, spec, time, FFTW_ESTIMATE);
    }
    const size_t k = truths.size();
    std::vector<float> power(k * size_t(bins));
    const size_t bands = edges.size() - 1;
    std::vector<float> bandPower(k * bands);
    std::vector<std::vector<std::complex<float>>> mixSpec(2, std::vector<std::complex<float>>(size_t(bins)));
    auto load = [&](const Signal& s, int64_t start, int c) {
        for (int i = 0; i < n; ++i) {
            const int64_t f = start + i;
            time[i] = f >= 0 && f < frames ? s[size_t(f * 2 + c)] * window[size_t(i)] : 0.0f;
        }
        fftwf_execute(forward);
    };
    for (int64_t start = -n + hop; start < frames; start += hop) {
        std::fill(power.begin(), power.end(), 0.0f);
        for (size_t j = 0; j < k; ++j)
            for (int c = 0; c < 2; ++c) {
                load(truths[j], start, c);
                for (int b = 0; b < bins; ++b)
                    power[j * size_t(bins) + size_t(b)] += spec[b][0] * spec[b][0] + spec[b][1] * spec[b][1];
            }
        for (int c = 0; c < 2; ++c) {
            load(mix, start, c);
            std::memcpy(static_cast<void*>(mixSpec[size_t(c)].data()), spec,
                        sizeof(fftwf_complex) * size_t(bins));
        }
        // Each stem's power, then the masks, per band.
        for (size_t j = 0; j < k; ++j)
            for (size_t band = 0; band < bands; ++band) {
                float sum = 0;
                for (int b = edges[band]; b < edges[band + 1]; ++b)
                    sum += power[j * size_t(bins) + size_t(b)];
                bandPower[j * bands + band] = sum;
            }
        for (size_t band = 0; band < bands; ++band) {
            float total = 1e-20f;
            for (size_t j = 0; j < k; ++j)
                total += bandPower[j * bands + band];
            for (size_t j = 0; j < k; ++j)
                bandPower[j * bands + band] /= total;
        }
        for (size_t j = 0; j < k; ++j)
            for (int c = 0; c < 2; ++c) {
                for (size_t band = 0; band < bands; ++band) {
                    const float mask = bandPower[j * bands + band];
                    for (int b = edges[band]; b < edges[band + 1]; ++b) {
                        spec[b][0] = mixSpec[size_t(c)][size_t(b)].real() * mask;
                        spec[b][1] = mixSpec[size_t(c)][size_t(b)].imag() * mask;
                    }
                }
                fftwf_execute(inverse);
                for (int i = 0; i < n; ++i) {
                    const int64_t f = start + i;
                    if (f >= 0 && f < frames)
                        out[j][size_t(f * 2 + c)] += time[i] * window[size_t(i)] * scale;
                }
            }
    }
    {
        std::lock_guard lock(planning);
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
    }
    fftwf_free(time);
    fftwf_free(spec);
    return out;
}

struct Row {
    std::vector<double> ours, ideal, idealBands, baseline, otherIsMix;
    std::vector<double> absentLeak; // dB of the mixture, songs without the stem
    int belowBaseline = 0;
};

struct Result {
    std::map<std::string, Row> four, six;
    double audioSeconds = 0, cpuSeconds4 = 0, cpuSeconds6 = 0;
};

double threadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

std::vector<Signal> separate(const Signal& mix, int stems, double& cpu)
{
    const double start = threadCpuSeconds();
    std::unique_lock lock(planning);
    auto separator = std::make_unique<SpectralSeparator>(44100, 2, stems);
    lock.unlock();
    std::vector<Signal> out(static_cast<size_t>(stems));
    for (auto& s : out)
        s.reserve(mix.size());
    const SpectralSeparator::Sink sink = [&](int stem, const float* frames, int64_t count) {
        out[size_t(stem)].insert(out[size_t(stem)].end(), frames, frames + count * 2);
    };
    const int64_t block = 16384;
    const int64_t frames = int64_t(mix.size() / 2);
    for (int64_t f = 0; f < frames; f += block)
        separator->push(mix.data() + f * 2, std::min(block, frames - f), sink);
    separator->finish(sink);
    lock.lock();
    separator.reset();
    lock.unlock();
    cpu += threadCpuSeconds() - start;
    return out;
}

void scoreLayout(const std::string& song, const Signal& mix, const std::vector<Signal>& truths,
                 const char* const* names, int count, std::map<std::string, Row>& rows, double& cpu,
                 std::mutex& lock, bool verbose)
{
    const std::vector<Signal> ours = separate(mix, count, cpu);
    const std::vector<Signal> ideal = idealRatioMask(mix, truths, 4096, 1024, everyBin(2049));
    const std::vector<Signal> idealBands = idealRatioMask(mix, truths, 2048, 512, separatorBands(1025));
    Signal share(mix);
    for (float& v : share)
        v /= float(count);
    const double mixEnergy = energy(mix);
    std::lock_guard guard(lock);
    if (verbose)
        std::printf("%-28s %d:", song.c_str(), count);
    for (int i = 0; i < count; ++i) {
        Row& row = rows[names[i]];
        if (energy(truths[size_t(i)]) < absentBelow * mixEnergy) {
            const double leak = 10 * std::log10((energy(ours[size_t(i)]) + 1e-12) / mixEnergy);
            row.absentLeak.push_back(leak);
            if (verbose)
                std::printf("  %s absent %.1f", names[i], leak);
            continue;
        }
        const double value = sdr(truths[size_t(i)], ours[size_t(i)]);
        const double base = sdr(truths[size_t(i)], share);
        row.ours.push_back(value);
        row.ideal.push_back(sdr(truths[size_t(i)], ideal[size_t(i)]));
        row.idealBands.push_back(sdr(truths[size_t(i)], idealBands[size_t(i)]));
        row.baseline.push_back(base);
        row.otherIsMix.push_back(sdr(truths[size_t(i)], mix));
        if (value <= base)
            ++row.belowBaseline;
        if (verbose)
            std::printf("  %s %.1f", names[i], value);
    }
    if (verbose)
        std::printf("\n");
}

double median(std::vector<double> v)
{
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

void printTable(const char* title, const std::map<std::string, Row>& rows, const char* const* names,
                int count)
{
    std::printf("\n%s\n", title);
    std::printf("| stem | ours | ideal ratio mask | ideal band mask | mixture ÷ %d | songs | ours ≤ baseline | "
                "absent: songs, worst leak |\n",
                count);
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (int i = 0; i < count; ++i) {
        const Row& row = rows.at(names[i]);
        double worst = -INFINITY;
        for (double v : row.absentLeak)
            worst = std::max(worst, v);
        if (row.ours.empty()) // no song of the set holds this stem
            std::printf("| %s | – | – | – | – | 0 | 0 |", names[i]);
        else
            std::printf("| %s | %.1f dB | %.1f dB | %.1f dB | %.1f dB | %zu | %d |", names[i], median(row.ours),
                        median(row.ideal), median(row.idealBands), median(row.baseline), row.ours.size(),
                        row.belowBaseline);
        if (row.absentLeak.empty())
            std::printf(" 0 |\n");
        else
            std::printf(" %zu, %.1f dB |\n", row.absentLeak.size(), worst);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(
            stderr,
            "usage: separation_quality DATA_DIR [--set NAME] [--seconds S] [--threads N] [--songs]\n");
        return 2;
    }
    const fs::path data = argv[1];
    std::string set;
    // Some songs loop for half an hour; the whole of one would not fit in memory
    // six times over, so each is scored on its first three minutes unless told.
    double seconds = 180;
    int threads = 3;
    bool verbose = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--set" && i + 1 < argc)
            set = argv[++i];
        else if (arg == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (arg == "--threads" && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--songs")
            verbose = true;
    }
    std::vector<fs::path> songs;
    for (const auto& group : fs::directory_iterator(data)) {
        if (!group.is_directory() || group.path().filename() == "packages")
            continue;
        if (!set.empty() && group.path().filename() != set)
            continue;
        for (const auto& song : fs::directory_iterator(group.path()))
            if (fs::exists(song.path() / "present"))
                songs.push_back(song.path());
    }
    std::sort(songs.begin(), songs.end());
    if (songs.empty()) {
        std::fprintf(stderr, "no songs in %s (run prepare.sh first)\n", data.c_str());
        return 1;
    }

    Result result;
    std::mutex lock;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t s; (s = next++) < songs.size();) {
            const int64_t maxFrames = int64_t(seconds * 44100);
            std::vector<Signal> six;
            for (const char* name : sixNames)
                six.push_back(readStereo(songs[s] / (std::string(name) + ".wav"), maxFrames));
            size_t length = 0;
            for (const auto& stem : six)
                length = std::max(length, stem.size());
            for (auto& stem : six)
                stem.resize(length, 0.0f);
            Signal mix(length, 0.0f);
            for (const auto& stem : six)
                for (size_t i = 0; i < length; ++i)
                    mix[i] += stem[i];
            // One gain for the mixture and its stems keeps the mixture below full scale.
            float peak = 0;
            for (float v : mix)
                peak = std::max(peak, std::abs(v));
            const float gain = peak > 0.9f ? 0.9f / peak : 1.0f;
            for (auto& stem : six)
                for (float& v : stem)
                    v *= gain;
            for (float& v : mix)
                v *= gain;
            std::vector<Signal> four = {six[0], six[3], six[4], six[5]};
            for (size_t i = 0; i < length; ++i)
                four[3][i] += six[1][i] + six[2][i];
            double cpu4 = 0, cpu6 = 0;
            const std::string name =
                songs[s].parent_path().filename().string() + "/" + songs[s].filename().string();
            scoreLayout(name, mix, four, fourNames, 4, result.four, cpu4, lock, verbose);
            scoreLayout(name, mix, six, sixNames, 6, result.six, cpu6, lock, verbose);
            std::lock_guard guard(lock);
            result.audioSeconds += double(length / 2) / 44100;
            result.cpuSeconds4 += cpu4;
            result.cpuSeconds6 += cpu6;
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(work);
    for (auto& t : pool)
        t.join();

    std::printf("\n%zu songs, %.0f s of audio; separator speed on one core: %.1f× real time (4 stems), "
                "%.1f× (6 stems)\n",
                songs.size(), result.audioSeconds, result.audioSeconds / result.cpuSeconds4,
                result.audioSeconds / result.cpuSeconds6);
    printTable("4 stems (median SDR over the songs holding the stem)", result.four, fourNames, 4);
    printTable("6 stems (median SDR over the songs holding the stem)", result.six, sixNames, 6);
    const Row& other = result.four.at("Other");
    std::printf("\n4-stem Other when Other = the whole mixture: %.1f dB\n", median(other.otherIsMix));
    return 0;
}
