#pragma once

#include "audio/HeardClock.h"
#include "audio/PlaybackMeters.h"
#include "audio/PracticeState.h"
#include "audio/SongKeyEstimate.h"
#include "audio/TempoAnalysis.h"

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class AudioEngine;
class FileChooser;
class GaplessLoopScheduler;
class OutputWatch;
class PlayerNode;
class QTimer;
class TimePitchNode;

// The song player: one loaded song, its analysis, the practice settings (tempo pair,
// transposition, fine tuning, volume, mute), the loop markers and the playback graph.
//
// Every member is for the main thread only, unless its comment says otherwise. Views
// bind to the properties; every setter emits its signal only when the value really
// changes, and the settings with a side effect (fineCents, volume, isMuted) run it
// on every write.
//
// Units: tempos in beats per minute, positions and durations in seconds, except the
// `fraction` arguments of seek() and setLocator(), which are fractions of `duration`.
class TempoModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString fileName READ fileName WRITE setFileName NOTIFY fileNameChanged)
    Q_PROPERTY(std::optional<SongKeyEstimate> keyEstimate READ keyEstimate WRITE setKeyEstimate NOTIFY
                   keyEstimateChanged)
    Q_PROPERTY(double detectedBPM READ detectedBPM WRITE setDetectedBPM NOTIFY detectedBPMChanged)
    Q_PROPERTY(double sourceBPM READ sourceBPM WRITE setSourceBPM NOTIFY sourceBPMChanged)
    Q_PROPERTY(double targetBPM READ targetBPM WRITE setTargetBPM NOTIFY targetBPMChanged)
    Q_PROPERTY(double semitones READ semitones WRITE setSemitones NOTIFY semitonesChanged)
    Q_PROPERTY(double fineCents READ fineCents WRITE setFineCents NOTIFY fineCentsChanged)
    Q_PROPERTY(QString status READ status WRITE setStatus NOTIFY statusChanged)
    Q_PROPERTY(bool playing READ playing WRITE setPlaying NOTIFY playingChanged)
    Q_PROPERTY(bool busy READ busy WRITE setBusy NOTIFY busyChanged)
    Q_PROPERTY(double volume READ volume WRITE setVolume NOTIFY volumeChanged)
    Q_PROPERTY(bool isMuted READ isMuted WRITE setIsMuted NOTIFY isMutedChanged)
    Q_PROPERTY(PlaybackMeters* meters READ meters CONSTANT)
    Q_PROPERTY(QList<float> waveform READ waveform WRITE setWaveform NOTIFY waveformChanged)
    Q_PROPERTY(QList<float> waveformOverview READ waveformOverview WRITE setWaveformOverview NOTIFY
                   waveformOverviewChanged)
    Q_PROPERTY(double duration READ duration WRITE setDuration NOTIFY durationChanged)
    Q_PROPERTY(bool selectPassage READ selectPassage WRITE setSelectPassage NOTIFY selectPassageChanged)
    Q_PROPERTY(double loopStart READ loopStart WRITE setLoopStart NOTIFY loopStartChanged)
    Q_PROPERTY(double loopEnd READ loopEnd WRITE setLoopEnd NOTIFY loopEndChanged)
    Q_PROPERTY(bool loopEnabled READ loopEnabled WRITE setLoopEnabled NOTIFY loopEnabledChanged)
    Q_PROPERTY(double playhead READ playhead WRITE setPlayhead NOTIFY playheadChanged)

public:
    // Readers of a song in the background. Each may run on any thread and throw
    // AppError; the defaults are the real analysers.
    struct Analysis {
        std::function<SongKeyEstimate(const QString& url)> estimateKey;
        std::function<double(const QString& url)> estimateBPM;
        std::function<TempoAnalysis::Waveform(const QString& url, int columns)> makeWaveform;
    };

    // What the model talks to outside itself; tests substitute fakes. Empty members
    // take the app's defaults (real analysers, file dialogs, the sound device).
    struct Services {
        Analysis analysis;
        std::shared_ptr<FileChooser> fileChooser;
        // Makes the engine of a loaded song (the default: the sound device). Called
        // by the first play() of a song, and again after a song or its format
        // changed or the output failed to start.
        std::function<std::unique_ptr<AudioEngine>()> makeEngine;
        // Told about every graph play() builds, before it starts (diagnostics, tests).
        std::function<void(AudioEngine&, PlayerNode&, TimePitchNode&)> graphMade;
    };

    static constexpr int waveformColumns = 1 << 21;
    static constexpr int overviewFactor = 32;
    static constexpr double minimumRate = 0.25;
    static constexpr double maximumRate = 4.0;
    // How long a stopped song keeps its output open for a quick start again.
    static constexpr int idleOutputMilliseconds = 3000;

    explicit TempoModel(QObject* parent = nullptr);
    TempoModel(Services services, QObject* parent = nullptr);
    ~TempoModel() override;

    // ---- Analysis, forwarded for the callers that know the song player only.
    // Any thread; each blocks while it reads the file. Throw AppError.
    static double estimateBPM(const QString& url);
    static TempoAnalysis::Waveform makeWaveform(const QString& url, int columns = 131072);
    static std::vector<float> reducePeaks(const std::vector<float>& peaks, int factor);

    // ---- Loading
    // Asks for a song with the file chooser and loads it; a cancel changes nothing.
    void open();
    // Starts loading `url` (a file path) and returns at once; the analysis runs in
    // the background and its results arrive later, dropped when another song has
    // been loaded meanwhile. A valid `restore` is applied when they arrive.
    void load(const QString& url, std::optional<PracticeState> restore = std::nullopt);
    // The current practice settings; the position is the heard one while playing.
    PracticeState captureState();

    // The loaded file (nothing loaded: empty), and the input of a stem separation.
    const QString& sourceURL() const { return sourceFile; }
    const QString& stemSourceURL() const { return sourceFile; }

    // ---- Playback
    // Toggles: stops when playing, else starts from the parked playhead (in the loop
    // when it is on). Does nothing without a song. A failure shows
    // "Playback failed: " and the reason in `status`.
    void play();
    // Ends playback and parks the playhead where the listener is; the output stays
    // open, playing silence, until the song is let go. Safe when stopped.
    void stop();
    // The song position (seconds) heard `aheadSeconds` from now (negative = 0), or
    // nothing when not playing.
    std::optional<double> heardPlayhead(double aheadSeconds = 0);
    // Re-apply the tempo pair / the transposition to a running playback.
    void updateRate();
    void updatePitch();
    void toggleMute();
    // targetBPM / max(sourceBPM, 1), held to [0.25, 4]; NaN gives 4. Any thread.
    static double playbackRate(double targetBPM, double sourceBPM);
    // Pitch shift in cents given to the time-pitch unit.
    float pitchCents() const { return float(semitonesValue * 100 + fineCentsValue); }

    // ---- Transport and loop markers
    // The zoom's markers: half the visible window (duration / zoom seconds) centred on
    // `centreSeconds`; the whole song at zoom 1 or less. Ignored while the user's
    // markers stand or the loop is on.
    void placeZoomLocators(double centreSeconds, double zoom);
    // Marks and loops the passage from `startSeconds` to `endSeconds`; stops playback.
    void setPassage(double startSeconds, double endSeconds);
    void clearLoop();
    // Drags the start (`start` true) or end marker to `fraction` of the song; keeps
    // the markers 0.1 s apart where the song allows it; stops playback.
    void setLocator(bool start, double fraction);
    // Moves the playhead to `fraction` of the song, resuming playback if it was on.
    void seek(double fraction);
    void toggleLoop();
    void playFromLoop();
    // The marked passage in seconds, or nothing when the markers span the whole song
    // or do not fit it.
    std::optional<std::pair<double, double>> selectedPassage() const;
    // Sets the fine tuning to the correction that brings the song to A = 440 Hz.
    void tuneTo440();
    void resetTuning();
    bool tunedToReference() const { return tunedToReferenceValue; }
    bool locatorsSetByUser() const { return locatorsSetByUserValue; }

    // ---- Export
    // Asks where to save the loaded song at the practice tempo and transposition
    // (WAV, AIFF or MP3) and renders it in the background; `busy` holds and `status`
    // reports until it ends. Nothing happens without a song or when the user cancels.
    // ("export" itself is a reserved word.)
    void exportPractice();

    // ---- Properties
    const QString& fileName() const { return fileNameValue; }
    const std::optional<SongKeyEstimate>& keyEstimate() const { return keyEstimateValue; }
    double detectedBPM() const { return detectedBPMValue; }
    double sourceBPM() const { return sourceBPMValue; }
    double targetBPM() const { return targetBPMValue; }
    double semitones() const { return semitonesValue; }
    double fineCents() const { return fineCentsValue; }
    const QString& status() const { return statusValue; }
    bool playing() const { return playingValue; }
    bool busy() const { return busyValue; }
    double volume() const { return volumeValue; }
    bool isMuted() const { return isMutedValue; }
    PlaybackMeters* meters() const { return metersObject; }
    const QList<float>& waveform() const { return waveformValue; }
    const QList<float>& waveformOverview() const { return waveformOverviewValue; }
    double duration() const { return durationValue; }
    bool selectPassage() const { return selectPassageValue; }
    double loopStart() const { return loopStartValue; }
    double loopEnd() const { return loopEndValue; }
    bool loopEnabled() const { return loopEnabledValue; }
    double playhead() const { return playheadValue; }

    void setFileName(const QString& value);
    void setKeyEstimate(const std::optional<SongKeyEstimate>& value);
    void setDetectedBPM(double value);
    void setSourceBPM(double value);
    void setTargetBPM(double value);
    void setSemitones(double value);
    // Also forgets the reference tuning and re-applies the live pitch.
    void setFineCents(double value);
    void setStatus(const QString& value);
    void setPlaying(bool value);
    void setBusy(bool value);
    // Both also re-apply the output volume (0 while muted).
    void setVolume(double value);
    void setIsMuted(bool value);
    void setWaveform(const QList<float>& value);
    void setWaveformOverview(const QList<float>& value);
    void setDuration(double value);
    void setSelectPassage(bool value);
    void setLoopStart(double value);
    void setLoopEnd(double value);
    void setLoopEnabled(bool value);
    void setPlayhead(double value);

signals:
    void fileNameChanged();
    // The loaded file changed (load() with another path than the current one).
    void stemSourceURLChanged();
    void keyEstimateChanged();
    void detectedBPMChanged();
    void sourceBPMChanged();
    void targetBPMChanged();
    void semitonesChanged();
    void fineCentsChanged();
    void statusChanged();
    void playingChanged();
    void busyChanged();
    void volumeChanged();
    void isMutedChanged();
    void waveformChanged();
    void waveformOverviewChanged();
    void durationChanged();
    void selectPassageChanged();
    void loopStartChanged();
    void loopEndChanged();
    void loopEnabledChanged();
    void playheadChanged();

private:
    struct AnalysisResult {
        QList<float> peaks;
        QList<float> overview;
        double durationSeconds = 0;
        double detectedBPM = 0;
        double sourceBPM = 0;
    };

    template <typename T> void assign(T& field, const T& value, void (TempoModel::*changed)());
    void publishKey(const QString& url, const SongKeyEstimate& estimate);
    void publishResults(const QString& url, AnalysisResult result, std::optional<PracticeState> restore);
    void publishFailure(const QString& url, const QString& message);
    void restoreState(const PracticeState& state);
    void applyOutputVolume();
    // Makes the playback graph of `url` unless the one standing was made for it in
    // its current format. Throws AppError when the file cannot be opened, and
    // std::exception when the engine refuses its format.
    void prepareGraph(const QString& url);
    // Ends playback and lets the graph and its output go.
    void releaseGraph();
    // Lets a held output go once playback has stayed stopped a moment: a seek or a
    // quick pause and play keeps the device, a pause that lasts frees it for the
    // stem player, for another program, and from running an idle audio thread.
    void releaseOutputWhenIdle();
    // Converts the rendered `wav` to `destination` with the audio converter;
    // `format` is "mp3", "aif" or "aiff". Throws AppError ("Gorvane" 20 without a
    // converter, 21 when it fails, and a write error when the converted file does not
    // decode to the length of `wav`). Background threads only; blocks.
    static void convertExport(const QString& wav, const QString& destination, const QString& format);
    void installMeterTap();
    void removeMeterTap();
    void startMeterTimer();
    void stopMeterTimer();
    void songEnded(uint64_t generation);
    // The output device went away mid-playback: stop where the sound stopped.
    void outputLost();

    Services services;
    PlaybackMeters* metersObject;
    QTimer* meterTimer = nullptr;
    QTimer* idleOutputTimer = nullptr;
    OutputWatch* outputWatch;

    QString fileNameValue = QStringLiteral("No song loaded");
    std::optional<SongKeyEstimate> keyEstimateValue;
    double detectedBPMValue = 0;
    double sourceBPMValue = 120;
    double targetBPMValue = 120;
    double semitonesValue = 0;
    double fineCentsValue = 0;
    bool tunedToReferenceValue = false;
    QString statusValue = QStringLiteral("Choose a WAV, AIFF, or MP3 file to begin.");
    bool playingValue = false;
    bool busyValue = false;
    double volumeValue = 0.8;
    bool isMutedValue = false;
    QList<float> waveformValue;
    QList<float> waveformOverviewValue;
    double durationValue = 0;
    bool selectPassageValue = false;
    bool locatorsSetByUserValue = false;
    double loopStartValue = 0;
    double loopEndValue = 0;
    bool loopEnabledValue = false;
    double playheadValue = 0;

    QString sourceFile;

    // The playback graph of the loaded song, made by the first play() and kept
    // between playbacks: a stop or a seek holds the engine with its output open, so
    // the next start needs no new engine and no device open. Let go with the song
    // (a load) or a change of the file's format, and after a start that failed.
    std::unique_ptr<AudioEngine> engine;
    std::shared_ptr<PlayerNode> player;
    std::shared_ptr<TimePitchNode> pitch;
    std::shared_ptr<GaplessLoopScheduler> loopScheduler;
    QString graphFile;          // the file the graph was made for
    double graphSampleRate = 0; // and its format then
    int graphChannels = 0;
    HeardClock heard;
    // Counts playbacks, so a completion of an earlier one is told apart.
    uint64_t playbackGeneration = 0;
    // Frames of the file as prepareGraph() last opened it.
    int64_t fileFrames = 0;
};
