// The native Demucs engine against the reference implementation's own output on
// small models with random weights (tests/reference/demucs/make_fixtures.py made the
// files in tools/demucs-fixtures), and its refusals of checkpoints it cannot run.

// The checkpoint reader comes with the model repository; until it is in the
// build, there is no way to read the fixtures.
#if __has_include("DemucsCheckpointReader.h")

#include "DemucsCheckpointReader.h"
#include "DemucsSeparator.h"
#include "HTDemucs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

// The macro has to come from the build as a string literal naming the fixture folder.
const std::string fixtures = QM_DEMUCS_FIXTURES;
constexpr int sampleRate = 8000;

// The files are bare floats in the machine's own byte order, with no header. A file that cannot be
// opened gives an empty vector, which expectStemsMatch then reports as a size mismatch.
std::vector<float> readFloats(const std::string& name)
{
    std::ifstream in(fixtures + "/" + name, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

DemucsCheckpoint fixture(const std::string& name)
{
    return readDemucsCheckpoint(fixtures + "/" + name + ".th");
}

// The reference runs in single precision with other summation orders (its
// convolutions, attention and FFTs are not ours), so the outputs differ by float
// rounding carried through some forty layers. Measured: below 3e-6 of the stem's RMS
// in the largest difference. A fault (a wrong pad, a flipped kernel, a missing
// scale) moves whole stems by percents. So: every sample within 1e-4 of its stem's
// RMS.
constexpr double tolerance = 1e-4;

// Both buffers are planar, one channel of one source after another, and stems counts these planes:
// 4 sources in stereo make 8. Plane s covers the samples from s * length up to (s + 1) * length.
void expectStemsMatch(const std::vector<float>& actual, const std::vector<float>& expected, int stems,
                      const std::string& what)
{
    // A mismatch has to end the comparison here, since the loops index both buffers by the
    // expected size.
    ASSERT_EQ(actual.size(), expected.size()) << what;
    const size_t length = expected.size() / size_t(stems);
    for (int s = 0; s < stems; ++s) {
        double energy = 0, worst = 0;
        for (size_t i = 0; i < length; ++i) {
            const size_t at = size_t(s) * length + i;
            energy += double(expected[at]) * expected[at];
            worst = std::max(worst, std::abs(double(actual[at]) - expected[at]));
        }
        const double rms = std::sqrt(energy / double(length));
        // The allowed difference scales with the plane's level: an RMS of 0.1 allows 1e-5. For a
        // nearly silent reference it would shrink towards zero and the comparison would mean
        // nothing, so such a fixture is itself a failure.
        EXPECT_GT(rms, 1e-3) << what << " stem " << s << " is too quiet to compare";
        EXPECT_LE(worst, tolerance * rms) << what << " stem " << s;
    }
}

// What one run delivered: the stems put together from the blocks, each block as its first frame
// and count, and the progress values, both in the order of the calls.
struct Separation {
    std::vector<float> stems;
    std::vector<std::pair<int64_t, int64_t>> blocks;
    std::vector<double> progress;
};

// Runs the separator over a planar mix, with all frames of channel 0 before those of channel 1,
// and reassembles the blocks into whole planar stems. The callbacks append to the result without a
// lock, so the separator must not let their calls overlap.
Separation separate(DemucsSeparator& separator, const std::vector<float>& mix, int channels = 2,
                    const std::atomic<bool>* stopFlag = nullptr)
{
    const int64_t frames = int64_t(mix.size()) / channels;
    const int stems = int(separator.sources().size()) * channels;
    Separation result;
    // NAN marks samples that no block has written. The checks for exact zeros and for finite
    // values fail on any that remain.
    result.stems.assign(size_t(stems) * size_t(frames), NAN);
    std::atomic<bool> never{false};
    separator.separate(
        mix.data(), frames,
        [&](int64_t first, int64_t count, const float* block) {
            result.blocks.emplace_back(first, count);
            // A block is planar over its own count frames, while the result is planar over the
            // whole song. With 2300 frames, plane 1 of a block starting at 1000 is read from block
            // + count and written at 2300 + 1000 = 3300.
            for (int s = 0; s < stems; ++s)
                std::copy(block + s * count, block + (s + 1) * count,
                          result.stems.begin() + s * frames + first);
        },
        [&](double fraction) { result.progress.push_back(fraction); }, stopFlag ? *stopFlag : never);
    return result;
}

std::unique_ptr<HTDemucs> model(const std::string& name)
{
    return std::make_unique<HTDemucs>(fixture(name));
}

} // namespace

TEST(DemucsModel, OneSegmentMatchesTheReference)
{
    const HTDemucs net(fixture("small4_f32"));
    EXPECT_EQ(net.sources(), (std::vector<std::string>{"drums", "bass", "other", "vocals"}));
    EXPECT_EQ(net.sampleRate(), sampleRate);
    EXPECT_EQ(net.audioChannels(), 2);
    EXPECT_DOUBLE_EQ(net.segmentSeconds(), 0.125);
    // 0.125 s at 8000 Hz is 1000 frames. The buffer below is built with that number written out,
    // so the test stops if the model disagrees.
    ASSERT_EQ(net.segmentFrames(), 1000);
    const std::vector<float> mix = readFloats("mix.f32");
    const int64_t frames = int64_t(mix.size()) / 2;
    // Taking the first 2000 floats of the mix would give 2000 frames of the left channel. Each
    // channel's first 1000 frames are therefore copied from their own offset, c * frames.
    std::vector<float> segment(2 * 1000);
    for (int c = 0; c < 2; ++c)
        std::copy(mix.begin() + c * frames, mix.begin() + c * frames + 1000, segment.begin() + c * 1000);
    expectStemsMatch(net.forward(segment.data(), 1000), readFloats("small4_f32.forward.f32"), 8, "forward");
}

TEST(DemucsModel, SeparationsMatchTheReference)
{
    // Float32 and float16 files, 4 and 6 sources, with and without the channel
    // change around the transformer; the mix is 2.3 segments of the 4-source models
    // long, so segments overlap and the last one is short.
    const struct {
        std::string model;
        int sources;
    } cases[] = {{"small4_f32", 4}, {"small4_bottom_f16", 4}, {"small6_f16", 6}};
    const std::vector<float> mix = readFloats("mix.f32");
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<HTDemucs>> models;
        models.push_back(model(c.model));
        // An empty weight list is valid and leaves the models unweighted.
        DemucsSeparator separator(std::move(models), {});
        const Separation result = separate(separator, mix);
        expectStemsMatch(result.stems, readFloats(c.model + ".stems.f32"), c.sources * 2, c.model);
        // The sink saw [0, frames) once, in order.
        int64_t next = 0;
        // Each block must begin where the one before ended, which rules out gaps, overlaps and
        // reordering together; the check after the loop makes the last one end at the end of the
        // mix.
        for (const auto& [first, count] : result.blocks) {
            EXPECT_EQ(first, next) << c.model;
            EXPECT_GT(count, 0) << c.model;
            next = first + count;
        }
        EXPECT_EQ(next, int64_t(mix.size()) / 2) << c.model;
        // Calling back() on an empty vector is undefined, so the test stops here if no progress
        // was reported.
        ASSERT_FALSE(result.progress.empty());
        EXPECT_TRUE(std::is_sorted(result.progress.begin(), result.progress.end())) << c.model;
        EXPECT_DOUBLE_EQ(result.progress.back(), 1.0) << c.model;
    }
}

TEST(DemucsModel, BagWeighsEachStemByModel)
{
    std::vector<std::unique_ptr<HTDemucs>> models;
    models.push_back(model("bag_a_f16"));
    models.push_back(model("bag_b_f16"));
    // One row per model, one column per source. Source 0 comes from the first model alone and
    // source 2 from the second alone, while sources 1 and 3 are blends (0.5 and 0.5, 0.25 and
    // 0.75). Swapped models or a shifted column would therefore change the stems.
    DemucsSeparator separator(std::move(models), {{1.0f, 0.5f, 0.0f, 0.25f}, {0.0f, 0.5f, 1.0f, 0.75f}});
    const Separation result = separate(separator, readFloats("mix.f32"));
    expectStemsMatch(result.stems, readFloats("bag.stems.f32"), 8, "bag");
}

TEST(DemucsModel, OutputIsRepeatableOnAnyNumberOfThreads)
{
    const std::vector<float> mix = readFloats("mix.f32");
    std::vector<std::vector<float>> outputs;
    // Three threads run twice, to compare two runs under the same conditions.
    for (int threads : {1, 3, 3}) {
        std::vector<std::unique_ptr<HTDemucs>> models;
        models.push_back(model("small4_f32"));
        DemucsSeparator separator(std::move(models), {}, 0, threads);
        outputs.push_back(separate(separator, mix).stems);
    }
    // Runs with the same number of threads must agree bit for bit. Between 1 and 3 threads only
    // the tolerance is required, with the 3-thread output standing as the reference.
    EXPECT_EQ(outputs[1], outputs[2]);
    expectStemsMatch(outputs[0], outputs[1], 8, "1 against 3 threads");
}

TEST(DemucsModel, SilenceGivesSilentStems)
{
    std::vector<std::unique_ptr<HTDemucs>> models;
    models.push_back(model("small4_f32"));
    DemucsSeparator separator(std::move(models), {});
    // One frame, part of a segment, and two and a half segments of 1000 frames. The same separator
    // takes all three, so nothing kept from one run may disturb the next.
    for (int64_t frames : {int64_t(1), int64_t(700), int64_t(2500)}) {
        const Separation result = separate(separator, std::vector<float>(size_t(2 * frames), 0.f));
        // The comparison is exact and NaN is not equal to zero, so a division by the level of a
        // silent mix would show up here.
        for (float v : result.stems)
            ASSERT_EQ(v, 0.f) << frames << " frames";
    }
}

TEST(DemucsModel, MixShorterThanOneSegmentIsSeparated)
{
    const std::vector<float> mix = readFloats("mix.f32");
    // 300 frames are less than a third of the model's 1000-frame segment. There is no reference
    // output for this length, so the test checks only that the samples are finite and how they
    // were delivered.
    const int64_t frames = int64_t(mix.size()) / 2, shortFrames = 300;
    std::vector<float> shortMix(2 * shortFrames);
    for (int c = 0; c < 2; ++c)
        std::copy(mix.begin() + c * frames, mix.begin() + c * frames + shortFrames,
                  shortMix.begin() + c * shortFrames);
    std::vector<std::unique_ptr<HTDemucs>> models;
    models.push_back(model("small4_f32"));
    DemucsSeparator separator(std::move(models), {});
    const Separation result = separate(separator, shortMix);
    for (float v : result.stems)
        ASSERT_TRUE(std::isfinite(v));
    ASSERT_EQ(result.blocks.size(), 1u);
    // The block covers the 300 real frames; whatever fills up the segment must not reach the sink.
    EXPECT_EQ(result.blocks[0], std::make_pair(int64_t(0), shortFrames));
}

TEST(DemucsModel, StopEndsTheSeparation)
{
    std::vector<std::unique_ptr<HTDemucs>> models;
    models.push_back(model("small4_f32"));
    DemucsSeparator separator(std::move(models), {});
    const std::vector<float> mix = readFloats("mix.f32");
    // The first progress call raises the flag from inside the run, so the stop needs no second
    // thread and no timing.
    std::atomic<bool> stop{false};
    int blocks = 0;
    EXPECT_THROW(separator.separate(
                     mix.data(), int64_t(mix.size()) / 2, [&](int64_t, int64_t, const float*) { ++blocks; },
                     [&](double) { stop = true; }, stop),
                 DemucsStopped);
    // One block is allowed because the first progress call may come after the first block has been
    // delivered. A second would mean that the flag was ignored.
    EXPECT_LE(blocks, 1);
}

TEST(DemucsModel, BagsThatDoNotFitAreRefused)
{
    // Loads the named fixtures and constructs a separator from them. HTDemucs refuses a checkpoint
    // with a std::runtime_error, which is not a std::invalid_argument, so a broken fixture cannot
    // pass for a refused bag.
    const auto bag = [](std::vector<std::string> names, std::vector<std::vector<float>> weights,
                        double segment) {
        std::vector<std::unique_ptr<HTDemucs>> models;
        for (const std::string& name : names)
            models.push_back(model(name));
        DemucsSeparator separator(std::move(models), std::move(weights), segment);
    };
    EXPECT_THROW(bag({}, {}, 0), std::invalid_argument);
    // The models give 4 and 6 sources, so their stems cannot be blended one to one.
    EXPECT_THROW(bag({"small4_f32", "small6_f16"}, {}, 0), std::invalid_argument);
    EXPECT_THROW(bag({"small4_f32", "small4_bottom_f16"}, {}, 0), std::invalid_argument);
    // Three weights for a model of four sources.
    EXPECT_THROW(bag({"small4_f32"}, {{1, 1, 1}}, 0), std::invalid_argument);
    // Both rows give source 1 a weight of 0, which would leave that stem without a model.
    EXPECT_THROW(bag({"small4_f32", "bag_a_f16"}, {{1, 0, 1, 1}, {1, 0, 1, 1}}, 0), std::invalid_argument);
    // A segment may be shortened but not lengthened: these models have 0.125 s, so 1.0 s is
    // refused and 0.1 s, 800 frames, is accepted.
    EXPECT_THROW(bag({"small4_f32"}, {}, 1.0), std::invalid_argument);
    EXPECT_NO_THROW(bag({"small4_f32"}, {}, 0.1));
}

TEST(DemucsModel, CheckpointsItCannotRunAreRefusedByName)
{
    const DemucsCheckpoint good = fixture("small4_f32");
    // The options are a list of pairs, not a map, so an existing key is replaced in place to avoid
    // a duplicate. A key not found is appended, which is how an unknown option such as t_magic
    // gets in.
    const auto setOption = [](DemucsCheckpoint& c, const std::string& key, PickleValue value) {
        for (auto& entry : c.kwargs.entries)
            if (entry.first == key) {
                entry.second = std::move(value);
                return;
            }
        c.kwargs.entries.emplace_back(key, std::move(value));
    };
    // A PickleValue keeps its content in the field that its kind selects, so these helpers set
    // both.
    const auto boolean = [](bool b) {
        PickleValue v;
        v.kind = PickleValue::Kind::Bool;
        v.boolean = b;
        return v;
    };
    const auto integer = [](int64_t i) {
        PickleValue v;
        v.kind = PickleValue::Kind::Int;
        v.integer = i;
        return v;
    };
    const auto text = [](const std::string& s) {
        PickleValue v;
        v.kind = PickleValue::Kind::String;
        v.text = s;
        return v;
    };
    // Each change spoils one thing in a working checkpoint, and the message is the name that the
    // refusal must mention, so that a user can tell which option or tensor is at fault.
    const struct {
        std::string change;
        std::function<void(DemucsCheckpoint&)> apply;
        std::string message;
    } cases[] = {
        {"another class", [](DemucsCheckpoint& c) { c.modelClass = "HDemucs"; }, "HDemucs"},
        {"no complex as channels", [&](DemucsCheckpoint& c) { setOption(c, "cac", boolean(false)); }, "cac"},
        {"learnt positions", [&](DemucsCheckpoint& c) { setOption(c, "t_emb", text("cape")); }, "t_emb"},
        {"sparse attention", [&](DemucsCheckpoint& c) { setOption(c, "t_sparse_self_attn", boolean(true)); },
         "t_sparse_self_attn"},
        {"random shift", [&](DemucsCheckpoint& c) { setOption(c, "t_sin_random_shift", integer(3)); },
         "t_sin_random_shift"},
        {"bad dconv mode", [&](DemucsCheckpoint& c) { setOption(c, "dconv_mode", integer(5)); },
         "dconv_mode"},
        {"branches merge", [&](DemucsCheckpoint& c) { setOption(c, "depth", integer(4)); }, "depth"},
        {"unknown option", [&](DemucsCheckpoint& c) { setOption(c, "t_magic", integer(1)); }, "t_magic"},
        {"a wrong type", [&](DemucsCheckpoint& c) { setOption(c, "channels", text("many")); }, "channels"},
        {"missing tensor", [](DemucsCheckpoint& c) { c.state.erase("crosstransformer.layers.1.norm3.bias"); },
         "crosstransformer.layers.1.norm3.bias"},
        {"extra tensor",
         [](DemucsCheckpoint& c) {
             // One dimension of 1 and one value agree with each other, so only the unexpected name
             // can cause the refusal.
             c.state["encoder.9.conv.weight"] = {{1}, {0.f}};
         },
         "encoder.9.conv.weight"},
        {"wrong shape",
         [](DemucsCheckpoint& c) {
             auto& t = c.state.at("decoder.0.rewrite.weight");
             // The number of values stays the same, so counting them cannot find this fault. A
             // kernel of 3 by 3 becomes 1 by 9, for instance, and only comparing the dimensions
             // tells them apart.
             t.shape = {t.shape[0], t.shape[1], 1, int64_t(t.values.size()) / (t.shape[0] * t.shape[1])};
         },
         "decoder.0.rewrite.weight"},
        {"too few values", [](DemucsCheckpoint& c) { c.state.at("encoder.0.conv.bias").values.pop_back(); },
         "encoder.0.conv.bias"},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy; otherwise the faults would pile up and an earlier one
        // could cause the refusal.
        DemucsCheckpoint changed = good;
        c.apply(changed);
        try {
            HTDemucs net(changed);
            ADD_FAILURE() << c.change << " was accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.change << ": " << e.what();
        }
    }
    // The unchanged checkpoint must load, or the refusals above could come from the fixture and
    // not from the changes.
    EXPECT_NO_THROW(HTDemucs{good});
}

#endif
