// StemMixer: saving, restoring and emptying the mix as a whole.
#include "audio/MixState.h"
#include "audio/StemGraph.h"
#include "audio/StemMixer.h"
#include "platform/audio/PlayerNode.h"

#include <algorithm>
#include <cmath>

namespace
{

constexpr double widestRestoredSemitones = 6;
constexpr double widestFineCents = 100;

QStringList sorted(const QSet<QString>& names)
{
    QStringList list(names.begin(), names.end());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

MixState StemMixer::capture() const
{
    PracticeState practice(original, target, semis, cents, loopOn);
    if (loop) {
        practice.loopStart = loop->lower;
        practice.loopEnd = loop->upper;
    }
    practice.position = position(0);
    return MixState(practice, volumes, sorted(mutedNames), sorted(soloedNames));
}

void StemMixer::restore(const MixState& state)
{
    pause();

    // Volumes merge: a stem the state does not mention keeps its own.
    QMap<QString, float> merged = volumes;
    for (auto entry = state.volumes.cbegin(); entry != state.volumes.cend(); ++entry) {
        if (std::isfinite(entry.value()))
            merged.insert(entry.key(), std::clamp(entry.value(), 0.0f, 1.0f));
    }
    setVolumes(std::move(merged));
    setMutedNames(QSet<QString>(state.muted.begin(), state.muted.end()));
    setSoloedNames(QSet<QString>(state.soloed.begin(), state.soloed.end()));
    applyLevels();

    const PracticeState& saved = state.practice;
    if (saved.isValid()) {
        setOriginalBPM(saved.sourceBPM);
        setTargetBPM(saved.targetBPM);
        setSemitones(std::clamp(double(std::round(saved.semitones)), -widestRestoredSemitones,
                                widestRestoredSemitones));
        setFineCents(std::clamp(saved.fineCents, -widestFineCents, widestFineCents));
    }

    // A saved loop must still hold at least one frame of the loaded stems once its
    // end is trimmed to them; a loop starting at (or just before) the end of the
    // stems would otherwise leave an empty range that play() could not use.
    if (saved.loopStart && saved.loopEnd && *saved.loopStart >= 0 && *saved.loopEnd > *saved.loopStart &&
        durationSeconds > 0) {
        const double end = std::min(*saved.loopEnd, durationSeconds);
        if (coversOneFrame(*saved.loopStart, end)) {
            setLoopRange(StemLoopRange{*saved.loopStart, end});
            setLoopFlag(saved.loopEnabled);
        }
    }

    setCue(std::clamp(saved.position, 0.0, std::max(durationSeconds, 0.0)));
}

void StemMixer::reset()
{
    stop();
    setLoopFlag(false);
    setLoopRange(std::nullopt);
    setCue(0);
    for (auto& [name, channel] : channels)
        graph->removePlayer(channel.node);
    channels.clear();
    setDuration(0);
    setMutedNames({});
    setSoloedNames({});
    setVolumes({});
    if (!errors.isEmpty()) {
        errors.clear();
        emit trackErrorsChanged();
    }
    setPlaybackError({});
}
