// The render path must never allocate: the calls into the C allocator made by the
// thread that renders are counted (RenderAllocations interposes it).
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"
#include "support/AudioFixtures.h"
#include "support/PlaybackGraph.h"
#include "support/PulledOutput.h"
#include "support/RenderAllocations.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace
{

TEST(RenderPath, NeverAllocatesOrFrees)
{
    QTemporaryDir dir;
    // 48 kHz into a 44.1 kHz output: the main mixer converts.
    const auto music = fixtures::scaleMelody(0, false, 0, 2.0, 48000, 2);
    const QString path = fixtures::write(dir.filePath("m.wav"), music);
    auto owner = std::make_unique<PulledOutput>();
    PulledOutput& output = *owner;
    AudioEngine engine(std::move(owner));
    const auto [player, stretch] = PlaybackGraph::build(engine, AudioFormat{48000, 2});
    stretch->setRate(0.8f);
    stretch->setPitch(200);
    std::atomic<int> taps{0}, completions{0};
    engine.mainMixerNode()->installTap(1024, [&](const AudioBuffer&, const AudioTime&) { ++taps; });
    for (int lap = 0; lap < 8; ++lap)
        player->scheduleSegment(path, 0, 24000, std::nullopt,
                                lap % 2 ? CompletionType::dataPlayedBack : CompletionType::dataConsumed,
                                [&] { ++completions; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the reader fills the first rings
    engine.start();
    player->play();

    AudioBuffer buffer(AudioFormat{44100, 2}, 512);
    RenderAllocations::reset();
    for (int block = 0; block < 400; ++block) {
        RenderAllocations::count(true);
        output.target->renderOutput(buffer.channelPointers(), 512, HostClock::now());
        RenderAllocations::count(false);
        // Keep roughly to real time so the reader stays ahead, as with a device.
        std::this_thread::sleep_for(std::chrono::microseconds(block % 4 == 0 ? 2000 : 0));
        if (block == 50) {
            stretch->setRate(1.25f); // parameter changes reach the stretcher in the callback
            player->setVolume(0.5f);
        }
    }
    EXPECT_EQ(RenderAllocations::counted(), 0);
    EXPECT_GT(completions.load(), 0);
    EXPECT_GT(taps.load(), 0);
    engine.stop();
}

// The stem bus: stems at three rates and layouts, converted into one 44.1 kHz bus,
// through one time-pitch unit swept across its whole pitch range (±2 octaves) and
// rate range, to a 48 kHz device pulling blocks of many sizes (some larger than one
// engine cycle, so split). Laps are timed items, some scheduled late (their due
// frames are skipped) and some straight before they are due (the reader is behind:
// starvation); none of it may allocate or free on the audio thread.
TEST(RenderPath, TheStemBusAcrossPitchRateAndBlockSizesNeverAllocates)
{
    QTemporaryDir dir;
    struct Stem {
        double rate;
        int channels;
    };
    const Stem stems[] = {{44100, 2}, {22050, 1}, {48000, 2}};
    auto owner = std::make_unique<PulledOutput>(AudioFormat{48000, 2});
    PulledOutput& output = *owner;
    AudioEngine engine(std::move(owner));
    auto bus = std::make_shared<MixerNode>();
    auto stretch = std::make_shared<TimePitchNode>();
    engine.attach(bus);
    engine.attach(stretch);
    engine.connect(bus, stretch, AudioFormat{44100, 2});
    engine.connect(stretch, engine.mainMixerNode(), AudioFormat{44100, 2});
    std::vector<std::shared_ptr<PlayerNode>> players;
    std::vector<QString> paths;
    std::atomic<int> completions{0};
    for (const Stem& stem : stems) {
        const auto music = fixtures::scaleMelody(0, false, 0, 3.0, stem.rate, stem.channels);
        paths.push_back(fixtures::write(dir.filePath(QString::number(paths.size()) + ".wav"), music));
        auto player = std::make_shared<PlayerNode>();
        engine.attach(player);
        engine.connect(player, bus, bus->nextAvailableInputBus(), AudioFormat{stem.rate, stem.channels});
        // Timed laps of 0.3 s, the first ones queued before the start.
        const auto lap = int64_t(0.3 * stem.rate);
        for (int k = 0; k < 4; ++k)
            player->scheduleSegment(paths.back(), int64_t(0.5 * stem.rate), lap, k * lap,
                                    CompletionType::dataConsumed, [&] { ++completions; });
        players.push_back(player);
    }
    stretch->installTap(777, [](const AudioBuffer&, const AudioTime&) {});
    engine.prepare();
    engine.start();
    for (auto& player : players)
        player->play();

    const float pitches[] = {2400, -2400, 1200, -700, 0, 2400};
    const float rates[] = {0.25f, 4.0f, 1.0f, 0.5f, 2.0f, 1.37f};
    const int found =
        RenderAllocations::whileRendering(output, {512, 64, 5000, 8192, 1024, 333}, 240, [&](int block) {
            if (block % 40 == 20) {
                stretch->setPitch(pitches[(block / 40) % 6]);
                stretch->setRate(rates[(block / 40) % 6]);
            }
            if (block == 150)
                engine.reset(); // a seek while the output runs: the stretcher starts afresh
            if (block == 100) {
                // Late laps (already due, so skipped into) and ones due straight away, before
                // the reader can have read them.
                for (size_t i = 0; i < players.size(); ++i) {
                    const double rate = stems[i].rate;
                    players[i]->scheduleSegment(paths[i], 0, int64_t(2.5 * rate), int64_t(0.1 * rate));
                    players[i]->scheduleSegment(paths[i], 0, int64_t(0.5 * rate));
                }
            }
        });
    EXPECT_EQ(found, 0);
    EXPECT_GT(completions.load(), 0);
    engine.stop();
}

} // namespace
