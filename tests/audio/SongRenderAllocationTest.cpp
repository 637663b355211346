// The song player's render path on the real-time output, as a device pulls it:
// nothing the player does between blocks may make the audio thread allocate.
#include "audio/TempoModel.h"
#include "platform/audio/AudioEngine.h"
#include "support/AudioFixtures.h"
#include "support/PulledOutput.h"
#include "support/RenderAllocations.h"
#include "support/SongPlayerServices.h"

#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace
{

// One song player kept for a whole session of transport and practice changes
// between device blocks of many sizes: seeks and loop restarts in place, stops and
// starts on the held output, live rate and pitch changes across the whole range,
// the loop switched on and off and volume and mute. Every run starts on one graph
// and one open output; none of it may allocate or free on the audio thread.
TEST(TempoModelRender, ThePersistentGraphNeverAllocatesOnTheAudioThread)
{
    QTemporaryDir dir;
    const QString path = fixtures::write(dir.filePath("song.wav"), fixtures::scaleMelody(0, false, 0, 6.0));
    PulledOutput* output = nullptr;
    int enginesMade = 0;
    TempoModel::Services services = songPlayerServices(6.0, 120.0);
    services.makeEngine = [&] {
        auto owned = std::make_unique<PulledOutput>(AudioFormat{48000, 2});
        output = owned.get();
        ++enginesMade;
        return std::make_unique<AudioEngine>(std::move(owned));
    };
    TempoModel model(services);
    model.load(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !model.busy(); }, 5000));
    model.play();
    ASSERT_TRUE(model.playing());

    const std::vector<std::function<void()>> changes = {
        [&] { model.seek(0.5); },
        [&] {
            model.setTargetBPM(480); // four times the speed
            model.updateRate();
        },
        [&] {
            model.setSemitones(24);
            model.updatePitch();
        },
        [&] { model.play(); }, // stops; the output stays open
        [&] { model.play(); },
        [&] {
            model.setPassage(1.0, 1.05); // a short loop: stops
            model.play();
        },
        [&] {
            model.setTargetBPM(30);
            model.updateRate();
            model.setSemitones(-24);
            model.updatePitch();
        },
        [&] { model.seek(1.02 / 6.0); }, // within the loop, restarted in place
        [&] { model.setIsMuted(true); },
        [&] { model.toggleLoop(); },
        [&] {
            model.setIsMuted(false);
            model.setVolume(0.3);
            model.seek(0.9);
        },
    };
    const int found =
        RenderAllocations::whileRendering(*output, {512, 64, 5000, 1024, 333}, 300, [&](int block) {
            if (block % 25 == 12)
                changes[size_t(block / 25) % changes.size()]();
            // Keep roughly to real time so the reader mostly stays ahead, as with a device.
            std::this_thread::sleep_for(std::chrono::microseconds(block % 3 == 0 ? 3000 : 0));
            QCoreApplication::processEvents();
        });
    EXPECT_EQ(found, 0);
    EXPECT_EQ(enginesMade, 1);
    model.stop();
}

} // namespace
