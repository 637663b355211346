/*
 * Checks the sync probe, which finds clicks in audio buffers and collects text lines for a log.
 * The probe is called without an object, so its state is shared by all tests: each one starts with
 * resetForTesting(), where a path, even an empty one, turns the probe on and no path turns it off.
 * Results are read from linesForTesting() or from the written file.
 */
#include "audio/SyncProbe.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace
{

constexpr double rate = 48000;

// Gives a buffer at one constant level with single samples replaced. The indexes are not checked
// and must be below the frame count.
std::vector<float> buffer(size_t frames, float level,
                          std::initializer_list<std::pair<size_t, float>> set = {})
{
    std::vector<float> samples(frames, level);
    for (auto [index, value] : set)
        samples[index] = value;
    return samples;
}

// Feeds the buffers as one unbroken stream, each starting when the one before ends, and returns
// the lines they produced.
QStringList detect(const std::vector<std::vector<float>>& buffers, double t0 = 10.0)
{
    SyncProbe::resetForTesting(QString());
    double start = t0;
    for (const auto& b : buffers) {
        SyncProbe::audio(b.data(), int64_t(b.size()), rate, start);
        start += double(b.size()) / rate;
    }
    return SyncProbe::linesForTesting();
}

// Lines are compared as text, so the time needs the same six decimals the probe writes.
QString click(double seconds)
{
    return QString::asprintf("C %.6f", seconds);
}

class SyncProbeTest : public testing::Test
{
protected:
    // Turns the probe off again, so that no later test finds it running.
    void TearDown() override { SyncProbe::resetForTesting(std::nullopt); }
};

} // namespace

TEST_F(SyncProbeTest, ClickDetector)
{
    struct Case {
        const char* name;
        std::vector<std::vector<float>> buffers;
        QStringList expected;
    };
    // A sample larger than 0.3 is a click only while the detector is armed, and a sample below
    // 0.01 on every 256th frame arms it. In the row with two buffers, frame 5 clicks and disarms;
    // frame 256 is too loud to arm, so 270 is passed over. The grid starts anew with each buffer:
    // frame 0 of the second arms, and its frame 10 is frame 310 of the stream.
    const Case cases[] = {
        {"click after a quiet first frame", {buffer(512, 0.005f, {{100, 0.5f}})}, {click(10 + 100 / rate)}},
        {"negative samples count by size", {buffer(512, 0.f, {{7, -0.8f}})}, {click(10 + 7 / rate)}},
        {"a quiet frame off the 256 grid does not arm", {buffer(512, 0.2f, {{100, 0.f}, {200, 0.9f}})}, {}},
        {"a quiet frame on the grid arms",
         {buffer(512, 0.2f, {{256, 0.f}, {300, 0.9f}})},
         {click(10 + 300 / rate)}},
        {"exactly 0.3 is no click", {buffer(512, 0.f, {{10, 0.3f}})}, {}},
        {"exactly 0.01 does not arm", {buffer(512, 0.01f, {{20, 0.9f}})}, {}},
        {"stays disarmed until a quiet grid frame, in a later buffer",
         {buffer(300, 0.2f, {{0, 0.f}, {5, 0.9f}, {6, 0.9f}, {270, 0.9f}}),
          buffer(300, 0.2f, {{0, 0.f}, {10, 0.4f}})},
         {click(10 + 5 / rate), click(10 + 310 / rate)}},
        {"two clicks in one buffer",
         {buffer(1024, 0.f, {{10, 0.9f}, {600, 0.9f}})},
         {click(10 + 10 / rate), click(10 + 600 / rate)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(detect(c.buffers), c.expected);
    }
}

TEST_F(SyncProbeTest, SkipsBuffersWithoutHostTimeOrData)
{
    SyncProbe::resetForTesting(QString());
    // Holds a click that would be found, so an empty log can only mean the buffers were skipped.
    auto b = buffer(512, 0.f, {{100, 0.9f}});
    SyncProbe::audio(b.data(), 512, rate, std::nullopt);
    SyncProbe::audio(nullptr, 512, rate, 1.0);
    SyncProbe::audio(b.data(), 0, rate, 1.0);
    EXPECT_TRUE(SyncProbe::linesForTesting().isEmpty());
}

TEST_F(SyncProbeTest, DisabledProbeDoesNothing)
{
    QTemporaryDir dir;
    SyncProbe::resetForTesting(std::nullopt);
    EXPECT_FALSE(SyncProbe::enabled());
    auto b = buffer(512, 0.f, {{100, 0.9f}});
    SyncProbe::audio(b.data(), 512, rate, 1.0);
    SyncProbe::frame(std::chrono::system_clock::now(), SyncProbe::now(), 1.0);
    SyncProbe::write();
    EXPECT_TRUE(SyncProbe::linesForTesting().isEmpty());
    EXPECT_TRUE(QDir(dir.path()).isEmpty());
}

TEST_F(SyncProbeTest, WriteRewritesTheWholeLogEachTime)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("sync.log");
    SyncProbe::resetForTesting(path);
    ASSERT_TRUE(SyncProbe::enabled());
    // A file that cannot be opened gives a marker text, which no comparison below could mistake
    // for an empty log.
    auto read = [&] {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString("<missing>");
    };
    SyncProbe::log("D 0.012000 rate 1.0000");
    SyncProbe::write();
    EXPECT_EQ(read(), "D 0.012000 rate 1.0000");
    // The wall clock time is half a second ahead of now, and the probe's own clock is given as 42.
    // The line must carry that time moved onto the probe's clock, about 42.5; the tolerance covers
    // the time between the two clock readings.
    SyncProbe::frame(std::chrono::system_clock::now() + std::chrono::milliseconds(500), 42.0, 3.25);
    SyncProbe::write();
    // The second write adds nothing new. Appending instead of rewriting would leave more than the
    // two lines expected.
    SyncProbe::write();
    const QStringList lines = read().split('\n');
    ASSERT_EQ(lines.size(), 2);
    const QStringList frame = lines[1].split(' ');
    ASSERT_EQ(frame.size(), 4);
    EXPECT_EQ(frame[0], "F");
    EXPECT_EQ(frame[1], "42.000000");
    EXPECT_NEAR(frame[2].toDouble(), 42.5, 0.05);
    EXPECT_EQ(frame[3], "3.250000");
}

TEST_F(SyncProbeTest, WriteFailureIsSilent)
{
    SyncProbe::resetForTesting(QString()); // an empty path enables but cannot be written
    SyncProbe::log("x");
    SyncProbe::write();
    // A failed write neither throws nor drops the lines collected so far.
    EXPECT_EQ(SyncProbe::linesForTesting(), QStringList{"x"});
}
