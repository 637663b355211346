#pragma once

#include "platform/audio/ScheduledItem.h"
#include "platform/audio/SpscQueue.h"
#include "platform/audio/TapState.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <thread>
#include <vector>

// Engine-internal: the threads and hand-over queues behind one AudioEngine, shared
// with the nodes attached to it.
//
// - `renderMutex` is held by the render thread for one cycle (it only ever
//   try-locks it, so it never waits) and by control threads for a few instructions
//   while they change the graph or a node's render state.
// - The reader thread streams scheduled segments from disk into their rings.
// - The completion thread runs completions and taps, in the order they happened.
class EngineCore
{
public:
    EngineCore();
    ~EngineCore();
    EngineCore(const EngineCore&) = delete;
    EngineCore& operator=(const EngineCore&) = delete;

    std::mutex renderMutex;

    // Frames the reader reads from a file at a time.
    static constexpr int readChunkFrames = 4096;

    // --- render thread (or a control thread holding renderMutex) ---
    // Hands a finished item to the completion thread. `dueFrame` is the output
    // frame from which a played-back completion may run. Never blocks or allocates;
    // an item that finds the queue full waits for the next cycle.
    void finished(ItemHandle* item, int64_t dueFrame);
    // Called once at the end of every cycle with the frames rendered so far, and the
    // cycle's length in seconds.
    void cycleRendered(int64_t outputFramesSoFar, double cycleSeconds = 0);
    // The longest cycle so far in seconds (the device's period); 0 before the first.
    // Any thread.
    double devicePeriodSeconds() const { return longestCycle.load(std::memory_order_relaxed); }

    // --- any control thread ---
    // Lets the reader stream a newly scheduled segment.
    void stream(const ItemHandle& item);
    // Wakes the reader at once (offline renders waiting for data).
    void nudgeReader();
    void addTap(const std::shared_ptr<TapState>& tap);
    // After it returns, the tap's block is not running and will not run again
    // (unless called from within a completion or tap block).
    void removeTap(TapState* tap);
    // Stops completions of `owner`'s older items from running: after it returns none
    // is running (unless called from within a completion) and none will start.
    void bumpGeneration(PlayerShared& owner);
    // Waits until every completion due up to `outputFrame` has run. For offline
    // renders; must not be called from a completion.
    void waitForCompletions(int64_t outputFrame);
    // Frees a handle off the render thread.
    static void release(ItemHandle* item) { delete item; }

private:
    struct Event {
        ItemHandle* item = nullptr;
        int64_t dueFrame = 0;
    };

    void readerLoop(std::stop_token stop);
    void completionLoop(std::stop_token stop);
    void runCompletion(ItemHandle* item);
    std::unique_lock<std::mutex> deliveryLock();

    SpscQueue<Event> events{8192};
    // Render-thread overflow when `events` is full: a short fixed array.
    static constexpr int overflowCapacity = 256;
    Event overflow[overflowCapacity];
    int overflowCount = 0;
    std::atomic<int64_t> renderedFrames{0};
    std::atomic<double> longestCycle{0};
    sem_t wake;

    std::mutex readerMutex;
    std::condition_variable readerWake;
    std::vector<ItemHandle> incoming; // guarded by readerMutex

    std::mutex deliveryMutex; // held while a completion or tap block runs
    std::mutex tapsMutex;
    std::vector<std::shared_ptr<TapState>> taps; // guarded by tapsMutex
    std::atomic<bool> hasTaps{false};

    std::mutex progressMutex;
    std::condition_variable progressChanged;
    int64_t deliveredThrough = 0; // guarded by progressMutex
    std::atomic<std::thread::id> completionThreadId;

    std::jthread reader;
    std::jthread completions;
};
