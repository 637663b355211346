#include "platform/audio/EngineCore.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <list>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <QFile>
#include <QtGlobal>

namespace
{

constexpr int openFilesKept = 16;

void waitOnSemaphore(sem_t* semaphore, std::chrono::milliseconds timeout)
{
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += long(timeout.count()) * 1000000L;
    deadline.tv_sec += deadline.tv_nsec / 1000000000L;
    deadline.tv_nsec %= 1000000000L;
    while (sem_timedwait(semaphore, &deadline) == -1 && errno == EINTR) {
    }
    // Several posts may have piled up; one pass serves them all.
    while (sem_trywait(semaphore) == 0) {
    }
}

// Puts the calling thread ahead of ordinary work where the system allows it: the
// reader and the completion thread refill what the device will play next, and a
// busy machine (a separation running beside the player) must not hold them up.
// Real-time scheduling at the lowest priority when permitted, else a higher nice
// level when permitted, else nothing.
void raiseThreadPriority()
{
    sched_param parameters{};
    parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0)
        return;
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10);
}

// Reader-thread state of one open file.
struct OpenFile {
    AudioFile file;
    int64_t position = 0;
    uint64_t lastUse = 0;
    struct stat identity {
    };
};

// What tells a file apart from one put in its place since it was opened.
bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool identify(const QString& path, struct stat& out)
{
    return ::stat(QFile::encodeName(path).constData(), &out) == 0;
}

} // namespace

EngineCore::EngineCore()
{
    sem_init(&wake, 0, 0);
    reader = std::jthread([this](std::stop_token stop) { readerLoop(stop); });
    completions = std::jthread([this](std::stop_token stop) { completionLoop(stop); });
}

EngineCore::~EngineCore()
{
    reader.request_stop();
    completions.request_stop();
    readerWake.notify_all();
    sem_post(&wake);
    reader.join();
    completions.join();
    Event event;
    while (events.pop(event))
        release(event.item);
    for (int i = 0; i < overflowCount; ++i)
        release(overflow[i].item);
    sem_destroy(&wake);
}

void EngineCore::finished(ItemHandle* item, int64_t dueFrame)
{
    const Event event{item, dueFrame};
    if (overflowCount == 0 && events.push(event))
        return;
    if (overflowCount < overflowCapacity) {
        overflow[overflowCount++] = event;
        return;
    }
    // Both full: the completion thread is far behind. Keep the timeline going and
    // let this one item leak rather than free memory here.
}

void EngineCore::cycleRendered(int64_t outputFramesSoFar, double cycleSeconds)
{
    if (cycleSeconds > longestCycle.load(std::memory_order_relaxed))
        longestCycle.store(cycleSeconds, std::memory_order_relaxed);
    int moved = 0;
    while (moved < overflowCount && events.push(overflow[moved]))
        ++moved;
    if (moved > 0) {
        std::copy(overflow + moved, overflow + overflowCount, overflow);
        overflowCount -= moved;
    }
    renderedFrames.store(outputFramesSoFar, std::memory_order_release);
    sem_post(&wake);
}

void EngineCore::stream(const ItemHandle& item)
{
    {
        std::lock_guard lock(readerMutex);
        incoming.push_back(item);
    }
    readerWake.notify_one();
}

void EngineCore::nudgeReader()
{
    readerWake.notify_one();
}

void EngineCore::addTap(const std::shared_ptr<TapState>& tap)
{
    std::lock_guard lock(tapsMutex);
    taps.push_back(tap);
    hasTaps.store(true);
}

std::unique_lock<std::mutex> EngineCore::deliveryLock()
{
    if (std::this_thread::get_id() == completionThreadId.load())
        return {};
    return std::unique_lock(deliveryMutex);
}

void EngineCore::removeTap(TapState* tap)
{
    auto delivering = deliveryLock();
    std::lock_guard lock(tapsMutex);
    std::erase_if(taps, [tap](const auto& t) { return t.get() == tap; });
    hasTaps.store(!taps.empty());
}

void EngineCore::bumpGeneration(PlayerShared& owner)
{
    auto delivering = deliveryLock();
    owner.generation.fetch_add(1);
}

void EngineCore::waitForCompletions(int64_t outputFrame)
{
    sem_post(&wake);
    std::unique_lock lock(progressMutex);
    progressChanged.wait(lock, [&] { return deliveredThrough >= outputFrame; });
}

void EngineCore::runCompletion(ItemHandle* handle)
{
    ScheduledItem& item = **handle;
    if (item.completion) {
        auto delivering = deliveryLock();
        if (item.owner->generation.load() == item.generation) {
            // A completion is the caller's code on the engine's thread: one that
            // throws must not end the process, nor stop the completions behind it.
            try {
                item.completion();
            } catch (const std::exception& error) {
                qWarning("An audio completion failed: %s", error.what());
            } catch (...) {
                qWarning("An audio completion failed.");
            }
        }
    }
    release(handle);
}

void EngineCore::completionLoop(std::stop_token stop)
{
    raiseThreadPriority();
    completionThreadId.store(std::this_thread::get_id());
    std::list<Event> waiting; // played-back completions not yet due
    while (!stop.stop_requested()) {
        const bool busy = !waiting.empty() || hasTaps.load();
        waitOnSemaphore(&wake, std::chrono::milliseconds(busy ? 2 : 20));
        const int64_t rendered = renderedFrames.load(std::memory_order_acquire);

        Event event;
        while (events.pop(event)) {
            ItemHandle* handle = event.item;
            if ((*handle)->type == CompletionType::dataPlayedBack && (*handle)->completion)
                waiting.push_back(event);
            else
                runCompletion(handle);
        }
        for (auto it = waiting.begin(); it != waiting.end();) {
            if (it->dueFrame <= rendered) {
                runCompletion(it->item);
                it = waiting.erase(it);
            } else {
                ++it;
            }
        }
        if (hasTaps.load()) {
            std::vector<std::shared_ptr<TapState>> current;
            {
                std::lock_guard lock(tapsMutex);
                current = taps;
            }
            for (const auto& tap : current) {
                std::lock_guard delivering(deliveryMutex);
                std::unique_lock still(tapsMutex);
                const bool installed = std::find(taps.begin(), taps.end(), tap) != taps.end();
                still.unlock();
                if (installed) {
                    try {
                        tap->deliver();
                    } catch (const std::exception& error) {
                        qWarning("An audio tap failed: %s", error.what());
                    } catch (...) {
                        qWarning("An audio tap failed.");
                    }
                }
            }
        }
        {
            std::lock_guard lock(progressMutex);
            deliveredThrough = std::max(deliveredThrough, rendered);
        }
        progressChanged.notify_all();
    }
    for (const Event& e : waiting)
        release(e.item);
}

void EngineCore::readerLoop(std::stop_token stop)
{
    raiseThreadPriority();
    std::vector<ItemHandle> items;     // segments still to stream, in schedule order
    std::map<QString, OpenFile> files; // files kept open between segments
    uint64_t useCounter = 0;
    std::vector<float> chunk;

    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(readerMutex);
            if (incoming.empty())
                readerWake.wait_for(lock, std::chrono::milliseconds(4));
            items.insert(items.end(), incoming.begin(), incoming.end());
            incoming.clear();
        }

        // The reader must outlive anything one file does to it (a decoder fault,
        // memory running out): a failed pass is retried on the next.
        try {
            for (auto& handle : items) {
                ScheduledItem& item = *handle;
                if (item.owner->generation.load() != item.generation) {
                    handle.reset();
                    continue;
                }
                int64_t written = item.written.load(std::memory_order_relaxed);
                const int64_t consumed = item.consumed.load(std::memory_order_acquire);
                if (consumed > written) {
                    // The player skipped frames it had not received (they were late):
                    // read on from where it is.
                    written = std::min(consumed, item.frameCount);
                    item.written.store(written, std::memory_order_release);
                }
                const int64_t space = item.ringFrames - (written - consumed);
                const int64_t wanted = std::min(space, item.frameCount - written);
                if (wanted <= 0) {
                    if (written >= item.frameCount)
                        handle.reset();
                    continue;
                }

                // Open (or reuse) the file; an unreadable file or one at another rate
                // plays as silence so that the item keeps its place on the timeline.
                OpenFile* open = nullptr;
                auto found = files.find(item.path);
                struct stat identity {
                };
                if (found != files.end() && written == 0) {
                    // A segment starting afresh checks that the path still names the file
                    // that is open: a stem may have been replaced in the meantime.
                    if (!identify(item.path, identity) || !sameFile(identity, found->second.identity)) {
                        files.erase(found);
                        found = files.end();
                    }
                }
                if (found != files.end()) {
                    open = &found->second;
                } else {
                    try {
                        const bool known = identify(item.path, identity);
                        AudioFile file = AudioFile::openForReading(item.path);
                        if (files.size() >= size_t(openFilesKept)) {
                            auto oldest = std::min_element(files.begin(), files.end(), [](auto& a, auto& b) {
                                return a.second.lastUse < b.second.lastUse;
                            });
                            files.erase(oldest);
                        }
                        open = &files.emplace(item.path, OpenFile{std::move(file), 0, 0, identity})
                                    .first->second;
                        if (!known)
                            open->identity = {};
                    } catch (const std::exception&) {
                        open = nullptr;
                    }
                }
                const bool usable = open && open->file.sampleRate() == item.sampleRate;
                if (open)
                    open->lastUse = ++useCounter;

                int64_t done = 0;
                const int channels = item.channels;
                while (done < wanted) {
                    const int64_t count = std::min<int64_t>(wanted - done, readChunkFrames);
                    const int64_t frame = item.fileStart + written + done;
                    int64_t got = 0;
                    const int fileChannels = usable ? open->file.channels() : channels;
                    chunk.resize(size_t(count) * size_t(fileChannels));
                    if (usable) {
                        try {
                            if (open->position != frame) {
                                open->file.seek(frame);
                                open->position = frame;
                            }
                            got = open->file.read(chunk.data(), count);
                            open->position += got;
                        } catch (const std::exception&) {
                            // Unreadable from here on (a decoder fault, memory): silence keeps
                            // the item's place on the timeline.
                            got = 0;
                            open->position = -1;
                        }
                    }
                    std::fill(chunk.begin() + got * fileChannels, chunk.end(), 0.0f);
                    for (int64_t i = 0; i < count; ++i) {
                        const float* in = chunk.data() + size_t(i) * size_t(fileChannels);
                        float* out = item.ring.data() +
                                     size_t((written + done + i) % item.ringFrames) * size_t(channels);
                        if (fileChannels == channels) {
                            std::copy(in, in + channels, out);
                        } else if (fileChannels == 1) {
                            std::fill(out, out + channels, in[0]);
                        } else if (channels == 1) {
                            float sum = 0;
                            for (int c = 0; c < fileChannels; ++c)
                                sum += in[c];
                            out[0] = sum / float(fileChannels);
                        } else {
                            for (int c = 0; c < channels; ++c)
                                out[c] = c < fileChannels ? in[c] : 0.0f;
                        }
                    }
                    done += count;
                    // Each chunk is handed over as soon as it is in the ring: a player that
                    // starts straight after scheduling needs its first frames now, not after
                    // the whole ring has been filled.
                    item.written.store(written + done, std::memory_order_release);
                }
                if (written + done >= item.frameCount)
                    handle.reset();
            }
        } catch (const std::exception& error) {
            qWarning("Reading audio for playback failed: %s", error.what());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::erase_if(items, [](const ItemHandle& h) { return !h; });
    }
}
