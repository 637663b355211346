/*
 * Registers stems with the player and fills in their key, tempo and lane overviews from background
 * work. usePractice comes first for a set, because registerStem reads the key and practice record
 * it leaves to decide which estimates to start. The start functions run their analysis on
 * analysisPool and queue the result back to the main thread. There it is dropped if its task was
 * cancelled or its stem now has another path, so published state changes on the main thread alone.
 * The setters signal only real changes.
 */
#include "separation/StemSeparationModel.h"

#include "audio/GorvaneTime.h"
#include "audio/SongKeyAnalyzer.h"
#include "audio/SongName.h"
#include "audio/TempoAnalysis.h"
#include "platform/AppError.h"
#include "separation/StemServer.h"

#include <QThread>
#include <cmath>

namespace
{

// Doubles as the mark of a tempo nobody has set: usePractice applies it without a record, and
// tempoFromEstimate compares against it exactly.
constexpr double untouchedBPM = 120;
constexpr double halvingBPM = 160; // drums estimates from here up are taken as double time

} // namespace

StemSeparationModel::StemSeparationModel(StemMixer::EngineFactory makeEngine, QObject* parent)
    : QObject(parent), stemNames(StemLayout::saved().names()), chosenLayout(StemLayout::saved()),
      player(std::make_unique<StemMixer>(std::move(makeEngine)))
{
    progressTimer.setInterval(1000);
    connect(&progressTimer, &QTimer::timeout, this, &StemSeparationModel::progressTick);
    fillTimer.setInterval(1000 / 60);
    connect(&fillTimer, &QTimer::timeout, this, &StemSeparationModel::fillTick);
    // The engine or server job blocks its thread; the clip writer may run beside it.
    runPool.setMaxThreadCount(2);
    // Half the cores, but at least two, so one long analysis does not hold up the rest: 8 threads
    // give 4, 2 threads still give 2.
    analysisPool.setMaxThreadCount(std::max(2, QThread::idealThreadCount() / 2));
    server.handles = StemServer::handles;
    server.token = StemServer::token;
    server.run = StemServer::run;
    server.startupProgress = [] { return StemServer::startupProgress(); };
}

StemSeparationModel::~StemSeparationModel()
{
    // Workers post their results to this object, so they must all be done before it
    // goes; asking them to stop first keeps that short.
    abandonRun();
    {
        // Taking the lock waits out a worker that is just posting its result; one that comes later
        // finds the flag cleared and posts nothing.
        std::lock_guard guard(presence->lock);
        presence->alive = false;
    }
    cancel(legacyKeyTask);
    cancel(legacyTempoTask);
    cancelWaveformTasks();
    cancel(launchRestore);
    // The pool jobs capture a bare this, so both waits must finish before any member is destroyed.
    // Results already queued are discarded by Qt along with the object.
    runPool.waitForDone();
    analysisPool.waitForDone();
    removeRunLeftovers();
}

void StemSeparationModel::setServerRoad(ServerRoad road)
{
    server = std::move(road);
}

void StemSeparationModel::setLayout(StemLayout value)
{
    // Stored on every assignment, whoever makes it; the names follow at the next run.
    StemLayout::setSaved(value);
    assign(chosenLayout, value, &StemSeparationModel::layoutChanged);
}

void StemSeparationModel::setUseMP3(bool on)
{
    assign(mp3, on, &StemSeparationModel::useMP3Changed);
}

void StemSeparationModel::setLocalSelected(bool on)
{
    assign(local, on, &StemSeparationModel::localSelectedChanged);
}

std::optional<QString> StemSeparationModel::mixSongName() const
{
    if (!currentPractice)
        return std::nullopt;
    return SongName::clean(currentPractice->song());
}

std::optional<QString> StemSeparationModel::songPath() const
{
    if (!currentPractice || !currentPractice->sourcePath)
        return std::nullopt;
    return SongName::locate(*currentPractice->sourcePath);
}

bool StemSeparationModel::showsStemRows() const
{
    return isWorking || !files.isEmpty() || !errors.isEmpty();
}

// The checks run from most to least specific: an error hides everything else, and an explicit
// phase hides the byte counts.
QString StemSeparationModel::downloadStatus(const QString& name) const
{
    if (errors.contains(name))
        return errors.value(name);
    if (!transfer.transferID)
        return QStringLiteral("Pending");
    if (phases.contains(name))
        return phases.value(name);
    const qint64 size = transfer.transferSizes.value(name, 0);
    if (size > 0) {
        const qint64 received = transfer.transferBytes.value(name, 0);
        if (received == 0)
            return QStringLiteral("Connecting…");
        if (received >= size)
            return QStringLiteral("Verifying audio…");
        // The division rounds down and received is below size here, so 100% cannot appear: 999 of
        // 1000 bytes reads 99%.
        return QString::number(received * 100 / size) + QStringLiteral("% · ") +
               StemTransfer::byteText(received) + QStringLiteral(" received");
    }
    return QStringLiteral("Preparing stem");
}

// Only asks the work to stop and returns without waiting, so a result may still arrive; the
// receiving side has to check the flag. A null task is fine.
void StemSeparationModel::cancel(const Task& task)
{
    if (task)
        task->request_stop();
}

void StemSeparationModel::cancelWaveformTasks()
{
    for (const auto& [name, task] : waveformTasks)
        cancel(task);
    waveformTasks.clear();
}

// Comparing the path matters because a new set reuses the same stem names; the name alone would
// let a result of the old set through.
bool StemSeparationModel::stillRegistered(const QString& name, const QString& path) const
{
    const auto found = files.constFind(name);
    return found != files.constEnd() && *found == path;
}

void StemSeparationModel::usePractice(const std::optional<StemPractice>& practice)
{
    // Cancelled before anything changes, so a late result of the previous set cannot overwrite the
    // key or tempo set below.
    cancel(legacyTempoTask);
    cancel(legacyKeyTask);
    setMixKey(practice ? practice->keyEstimate : std::nullopt);
    currentPractice = practice;

    // Order matters: without a record the target follows the original just set.
    player->setOriginalBPM(practice ? practice->originalBPM() : untouchedBPM);
    player->setTargetBPM(practice ? practice->targetBPM() : player->originalBPM());
    player->setSemitones(practice ? practice->semitones() : 0);
    player->setFineCents(practice ? practice->fineCents() : 0);

    QString description;
    if (practice && practice->selection())
        description = gorvaneTime(practice->selection()->start) + QStringLiteral(" – ") +
                      gorvaneTime(practice->selection()->end);
    assign(passage, description, &StemSeparationModel::passageDescriptionChanged);
}

bool StemSeparationModel::needsKeyEstimate(const std::optional<SongKeyEstimate>& key)
{
    return !key || !key->key() || !key->tuning || !key->tuning->correctionCents();
}

SongKeyEstimate StemSeparationModel::mergedKey(const std::optional<SongKeyEstimate>& previous,
                                               const SongKeyEstimate& estimated)
{
    // Without a previous key the estimate wins, except that a previous tuning with a usable
    // correction is kept. With a previous key only the tuning is replaced, whatever it was;
    // registerStem starts an estimate in that case only when that tuning is missing or has no
    // correction.
    if (!previous)
        return estimated;
    if (!previous->key()) {
        SongKeyEstimate merged = estimated;
        if (previous->tuning && previous->tuning->correctionCents())
            merged.tuning = previous->tuning;
        return merged;
    }
    SongKeyEstimate merged = *previous;
    merged.tuning = estimated.tuning ? estimated.tuning : std::optional<ReferenceTuning>(ReferenceTuning());
    return merged;
}

std::optional<std::pair<double, double>>
StemSeparationModel::tempoFromEstimate(double estimateBPM, double originalBPM, double targetBPM)
{
    if (!std::isfinite(estimateBPM) || estimateBPM <= 0)
        return std::nullopt;
    // A user who set a tempo while the estimate ran keeps it.
    if (originalBPM != untouchedBPM)
        return std::nullopt;
    // With original 120, target 90 and an estimate of 170, the ratio is 0.75, the estimate halves
    // to 85 and the target becomes 63.75. An estimate of 159 would stay 159. The check above
    // guarantees a divisor of 120.
    const double ratio = targetBPM / originalBPM;
    const double original = estimateBPM >= halvingBPM ? estimateBPM * 0.5 : estimateBPM;
    return std::pair{original, ratio * original};
}

void StemSeparationModel::registerStem(const QString& path, const QString& name)
{
    // Changed as a copy because the setter compares with the current map and signals only on a
    // difference. A name registered again replaces its path.
    QMap<QString, QString> registered = files;
    registered.insert(name, path);
    setStemFiles(registered);
    // A file the player refuses shows up in its track errors; the caller checks those.
    player->load(path, name);

    // Counts against stemNames, so the names of the set must be in place before its stems are
    // registered. In a four-stem set the fourth registration gets here, with other, bass and
    // vocals as the files to analyse.
    if (files.size() == stemNames.size() && needsKeyEstimate(key)) {
        // The drums carry no pitch worth weighing.
        QStringList keyFiles;
        for (const char* stem : {"other", "bass", "vocals", "guitar", "piano"}) {
            const auto found = files.constFind(QString::fromLatin1(stem));
            if (found != files.constEnd())
                keyFiles.append(*found);
        }
        // The stem that completed the set stands for the whole set: if it is replaced, the key
        // result is dropped.
        startKeyTask(keyFiles, name, path);
    }
    // A practice record brings its own tempo, which an estimate must not replace.
    if (name == QStringLiteral("drums") && !currentPractice)
        startTempoTask(path, name);
    startOverviewTask(path, name);
}

void StemSeparationModel::startKeyTask(const QStringList& keyFiles, const QString& name, const QString& path)
{
    cancel(legacyKeyTask);
    auto task = std::make_shared<std::stop_source>();
    legacyKeyTask = task;
    // Copied on the main thread, since the worker must not read the member while it may change.
    const std::optional<SongKeyEstimate> previous = key;
    analysisPool.start([this, task, keyFiles, name, path, previous] {
        const SongKeyEstimate estimated = SongKeyAnalyzer::estimate(keyFiles, task->get_token());
        QMetaObject::invokeMethod(
            this,
            [this, task, name, path, previous, estimated] {
                // Cancelling and this check both happen on the main thread, so even a cancel made
                // after the result was queued is caught.
                if (task->stop_requested() || !stillRegistered(name, path))
                    return;
                setMixKey(mergedKey(previous, estimated));
            },
            Qt::QueuedConnection);
    });
}

void StemSeparationModel::startTempoTask(const QString& path, const QString& name)
{
    cancel(legacyTempoTask);
    auto task = std::make_shared<std::stop_source>();
    legacyTempoTask = task;
    analysisPool.start([this, task, path, name] {
        // The estimate has no way to stop early; a cancelled task drops it afterwards.
        std::optional<double> estimate;
        try {
            estimate = TempoAnalysis::estimateBPM(path);
        } catch (const AppError&) {
            // No estimate: the tempo stays as it is.
        }
        QMetaObject::invokeMethod(
            this,
            [this, task, path, name, estimate] {
                if (task->stop_requested() || !stillRegistered(name, path) || !estimate)
                    return;
                // The player's tempos are read now rather than when the task started, so a change
                // made during the estimate counts.
                const auto tempo = tempoFromEstimate(*estimate, player->originalBPM(), player->targetBPM());
                if (!tempo)
                    return;
                player->setOriginalBPM(tempo->first);
                player->setTargetBPM(tempo->second);
            },
            Qt::QueuedConnection);
    });
}

void StemSeparationModel::startOverviewTask(const QString& path, const QString& name)
{
    // Tasks are kept per stem, so registering one stem again stops only its own reading and leaves
    // the other lanes alone.
    if (const auto found = waveformTasks.find(name); found != waveformTasks.end())
        cancel(found->second);
    auto task = std::make_shared<std::stop_source>();
    waveformTasks[name] = task;
    analysisPool.start([this, task, path, name] {
        std::optional<StemOverview> overview;
        try {
            overview = StemOverview::read(path, task->get_token());
        } catch (const AppError&) {
            // Shown as a lane without peaks.
        }
        QMetaObject::invokeMethod(
            this,
            [this, task, path, name, overview = std::move(overview)] {
                // A cancelled read also ends without an overview; leaving here keeps it from being
                // shown as a failed lane.
                if (task->stop_requested() || !stillRegistered(name, path))
                    return;
                if (overview) {
                    // Starts from the map as it is at delivery, so lanes that finish close
                    // together do not overwrite each other's entries.
                    StemOverviewMap updated = laneOverviews;
                    updated.insert(name, *overview);
                    setOverviews(updated);
                } else {
                    QSet<QString> failed = overviewErrors;
                    failed.insert(name);
                    setWaveformErrors(failed);
                }
            },
            Qt::QueuedConnection);
    });
}
