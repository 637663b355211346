// The render path must never allocate. This file interposes the C allocator for
// the whole test program (forwarding to glibc) and counts the calls made by a
// thread while it renders.
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PlayerNode.h"
#include "support/AudioFixtures.h"
#include "support/PlaybackGraph.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace
{
__thread bool counting = false; // initial-exec TLS: usable inside malloc itself
std::atomic<int> allocations{0};

void note()
{
    if (counting)
        allocations.fetch_add(1, std::memory_order_relaxed);
}
} // namespace

extern "C" {
void* malloc(size_t size)
{
    note();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size)
{
    note();
    return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size)
{
    note();
    return __libc_realloc(old, size);
}
void* memalign(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size)
{
    note();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size)
{
    note();
    void* p = __libc_memalign(alignment, size);
    if (!p)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
void free(void* p)
{
    note();
    __libc_free(p);
}
}

namespace
{

// Drives the engine from the test thread on the real-time path.
class CountingOutput : public AudioOutput
{
public:
    AudioRenderTarget* target = nullptr;
    AudioFormat format() const override { return {44100, 2}; }
    void start(AudioRenderTarget& t) override { target = &t; }
    void stop() override { target = nullptr; }
    bool isOffline() const override { return false; }
    uint64_t hostTimeNow() const override { return HostClock::now(); }
    double latencySeconds() const override { return 0.01; }
    uint32_t deviceId() const override { return 0; }
    OutputDeviceLatency measureLatency() const override { return {}; }
};

TEST(RenderPath, NeverAllocatesOrFrees)
{
    QTemporaryDir dir;
    // 48 kHz into a 44.1 kHz output: the main mixer converts.
    const auto music = fixtures::scaleMelody(0, false, 0, 2.0, 48000, 2);
    const QString path = fixtures::write(dir.filePath("m.wav"), music);
    auto owner = std::make_unique<CountingOutput>();
    CountingOutput& output = *owner;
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
    for (int block = 0; block < 400; ++block) {
        counting = true;
        output.target->renderOutput(buffer.channelPointers(), 512, HostClock::now());
        counting = false;
        // Keep roughly to real time so the reader stays ahead, as with a device.
        std::this_thread::sleep_for(std::chrono::microseconds(block % 4 == 0 ? 2000 : 0));
        if (block == 50) {
            stretch->setRate(1.25f); // parameter changes reach the stretcher in the callback
            player->setVolume(0.5f);
        }
    }
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_GT(completions.load(), 0);
    EXPECT_GT(taps.load(), 0);
    engine.stop();
}

} // namespace
