// The native Demucs engine at full size (the released layouts' options, random
// weights: speed does not depend on their values) on a 4-minute stereo song at
// 44.1 kHz. Figures: wall and processor seconds per second of audio, peak resident
// memory, and the matrix products' throughput against OpenBLAS's own sgemm peak on
// this machine in the same run. Threads: 1, and 0 = every core.
//
// A side-by-side run against the reference implementation on PyTorch:
// bench/demucs/reference_bench.py runs the same layout on the same kind of song.
#include "BenchSupport.h"

#include "DemucsLayers.h"
#include "DemucsSeparator.h"
#include "DemucsThreads.h"
#include "HTDemucs.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sys/resource.h>
#include <thread>

namespace
{

// QM_DEMUCS_BENCH_SECONDS shortens the song, for side-by-side runs against the far
// slower reference.
const double songSeconds = [] {
    // Read once, before main. An unset variable, a value that is not positive, or text without a
    // leading number (atof gives 0) falls back to 240 s.
    const char* seconds = std::getenv("QM_DEMUCS_BENCH_SECONDS");
    return seconds && std::atof(seconds) > 0 ? std::atof(seconds) : 240.0;
}();
constexpr int rate = 44100;

PickleValue value(int64_t i)
{
    PickleValue v;
    v.kind = PickleValue::Kind::Int;
    v.integer = i;
    return v;
}

PickleValue value(double d)
{
    PickleValue v;
    v.kind = PickleValue::Kind::Float;
    v.number = d;
    return v;
}

// Has a name of its own because a bool passed to value() would fit both overloads equally and not
// compile.
PickleValue flag(bool b)
{
    PickleValue v;
    v.kind = PickleValue::Kind::Bool;
    v.boolean = b;
    return v;
}

PickleValue text(const std::string& s)
{
    PickleValue v;
    v.kind = PickleValue::Kind::String;
    v.text = s;
    return v;
}

// The released hybrid transformer models' options (htdemucs, each model of
// htdemucs_ft, htdemucs_6s: they differ in their sources only).
DemucsCheckpoint releasedOptions(const std::vector<std::string>& sources)
{
    DemucsCheckpoint c;
    c.modelClass = "HTDemucs";
    // The positional list stays empty; the options all go by name in kwargs.
    c.args.kind = PickleValue::Kind::List;
    c.kwargs.kind = PickleValue::Kind::Dict;
    PickleValue names;
    names.kind = PickleValue::Kind::List;
    for (const std::string& s : sources)
        names.items.push_back(text(s));
    // 39/5 is 7.8 s held exactly, which at 44,100 Hz is a whole 343,980 frames.
    PickleValue segment;
    segment.kind = PickleValue::Kind::Fraction;
    segment.integer = 39;
    segment.denominator = 5;
    c.kwargs.entries = {
        {"sources", names},
        {"audio_channels", value(int64_t(2))},
        {"samplerate", value(int64_t(rate))},
        {"segment", segment},
        {"channels", value(int64_t(48))},
        {"growth", value(int64_t(2))},
        {"nfft", value(int64_t(4096))},
        {"cac", flag(true)},
        {"depth", value(int64_t(4))},
        {"rewrite", flag(true)},
        {"freq_emb", value(0.2)},
        {"emb_scale", value(int64_t(10))},
        {"kernel_size", value(int64_t(8))},
        {"stride", value(int64_t(4))},
        {"context", value(int64_t(1))},
        {"context_enc", value(int64_t(0))},
        {"norm_starts", value(int64_t(4))},
        {"norm_groups", value(int64_t(4))},
        {"dconv_mode", value(int64_t(3))},
        {"dconv_depth", value(int64_t(2))},
        {"dconv_comp", value(int64_t(8))},
        {"bottom_channels", value(int64_t(512))},
        {"t_layers", value(int64_t(5))},
        {"t_emb", text("sin")},
        {"t_hidden_scale", value(4.0)},
        {"t_heads", value(int64_t(8))},
        {"t_norm_in", flag(true)},
        {"t_norm_first", flag(true)},
        {"t_norm_out", flag(true)},
        {"t_layer_scale", flag(true)},
        {"t_gelu", flag(true)},
        {"t_max_period", value(10000.0)},
    };
    return c;
}

// The order counts: songBenchmark gives model m the full weight for the source at index m.
const std::vector<std::string> four = {"drums", "bass", "other", "vocals"};
const std::vector<std::string> six = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// Planar stereo: a few tones and noise, so nothing is silent.
const std::vector<float>& song()
{
    // Made on the first call, which the benchmarks make before their timed loops. At 240 s it
    // holds 10,584,000 frames, the whole left channel and then the whole right, about 85 MB that
    // also count in peak_MB.
    static const std::vector<float> mix = [] {
        const auto frames = int64_t(songSeconds * rate);
        std::vector<float> out(size_t(2 * frames));
        // The fixed seed gives the same noise on every run, so figures can be compared.
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.f, 0.05f);
        for (int64_t n = 0; n < frames; ++n) {
            const double t = double(n) / rate;
            const float tone = float(0.2 * std::sin(2 * M_PI * 110 * t) + 0.1 * std::sin(2 * M_PI * 440 * t));
            // The right channel has a quieter tone and its own noise draw, so the two channels are
            // not copies of each other.
            out[size_t(n)] = tone + noise(random);
            out[size_t(frames + n)] = 0.8f * tone + noise(random);
        }
        return out;
    }();
    return mix;
}

// Argument 0 means every core. hardware_concurrency() may return 0 when it cannot tell, and the
// max then makes that one thread.
int threadsOf(const benchmark::State& state)
{
    return state.range(0) > 0 ? int(state.range(0)) : int(std::max(1u, std::thread::hardware_concurrency()));
}

// User plus system time of the whole process, summed over its threads, so four busy cores add
// about 4 s per second of wall time.
double processorSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// OpenBLAS's sgemm on square matrices of 2048: the peak the model's products are
// measured against.
void BM_SgemmPeak(benchmark::State& state)
{
    const int threads = threadsOf(state);
    // Here OpenBLAS splits the product over the threads itself. The setting holds for the whole
    // process and outlives this benchmark.
    openblas_set_num_threads(threads);
    constexpr int n = 2048;
    std::vector<float> a(size_t(n) * n, 0.5f), b(size_t(n) * n, 0.25f), c(size_t(n) * n);
    for (auto _ : state)
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.f, a.data(), n, b.data(), n, 0.f,
                    c.data(), n);
    // Each of the n³ steps is one multiply and one add, so a product is 2 × 2048³, about 17.2
    // GFLOP. Starting from 2.0 keeps the arithmetic in double, where int would overflow.
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * n * n * double(n) * double(state.iterations()) / 1e9,
                                                   benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}
// Real time matters for the rates: the work also runs on other threads, which the main thread's
// processor time would miss.
BENCHMARK(BM_SgemmPeak)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

// One segment (7.8 s of audio) through htdemucs.
void BM_Segment(benchmark::State& state)
{
    const int threads = threadsOf(state);
    // One BLAS thread per call, undoing what BM_SgemmPeak may have left set, so that the engine's
    // own threads do not each start more.
    openblas_set_num_threads(1);
    demucs::setThreadCount(threads);
    const auto model = HTDemucs::withRandomWeights(releasedOptions(four), 1);
    const int64_t frames = model->segmentFrames();
    std::vector<float> mix(song().begin(), song().begin() + 2 * frames);
    // A running total, so the work of the loop is the difference between two readings. Each
    // multiply-add counts as two operations in the GFLOP figures.
    const uint64_t before = demucs::multiplyAddCount();
    const double cpuBefore = processorSeconds();
    for (auto _ : state)
        benchmark::DoNotOptimize(model->forward(mix.data(), frames));
    const double macs = double(demucs::multiplyAddCount() - before);
    state.counters["GFLOP/s"] = benchmark::Counter(2 * macs / 1e9, benchmark::Counter::kIsRate);
    state.counters["GFLOP/segment"] = 2 * macs / 1e9 / double(state.iterations());
    // Per iteration and per second of audio: 31.2 processor seconds over 2 iterations of 7.8 s
    // gives 2.0.
    state.counters["cpu_s/audio_s"] =
        (processorSeconds() - cpuBefore) / double(state.iterations()) / model->segmentSeconds();
    state.counters["threads"] = threads;
}
BENCHMARK(BM_Segment)->Arg(1)->Arg(0)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole song through a layout: fast4 = htdemucs, best4 = htdemucs_ft (four
// models), six = htdemucs_6s.
void songBenchmark(benchmark::State& state, int models, const std::vector<std::string>& sources)
{
    const int threads = threadsOf(state);
    std::vector<std::unique_ptr<HTDemucs>> bag;
    std::vector<std::vector<float>> weights;
    for (int m = 0; m < models; ++m) {
        bag.push_back(HTDemucs::withRandomWeights(releasedOptions(sources), uint32_t(m + 1)));
        // With several models, each gets a row with 1 for its own source and 0 for the rest: model
        // 1 of four gets {0, 1, 0, 0}, the bass. A single model leaves the weights empty.
        if (models > 1) {
            weights.emplace_back(sources.size(), 0.f);
            weights.back()[size_t(m)] = 1.f;
        }
    }
    DemucsSeparator separator(std::move(bag), weights, 0, threads);
    const std::vector<float>& mix = song();
    const int64_t frames = int64_t(mix.size()) / 2;
    // Nothing sets this, so each separation runs to the end of the song.
    const std::atomic<bool> stop{false};
    const uint64_t before = demucs::multiplyAddCount();
    const double cpuBefore = processorSeconds();
    for (auto _ : state) {
        double checksum = 0;
        // Adding one sample from each delivered block to the checksum gives the loop a result that
        // depends on the output.
        separator.separate(
            mix.data(), frames,
            [&](int64_t, int64_t count, const float* stems) { checksum += stems[count - 1]; }, [](double) {},
            stop);
        benchmark::DoNotOptimize(checksum);
    }
    const double iterations = double(state.iterations());
    const double macs = double(demucs::multiplyAddCount() - before);
    state.counters["GFLOP/s"] = benchmark::Counter(2 * macs / 1e9, benchmark::Counter::kIsRate);
    state.counters["cpu_s/audio_s"] = (processorSeconds() - cpuBefore) / iterations / songSeconds;
    // The rate is audio seconds per wall second, and kInvert turns it over: 240 s of song in 60 s
    // is a rate of 4, shown as 0.25.
    state.counters["wall_s/audio_s"] = benchmark::Counter(
        iterations * songSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The peak belongs to the process, not to this run, so a benchmark that follows a larger one
    // reports at least the larger one's figure.
    state.counters["peak_MB"] = bench::peakResidentMB();
    state.counters["threads"] = threads;
}

void BM_SongFast4(benchmark::State& state)
{
    songBenchmark(state, 1, four);
}
BENCHMARK(BM_SongFast4)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SongBest4(benchmark::State& state)
{
    songBenchmark(state, 4, four);
}
BENCHMARK(BM_SongBest4)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_SongSix(benchmark::State& state)
{
    songBenchmark(state, 1, six);
}
BENCHMARK(BM_SongSix)->Arg(0)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv)
{
    bench::runAll(argc, argv);
}
