#pragma once

#include "audio/HeardClock.h"
#include "audio/StemLoopPlayer.h"

#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

struct MixState;
class AudioEngine;
class OutputWatch;
class QTimer;
class PlayerNode;
class StemGraph;

// A loop over the stems, in seconds from their start; lower < upper.
struct StemLoopRange {
    double lower = 0;
    double upper = 0;
    bool operator==(const StemLoopRange&) const = default;
};
Q_DECLARE_METATYPE(StemLoopRange)
Q_DECLARE_METATYPE(std::optional<StemLoopRange>)

// Plays the stems of one stem set together, sample-locked, through one shared
// time-pitch unit, with per-stem volume, mute and solo, a loop shared by all stems
// and a playhead that follows what the listener hears.
//
// Every stem has its own player node feeding a 44.1 kHz stereo bus (rate conversion
// and mono-to-stereo happen at the bus input), the bus feeds the one time-pitch unit
// and that feeds the engine's main mixer, so tempo and key cost the same whatever
// the number of stems. Stems stream from disk; loading reads a file's header only.
//
// Everything here belongs to the main thread: every member function is called on
// it, and none of them blocks for long. Completions from the engine come back to the
// main thread carrying the run's generation; those of an older run are ignored.
class StemMixer : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
    Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
    Q_PROPERTY(double cue READ cue NOTIFY cueChanged)
    Q_PROPERTY(bool loopEnabled READ loopEnabled WRITE setLoopEnabled NOTIFY loopEnabledChanged)
    Q_PROPERTY(std::optional<StemLoopRange> loopRange READ loopRange NOTIFY loopRangeChanged)
    Q_PROPERTY(QSet<QString> muted READ muted NOTIFY mutedChanged)
    Q_PROPERTY(QSet<QString> soloed READ soloed NOTIFY soloedChanged)
    Q_PROPERTY(QMap<QString, float> volumes READ storedVolumes NOTIFY volumesChanged)
    Q_PROPERTY(QMap<QString, QString> trackErrors READ trackErrors NOTIFY trackErrorsChanged)
    Q_PROPERTY(QString playbackError READ playbackError NOTIFY playbackErrorChanged)
    Q_PROPERTY(double originalBPM READ originalBPM WRITE setOriginalBPM NOTIFY originalBPMChanged)
    Q_PROPERTY(double targetBPM READ targetBPM WRITE setTargetBPM NOTIFY targetBPMChanged)
    Q_PROPERTY(double semitones READ semitones WRITE setSemitones NOTIFY semitonesChanged)
    Q_PROPERTY(double fineCents READ fineCents WRITE setFineCents NOTIFY fineCentsChanged)

public:
    using EngineFactory = std::function<std::unique_ptr<AudioEngine>()>;

    // A pause keeps the output open this long before letting it go.
    static constexpr int idleOutputMilliseconds = 3000;

    // `makeEngine` is called once, on the first successful load; by default it makes
    // an engine on the default output device.
    explicit StemMixer(EngineFactory makeEngine = {}, QObject* parent = nullptr);
    ~StemMixer() override;

    bool isPlaying() const { return playing; }
    double duration() const { return durationSeconds; } // the longest loaded stem, seconds
    double cue() const { return cueSeconds; }           // where the next run starts, seconds
    bool loopEnabled() const { return loopOn; }
    std::optional<StemLoopRange> loopRange() const { return loop; }
    QSet<QString> muted() const { return mutedNames; }
    QSet<QString> soloed() const { return soloedNames; }
    QMap<QString, QString> trackErrors() const { return errors; }
    QString playbackError() const { return playError; } // empty when none
    double originalBPM() const { return original; }
    double targetBPM() const { return target; }
    double semitones() const { return semis; }
    double fineCents() const { return cents; }

    // Each write re-applies tempo and pitch to the time-pitch unit, also when the
    // value is unchanged; the signal fires only on a real change.
    void setOriginalBPM(double bpm);
    void setTargetBPM(double bpm);
    void setSemitones(double value);
    void setFineCents(double value);

    // Adds or replaces the stem `name` from the audio file at `path`, reading its
    // header only. A failure goes to trackErrors ("Cannot play Vocals: …"), never
    // thrown; a playing mix pauses for the swap and resumes where it was.
    void load(const QString& path, const QString& name);

    void play();
    void pause();
    void stop();
    // Moves the playhead to `seconds` from the start (held within the stems).
    void seek(double seconds);
    // Playback with a loop begins at the loop's start (the transport's play action).
    void playFromLoop();

    // The heard playhead in seconds, as it will be `aheadSeconds` later.
    double position(double aheadSeconds) const;
    double position() const { return position(0); }

    // The volume (0…1) the stem plays at after mute and solo.
    float outputVolume(const QString& name) const;
    // The stored volume (0…1); 1 when none was ever set.
    float volume(const QString& name) const;
    // Every stored volume; a stem without an entry plays at 1. volumesChanged fires
    // once per call that really changed an entry, so a lane's slider can follow a
    // restore or a reset as well as its own drags.
    QMap<QString, float> storedVolumes() const { return volumes; }
    void setVolume(float volume, const QString& name);
    void setMuted(const QString& name, bool on);
    void setSoloed(const QString& name, bool on);

    void setLoopEnabled(bool on);
    // Loops the stems between two times in seconds, given in either order.
    void setLoop(double fromSeconds, double toSeconds);
    void clearLoop();

    // The mix as it is now; changes nothing, interrupts nothing.
    MixState capture() const;
    // Applies a saved mix and leaves the player stopped.
    void restore(const MixState& state);
    // Stops and empties the player; tempo and transposition stay.
    void reset();

    // The engine, made on the first successful load; null before. For tests and the
    // benchmark, which drive a manual output.
    AudioEngine* engineForTesting() const;

signals:
    void isPlayingChanged();
    void durationChanged();
    void cueChanged();
    void loopEnabledChanged();
    void loopRangeChanged();
    void mutedChanged();
    void soloedChanged();
    void volumesChanged();
    void trackErrorsChanged();
    void playbackErrorChanged();
    void originalBPMChanged();
    void targetBPMChanged();
    void semitonesChanged();
    void fineCentsChanged();

private:
    // One loaded stem: what its header said, and its player node.
    struct StemChannel {
        QString path;
        int64_t frames = 0;
        double sampleRate = 0; // frames per second
        int channels = 0;
        std::shared_ptr<PlayerNode> node;
        double seconds() const { return double(frames) / sampleRate; }
    };

    // Ends the current run (see pause()), keeping the output open for a moment.
    void endRun();
    // Lets the output go while stopped.
    void releaseOutput();
    void applyLevels();
    void applyPractice();
    void runEnded(const QUuid& run, const QString& name);
    // The output device went away mid-run: stop where the sound stopped.
    void outputLost();
    double lowestSampleRate() const; // of the loaded stems; 0 when none
    bool coversOneFrame(double startSeconds, double endSeconds) const;

    // Stores `value` and emits `changed` when it differs from what was there.
    template <typename T> void publish(T& field, T value, void (StemMixer::*changed)());
    void writePractice(double& field, double value, void (StemMixer::*changed)());
    void setPlaying(bool on);
    void setDuration(double seconds);
    void setCue(double seconds);
    void setLoopFlag(bool on);
    void setLoopRange(std::optional<StemLoopRange> range);
    void setMutedNames(QSet<QString> names);
    void setSoloedNames(QSet<QString> names);
    void setVolumes(QMap<QString, float> values);
    void setPlaybackError(QString text);

    EngineFactory makeEngine;
    std::unique_ptr<StemGraph> graph;
    OutputWatch* outputWatch;
    QTimer* idleOutputTimer;
    std::map<QString, StemChannel> channels;
    QMap<QString, float> volumes;

    bool playing = false;
    double durationSeconds = 0;
    double cueSeconds = 0;
    bool loopOn = false;
    std::optional<StemLoopRange> loop;
    QSet<QString> mutedNames;
    QSet<QString> soloedNames;
    QMap<QString, QString> errors;
    QString playError;
    double original = 120;
    double target = 120;
    double semis = 0;
    double cents = 0;

    // The current run.
    std::shared_ptr<PlayerNode> clock; // the node of the run's longest stem
    mutable HeardClock heard;
    QSet<QString> pending;
    QUuid generation;
    std::vector<std::shared_ptr<StemLoopPlayer>> loopPlayers;
};
