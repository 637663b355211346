// The local engine splitting songs with Demucs models from its model folder: the
// small reference models of tools/demucs-fixtures, laid out as a user would lay
// out a model of their own (a bag file for the layout's model name).
#include "EngineRunner.h"
#include "support/AudioFixtures.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace
{

using namespace engine;

const QString fixtureDir = QStringLiteral(QM_DEMUCS_FIXTURES);
constexpr double fixtureRate = 8000;

// Reads raw floats in the machine's byte order. Left-over bytes are dropped, so 10 bytes give 2
// values, and a missing file gives an empty list.
std::vector<float> readFloats(const QString& name)
{
    std::ifstream in((fixtureDir + "/" + name).toStdString(), std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// The reference mix (planar, two channels) as a stereo song at the models' rate.
fixtures::Audio referenceMix()
{
    const std::vector<float> planar = readFloats("mix.f32");
    const int64_t frames = int64_t(planar.size() / 2);
    return fixtures::generate(frames, fixtureRate, 2, [&](int64_t f, int c) {
        // Planar data holds channel 0 whole, then channel 1: with 100 frames, frame 5 of channel 1
        // is at index 105.
        return planar[size_t(c) * size_t(frames) + size_t(f)];
    });
}

class DemucsEngine : public ::testing::Test
{
protected:
    // Declared before the two paths, because members are initialised in this order and both paths
    // are made from it.
    QTemporaryDir dir;
    QString stage = dir.filePath("stage");
    QString models = dir.filePath("models");

    void SetUp() override
    {
        QDir().mkpath(stage);
        QDir().mkpath(models);
    }

    // The model folder holds `yaml` as NAME.yaml and each fixture as "<fixture>.th".
    void layOut(const QString& name, const QByteArray& yaml, const QStringList& fixtureNames)
    {
        writeText(models + "/" + name + ".yaml", yaml);
        // QFile::copy does not overwrite, so a model file left from an earlier layout would fail
        // here. The assertion leaves just this helper; the calling test goes on.
        for (const QString& fixture : fixtureNames)
            ASSERT_TRUE(QFile::copy(fixtureDir + "/" + fixture + ".th", models + "/" + fixture + ".th"));
    }

    // Runs the engine on an emptied stage folder, so stems left by an earlier run cannot pass for
    // this one's.
    EngineRun separate(const QString& song, const QString& layout)
    {
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        return runEngine({song, stage, "wav", models, layout});
    }
};

// Compares the stems with reference output sample by sample, for a single model with four sources,
// one with six, and a weighted bag of two.
TEST_F(DemucsEngine, SplitsTheSongAsTheReferenceDoes)
{
    const QString song = fixtures::write(dir.filePath("mix.wav"), referenceMix());
    struct Case {
        const char* layout;
        const char* name; // the layout's model
        QByteArray yaml;
        QStringList fixtures;
        const char* expected; // planar sources × 2 × frames, in the model's source order
        std::vector<const char*> sources;
    };
    // The lists also vary their YAML form: inline, one item per line, and quoted over several
    // lines. The bag has a row of weights per model and a column per source, so Drums come wholly
    // from the first model, Other wholly from the second, Bass half from each, and Vocals 0.25
    // from the first and 0.75 from the second. Each column adds up to 1.
    const Case cases[] = {
        {"fast4",
         "htdemucs",
         "models: [small4_f32]\n",
         {"small4_f32"},
         "small4_f32.stems.f32",
         {"Drums", "Bass", "Other", "Vocals"}},
        {"six",
         "htdemucs_6s",
         "models:\n  - small6_f16\n",
         {"small6_f16"},
         "small6_f16.stems.f32",
         {"Drums", "Bass", "Other", "Vocals", "Guitar", "Piano"}},
        {"best4",
         "htdemucs_ft",
         "models: ['bag_a_f16', 'bag_b_f16']\nweights: [\n  [1.0, 0.5, 0.0, 0.25],\n  [0.0, 0.5, 1.0, "
         "0.75],\n]\n",
         {"bag_a_f16", "bag_b_f16"},
         "bag.stems.f32",
         {"Drums", "Bass", "Other", "Vocals"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        layOut(c.name, c.yaml, c.fixtures);
        const EngineRun run = separate(song, c.layout);
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("Separated with the Demucs model.")) << run.output.toStdString();

        // The model's own tolerance (float rounding through its layers, 1e-4 of a
        // stem's RMS) plus the 24-bit files' quantisation, in and out.
        const std::vector<float> expected = readFloats(c.expected);
        // The file holds sources × 2 channels × frames values, so 8000 values for four sources
        // mean 1000 frames.
        const size_t frames = expected.size() / c.sources.size() / 2;
        for (size_t s = 0; s < c.sources.size(); ++s) {
            const QString name = c.sources[s];
            const fixtures::Audio stem = fixtures::read(stage + "/" + name + ".wav");
            ASSERT_EQ(size_t(stem.frames()), frames) << name.toStdString();
            ASSERT_EQ(stem.channels, 2);
            double energy = 0, worst = 0;
            for (size_t ch = 0; ch < 2; ++ch)
                for (size_t i = 0; i < frames; ++i) {
                    // The reference is planar by source and then channel, while the stem file is
                    // interleaved. Channel 1 of source 1 starts at 3 * frames in the reference and
                    // at sample 1 in the stem.
                    const double want = expected[(s * 2 + ch) * frames + i];
                    energy += want * want;
                    worst = std::max(worst, std::abs(stem.samples[i * 2 + ch] - want));
                }
            // `energy` sums both channels, hence the division by 2 * frames. A stem with an RMS of
            // 0.1 may be off by 1e-5 + 1e-6 = 1.1e-5 at its worst sample; the fixed part also
            // keeps the limit above zero for a silent stem.
            EXPECT_LT(worst, 1e-4 * std::sqrt(energy / double(2 * frames)) + 1e-6) << name.toStdString();
        }
        // The next case starts with an empty model folder, so it cannot pick up this one's files.
        QDir(models).removeRecursively();
        QDir().mkpath(models);
    }
}

// The songs differ from the model in rate, and one of them in channels, so the engine has to
// convert on the way in and back again on the way out without losing or adding a frame.
TEST_F(DemucsEngine, StemsComeBackAtTheSongsRateChannelsAndLength)
{
    layOut("htdemucs", "models: [small4_f32]\n", {"small4_f32"});
    struct Case {
        const char* name;
        fixtures::Audio song;
    };
    // The first song has 30870 + 3 = 30873 frames, about 5600.54 at 8000 Hz, so a length worked
    // out from the model's rate alone would not come back exactly. The single frame lasts less
    // than one frame at the model's rate.
    const Case cases[] = {
        {"mono at 44.1 kHz", fixtures::sine(330, 0.7 + 3.0 / 44100, 44100, 1)},
        {"stereo at 48 kHz", fixtures::sine(220, 0.5, 48000, 2)},
        {"one frame", fixtures::generate(1, 44100, 2, [](int64_t, int c) { return c ? 0.25f : -0.5f; })},
        {"silence", fixtures::silence(17640)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString song = fixtures::write(dir.filePath("song.wav"), c.song);
        const EngineRun run = separate(song, "fast4");
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains("Separated with the Demucs model.")) << run.output.toStdString();
        for (const QString& name : stemNames("fast4")) {
            const fixtures::Audio stem = fixtures::read(stage + "/" + name + ".wav");
            EXPECT_EQ(stem.frames(), c.song.frames()) << name.toStdString();
            EXPECT_EQ(stem.channels, c.song.channels);
            EXPECT_EQ(stem.sampleRate, c.song.sampleRate);
            // NaN or infinity, as a division by a zero level would give, passes the length and
            // format checks, so the samples are looked at too.
            for (const float v : stem.samples)
                ASSERT_TRUE(std::isfinite(v));
        }
    }
}

// A model that cannot be used is not an error for the user: the engine still exits with 0 and
// writes the stems, and its output gives the reason.
TEST_F(DemucsEngine, AModelItCannotUseFallsBackToTheBuiltInSeparatorAndSaysWhy)
{
    const QString song = fixtures::write(dir.filePath("song.wav"), fixtures::sine(220, 0.5));
    struct Case {
        const char* name;
        QByteArray yaml;
        QByteArray file; // written as mine.th
        const char* why;
    };
    // An empty `file` means that mine.th is not written. The second case lacks it too, yet expects
    // the complaint about the unknown key, so the list has to be checked before its checkpoints
    // are looked for. The third has a valid list and fails on the checkpoint alone.
    const Case cases[] = {
        {"not a checkpoint", "models: [mine]\n", "not a zip file", "The separation model cannot be used ("},
        {"a list it does not understand", "models: [mine]\nshifts: 2\n", {}, "\u201cshifts\u201d"},
        {"a checkpoint that is not there", "models: [mine]\n", {}, "no checkpoint for the model mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes mine.th from the first case, which would otherwise hide the missing checkpoint
        // in the last.
        QDir(models).removeRecursively();
        QDir().mkpath(models);
        writeText(models + "/htdemucs.yaml", c.yaml);
        if (!c.file.isEmpty())
            writeText(models + "/mine.th", c.file);
        const EngineRun run = separate(song, "fast4");
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        EXPECT_TRUE(run.output.contains(c.why)) << run.output.toStdString();
        // The success line must be absent, or the stems found below could have come from the
        // model.
        EXPECT_FALSE(run.output.contains("Separated with the Demucs model."));
        // separate() emptied the stage folder, so stems found here were written by this run.
        for (const QString& name : stemNames("fast4"))
            EXPECT_TRUE(QFile::exists(stage + "/" + name + ".wav")) << name.toStdString();
    }
}

} // namespace
