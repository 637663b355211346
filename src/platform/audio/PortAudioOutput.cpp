#include "platform/audio/PortAudioOutput.h"

#include "platform/AppError.h"
#include "platform/audio/HostClock.h"

#include <portaudio.h>

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace
{

constexpr double fallbackRate = 44100;
constexpr int outputChannels = 2;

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
        if (status == paNoError)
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

} // namespace

struct PortAudioOutput::Impl {
    PaDeviceIndex device = paNoDevice;
    AudioFormat format{fallbackRate, outputChannels};
    PaStream* stream = nullptr;
    AudioRenderTarget* target = nullptr;
    std::atomic<double> latency{0};
    uint32_t id = 0;

    static int callback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user)
    {
        auto* self = static_cast<Impl*>(user);
        const uint64_t now = HostClock::now();
        self->target->renderOutput(static_cast<float* const*>(output), int(frames), now);
        return paContinue;
    }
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
    if (impl->stream)
        return;
    if (const PaError status = session(); status != paNoError)
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(status)));
    const PaDeviceInfo* info = impl->device == paNoDevice ? nullptr : Pa_GetDeviceInfo(impl->device);
    if (!info || info->maxOutputChannels < 1)
        throw AppError(QStringLiteral("No audio output device is available."));

    PaStreamParameters parameters{};
    parameters.device = impl->device;
    parameters.channelCount = outputChannels;
    parameters.sampleFormat = paFloat32 | paNonInterleaved;
    parameters.suggestedLatency = info->defaultLowOutputLatency;
    impl->target = &target;
    PaStream* stream = nullptr;
    PaError error = Pa_OpenStream(&stream, nullptr, &parameters, impl->format.sampleRate,
                                  paFramesPerBufferUnspecified, paNoFlag, &Impl::callback, impl.get());
    if (error != paNoError)
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(error)));
    if (const PaStreamInfo* streamInfo = Pa_GetStreamInfo(stream))
        impl->latency.store(streamInfo->outputLatency);
    error = Pa_StartStream(stream);
    if (error != paNoError) {
        Pa_CloseStream(stream);
        throw AppError(QStringLiteral("The audio output couldn’t be started: %1").arg(errorText(error)));
    }
    impl->stream = stream;
}

void PortAudioOutput::stop()
{
    if (!impl->stream)
        return;
    Pa_StopStream(impl->stream);
    Pa_CloseStream(impl->stream);
    impl->stream = nullptr;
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
