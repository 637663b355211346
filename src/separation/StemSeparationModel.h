#pragma once

#include "audio/SongKeyEstimate.h"
#include "audio/StemMixer.h"
#include "audio/StemPractice.h"
#include "separation/EngineProcess.h"
#include "separation/StemLayout.h"
#include "separation/StemOverview.h"
#include "separation/StemTransfer.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

class FileChooser;

using StemOverviewMap = QMap<QString, StemOverview>;

// The one model of stem separation and of the stem set loaded for playing. It owns
// the stem player and the local engine runner for its whole life; it turns a song or
// a marked passage into a stem set on disk, keeps the separation card up to date
// while that runs, reopens saved sets and registers every stem with the player while
// the stem's lane overview, the set's key and its tempo are worked out in the
// background.
//
// Everything here belongs to the main thread: every member function is called there
// and none of them blocks. Reading files, analysing audio and running the engine
// happen on the model's own worker threads, whose results come back to the main
// thread; a result whose stem or run is no longer current is dropped.
//
// Stem names are the lower-case names of the layouts ("vocals", "bass", …); every
// map and set below is keyed by them. Paths are plain file-system paths; an empty
// path stands for "none". Every text published here (`message` above all, which
// carries the engine's and the server's own words) is plain text, never markup.
class StemSeparationModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList names READ names NOTIFY namesChanged)
    Q_PROPERTY(StemLayout layout READ layout WRITE setLayout NOTIFY layoutChanged)
    Q_PROPERTY(bool useMP3 READ useMP3 WRITE setUseMP3 NOTIFY useMP3Changed)
    Q_PROPERTY(bool localSelected READ localSelected WRITE setLocalSelected NOTIFY localSelectedChanged)
    Q_PROPERTY(bool preparingInput READ preparingInput NOTIFY preparingInputChanged)
    Q_PROPERTY(QString separationSource READ separationSource NOTIFY separationSourceChanged)
    Q_PROPERTY(QString passageDescription READ passageDescription NOTIFY passageDescriptionChanged)
    Q_PROPERTY(std::optional<SongKeyEstimate> mixKey READ mixKey NOTIFY mixKeyChanged)
    Q_PROPERTY(bool cancelling READ cancelling NOTIFY cancellingChanged)
    Q_PROPERTY(std::optional<double> serverFill READ serverFill NOTIFY serverFillChanged)
    Q_PROPERTY(bool fillSelection READ fillSelection NOTIFY fillSelectionChanged)
    Q_PROPERTY(bool testingUpload READ testingUpload NOTIFY testingUploadChanged)
    Q_PROPERTY(QMap<QString, QString> stemFiles READ stemFiles NOTIFY stemFilesChanged)
    Q_PROPERTY(StemOverviewMap overviews READ overviews NOTIFY overviewsChanged)
    Q_PROPERTY(QSet<QString> waveformErrors READ waveformErrors NOTIFY waveformErrorsChanged)
    Q_PROPERTY(QMap<QString, QString> stemErrors READ stemErrors NOTIFY stemErrorsChanged)
    Q_PROPERTY(QMap<QString, QString> transferPhases READ transferPhases NOTIFY transferPhasesChanged)
    Q_PROPERTY(QSet<QString> exportingStems READ exportingStems NOTIFY exportingStemsChanged)
    Q_PROPERTY(QString exportMessage READ exportMessage NOTIFY exportMessageChanged)
    Q_PROPERTY(bool working READ working NOTIFY workingChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(QString outputFolder READ outputFolder NOTIFY outputFolderChanged)
    Q_PROPERTY(int completedStems READ completedStems NOTIFY completedStemsChanged)
    Q_PROPERTY(int elapsedSeconds READ elapsedSeconds NOTIFY elapsedSecondsChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

public:
    // The cloud transfer of stems is switched off in this program; the separation
    // card hides its row because of this.
    static constexpr bool cloudEnabled = false;

    // The settings key that records the folder name of the last finished stem set.
    static inline const QString lastLocalKey = QStringLiteral("Gorvane.LastCompletedLocalStemFolder.v1");
    static inline const QString readyText = QStringLiteral(" stems ready. Press Play to hear the mix.");

    // How a run reaches the GPU separation server: the server client by default, a
    // stand-in in tests. A road without `handles` sends every run to the local engine.
    struct ServerRoad {
        // Whether the server takes runs of this layout (switched on, token stored).
        // Main thread.
        std::function<bool(StemLayout)> handles;
        // The stored access token, read once as a run starts. Main thread; may wait for
        // the keyring.
        std::function<std::optional<QString>()> token;
        // Sends the input with `token`, waits for the job and leaves <Name>.<format>
        // for every name in the staging folder; `note` takes progress texts on the
        // calling thread. Throws AppError (a CloudFailure with the user's text, or the
        // cancellation). A worker thread; blocks for the whole job, and never waits for
        // the main thread, which may be waiting for it.
        std::function<void(const QString& input, const QString& stage, const QString& format,
                           const QString& layout, const QStringList& names,
                           const std::optional<QString>& token,
                           const std::function<void(const QString&)>& note, std::stop_token stop)>
            run;
        // The server's start-up fraction 0…1, absent while it reports none.
        // Main thread; never blocks for long.
        std::function<std::optional<double>()> startupProgress;
    };

    // `makeEngine` makes the stem player's audio engine (the default output device when
    // empty).
    explicit StemSeparationModel(StemMixer::EngineFactory makeEngine = {}, QObject* parent = nullptr);
    // Stops a running engine and waits for the model's worker threads to finish, all
    // but the one waiting for the local engine: that one is left to end (the engine
    // is killed if it ignores the stop) and to remove the staging folder on its own.
    ~StemSeparationModel() override;

    StemMixer& mixer() { return *player; }
    const StemMixer& mixer() const { return *player; }

    // Replaces the road to the GPU server; the server client is used until then.
    void setServerRoad(ServerRoad road);

    // Published state.
    const QStringList& names() const { return stemNames; } // the current or coming set, in layout order
    StemLayout layout() const { return chosenLayout; }
    bool useMP3() const { return mp3; } // stems as "mp3" when true, "wav" when false
    bool localSelected() const { return local; }
    bool preparingInput() const { return preparing; }
    const QString& separationSource() const { return source; } // the song of the latest run
    const QString& passageDescription() const { return passage; }
    const std::optional<SongKeyEstimate>& mixKey() const { return key; }
    bool cancelling() const { return stopping; }
    std::optional<double> serverFill() const { return fill; } // 0…1 while the start-up fill runs
    bool fillSelection() const { return fillForPassage; }
    bool testingUpload() const { return false; }
    const QMap<QString, QString>& stemFiles() const { return files; }
    const StemOverviewMap& overviews() const { return laneOverviews; }
    const QSet<QString>& waveformErrors() const { return overviewErrors; }
    const QMap<QString, QString>& stemErrors() const { return errors; }
    const QMap<QString, QString>& transferPhases() const { return phases; }
    const QSet<QString>& exportingStems() const { return exporting; }
    const QString& exportMessage() const { return exportText; }
    bool working() const { return isWorking; }
    const QString& message() const { return status; }
    const QString& outputFolder() const { return setFolder; }
    int completedStems() const { return completed; }
    int elapsedSeconds() const { return elapsed; }
    double progress() const { return percent; } // 0…100

    // Also stored as the remembered layout; the next run takes its names.
    void setLayout(StemLayout value);
    void setUseMP3(bool on);
    void setLocalSelected(bool on);

    // Derived values for the views.
    std::optional<QString> mixSongName() const; // the set's song name without a copy prefix
    std::optional<QString> songPath() const;    // where the set's source song lies now
    bool showsStemRows() const;
    // The status text of a stem lane that has no file yet.
    QString downloadStatus(const QString& name) const;

    // Stem set and registration.

    // Adopts the practice record of the set about to be registered: its key, its
    // tempo and transposition on the stem player, its passage text. No record resets
    // them (120 BPM, no transposition, no key). Cancels the key and tempo work of the
    // previous set.
    void usePractice(const std::optional<StemPractice>& practice);
    // Registers the stem file `path` as `name`, loads it into the stem player and
    // starts its lane overview; the registration that completes the set starts the key
    // estimate when the set has no usable one, the drums of a set without a record
    // start the tempo estimate.
    void registerStem(const QString& path, const QString& name);

    // The key of a finished estimate `estimated` combined with the key the set had
    // when the estimate started (`previous`): a known key stays, a usable tuning stays.
    static SongKeyEstimate mergedKey(const std::optional<SongKeyEstimate>& previous,
                                     const SongKeyEstimate& estimated);
    // Whether a set with this key still needs the key estimate (no key, no tuning, or
    // a tuning without a usable correction).
    static bool needsKeyEstimate(const std::optional<SongKeyEstimate>& key);
    // The player's (original, target) BPM after a drums estimate of `estimateBPM`,
    // keeping the ratio of target to original; nothing when the estimate is unusable
    // or the original tempo is no longer the untouched 120.
    static std::optional<std::pair<double, double>> tempoFromEstimate(double estimateBPM, double originalBPM,
                                                                      double targetBPM);

    // The separation run.

    // Starts separating the song at `song` (the whole song, or the practice record's
    // selection) into a new stem set and returns at once; does nothing while a run is
    // preparing or working. `onReady` is called on the main thread once every stem of
    // the new set is loaded.
    void separate(const QString& song, const StemPractice& practice, std::function<void()> onReady = {});
    // The body of a run on the song or clip `input`: staging folder, engine or server,
    // verification (every stem must decode to the input's length), practice record,
    // move into place and publication. A run that fails or is stopped after the player
    // was emptied puts the set it held back. `done` is called on the main thread with
    // true when a set was published.
    void separateLocally(const QString& input, const StemPractice& practice, std::function<void(bool)> done);
    // Stops the running separation; the run ends with "Separation cancelled.".
    void cancelSeparation();
    // Registers the stems <Name>.<ext> of `folder` for `stems` and publishes the set.
    void publishLocal(const QString& folder, const QString& ext, const QStringList& stems);

    // Progress display of a running separation.
    void startTransferUI(bool local);
    void finishTransferUI();
    void beginFill(bool selection);
    // The transfer readout, once a second while no local engine runs: publishes the
    // bytes on disk and the speed (or the waiting stem's phase) as `message` and the
    // transfer's part of `progress`. Quiet while no cloud transfer runs, which in this
    // program is always.
    void showTransferSpeed(bool sample);
    // The cloud transfer the readout follows, for tests; nothing else sets it.
    StemTransfer& transferForTesting() { return transfer; }

    // Stem sets on disk.
    void resetSet();
    // Loads the complete stem set in `folder`; true when every stem plays.
    bool openSet(const QString& folder);
    // Starts loading the newest complete stem set of the stems folder and returns at
    // once: the folder is read on a worker thread and the set is registered on the
    // main thread when found. Only the first call in a process does anything. What
    // the user does meanwhile wins: opening or resetting a set, starting a separation
    // or calling supersedeLaunchRestore drops the pending restore, whatever its outcome.
    void restoreOnLaunch();
    // Drops a launch restore that has not registered its set yet (the window calls it
    // when the user opens a song). Main thread.
    void supersedeLaunchRestore();

    // Stem export.

    // The stem file behind a lane: the registered file, or, for a playback copy
    // (".playback-…"), the <Name>.mp3 or else <Name>.wav beside it when one exists.
    // Nothing for a stem without a registered file.
    std::optional<QString> originalStem(const QString& name) const;
    // Asks where to save the stem `name` (a copy of its file, or with `practice` a
    // render at the player's tempo, transposition and the stem's volume) and saves it
    // in the background; never over a loaded stem, never leaving a partial file. The
    // outcome arrives in `exportMessage`. Does nothing while that stem's export runs.
    // Main thread; blocks only in the modal save dialog.
    void exportStem(const QString& name, bool practice);
    // The chooser that stem export asks; the app's own dialogs until one is set.
    void setFileChooser(std::shared_ptr<FileChooser> chooser);

    // The row of the cloud transfer, which is switched off: these do nothing.
    void testUpload() {}
    void recoverLastDownload(bool automatic = false) { Q_UNUSED(automatic); }
    void configure() {}

signals:
    void namesChanged();
    void layoutChanged();
    void useMP3Changed();
    void localSelectedChanged();
    void preparingInputChanged();
    void separationSourceChanged();
    void passageDescriptionChanged();
    void mixKeyChanged();
    void cancellingChanged();
    void serverFillChanged();
    void fillSelectionChanged();
    void testingUploadChanged();
    void stemFilesChanged();
    void overviewsChanged();
    void waveformErrorsChanged();
    void stemErrorsChanged();
    void transferPhasesChanged();
    void exportingStemsChanged();
    void exportMessageChanged();
    void workingChanged();
    void messageChanged();
    void outputFolderChanged();
    void completedStemsChanged();
    void elapsedSecondsChanged();
    void progressChanged();

private:
    // A piece of background work belonging to a stem or a set; cancelling it asks the
    // work to stop and makes its result be dropped.
    using Task = std::shared_ptr<std::stop_source>;
    struct Run;

    template <typename T> void assign(T& field, T value, void (StemSeparationModel::*changed)())
    {
        if (field == value)
            return;
        field = std::move(value);
        emit(this->*changed)();
    }
    static void cancel(const Task& task);
    void cancelWaveformTasks();

    void startKeyTask(const QStringList& keyFiles, const QString& name, const QString& path);
    void startTempoTask(const QString& path, const QString& name);
    void startOverviewTask(const QString& path, const QString& name);
    bool stillRegistered(const QString& name, const QString& path) const;

    bool serverHandles() const;
    void startRun(const std::shared_ptr<Run>& run);
    void runBody(const std::shared_ptr<Run>& run, const QString& input);
    void finishRun(const std::shared_ptr<Run>& run, bool published);
    void cleanUpRun(const std::shared_ptr<Run>& run);
    // Stops the run's work and its engine without touching the published state.
    void abandonRun();
    // Puts a set that a failed run replaced back into the player, with its practice
    // record and mix; keeps the status line.
    void reloadSet(const QString& folder, const std::optional<StemPractice>& practice, const MixState& mix);
    // Removes the staging folder and the clip of a run that can no longer finish.
    // Only once the run's workers are done.
    void removeRunLeftovers();

    void progressTick();
    void fillTick();

    // Sets of the stems folder; the first complete one of `folder`'s extensions, every
    // stem playing the set's length. Without one, `shortStem` (when given) gets the
    // first stem found too short, if that is what kept a set from counting. Any thread;
    // blocks while it checks the length of every stem of a set.
    struct FoundSet {
        QString ext;
        QStringList names;
    };
    static std::optional<FoundSet> findSet(const QString& folder, QString* shortStem = nullptr);

    void setMessage(const QString& text) { assign(status, text, &StemSeparationModel::messageChanged); }
    void setNames(const QStringList& value) { assign(stemNames, value, &StemSeparationModel::namesChanged); }
    void setPreparing(bool on) { assign(preparing, on, &StemSeparationModel::preparingInputChanged); }
    void setCancelling(bool on) { assign(stopping, on, &StemSeparationModel::cancellingChanged); }
    void setWorking(bool on) { assign(isWorking, on, &StemSeparationModel::workingChanged); }
    void setServerFill(std::optional<double> value)
    {
        assign(fill, value, &StemSeparationModel::serverFillChanged);
    }
    void setStemFiles(QMap<QString, QString> value)
    {
        assign(files, value, &StemSeparationModel::stemFilesChanged);
    }
    void setOverviews(StemOverviewMap value)
    {
        assign(laneOverviews, value, &StemSeparationModel::overviewsChanged);
    }
    void setWaveformErrors(QSet<QString> value)
    {
        assign(overviewErrors, value, &StemSeparationModel::waveformErrorsChanged);
    }
    void setStemErrors(QMap<QString, QString> value)
    {
        assign(errors, value, &StemSeparationModel::stemErrorsChanged);
    }
    void setTransferPhases(QMap<QString, QString> value)
    {
        assign(phases, value, &StemSeparationModel::transferPhasesChanged);
    }
    void setExportMessage(const QString& text)
    {
        assign(exportText, text, &StemSeparationModel::exportMessageChanged);
    }
    void setOutputFolder(const QString& path)
    {
        assign(setFolder, path, &StemSeparationModel::outputFolderChanged);
    }
    void setCompletedStems(int count)
    {
        assign(completed, count, &StemSeparationModel::completedStemsChanged);
    }
    void setElapsedSeconds(int seconds)
    {
        assign(elapsed, seconds, &StemSeparationModel::elapsedSecondsChanged);
    }
    void setProgress(double value) { assign(percent, value, &StemSeparationModel::progressChanged); }
    void setMixKey(std::optional<SongKeyEstimate> value)
    {
        assign(key, value, &StemSeparationModel::mixKeyChanged);
    }

    // Published.
    QStringList stemNames;
    StemLayout chosenLayout;
    bool mp3 = true;
    bool local = true;
    bool preparing = false;
    QString source;
    QString passage;
    std::optional<SongKeyEstimate> key;
    bool stopping = false;
    std::optional<double> fill;
    bool fillForPassage = false;
    QMap<QString, QString> files;
    StemOverviewMap laneOverviews;
    QSet<QString> overviewErrors;
    QMap<QString, QString> errors;
    QMap<QString, QString> phases;
    QSet<QString> exporting;
    QString exportText;
    bool isWorking = false;
    QString status = QStringLiteral("Cloud GPU ready. Configure RunPod once, then separate a loaded song.");
    QString setFolder;
    int completed = 0;
    int elapsed = 0;
    double percent = 0;

    // Not published.
    std::unique_ptr<StemMixer> player;
    // Shared with the worker that waits for the engine, which may outlive the model.
    std::shared_ptr<EngineProcess> engineProcess = std::make_shared<EngineProcess>();
    // Whether the model still exists, for that worker: it posts its result only while
    // `alive`, under `lock`, which the destructor takes to clear it.
    struct Presence {
        std::mutex lock;
        bool alive = true;
    };
    std::shared_ptr<Presence> presence = std::make_shared<Presence>();
    ServerRoad server;
    std::optional<StemPractice> currentPractice;
    Task legacyKeyTask;
    Task legacyTempoTask;
    std::map<QString, Task> waveformTasks;
    bool restoredOnLaunch = false;
    Task launchRestore; // the pending launch restore; null once it is done or dropped
    std::shared_ptr<Run> separationTask;
    QTimer progressTimer;
    QTimer fillTimer;
    QElapsedTimer displayClock; // monotonic: a clock change never bends the elapsed time
    QString localStage;

    // The cloud transfer; nothing in this program starts one, so it keeps its
    // initial values.
    StemTransfer transfer;

    // Key, tempo and overview work (several at once), and the separation run's clip
    // writer and engine or server job (one run at a time, blocking its thread).
    QThreadPool analysisPool;
    QThreadPool runPool;

    // Stem exports; declared last so that its threads finish before anything else of
    // the model goes away.
    std::shared_ptr<FileChooser> exportChooser;
    QThreadPool exportPool;
};
