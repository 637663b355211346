#include "platform/audio/PortAudioOutput.h"

#include "platform/AppError.h"
#include "platform/audio/HostClock.h"

#include <portaudio.h>

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

namespace
{

constexpr double fallbackRate = 44100;
constexpr int outputChannels = 2;
// A device that has pulled nothing for this long (or for this many of its periods,
// whichever is longer) has gone: a sound server stopped, a card unplugged.
constexpr double silentSecondsForLost = 0.4;
constexpr int silentPeriodsForLost = 16;
// How long the control thread waits for a stream to stop on a worker before it
// leaves the stream to that worker and goes on.
constexpr auto stopTimeout = std::chrono::milliseconds(1500);

// Set once a stream has been left to a worker that may never return (a sound
// server gone mid-stream can leave the library waiting for good): shutting the
// library down at exit would wait for that stream too.
std::atomic<bool> streamAbandoned{false};

// PortAudio is set up once for the process: its device scan is slow and every
// engine opens a stream of its own.
struct PortAudioSession {
    PaError status = paNotInitialized;

    PortAudioSession()
    {
        // Never let a device scan launch a sound server of its own.
        setenv("JACK_NO_START_SERVER", "1", 0);
        status = Pa_Initialize();
    }
    ~PortAudioSession()
    {
        if (status == paNoError && !streamAbandoned.load())
            Pa_Terminate();
    }
};

std::mutex sessionMutex;

PaError session()
{
    std::lock_guard lock(sessionMutex);
    static PortAudioSession instance;
    return instance.status;
}

// The JACK server's default output when one is running, else the default output.
PaDeviceIndex chooseDevice()
{
    if (session() != paNoError)
        return paNoDevice;
    const PaHostApiIndex jack = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    if (jack >= 0) {
        if (const PaHostApiInfo* info = Pa_GetHostApiInfo(jack);
            info && info->defaultOutputDevice != paNoDevice)
            return info->defaultOutputDevice;
    }
    return Pa_GetDefaultOutputDevice();
}

uint32_t stableId(PaDeviceIndex device)
{
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info)
        return 0;
    const PaHostApiInfo* api = Pa_GetHostApiInfo(info->hostApi);
    QByteArray key = QByteArray(api ? api->name : "") + '\n' + info->name;
    uint32_t hash = 2166136261u; // FNV-1a
    for (char ch : key) {
        hash ^= uint8_t(ch);
        hash *= 16777619u;
    }
    return hash == 0 ? 1 : hash;
}

QString errorText(PaError error)
{
    return QString::fromUtf8(Pa_GetErrorText(error));
}

// What the device callback shares with the control thread. Owned jointly by the
// output and by a worker stopping its stream, so that a stream left to a worker that
// never returns still calls into valid memory.
struct StreamState {
    std::atomic<AudioRenderTarget*> target{nullptr};
    std::atomic<bool> inCallback{false};
    std::atomic<bool> finished{false};
    std::atomic<uint64_t> startedHost{0};
    std::atomic<uint64_t> lastCallbackHost{0}; // 0 until the first callback
    std::atomic<int> periodFrames{0};
    double sampleRate = fallbackRate;
    PaStream* stream = nullptr;

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<StreamState*>(user);
        const uint64_t now = HostClock::now();
        self->inCallback.store(true, std::memory_order_seq_cst);
        auto* const* planes = static_cast<float* const*>(output);
        if (AudioRenderTarget* target = self->target.load(std::memory_order_seq_cst)) {
            target->renderOutput(planes, int(frames), now);
        } else {
            for (int c = 0; c < outputChannels; ++c)
                std::fill_n(planes[c], frames, 0.0f);
        }
        self->periodFrames.store(int(frames), std::memory_order_relaxed);
        self->lastCallbackHost.store(now, std::memory_order_release);
        self->inCallback.store(false, std::memory_order_release);
        return paContinue;
    }

    static void streamFinished(void* user) { static_cast<StreamState*>(user)->finished.store(true); }

    // Whether the device has stopped pulling while the stream should be running.
    bool lost() const
    {
        if (finished.load())
            return true;
        if (Pa_IsStreamActive(stream) == 0)
            return true;
        const uint64_t last = lastCallbackHost.load(std::memory_order_acquire);
        const uint64_t since = last != 0 ? last : startedHost.load();
        const uint64_t now = HostClock::now();
        if (since == 0 || now <= since)
            return false;
        const double period = double(periodFrames.load(std::memory_order_relaxed)) / sampleRate;
        const double limit = std::max(silentSecondsForLost, silentPeriodsForLost * period);
        // Before the first pull a device may take a while to get going.
        return HostClock::secondsForTicks(now - since) > (last != 0 ? limit : 4 * limit);
    }
};

// Stops and closes `state`'s stream on a worker: a stream whose device is gone is
// aborted rather than stopped, and the control thread waits at most `stopTimeout`.
// A worker that does not come back keeps the state alive; the stream is left to it.
void closeStream(const std::shared_ptr<StreamState>& state, bool lost)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    std::thread([state, done, lost] {
        if (lost)
            Pa_AbortStream(state->stream);
        else
            Pa_StopStream(state->stream);
        Pa_CloseStream(state->stream);
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    }).detach();
    std::unique_lock lock(done->mutex);
    if (!done->changed.wait_for(lock, lost ? std::chrono::milliseconds(200) : stopTimeout,
                                [&] { return done->done; }))
        streamAbandoned.store(true);
}

} // namespace

struct PortAudioOutput::Impl {
    PaDeviceIndex device = paNoDevice;
    AudioFormat format{fallbackRate, outputChannels};
    std::shared_ptr<StreamState> state;
    std::atomic<double> latency{0};
    uint32_t id = 0;
};

AudioFormat PortAudioOutput::defaultDeviceFormat()
{
    return currentDeviceFormat().value_or(AudioFormat{fallbackRate, outputChannels});
}

std::optional<AudioFormat> PortAudioOutput::currentDeviceFormat()
{
    const PaDeviceIndex device = chooseDevice();
    const PaDeviceInfo* info = device == paNoDevice ? nullptr : Pa_GetDeviceInfo(device);
    if (!info || !(info->defaultSampleRate > 0))
        return std::nullopt;
    return AudioFormat{info->defaultSampleRate, outputChannels};
}

PortAudioOutput::PortAudioOutput() : impl(std::make_unique<Impl>())
{
    impl->device = chooseDevice();
    impl->id = stableId(impl->device);
    if (const PaDeviceInfo* info = impl->device == paNoDevice ? nullptr : Pa_GetDeviceInfo(impl->device)) {
        if (info->defaultSampleRate > 0)
            impl->format.sampleRate = info->defaultSampleRate;
        impl->latency.store(info->defaultLowOutputLatency);
    }
}

PortAudioOutput::~PortAudioOutput()
{
    stop();
}

AudioFormat PortAudioOutput::format() const
{
    return impl->format;
}

void PortAudioOutput::start(AudioRenderTarget& target)
{
    if (impl->state)
        return;
    if (const PaError status = session(); status != paNoError)
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(status)));
    // The default device of now: the one of before may have gone.
    if (const PaDeviceIndex device = chooseDevice(); device != paNoDevice) {
        impl->device = device;
        impl->id = stableId(device);
    }
    const PaDeviceInfo* info = impl->device == paNoDevice ? nullptr : Pa_GetDeviceInfo(impl->device);
    if (!info || info->maxOutputChannels < 1)
        throw AppError(QStringLiteral("No audio output device is available."));

    PaStreamParameters parameters{};
    parameters.device = impl->device;
    parameters.channelCount = outputChannels;
    parameters.sampleFormat = paFloat32 | paNonInterleaved;
    parameters.suggestedLatency = info->defaultLowOutputLatency;
    auto state = std::make_shared<StreamState>();
    state->sampleRate = impl->format.sampleRate;
    state->target.store(&target);
    PaError error =
        Pa_OpenStream(&state->stream, nullptr, &parameters, impl->format.sampleRate,
                      paFramesPerBufferUnspecified, paNoFlag, &StreamState::callback, state.get());
    if (error != paNoError)
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(error)));
    Pa_SetStreamFinishedCallback(state->stream, &StreamState::streamFinished);
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(state->stream))
        impl->latency.store(streamInfo->outputLatency);
    state->startedHost.store(HostClock::now());
    error = Pa_StartStream(state->stream);
    if (error != paNoError) {
        state->target.store(nullptr);
        closeStream(state, true);
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(error)));
    }
    impl->state = std::move(state);
}

void PortAudioOutput::stop()
{
    if (!impl->state)
        return;
    std::shared_ptr<StreamState> state = std::move(impl->state);
    const bool lost = state->lost();
    // From here on a callback plays silence; wait out one that is running now, so
    // that the target is not called after this returns.
    state->target.store(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (state->inCallback.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    closeStream(state, lost);
}

bool PortAudioOutput::isLost() const
{
    return impl->state && impl->state->lost();
}

uint64_t PortAudioOutput::hostTimeNow() const
{
    return HostClock::now();
}

double PortAudioOutput::latencySeconds() const
{
    return impl->latency.load();
}

uint32_t PortAudioOutput::deviceId() const
{
    return impl->id;
}

OutputDeviceLatency PortAudioOutput::measureLatency() const
{
    OutputDeviceLatency result;
    if (impl->id == 0)
        return result;
    const double rate = impl->format.sampleRate;
    result.nominalSampleRate = rate;
    const double seconds = impl->latency.load();
    if (seconds >= 0 && std::isfinite(seconds))
        result.latencyFrames = uint32_t(std::llround(std::min(seconds * rate, 4294967295.0)));
    return result;
}
