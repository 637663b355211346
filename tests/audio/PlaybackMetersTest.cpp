/*
 * Checks a two-sided peak meter that takes audio buffers through measure and changes what it shows
 * on tick. A tick shows the largest peak measured since the one before, or the last shown level
 * times 0.76 where that is higher. The tests therefore feed buffers, tick, and only then read left
 * and right.
 */
#include "audio/PlaybackMeters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

void feed(PlaybackMeters& meters, std::vector<std::vector<float>> channels)
{
    std::vector<const float*> pointers;
    for (auto& c : channels)
        pointers.push_back(c.data());
    // The frame count comes from the first channel, so a caller must pass at least one channel and
    // give all of them the same length.
    meters.measure(pointers.data(), int(pointers.size()), int64_t(channels[0].size()));
}

} // namespace

TEST(PlaybackMeters, PeaksPerSide)
{
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        double left, right;
    };
    const Case cases[] = {
        {"stereo", {{0.1f, -0.4f, 0.2f}, {0.05f, 0.3f, -0.25f}}, 0.4, 0.3},
        {"clipped shows full scale", {{1.7f, 0.f}, {-1.0f, 0.f}}, 1.0, 1.0},
        {"NaN is passed over", {{NAN, 0.25f}, {0.5f, NAN}}, 0.25, 0.5},
        {"mono feeds both", {{0.6f, -0.2f}}, 0.6, 0.6},
        {"extra channels ignored", {{0.1f}, {0.2f}, {0.9f}}, 0.1, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackMeters meters;
        feed(meters, c.channels);
        meters.tick();
        EXPECT_FLOAT_EQ(meters.left(), c.left);
        EXPECT_FLOAT_EQ(meters.right(), c.right);
    }
}

TEST(PlaybackMeters, BuffersWithinATickCountWithTheirLargestPeak)
{
    PlaybackMeters meters;
    for (float peak : {0.2f, 0.9f, 0.1f})
        feed(meters, {{peak}, {peak / 2}});
    // 0.99 is above the peaks fed so far, so it would show in the readings if a sample were read
    // despite the zero frame count.
    float empty = 0.99f;
    const float* pointers[] = {&empty, &empty};
    meters.measure(pointers, 2, 0); // a buffer without frames changes nothing
    meters.tick();
    EXPECT_FLOAT_EQ(meters.left(), 0.9);
    EXPECT_FLOAT_EQ(meters.right(), 0.45);
}

TEST(PlaybackMeters, FallsByAFixedFactorAndClearsAtOnce)
{
    PlaybackMeters meters;
    feed(meters, {{1.0f}, {0.5f}});
    meters.tick();
    std::vector<double> shown;
    for (int i = 0; i < 3; ++i) {
        meters.tick();
        shown.push_back(meters.left());
    }
    EXPECT_NEAR(shown[0], 0.76, 1e-12);
    EXPECT_NEAR(shown[1], 0.5776, 1e-12);
    EXPECT_NEAR(shown[2], 0.438976, 1e-12);
    EXPECT_NEAR(meters.right(), 0.5 * 0.438976, 1e-12);

    // A louder buffer lifts the meter at once; a quieter one does not stop the fall.
    feed(meters, {{0.3f}, {0.9f}});
    meters.tick();
    // The fall gives about 0.334, which is above the fed 0.3, so the left side goes on falling.
    EXPECT_NEAR(meters.left(), 0.438976 * 0.76, 1e-6);
    EXPECT_FLOAT_EQ(meters.right(), 0.9);

    feed(meters, {{0.7f}, {0.7f}});
    meters.clear();
    EXPECT_EQ(meters.left(), 0);
    EXPECT_EQ(meters.right(), 0);
    meters.tick(); // what was measured before the clear is gone too
    EXPECT_EQ(meters.left(), 0);
}
