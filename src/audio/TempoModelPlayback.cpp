// Playback: the engine graph (player → time-pitch → main mixer), the segment to the
// song's end or the gapless loop, stopping, the heard position, live changes.
#include "audio/TempoModel.h"

#include "audio/AudioDelay.h"
#include "audio/GaplessLoopScheduler.h"
#include "audio/MainThread.h"
#include "audio/OutputWatch.h"
#include "audio/PrintfText.h"
#include "audio/SyncProbe.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

constexpr int probeTapFrames = 512;

// Seconds to a frame index, truncated toward zero. Positions are kept finite and
// within the song by every writer; the bounds only keep the conversion defined.
int64_t framesFor(double seconds, double sampleRate)
{
    const double frames = seconds * sampleRate;
    if (std::isnan(frames))
        return 0;
    constexpr double bound = 4.0e18;
    return int64_t(std::clamp(frames, -bound, bound));
}

uint32_t asFrameCount(int64_t frames)
{
    return uint32_t(std::clamp<int64_t>(frames, 0, std::numeric_limits<uint32_t>::max()));
}

} // namespace

double TempoModel::playbackRate(double targetBPM, double sourceBPM)
{
    const double rate = targetBPM / std::max(sourceBPM, 1.0);
    if (std::isnan(rate))
        return maximumRate;
    return std::clamp(rate, minimumRate, maximumRate);
}

void TempoModel::prepareGraph(const QString& url)
{
    // The header is read on every start: a file changed or gone since the last
    // playback is found here, not by a player that streams silence.
    AudioFile file = AudioFile::openForReading(url);
    file.requireUsualSampleRate();
    const AudioFormat format{file.sampleRate(), file.channels()};
    fileFrames = file.frames();
    file.close();
    if (engine && graphFile == url && graphSampleRate == format.sampleRate &&
        graphChannels == format.channels)
        return;
    releaseGraph();

    auto newEngine = services.makeEngine ? services.makeEngine() : std::make_unique<AudioEngine>();
    auto newPlayer = std::make_shared<PlayerNode>();
    auto newPitch = std::make_shared<TimePitchNode>();
    newEngine->attach(newPlayer);
    newEngine->attach(newPitch);
    newEngine->connect(newPlayer, newPitch, format);
    newEngine->connect(newPitch, newEngine->mainMixerNode(), format);
    if (SyncProbe::enabled()) {
        newPitch->installTap(probeTapFrames, [](const AudioBuffer& buffer, const AudioTime& when) {
            std::optional<double> host;
            if (when.hostTimeValid)
                host = HostClock::secondsForTicks(when.hostTime);
            SyncProbe::audio(buffer.channels() > 0 ? buffer.channel(0) : nullptr, buffer.frameLength(),
                             buffer.format().sampleRate, host);
        });
    }
    engine = std::move(newEngine);
    player = std::move(newPlayer);
    pitch = std::move(newPitch);
    graphFile = url;
    graphSampleRate = format.sampleRate;
    graphChannels = format.channels;
    if (services.graphMade)
        services.graphMade(*engine, *player, *pitch);
}

void TempoModel::releaseGraph()
{
    stop();
    if (idleOutputTimer)
        idleOutputTimer->stop();
    if (pitch)
        pitch->removeTap();
    if (engine)
        engine->pause();
    player.reset();
    pitch.reset();
    engine.reset();
    graphFile.clear();
}

void TempoModel::play()
{
    if (playingValue) {
        stop();
        return;
    }
    if (sourceFile.isEmpty())
        return;
    try {
        prepareGraph(sourceFile);
    } catch (const AppError& error) {
        setStatus(QStringLiteral("Playback failed: ") + error.message());
        return;
    } catch (const std::exception&) {
        // The engine refused the file's format (more channels than a connection
        // carries, say); its own words are for developers.
        setStatus(QStringLiteral("Playback failed: The file couldn’t be opened because it isn’t in the "
                                 "correct format."));
        return;
    }
    pitch->setPitch(pitchCents());
    pitch->setRate(float(playbackRate(targetBPMValue, sourceBPMValue)));
    applyOutputVolume();

    installMeterTap();
    if (SyncProbe::enabled())
        SyncProbe::log(printfText("D %.6f rate %.4f", AudioDelay::seconds(*engine, *pitch), pitch->rate()));

    const double sr = graphSampleRate;
    const int64_t length = fileFrames;
    const int64_t last = std::max<int64_t>(length - 1, 0);
    int64_t loopFirst = 0;
    int64_t end = length;
    if (loopEnabledValue) {
        loopFirst = std::clamp<int64_t>(framesFor(loopStartValue, sr), 0, last);
        end = std::max(std::min(framesFor(loopEndValue, sr), length), loopFirst + 1);
    }
    const int64_t p = framesFor(playheadValue, sr);
    const int64_t start = p < end ? std::max(p, loopFirst) : loopFirst;

    HeardClock::Run run{double(start) / sr, durationValue};
    const uint64_t generation = ++playbackGeneration;
    if (loopEnabledValue) {
        const uint32_t lap = asFrameCount(end - loopFirst);
        run = {double(start) / sr, durationValue, true, double(loopFirst) / sr,
               double(loopFirst + int64_t(lap)) / sr};
        loopScheduler =
            std::make_shared<GaplessLoopScheduler>(player, sourceFile, loopFirst, lap, sr, fileFrames);
        // The laps ahead follow a rate changed while the loop plays.
        loopScheduler->start(asFrameCount(std::min<int64_t>(start - loopFirst, int64_t(lap) - 1)),
                             [stretch = pitch] { return double(stretch->rate()); });
    } else {
        QPointer<TempoModel> model(this);
        player->scheduleSegment(sourceFile, start, asFrameCount(end - start), std::nullopt,
                                CompletionType::dataPlayedBack, [model, generation] {
                                    postToMainThread(
                                        model, [generation](TempoModel& m) { m.songEnded(generation); });
                                });
    }

    // The player starts with the engine's first pull: after a stop or a seek the
    // engine holds its output open and only starts pulling again, from a time-pitch
    // unit reset for the new run, once the first frames are in memory.
    player->play();
    try {
        engine->prepare();
        engine->start();
    } catch (const std::exception& error) {
        releaseGraph();
        setStatus(QStringLiteral("Playback failed: ") + QString::fromUtf8(error.what()));
        return;
    }
    heard = HeardClock(run);
    setPlaying(true);
    if (idleOutputTimer)
        idleOutputTimer->stop();

    startMeterTimer();
    outputWatch->start();

    setStatus(QStringLiteral("Playing • pitch preserved."));
}

void TempoModel::songEnded(uint64_t generation)
{
    if (!playingValue || generation != playbackGeneration)
        return;
    stop();
    setPlayhead(durationValue);
}

void TempoModel::stop()
{
    if (auto position = heardPlayhead(0))
        setPlayhead(*position);
    if (loopScheduler) {
        loopScheduler->stop();
        loopScheduler.reset();
    }
    stopMeterTimer();
    removeMeterTap();
    // The graph stays for the next playback; the output plays silence meanwhile.
    if (engine)
        engine->hold();
    if (player)
        player->stop();
    if (engine)
        engine->reset();
    setPlaying(false);
    outputWatch->stop();
    metersObject->clear();
    releaseOutputWhenIdle();
}

void TempoModel::outputLost()
{
    if (!playingValue)
        return;
    // The playhead parks where the last sound was heard; the output is let go at
    // once (without waiting for the gone device), and the next play opens the
    // default device afresh.
    stop();
    if (idleOutputTimer)
        idleOutputTimer->stop();
    if (engine)
        engine->pause();
    setStatus(OutputWatch::lostText);
}

void TempoModel::releaseOutputWhenIdle()
{
    if (!engine)
        return;
    if (!idleOutputTimer) {
        idleOutputTimer = new QTimer(this);
        idleOutputTimer->setSingleShot(true);
        idleOutputTimer->setInterval(idleOutputMilliseconds);
        connect(idleOutputTimer, &QTimer::timeout, this, [this] {
            if (!playingValue && engine)
                engine->pause();
        });
    }
    idleOutputTimer->start();
}

std::optional<double> TempoModel::heardPlayhead(double aheadSeconds)
{
    if (!playingValue || !player || !engine)
        return std::nullopt;
    return heard.songPosition(*engine, *player, aheadSeconds);
}

void TempoModel::updateRate()
{
    if (pitch)
        pitch->setRate(float(playbackRate(targetBPMValue, sourceBPMValue)));
}

void TempoModel::updatePitch()
{
    if (pitch)
        pitch->setPitch(pitchCents());
}

void TempoModel::toggleMute()
{
    setIsMuted(!isMutedValue);
}

void TempoModel::applyOutputVolume()
{
    if (engine)
        engine->mainMixerNode()->setOutputVolume(isMutedValue ? 0.0f : float(volumeValue));
}
