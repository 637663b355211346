// StemMixer: loading stems and the transport (play, pause, stop, seek, playhead).
#include "audio/OutputWatch.h"
#include "audio/StemGraph.h"
#include "audio/StemMixer.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/audio/AudioEngine.h"
#include "platform/audio/PlayerNode.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{

// Every segment's first frame and count must fit an unsigned 32-bit frame count.
constexpr int64_t longestStemFrames = std::numeric_limits<uint32_t>::max();

const QString wrongFormatText =
    QStringLiteral("The file couldn’t be opened because it isn’t in the correct format.");

QString capitalisedWords(const QString& name)
{
    QStringList words = name.split(QLatin1Char(' '));
    for (QString& word : words) {
        word = word.toLower();
        if (!word.isEmpty())
            word[0] = word[0].toUpper();
    }
    return words.join(QLatin1Char(' '));
}

} // namespace

double StemMixer::lowestSampleRate() const
{
    double lowest = 0;
    for (const auto& [name, channel] : channels)
        lowest = lowest > 0 ? std::min(lowest, channel.sampleRate) : channel.sampleRate;
    return lowest;
}

void StemMixer::load(const QString& path, const QString& name)
{
    const auto refuse = [&](const QString& message) {
        const QString text =
            QStringLiteral("Cannot play ") + capitalisedWords(name) + QStringLiteral(": ") + message;
        if (errors.value(name) != text) {
            errors.insert(name, text);
            emit trackErrorsChanged();
        }
    };

    StemChannel opened;
    try {
        // Only the header is read here; playback streams the file from disk.
        const AudioFile file = AudioFile::openForReading(path);
        if (file.frames() < 1 || file.frames() > longestStemFrames || !(file.sampleRate() > 0))
            throw AppError::file(AppError::FileError::fileReadCorruptFile, wrongFormatText);
        opened.path = path;
        opened.frames = file.frames();
        opened.sampleRate = file.sampleRate();
        opened.channels = file.channels();
    } catch (const AppError& error) {
        refuse(error.message());
        return;
    }

    const bool wasPlaying = playing;
    if (wasPlaying)
        pause();
    // A file whose header the engine cannot take (more channels than a connection
    // carries, say) is the stem's error like any other unreadable file, and so is an
    // engine that cannot be made; the stems already loaded stay and play on. Nothing
    // a load meets may escape into the event loop.
    try {
        if (!graph) {
            graph = std::make_unique<StemGraph>(makeEngine());
            applyPractice();
        }
        opened.node = graph->addPlayer(opened.sampleRate, opened.channels, outputVolume(name));
    } catch (const AppError& error) {
        refuse(error.message());
    } catch (const std::exception&) {
        refuse(wrongFormatText);
    }
    if (!opened.node) {
        if (wasPlaying)
            play();
        return;
    }
    if (auto old = channels.find(name); old != channels.end())
        graph->removePlayer(old->second.node);
    channels.insert_or_assign(name, std::move(opened));
    if (errors.remove(name) > 0)
        emit trackErrorsChanged();

    double longest = 0;
    for (const auto& [stem, channel] : channels)
        longest = std::max(longest, channel.seconds());
    setDuration(longest);
    if (loop && loop->upper > durationSeconds)
        setLoopRange(durationSeconds > loop->lower
                         ? std::optional(StemLoopRange{loop->lower, durationSeconds})
                         : std::nullopt);
    if (wasPlaying)
        play();
}

void StemMixer::play()
{
    if (playing || !graph || channels.empty())
        return;

    const bool loopRun = loopOn && loop.has_value();
    double start = cueSeconds;
    if (loopRun && !(loop->lower <= cueSeconds && cueSeconds < loop->upper))
        start = loop->lower;
    if (!loopRun && cueSeconds >= durationSeconds)
        start = 0;

    // A stem too short to reach the start stays out of the run entirely.
    const double reach = loopRun ? loop->lower : start;
    std::vector<std::pair<QString, StemChannel*>> run;
    StemChannel* longest = nullptr;
    for (auto& [name, channel] : channels) {
        if (channel.seconds() > reach) {
            run.emplace_back(name, &channel);
            if (!longest || channel.seconds() > longest->seconds())
                longest = &channel;
        }
    }
    if (run.empty())
        return;

    setPlaybackError({});
    applyPractice();

    generation = QUuid::createUuid();
    pending.clear();
    std::vector<std::shared_ptr<PlayerNode>> nodes;
    for (auto& [name, channel] : run) {
        nodes.push_back(channel->node);
        if (loopRun) {
            auto player =
                StemLoopPlayer::make(graph->loopTarget(channel->node, channel->path), channel->frames,
                                     loop->lower, loop->upper, start, channel->sampleRate);
            loopPlayers.push_back(player);
            player->start(graph->rateSource());
            continue;
        }
        pending.insert(name);
        const int64_t first = std::min(int64_t(channel->sampleRate * start), channel->frames - 1);
        graph->schedulePlayedBack(channel->node, channel->path, first, channel->frames - first,
                                  [self = QPointer<StemMixer>(this), run = generation, stem = name] {
                                      // Engine completion thread: hand the news to the main thread.
                                      QMetaObject::invokeMethod(
                                          self.data(),
                                          [self, run, stem] {
                                              if (self)
                                                  self->runEnded(run, stem);
                                          },
                                          Qt::QueuedConnection);
                                  });
    }

    try {
        graph->startTogether(nodes);
    } catch (const AppError& error) {
        for (auto& player : loopPlayers)
            player->cancel();
        loopPlayers.clear();
        pending.clear();
        graph->pauseAndReset(nodes);
        setPlaybackError(QStringLiteral("Could not start audio playback: ") + error.message());
        return;
    }

    clock = longest->node;
    HeardClock::Run where{start, durationSeconds};
    if (loopRun)
        where = {start, durationSeconds, true, loop->lower, loop->upper};
    heard = HeardClock(where);
    setCue(start);
    setPlaying(true);
    idleOutputTimer->stop();
    outputWatch->start();
}

void StemMixer::outputLost()
{
    if (!playing)
        return;
    // The cue parks where the last sound was heard; the output is let go at once,
    // and the next play opens the default device afresh.
    endRun();
    releaseOutput();
    setPlaybackError(OutputWatch::lostText);
}

void StemMixer::runEnded(const QUuid& run, const QString& name)
{
    if (!playing || run != generation)
        return;
    pending.remove(name);
    if (pending.isEmpty()) {
        pause();
        setCue(durationSeconds);
    }
}

void StemMixer::pause()
{
    endRun();
}

void StemMixer::endRun()
{
    if (!playing)
        return;
    const double heardPosition = position(0);
    generation = QUuid::createUuid();
    setPlaying(false);
    outputWatch->stop();
    pending.clear();
    for (auto& player : loopPlayers)
        player->cancel();
    loopPlayers.clear();
    std::vector<std::shared_ptr<PlayerNode>> nodes;
    for (auto& [name, channel] : channels)
        nodes.push_back(channel.node);
    // The output stays open for the next run, playing silence, and goes once the
    // player has stayed stopped a moment.
    graph->pauseAndReset(nodes, true);
    clock.reset();
    setCue(heardPosition);
    idleOutputTimer->start();
}

void StemMixer::releaseOutput()
{
    idleOutputTimer->stop();
    if (graph && !playing)
        graph->pauseAndReset({});
}

void StemMixer::stop()
{
    pause();
    setCue(loopOn && loop ? loop->lower : 0.0);
}

void StemMixer::seek(double seconds)
{
    if (!std::isfinite(seconds))
        return;
    const bool wasPlaying = playing;
    const double target = std::clamp(seconds, 0.0, durationSeconds);
    const bool playOn = wasPlaying && target < durationSeconds;
    endRun();
    setCue(target);
    if (loopOn && loop && (cueSeconds < loop->lower || cueSeconds >= loop->upper))
        setLoopFlag(false);
    if (playOn) {
        play();
        if (!playing)
            releaseOutput(); // nothing to play after all: let the output go
    }
}

double StemMixer::position(double aheadSeconds) const
{
    if (!playing || !clock || !graph)
        return cueSeconds;
    return heard.songPosition(graph->engine(), *clock, aheadSeconds);
}
