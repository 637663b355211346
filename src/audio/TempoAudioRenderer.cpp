#include "audio/TempoAudioRenderer.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/audio/AudioBuffer.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/ManualOutput.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/PortAudioOutput.h"
#include "platform/audio/TimePitchNode.h"

#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{

constexpr int unproductiveRendersAllowed = 100;
constexpr int songChannels = 2;
// Frames read at a time while counting what decodes.
constexpr int64_t framesPerCount = 4096;

// Stops the player and the engine on every way out once they have started.
struct RunningGraph {
    AudioEngine& engine;
    PlayerNode& player;
    ~RunningGraph()
    {
        player.stop();
        engine.stop();
    }
};

// See TempoAudioRenderer::decodableFrames; leaves the read position anywhere.
int64_t framesThatDecode(AudioFile& file)
{
    const int64_t claimed = file.frames();
    if (claimed <= 0)
        return 0;
    const size_t channels = size_t(std::max(file.channels(), 1));
    // An honest header is the common case: its last frame decodes, and one seek
    // shows it without reading the whole file.
    std::vector<float> last(channels);
    try {
        file.seek(claimed - 1);
        if (file.read(last.data(), 1) == 1)
            return claimed;
    } catch (const AppError&) {
        // Past the real end of the data: counted below.
    }
    file.seek(0);
    std::vector<float> chunk(size_t(framesPerCount) * channels);
    int64_t counted = 0;
    while (counted < claimed) {
        const int64_t got = file.read(chunk.data(), std::min(claimed - counted, framesPerCount));
        if (got <= 0)
            break;
        counted += got;
    }
    return counted;
}

} // namespace

namespace TempoAudioRenderer
{

double rateForRatio(double ratio)
{
    if (std::isnan(ratio) || ratio >= maximumRate)
        return maximumRate;
    return ratio < minimumRate ? minimumRate : ratio;
}

int64_t outputFrames(int64_t sourceFrames, double sourceRate, double renderRate, double rate, bool song)
{
    const double frames = double(sourceFrames) * renderRate / sourceRate / rate;
    return std::llround(frames + (song ? songTailSeconds * renderRate : 0.0));
}

AudioFormat songRenderFormat(const std::optional<AudioFormat>& deviceFormat, double songSampleRate)
{
    return deviceFormat ? *deviceFormat : AudioFormat{songSampleRate, songChannels};
}

std::optional<AudioFormat> currentDeviceFormat()
{
    return PortAudioOutput::currentDeviceFormat();
}

int64_t decodableFrames(const QString& path)
{
    AudioFile file = AudioFile::openForReading(path);
    return framesThatDecode(file);
}

void renderStem(const QString& source, const QString& destination, double ratio, float pitchCents,
                float stemLevel)
{
    render(source, destination, ratio, pitchCents, stemLevel, std::nullopt);
}

void render(const QString& source, const QString& destination, double ratio, float pitchCents,
            std::optional<float> stemLevel, const std::optional<AudioFormat>& deviceFormat)
{
    const bool song = !stemLevel;
    AudioFile input = AudioFile::openForReading(source);
    input.requireUsualSampleRate();
    const AudioFormat sourceFormat{input.sampleRate(), input.channels()};
    // The player fills a segment past the end of the data with silence, so a header
    // that overstates the length would render silence for as long as it claims.
    const int64_t sourceFrames = framesThatDecode(input);
    input.close(); // the player streams the file itself

    const double rate = rateForRatio(ratio);
    const AudioFormat renderFormat =
        song ? songRenderFormat(deviceFormat, sourceFormat.sampleRate) : sourceFormat;
    if (!renderFormat.isValid())
        throw AppError::fileNotSaved(destination);

    auto outputOwner = std::make_unique<ManualOutput>(renderFormat);
    ManualOutput& output = *outputOwner;
    AudioEngine engine(std::move(outputOwner));
    auto player = std::make_shared<PlayerNode>();
    auto timePitch = std::make_shared<TimePitchNode>();
    timePitch->setPitch(pitchCents);
    timePitch->setRate(float(rate));
    // A song render always goes through the unit, so it sounds exactly like playback.
    const bool bypassed = !song && pitchCents == 0 && rate == 1;
    timePitch->setBypass(bypassed);
    engine.attach(player);
    engine.attach(timePitch);
    engine.connect(player, timePitch, sourceFormat);
    engine.connect(timePitch, engine.mainMixerNode(), sourceFormat);
    if (stemLevel)
        engine.mainMixerNode()->setOutputVolume(*stemLevel);

    AudioFile out = AudioFile::createForWriting(destination, AudioFile::formatForPath(destination),
                                                renderFormat.sampleRate, renderFormat.channels);
    AudioBuffer buffer(renderFormat, framesPerRender);
    std::vector<float> interleaved(size_t(framesPerRender) * size_t(renderFormat.channels));

    if (sourceFrames > 0)
        player->scheduleSegment(source, 0, sourceFrames);
    engine.start();
    RunningGraph running{engine, *player};
    player->play();

    const int64_t total =
        outputFrames(sourceFrames, sourceFormat.sampleRate, renderFormat.sampleRate, rate, song);
    // The unit's start delay is cut from the head of every render, song or stem, so
    // that exports of the same material line up with each other and with the source.
    int64_t toDrop = bypassed ? 0 : std::llround(timePitch->latencySeconds() * renderFormat.sampleRate);
    int64_t written = 0;
    int unproductive = 0;
    while (written < total) {
        const int64_t ask =
            toDrop > 0 ? std::min(toDrop, framesPerRender) : std::min(total - written, framesPerRender);
        const ManualOutput::RenderStatus status = output.render(ask, buffer);
        const int64_t got = buffer.frameLength();
        switch (status) {
        case ManualOutput::RenderStatus::success:
            if (got > 0)
                break;
            [[fallthrough]];
        case ManualOutput::RenderStatus::cannotDoInCurrentContext:
            if (++unproductive > unproductiveRendersAllowed)
                throw AppError::fileNotSaved(destination);
            continue;
        default:
            throw AppError::fileNotSaved(destination);
        }
        unproductive = 0;
        if (toDrop > 0) {
            toDrop -= got;
            continue;
        }
        const int channels = renderFormat.channels;
        for (int c = 0; c < channels; ++c) {
            const float* plane = buffer.channel(c);
            for (int64_t i = 0; i < got; ++i)
                interleaved[size_t(i * channels + c)] = plane[i];
        }
        out.write(interleaved.data(), got);
        written += got;
    }
    out.close();
}

} // namespace TempoAudioRenderer
