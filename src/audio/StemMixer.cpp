// StemMixer: published properties, levels and the tempo and pitch of the shared unit.
#include "audio/StemMixer.h"
#include "audio/OutputWatch.h"
#include "audio/StemGraph.h"
#include "platform/audio/PlayerNode.h"

#include <QTimer>

#include <algorithm>
#include <cmath>

namespace
{

constexpr double slowestRate = 0.25;
constexpr double fastestRate = 4.0;
constexpr double widestPitchCents = 2400;

} // namespace

// Within the initialisers makeEngine is the parameter, and an empty one selects the default
// factory. The watch gets a function instead of an engine because graph is still empty at this
// point; it yields null until a graph exists.
StemMixer::StemMixer(EngineFactory makeEngine, QObject* parent)
    : QObject(parent), makeEngine(makeEngine ? std::move(makeEngine) : StemGraph::defaultEngineFactory()),
      outputWatch(new OutputWatch([this] { return graph ? &graph->engine() : nullptr; },
                                  [this] { outputLost(); }, this)),
      idleOutputTimer(new QTimer(this)), generation(QUuid::createUuid())
{
    // A pause that lasts frees the device (for the song player, for another
    // program) and stops an idle audio thread; a seek or a quick pause keeps it.
    idleOutputTimer->setSingleShot(true);
    idleOutputTimer->setInterval(idleOutputMilliseconds);
    connect(idleOutputTimer, &QTimer::timeout, this, &StemMixer::releaseOutput);
}

StemMixer::~StemMixer()
{
    // Cancelling comes before the graph is destroyed: a completion on the engine's thread could
    // otherwise queue one more lap during the teardown. Once cancel returns, that player schedules
    // nothing more.
    for (auto& player : loopPlayers)
        player->cancel();
    loopPlayers.clear();
    graph.reset();
}

template <typename T> void StemMixer::publish(T& field, T value, void (StemMixer::*changed)())
{
    if (field == value)
        return;
    // The field is stored before the signal goes out, so a slot that reads the property sees the
    // new value.
    field = std::move(value);
    emit(this->*changed)();
}

void StemMixer::setPlaying(bool on)
{
    publish(playing, on, &StemMixer::isPlayingChanged);
}

void StemMixer::setDuration(double seconds)
{
    publish(durationSeconds, seconds, &StemMixer::durationChanged);
}

void StemMixer::setCue(double seconds)
{
    publish(cueSeconds, seconds, &StemMixer::cueChanged);
}

void StemMixer::setLoopFlag(bool on)
{
    publish(loopOn, on, &StemMixer::loopEnabledChanged);
}

void StemMixer::setLoopRange(std::optional<StemLoopRange> range)
{
    publish(loop, range, &StemMixer::loopRangeChanged);
}

void StemMixer::setMutedNames(QSet<QString> names)
{
    publish(mutedNames, std::move(names), &StemMixer::mutedChanged);
}

void StemMixer::setSoloedNames(QSet<QString> names)
{
    publish(soloedNames, std::move(names), &StemMixer::soloedChanged);
}

void StemMixer::setVolumes(QMap<QString, float> values)
{
    publish(volumes, std::move(values), &StemMixer::volumesChanged);
}

void StemMixer::setPlaybackError(QString text)
{
    publish(playError, std::move(text), &StemMixer::playbackErrorChanged);
}

// The shared unit takes every write of a tempo or transposition, changed or not.
void StemMixer::writePractice(double& field, double value, void (StemMixer::*changed)())
{
    const double old = field;
    field = value;
    // The unit is updated before the signal, so a slot already finds the new tempo or pitch in
    // effect.
    applyPractice();
    if (!(old == value))
        emit(this->*changed)();
}

void StemMixer::setOriginalBPM(double bpm)
{
    writePractice(original, bpm, &StemMixer::originalBPMChanged);
}

void StemMixer::setTargetBPM(double bpm)
{
    writePractice(target, bpm, &StemMixer::targetBPMChanged);
}

void StemMixer::setSemitones(double value)
{
    writePractice(semis, value, &StemMixer::semitonesChanged);
}

void StemMixer::setFineCents(double value)
{
    writePractice(cents, value, &StemMixer::fineCentsChanged);
}

void StemMixer::applyPractice()
{
    if (!graph)
        return;
    const bool usable = std::isfinite(original) && original > 0 && std::isfinite(target) && target > 0 &&
                        std::isfinite(semis) && std::isfinite(cents);
    // An unusable value stays in its field, but the unit keeps the last rate and pitch it was
    // given. This also keeps a zero original tempo out of the division below.
    if (!usable)
        return;
    // From 120 to 90 BPM gives 0.75; from 120 to 600 gives 5, which is held at 4.
    graph->setRate(std::clamp(target / original, slowestRate, fastestRate));
    // A semitone is 100 cents: 2 semitones and -15 cents give 185, while 30 semitones give 3000
    // and are held at 2400.
    graph->setPitchCents(std::clamp(semis * 100 + cents, -widestPitchCents, widestPitchCents));
}

float StemMixer::volume(const QString& name) const
{
    return volumes.value(name, 1.0f);
}

float StemMixer::outputVolume(const QString& name) const
{
    // A muted stem stays silent even when soloed.
    if (mutedNames.contains(name))
        return 0;
    // An empty solo set restricts nothing; once it has a name, every stem outside it is silent.
    if (!soloedNames.isEmpty() && !soloedNames.contains(name))
        return 0;
    return volume(name);
}

void StemMixer::setVolume(float value, const QString& name)
{
    // NaN would pass through the clamp unchanged and end up stored, so it is dropped here.
    if (!std::isfinite(value))
        return;
    value = std::clamp(value, 0.0f, 1.0f);
    // A stem without an entry counts as 1, so setting 1 on it stores nothing and emits nothing.
    if (value == volume(name))
        return;
    QMap<QString, float> values = volumes;
    values.insert(name, value);
    setVolumes(std::move(values));
    // The stem may not be loaded, in which case only the stored value changes. The node gets
    // outputVolume, not value, so moving the level of a muted stem does not make it audible.
    if (auto found = channels.find(name); found != channels.end())
        found->second.node->setVolume(outputVolume(name));
}

void StemMixer::setMuted(const QString& name, bool on)
{
    // The change is made on a copy, so that publish can compare it with the current set and stay
    // silent when nothing differs.
    QSet<QString> names = mutedNames;
    on ? (void)names.insert(name) : (void)names.remove(name);
    setMutedNames(std::move(names));
    applyLevels();
}

void StemMixer::setSoloed(const QString& name, bool on)
{
    QSet<QString> names = soloedNames;
    on ? (void)names.insert(name) : (void)names.remove(name);
    setSoloedNames(std::move(names));
    // One solo can change the level of every other stem, so all channels are set again. With three
    // stems, soloing the first sends 0 to the other two.
    applyLevels();
}

void StemMixer::applyLevels()
{
    for (auto& [name, channel] : channels)
        channel.node->setVolume(outputVolume(name));
}

AudioEngine* StemMixer::engineForTesting() const
{
    return graph ? &graph->engine() : nullptr;
}
