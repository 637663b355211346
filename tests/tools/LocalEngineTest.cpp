// The local separation engine script and its spectral separator, run as the app
// runs them: "/bin/bash start-local-stems.sh INPUT STAGE EXT MODELDIR LAYOUT".
#include "EngineRunner.h"
#include "support/AudioFixtures.h"
#include "support/FakeTools.h"
#include "support/SmallDisk.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <random>
#include <unistd.h>

namespace
{

using namespace engine;

constexpr double rate = 44100;
constexpr double twoPi = 6.283185307179586;

// The four sources of the test mix, each stereo at 44.1 kHz.
struct Sources {
    fixtures::Audio drums, bass, voice, chord, mix;
};

Sources makeSources(double seconds)
{
    const auto frames = int64_t(std::llround(seconds * rate));
    Sources s;
    // Drums: eighth notes of decaying white noise at 120 BPM, the same in both channels.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> burst(size_t(0.06 * rate));
    for (size_t i = 0; i < burst.size(); ++i)
        burst[i] = 0.35f * noise(random) * float(std::exp(-double(i) / (0.012 * rate)));
    const auto beat = int64_t(0.25 * rate);
    s.drums = fixtures::generate(frames, rate, 2, [&](int64_t f, int) {
        const int64_t into = f % beat;
        return into < int64_t(burst.size()) ? burst[size_t(into)] : 0.0f;
    });
    // Bass: a low D, centred.
    s.bass = fixtures::sine(73.42, seconds, rate, 2, 0.2f);
    // Voice: a centred harmonic tone on A3 with a gentle vibrato.
    s.voice = fixtures::generate(frames, rate, 2, [&](int64_t f, int) {
        const double t = double(f) / rate;
        const double phase = twoPi * 220.0 * (t + 0.003 / (twoPi * 5.0) * std::sin(twoPi * 5.0 * t));
        double v = 0;
        for (int h = 1; h <= 10; ++h)
            v += std::sin(h * phase) / h;
        return float(0.08 * v);
    });
    // Chord: C, E and G above middle C with a few harmonics, panned hard to the left.
    s.chord = fixtures::generate(frames, rate, 2, [&](int64_t f, int channel) {
        const double t = double(f) / rate;
        double v = 0;
        for (const double hz : {261.63, 329.63, 392.0})
            for (int h = 1; h <= 4; ++h)
                v += std::sin(twoPi * hz * h * t) / (h * h);
        return float((channel == 0 ? 0.06 : 0.01) * v);
    });
    s.mix = fixtures::generate(frames, rate, 2, [&](int64_t f, int c) {
        return s.drums.at(f, c) + s.bass.at(f, c) + s.voice.at(f, c) + s.chord.at(f, c);
    });
    return s;
}

fixtures::Audio sum(const std::vector<fixtures::Audio>& parts)
{
    fixtures::Audio total = parts.front();
    for (size_t p = 1; p < parts.size(); ++p)
        for (size_t i = 0; i < total.samples.size(); ++i)
            total.samples[i] += parts[p].samples[i];
    return total;
}

// Signal-to-distortion ratio of an estimate against its source, in dB.
double sdr(const fixtures::Audio& source, const fixtures::Audio& estimate)
{
    double signal = 0, error = 0;
    for (size_t i = 0; i < source.samples.size(); ++i) {
        const double s = source.samples[i];
        const double e = i < estimate.samples.size() ? estimate.samples[i] : 0.0;
        signal += s * s;
        error += (s - e) * (s - e);
    }
    return 10 * std::log10(signal / std::max(error, 1e-20));
}

// A Tools folder of our own: the real script and separator beside a stand-in
// ffmpeg, which the script prefers to the system's.
QString toolsWithFakeFfmpeg(const QTemporaryDir& dir, const QByteArray& ffmpegBody)
{
    const QString tools = dir.filePath(QStringLiteral("Tools"));
    QDir().mkpath(tools);
    QFile::copy(engineScript(), engineScript(tools));
    QFile::link(AppPaths::toolsDirectory() + QStringLiteral("/quillmarsh-separate"),
                tools + QStringLiteral("/quillmarsh-separate"));
    writeText(tools + QStringLiteral("/ffmpeg"), "#!/bin/sh\n" + ffmpegBody, true);
    return tools;
}

class LocalEngine : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    QString stage = dir.filePath(QStringLiteral("stage"));
    QString noModels = dir.filePath(QStringLiteral("no-models"));

    void SetUp() override
    {
        QDir().mkpath(stage);
        QDir().mkpath(noModels);
    }
};

TEST_F(LocalEngine, SpectralStemsAddUpToTheSongWithTheBassInBass)
{
    const Sources sources = makeSources(6.0);
    const QString song = fixtures::write(dir.filePath(QStringLiteral("mix.wav")), sources.mix);
    float peak = 0;
    for (const float v : sources.mix.samples)
        peak = std::max(peak, std::abs(v));
    ASSERT_LT(peak, 1.0f) << "the mix must not clip, or the sources no longer describe it";

    for (const char* layoutName : {"fast4", "six"}) {
        const QString layout = QString::fromLatin1(layoutName);
        SCOPED_TRACE(layout.toStdString());
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        const EngineRun run = runEngine({song, stage, "wav", noModels, layout});
        ASSERT_TRUE(run.finished);
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();

        QStringList expected;
        for (const QString& name : stemNames(layout))
            expected << name + QStringLiteral(".wav");
        // The note says why the built-in separator split the song (no model here).
        expected << QStringLiteral(".notice") << QStringLiteral(".status");
        expected.sort();
        EXPECT_EQ(folderEntries(stage), expected) << "no temporary files may be left behind";

        std::map<QString, fixtures::Audio> stems;
        for (const QString& name : stemNames(layout)) {
            stems[name] = fixtures::read(stage + QLatin1Char('/') + name + QStringLiteral(".wav"));
            ASSERT_EQ(stems[name].frames(), sources.mix.frames()) << name.toStdString();
            ASSERT_EQ(stems[name].channels, 2);
        }
        std::vector<fixtures::Audio> all;
        for (const auto& [name, audio] : stems)
            all.push_back(audio);
        EXPECT_GT(sdr(fixtures::read(song), sum(all)), 90.0) << "the stems must add back up to the song";

        // The separator's masks come from a network trained on rendered music,
        // whose quality the separation bench measures; these synthetic tones are
        // not music it knows, except the bass: a low steady tone under
        // everything else. Its landing in Bass shows the network's weights are
        // read and wired up (bands, stems and channels in their order): a wrong
        // reading gives the tone to another stem, 0 dB or less here.
        EXPECT_GT(sdr(sources.bass, stems["Bass"]), 4.0); // about 6.5 dB with the shipped weights
    }
}

TEST_F(LocalEngine, ShortAndUnusualSongsGiveStemsOfTheSameLength)
{
    struct Case {
        const char* name;
        fixtures::Audio song;
    };
    const Case cases[] = {
        {"one frame", fixtures::generate(1, 44100, 2, [](int64_t, int c) { return c ? 0.25f : -0.5f; })},
        {"0.3 s mono at 48 kHz", fixtures::sine(440, 0.3, 48000, 1)},
        {"odd length at 96 kHz", fixtures::sine(110, 1.5 + 7.0 / 96000, 96000, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        const QString song = fixtures::write(dir.filePath(QStringLiteral("short.wav")), c.song);
        const EngineRun run = runEngine({song, stage, "wav", noModels, "best4"});
        ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
        std::vector<fixtures::Audio> stems;
        for (const QString& name : stemNames("best4")) {
            stems.push_back(fixtures::read(stage + QLatin1Char('/') + name + QStringLiteral(".wav")));
            EXPECT_EQ(stems.back().frames(), c.song.frames()) << name.toStdString();
            EXPECT_EQ(stems.back().channels, c.song.channels);
            EXPECT_EQ(stems.back().sampleRate, c.song.sampleRate);
        }
        const fixtures::Audio total = sum(stems);
        for (size_t i = 0; i < total.samples.size(); ++i)
            ASSERT_NEAR(total.samples[i], c.song.samples[i], 1e-5) << "sample " << i;
    }
}

TEST_F(LocalEngine, WritesMp3StemsThroughFfmpeg)
{
    const Sources sources = makeSources(3.0);
    const QString song = fixtures::write(dir.filePath(QStringLiteral("mix.wav")), sources.mix);
    const EngineRun run = runEngine({song, stage, "mp3", noModels, "fast4"});
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_EQ(folderEntries(stage),
              QStringList({".notice", ".status", "Bass.mp3", "Drums.mp3", "Other.mp3", "Vocals.mp3"}));
    for (const QString& name : stemNames("fast4")) {
        const fixtures::Audio stem = fixtures::read(stage + QLatin1Char('/') + name + QStringLiteral(".mp3"));
        EXPECT_EQ(stem.sampleRate, rate);
        EXPECT_NEAR(double(stem.frames()) / rate, 3.0, 0.1) << name.toStdString();
    }
}

TEST_F(LocalEngine, FailuresEndWithALineForTheUser)
{
    const QString song = fixtures::write(dir.filePath(QStringLiteral("song.wav")), fixtures::sine(220, 1.0));
    const QString empty = fixtures::write(dir.filePath(QStringLiteral("empty.wav")), fixtures::silence(0));
    const QString notAudio = dir.filePath(QStringLiteral("notes.wav"));
    writeText(notAudio, "these are not samples\n");
    QTemporaryDir toolsDir;
    const QString brokenEncoder = toolsWithFakeFfmpeg(toolsDir, "cat >/dev/null\nexit 1\n");
    // ffmpeg reports a failed write of the file's end and still exits 0. The real one
    // runs as its child, so a stop is passed on to it as the real one would obey it.
    QTemporaryDir quietToolsDir;
    const QString quietlyFailingEncoder = toolsWithFakeFfmpeg(
        quietToolsDir, "for last; do :; done\nexec 3<&0\n"
                       "/usr/bin/ffmpeg \"$@\" <&3 3<&- &\nchild=$!\n"
                       "trap 'kill $child; wait $child; exit 143' TERM\n"
                       "wait $child || exit 1\n"
                       "truncate -s -8000 \"$last\"\n"
                       "echo \"Error writing trailer of $last: No space left on device\" >&2\n"
                       "exit 0\n");

    struct Case {
        const char* name;
        QStringList args;
        QString script;
        QString lastLine;
    };
    const Case cases[] = {
        {"missing song",
         {dir.filePath("gone.wav"), stage, "wav", noModels, "best4"},
         engineScript(),
         "Cannot read the song “gone.wav”."},
        {"not audio",
         {notAudio, stage, "wav", noModels, "best4"},
         engineScript(),
         "Could not read the song. The file “notes.wav” isn’t in a readable audio format."},
        {"no frames", {empty, stage, "wav", noModels, "best4"}, engineScript(), "The song holds no audio."},
        {"unknown layout",
         {song, stage, "wav", noModels, "eight"},
         engineScript(),
         "Unknown stem layout “eight”."},
        {"unknown format",
         {song, stage, "flac", noModels, "six"},
         engineScript(),
         "Unknown stem format “flac”."},
        {"encoder fails",
         {song, stage, "mp3", noModels, "fast4"},
         engineScript(brokenEncoder),
         "Could not encode the Vocals stem as MP3: ffmpeg exited with code 1."},
        {"encoder exits 0 after a failed write",
         {song, stage, "mp3", noModels, "fast4"},
         engineScript(quietlyFailingEncoder),
         "Could not write the Vocals stem: the finished file is incomplete."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        const EngineRun run = runEngine(c.args, QProcessEnvironment::systemEnvironment(), c.script);
        ASSERT_TRUE(run.finished);
        EXPECT_NE(run.exitCode, 0);
        EXPECT_EQ(run.lastLine(), c.lastLine) << run.output.toStdString();
        for (const QString& entry : folderEntries(stage))
            EXPECT_TRUE(entry == QLatin1String(".status")) << "left behind: " << entry.toStdString();
    }
}

TEST_F(LocalEngine, SigtermStopsTheEngineAndEverythingItStarted)
{
    QTemporaryDir toolsDir;
    const QString stalledEncoder = toolsWithFakeFfmpeg(toolsDir, "exec sleep 300\n");
    const QString mix = fixtures::write(dir.filePath(QStringLiteral("mix.wav")), makeSources(3.0).mix);
    for (const bool wholeGroup : {false, true}) { // as the app stops it; or only the script
        SCOPED_TRACE(wholeGroup ? "process group" : "script only");
        QDir(stage).removeRecursively();
        QDir().mkpath(stage);
        QProcess process;
        prepare(process, {mix, stage, "mp3", noModels, "fast4"}, QProcessEnvironment::systemEnvironment(),
                engineScript(stalledEncoder));
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.start();
        ASSERT_TRUE(process.waitForStarted());
        const auto script = pid_t(process.processId());

        // The separator and its four encoders.
        QList<pid_t> started;
        ASSERT_TRUE(waitFor(
            [&] {
                started = fixtures::descendants(script);
                return started.size() >= 5;
            },
            20000))
            << "children seen: " << started.size();
        started = fixtures::descendants(script);

        ::kill(wholeGroup ? -script : script, SIGTERM);
        ASSERT_TRUE(process.waitForFinished(10000)) << "the script must stop promptly";
        EXPECT_EQ(process.exitCode(), 143);
        const QString output = QString::fromUtf8(process.readAll()).trimmed();
        EXPECT_TRUE(output.endsWith(QStringLiteral("Separation stopped."))) << output.toStdString();
        for (const pid_t pid : started)
            EXPECT_TRUE(waitFor([&] { return !alive(pid); }, 5000)) << "process " << pid << " survived";
        for (const QString& entry : folderEntries(stage))
            EXPECT_TRUE(entry == QLatin1String(".status")) << "left behind: " << entry.toStdString();
    }
}

} // namespace

namespace
{

// A set that does not fit ends in a failure, never in cut-off stems under their names.
TEST_F(LocalEngine, AFullDiskFailsTheSetInsteadOfCuttingItShort)
{
    fixtures::SmallDisk disk(512 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.whyNot().toStdString();
    const QString song = fixtures::write(dir.filePath(QStringLiteral("mix.wav")), makeSources(8.0).mix);
    for (const char* ext : {"wav", "mp3"}) {
        SCOPED_TRACE(ext);
        const QString smallStage = disk.filePath(QStringLiteral("stage"));
        QDir(smallStage).removeRecursively();
        QDir().mkpath(smallStage);
        const EngineRun run = runEngine({song, smallStage, ext, noModels, "fast4"});
        ASSERT_TRUE(run.finished);
        EXPECT_NE(run.exitCode, 0) << run.output.toStdString();
        EXPECT_FALSE(run.lastLine().isEmpty());
        for (const QString& entry : folderEntries(smallStage))
            EXPECT_TRUE(entry.startsWith(QLatin1String(".status"))) << "left behind: " << entry.toStdString();
    }
}

// The app killed by its process id in the middle of a separation: the engine, the
// separator and its encoders all end, and no stem is written.
TEST_F(LocalEngine, TheEngineDiesWithTheApp)
{
    const QString song =
        fixtures::write(dir.filePath(QStringLiteral("long.wav")), fixtures::sine(220, 120.0));
    fixtures::TestHost app({"run", "/bin/bash", engineScript(), song, stage, "mp3", noModels, "fast4"});
    ASSERT_TRUE(app.ready());
    QList<int> started;
    // The script, the separator and its four encoders.
    ASSERT_TRUE(waitFor(
        [&] {
            started = fixtures::descendants(app.pid());
            return started.size() >= 6;
        },
        20000))
        << "processes seen: " << started.size();

    app.kill();
    for (const int pid : started)
        EXPECT_TRUE(fixtures::waitUntilGone(pid)) << "process " << pid << " outlived the app";
    for (const QString& entry : folderEntries(stage))
        EXPECT_TRUE(entry.startsWith(QLatin1String(".status"))) << "left behind: " << entry.toStdString();
}

} // namespace
