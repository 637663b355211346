// The timing self-test, driven through its environment on the real song player.
#include "WindowHarness.h"

#include "app/SongViewport.h"
#include "app/SyncSelfTest.h"
#include "audio/SyncProbe.h"

#include <QMap>

namespace
{

// The run's outside world: a fixed environment, a recorded exit and output.
struct Outside {
    QMap<QString, QString> environment;
    QList<int> exits;
    QByteArray out;
    QList<double> zooms;
    double zoom = 1;

    // Each hook captures this Outside by address, so the object must stay in place and outlive
    // every call the run makes through them.
    SyncSelfTest::Hooks hooks()
    {
        SyncSelfTest::Hooks h;
        // A name in the map yields its value and a missing one yields nullopt, so the run can tell
        // a variable that is set from one that is not.
        h.environment = [this](const char* name) -> std::optional<QString> {
            const auto found = environment.find(QString::fromLatin1(name));
            return found == environment.end() ? std::nullopt : std::optional<QString>(*found);
        };
        // Only records the status. The test process lives on and can check what the run left
        // behind.
        h.exitProcess = [this](int status) { exits.append(status); };
        h.writeOut = [this](const QByteArray& text) { out += text; };
        h.zoom = [this] { return zoom; };
        // Stores the value for the zoom hook to return next, so steps that build on the current
        // zoom add up as they would in a real view.
        h.setZoom = [this](double value) {
            zoom = value;
            zooms.append(value);
        };
        return h;
    }
};

} // namespace

TEST(SyncSelfTestTest, WithoutTheSongVariableNothingHappens)
{
    WindowHarness w;
    Outside outside;
    outside.environment = {{"QMH_SYNC_RATE", "0.5"}, {"QMH_SYNC_ZOOMTEST", ""}, {"QMH_SYNC_ZOOM", "4"}};
    EXPECT_EQ(SyncSelfTest::startIfRequested(w.song(), outside.hooks(), w.view.get()), nullptr);
    // Nothing signals that a run did not start, so the event loop gets 700 ms in which a delayed
    // load or zoom would show.
    QTest::qWait(700);
    EXPECT_TRUE(w.song().stemSourceURL().isEmpty());
    EXPECT_TRUE(outside.zooms.isEmpty());
    EXPECT_TRUE(outside.out.isEmpty());
}

// A playback run loads the song muted, applies the numeric settings that parse,
// loops 1.0–2.5 s and plays.
TEST(SyncSelfTestTest, PlaybackRunAppliesItsSettingsAndPlaysTheTestPassage)
{
    WindowHarness w;
    Outside outside;
    outside.environment = {{"QMH_SYNC_TEST", w.writeSong(QStringLiteral("sync.wav"))},
                           {"QMH_SYNC_RATE", "0.5"},
                           {"QMH_SYNC_SEMI", "seven"},
                           {"QMH_SYNC_ZOOM", "3"}};
    auto* run = SyncSelfTest::startIfRequested(w.song(), outside.hooks(), w.view.get());
    ASSERT_NE(run, nullptr);
    // Checked before the event loop runs again, so the mute must already be in place when
    // startIfRequested returns.
    EXPECT_DOUBLE_EQ(w.song().volume(), 0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.song().playing(); }, 5000));
    // The harness's analyser answers 120 BPM, so a rate of 0.5 gives a target of 60.
    EXPECT_DOUBLE_EQ(w.song().targetBPM(), w.song().sourceBPM() * 0.5);
    EXPECT_DOUBLE_EQ(w.song().semitones(), 0) << "a value that does not parse is ignored";
    EXPECT_EQ(outside.zooms, QList<double>{3});
    EXPECT_TRUE(w.song().loopEnabled());
    EXPECT_DOUBLE_EQ(w.song().loopStart(), 1.0);
    EXPECT_DOUBLE_EQ(w.song().loopEnd(), 2.5);
    EXPECT_TRUE(outside.exits.isEmpty()) << "the run ends 8 s after it began playing";
    w.song().stop();
}

TEST(SyncSelfTestTest, NoLoopPlaysWithoutTheTestPassage)
{
    WindowHarness w;
    Outside outside;
    outside.environment = {{"QMH_SYNC_TEST", w.writeSong(QStringLiteral("sync.wav"))},
                           {"QMH_SYNC_NOLOOP", ""}};
    ASSERT_NE(SyncSelfTest::startIfRequested(w.song(), outside.hooks(), w.view.get()), nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.song().playing(); }, 5000));
    // Meaningful only after the wait above: before playback starts, a loop that is off could just
    // mean it was not set yet.
    EXPECT_FALSE(w.song().loopEnabled());
    EXPECT_FALSE(w.song().selectPassage());
    w.song().stop();
}

// The sweep: 360 ticks, 180 up by 1.039 and 180 back down, never outside 1…1024,
// each logged as "Z <seconds>"; then the log is written and the process ends with 0.
TEST(SyncSelfTestTest, ZoomSweepLogsThreeHundredSixtyTicksAndEnds)
{
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("sync.log"));
    SyncProbe::resetForTesting(logPath);
    WindowHarness w;
    Outside outside;
    outside.environment = {{"QMH_SYNC_TEST", w.writeSong(QStringLiteral("sync.wav"))},
                           {"QMH_SYNC_ZOOMTEST", ""},
                           {"QMH_SYNC_LOG", logPath}};
    auto* run = SyncSelfTest::startIfRequested(w.song(), outside.hooks(), w.view.get());
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !outside.exits.isEmpty(); }, 15000));

    EXPECT_EQ(outside.out, QByteArray("ZOOMTEST START\n"));
    EXPECT_EQ(outside.exits, QList<int>{0});
    EXPECT_EQ(run->ticksRun(), 360);
    EXPECT_FALSE(w.song().playing());
    // Must stop the test on a mismatch, since the loop below indexes all 360 entries.
    ASSERT_EQ(outside.zooms.size(), 360);
    for (int i = 0; i < 360; ++i) {
        // Each step is checked against the recorded value before it, not an ideal curve, so
        // rounding does not build up: tick 0 expects 1 × 1.039 = 1.039, and tick 180 is the first
        // to divide.
        const double before = i == 0 ? 1.0 : outside.zooms[i - 1];
        const double expected = std::clamp(before * (i < 180 ? 1.039 : 1 / 1.039), 1.0, 1024.0);
        EXPECT_NEAR(outside.zooms[i], expected, 1e-9) << i;
    }
    // 1.039 to the 180th power is about 979, so the climb stays below the 1024 limit and the same
    // number of steps down leads back to 1.
    EXPECT_GT(outside.zooms[179], 900);
    EXPECT_NEAR(outside.zooms.last(), 1.0, 1e-6);

    QFile log(logPath);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    int zLines = 0;
    for (const QByteArray& line : log.readAll().split('\n'))
        if (line.startsWith("Z "))
            ++zLines;
    EXPECT_EQ(zLines, 360);
    // Takes the probe off this log path before logDir deletes its folder at the end of the test.
    SyncProbe::resetForTesting(std::nullopt);
}
