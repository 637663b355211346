#include "separation/StemSeparationModel.h"

#include "audio/MixState.h"
#include "audio/StemMixer.h"
#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"
#include "platform/NoteFile.h"
#include "platform/TemporaryClaim.h"
#include "separation/CloudFailure.h"
#include "separation/StemFile.h"
#include "separation/StemSetFiles.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{

constexpr double longestSongSeconds = 900;

const QString cancelledText = QStringLiteral("Separation cancelled.");

} // namespace

// One separation run: the song, its practice record and what the run has made so far.
// Shared between the main thread's steps; the workers get copies of what they need.
struct StemSeparationModel::Run {
    Run(QString song, StemPractice practice, std::function<void()> onReady)
        : song(std::move(song)), practice(std::move(practice)), onReady(std::move(onReady))
    {
    }

    QString song;
    StemPractice practice;
    std::function<void()> onReady;
    std::stop_source cancel;                 // the Stop of the whole run
    QString clip;                            // the passage clip, named before anything is written
    std::optional<TemporaryClaim> clipClaim; // removes the clip at the next start after a crash
    // While the work runs, a Stop also stops it and the engine.
    std::optional<std::stop_callback<std::function<void()>>> onCancel;
};

namespace
{

// What the worker of a run needs, copied so that it touches nothing of the model.
struct WorkOrder {
    explicit WorkOrder(StemPractice practice) : practice(std::move(practice)) {}

    bool viaServer = false;
    QString input;
    QString stage;
    QString final;
    QString ext;
    QString layout; // raw value
    QStringList names;
    QString engine;
    QString modelFolder;
    StemPractice practice;
    StemSeparationModel::ServerRoad server;
    // Held by every copy of the order until the last one goes, after the staging
    // folder has been moved into place or removed.
    std::shared_ptr<const TemporaryClaim> stageClaim;

    std::optional<QString> token; // for the server road
};

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Makes the passage clip readable by the current user only: the clip is a copy of
// the user's song in a folder every account can see. Creating it exclusively also
// refuses anything already lying at that name.
void writePrivateClip(StemPractice::Range passage, const QString& song, const QString& clip)
{
    const QByteArray path = QFile::encodeName(clip);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw AppError(QStringLiteral("Cannot create a temporary file (%1).").arg(systemText(errno)));
    ::close(fd);
    StemPractice::writeClip(passage, song, clip);
}

// A stem counts only when it decodes, all of it, to the song's length: an encoder
// that ran out of disk may still exit 0 and leave a file that plays but stops early.
// Throws CloudFailure naming the stem.
void checkStem(const QString& path, const QString& name, double songSeconds)
{
    std::optional<DecodedLength> length;
    if (StemFile::isValidStem(path)) {
        try {
            length = DecodedLength::of(path);
        } catch (const AppError&) {
        }
    }
    if (!length || length->seconds() <= 0)
        throw CloudFailure(QStringLiteral("Could not open the ") + name + QStringLiteral(" stem."));
    if (!length->matches(songSeconds))
        throw CloudFailure(StemSetFiles::shortStemText(name));
}

// The engine's note on how the stems were made (".notice": the built-in separator
// stood in for the model, and why), removed from the folder; empty when there is none.
QString takeEngineNotice(const QString& stage)
{
    QFile file(stage + QStringLiteral("/.notice"));
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.read(4097);
        if (bytes.size() <= 4096)
            text = QString::fromUtf8(bytes).trimmed();
        file.close();
    }
    QFile::remove(file.fileName());
    return text;
}

// The blocking part of a run: engine or server into the staging folder, every stem
// checked, the practice record saved and the folder moved into place. Gives the
// engine's notice, if any. Throws AppError. Worker thread.
QString separateInStage(const WorkOrder& order, std::stop_token stop, EngineProcess& engine)
{
    if (order.viaServer) {
        if (!order.server.run)
            throw CloudFailure(
                QStringLiteral("The GPU server cannot be reached from this copy of Quillmarsh."));
        const QString stage = order.stage;
        order.server.run(
            order.input, order.stage, order.ext, order.layout, order.names, order.token,
            [stage](const QString& text) { writeNoteFile(stage + QStringLiteral("/.status"), text); }, stop);
    } else {
        // A Stop that came before the engine exists would otherwise let it run to its end.
        if (stop.stop_requested())
            throw AppError::cancelled();
        engine.runEngine(order.engine, {order.input, order.stage, order.ext, order.modelFolder, order.layout},
                         order.stage, stop, order.stageClaim.get());
    }
    if (stop.stop_requested())
        throw AppError::cancelled();

    // The song's own length as a decoder sees it: a header may only estimate it.
    const double songSeconds = DecodedLength::of(order.input).seconds();
    const QDir stage(order.stage);
    for (const QString& name : order.names)
        checkStem(stage.filePath(StemLayout::fileName(name, order.ext)), name, songSeconds);
    QFile::remove(stage.filePath(QStringLiteral(".status")));
    const QString notice = order.viaServer ? QString() : takeEngineNotice(order.stage);
    order.practice.save(order.stage);
    if (::rename(QFile::encodeName(order.stage).constData(), QFile::encodeName(order.final).constData()) != 0)
        throw AppError(QStringLiteral("Cannot move the stems into place (%1).").arg(systemText(errno)));
    return notice;
}

} // namespace

bool StemSeparationModel::serverHandles() const
{
    return server.handles && server.handles(chosenLayout);
}

void StemSeparationModel::separate(const QString& song, const StemPractice& practice,
                                   std::function<void()> onReady)
{
    if (isWorking || testingUpload() || preparing)
        return;
    supersedeLaunchRestore();
    assign(source, song, &StemSeparationModel::separationSourceChanged);
    setPreparing(true);
    setCancelling(false);
    setMessage(practice.selection() ? QStringLiteral("Preparing the selected passage…")
                                    : QStringLiteral("Preparing the song…"));
    if (serverHandles())
        beginFill(practice.selection().has_value());

    auto run = std::make_shared<Run>(song, practice, std::move(onReady));
    separationTask = run;
    QMetaObject::invokeMethod(
        this, [this, run] { startRun(run); }, Qt::QueuedConnection);
}

void StemSeparationModel::startRun(const std::shared_ptr<Run>& run)
{
    const std::optional<StemPractice::Range> selection = run->practice.selection();
    if (!selection) {
        if (run->cancel.stop_requested()) {
            setMessage(cancelledText);
            cleanUpRun(run);
            return;
        }
        runBody(run, run->song);
        return;
    }

    run->clip =
        QDir(AppPaths::temporaryDirectory())
            .filePath(QStringLiteral("Gorvane-") +
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav"));
    run->clipClaim.emplace(run->clip);
    runPool.start([this, run, passage = *selection, song = run->song, clip = run->clip] {
        std::optional<QString> failure;
        try {
            writePrivateClip(passage, song, clip);
        } catch (const AppError& error) {
            failure = error.message();
        }
        QMetaObject::invokeMethod(
            this,
            [this, run, failure] {
                if (failure) {
                    setMessage(QStringLiteral("Cannot prepare the selected passage. ") + *failure);
                    cleanUpRun(run);
                } else if (run->cancel.stop_requested()) {
                    setMessage(cancelledText);
                    cleanUpRun(run);
                } else {
                    runBody(run, run->clip);
                }
            },
            Qt::QueuedConnection);
    });
}

void StemSeparationModel::runBody(const std::shared_ptr<Run>& run, const QString& input)
{
    separateLocally(input, run->practice, [this, run](bool published) { finishRun(run, published); });
}

void StemSeparationModel::separateLocally(const QString& input, const StemPractice& practice,
                                          std::function<void(bool)> done)
{
    WorkOrder order(practice);
    order.viaServer = serverHandles();
    if (const std::optional<QString> engine = EngineProcess::engineScript())
        order.engine = *engine;
    if (!order.viaServer && order.engine.isEmpty()) {
        setMessage(QStringLiteral("This copy of Quillmarsh is missing its local engine."));
        done(false);
        return;
    }
    const QString id =
        QStringLiteral("Local-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    const QDir stems(AppPaths::stemsDirectory());
    order.input = input;
    order.final = stems.filePath(id);
    order.stage = stems.filePath(QStringLiteral(".") + id);
    order.ext = mp3 ? QStringLiteral("mp3") : QStringLiteral("wav");
    order.layout = chosenLayout.rawValue();
    order.names = chosenLayout.names();
    order.modelFolder = QDir(AppPaths::dataDirectory()).filePath(QStringLiteral("LocalDemucs-v1"));
    order.server = server;
    // Read here, on the main thread: from the run's worker the keyring read would wait
    // for the main thread, and the main thread waits for that worker when the model
    // goes away during the run.
    if (order.viaServer && server.token)
        order.token = server.token();

    // Opening the input may read through a whole compressed file, so it happens on a
    // worker; the previous set stays loaded until the input has passed.
    const std::shared_ptr<Run> run = separationTask;
    runPool.start([this, run, order, done = std::move(done)]() mutable {
        std::optional<QString> failure;
        try {
            const double seconds = AudioFile::openForReading(order.input).durationSeconds();
            if (!std::isfinite(seconds) || seconds <= 0 || seconds > longestSongSeconds)
                throw CloudFailure(QStringLiteral("Choose a song up to 15 minutes long."));
        } catch (const AppError& error) {
            failure = error.message();
        }
        QMetaObject::invokeMethod(
            this,
            [this, run, order = std::move(order), done = std::move(done), failure]() mutable {
                if (!failure && run && run->cancel.stop_requested()) {
                    setMessage(cancelledText);
                    done(false);
                    return;
                }
                if (!failure)
                    order.stageClaim = std::make_shared<const TemporaryClaim>(order.stage);
                if (!failure && !QDir().mkpath(order.stage))
                    failure = QStringLiteral("Cannot create a folder in ") + AppPaths::stemsDirectory() +
                              QStringLiteral(".");
                if (failure) {
                    setMessage(QStringLiteral("Could not start local separation. ") + *failure);
                    done(false);
                    return;
                }

                // The set the player holds now, put back if this run fails: a failed
                // or stopped run should not cost the user the stems they had.
                const QString previousFolder = files.isEmpty() ? QString() : setFolder;
                const std::optional<StemPractice> previousPractice = currentPractice;
                const MixState previousMix = player->capture();

                startTransferUI(true);
                setNames(order.names);
                usePractice(order.practice);
                localStage = order.stage;
                setMessage(order.viaServer ? QStringLiteral("Starting separation on your GPU server…")
                                           : QStringLiteral("Starting local separation…"));

                auto work = std::make_shared<std::stop_source>();
                if (run)
                    run->onCancel.emplace(run->cancel.get_token(), std::function<void()>([this, work] {
                                              work->request_stop();
                                              engineProcess->terminate();
                                          }));
                const bool viaServer = order.viaServer;
                auto job = [this, presence = presence, engine = engineProcess, run, order, work,
                            done = std::move(done), previousFolder, previousPractice, previousMix]() mutable {
                    std::optional<AppError> failure;
                    QString notice;
                    try {
                        notice = separateInStage(order, work->get_token(), *engine);
                    } catch (const AppError& error) {
                        failure = error;
                    }
                    std::lock_guard guard(presence->lock);
                    if (!presence->alive) {
                        // The model went while the engine ran; a set already in place is
                        // complete and stays.
                        QDir(order.stage).removeRecursively();
                        return;
                    }
                    QMetaObject::invokeMethod(
                        this,
                        [this, run, order = std::move(order), done = std::move(done), failure, notice,
                         previousFolder, previousPractice, previousMix] {
                            if (run)
                                run->onCancel.reset();
                            if (!failure) {
                                QSettings().setValue(lastLocalKey, QDir(order.final).dirName());
                                publishLocal(order.final, order.ext, order.names);
                                if (!notice.isEmpty())
                                    setMessage(message() + QLatin1Char(' ') + notice);
                            } else if ((run && run->cancel.stop_requested()) || stopping ||
                                       failure->isCancellation()) {
                                setMessage(cancelledText);
                            } else {
                                setMessage((order.viaServer ? QStringLiteral("Cloud separation stopped. ")
                                                            : QStringLiteral("Local separation stopped. ")) +
                                           failure->message());
                            }
                            localStage.clear();
                            finishTransferUI();
                            // After a success the folder has moved and this finds nothing.
                            QDir(order.stage).removeRecursively();
                            if (failure && !previousFolder.isEmpty())
                                reloadSet(previousFolder, previousPractice, previousMix);
                            done(!failure);
                        },
                        Qt::QueuedConnection);
                };
                // The server's job ends promptly when stopped and uses what the model was
                // given, so the model waits for it. The engine may take its grace to die,
                // which closing the window must not wait for: its worker is nobody's.
                if (viaServer)
                    runPool.start(std::move(job));
                else
                    QThreadPool::globalInstance()->start(std::move(job));
            },
            Qt::QueuedConnection);
    });
}

void StemSeparationModel::finishRun(const std::shared_ptr<Run>& run, bool published)
{
    if (published) {
        for (const QString& name : stemNames) {
            const QMap<QString, QString> trackErrors = player->trackErrors();
            if (trackErrors.contains(name)) {
                setMessage(trackErrors.value(name));
                cleanUpRun(run);
                return;
            }
            if (!files.contains(name)) {
                setMessage(QStringLiteral("Could not load the ") + name + QStringLiteral(" track."));
                cleanUpRun(run);
                return;
            }
        }
        if (run->onReady)
            run->onReady();
    }
    cleanUpRun(run);
}

void StemSeparationModel::cleanUpRun(const std::shared_ptr<Run>& run)
{
    if (!run->clip.isEmpty())
        QFile::remove(run->clip);
    setPreparing(false);
    fillTimer.stop();
    setServerFill(std::nullopt);
    setCancelling(false);
    if (separationTask == run)
        separationTask.reset();
}

void StemSeparationModel::cancelSeparation()
{
    if (!isWorking && !preparing)
        return;
    if (stopping)
        return;
    setCancelling(true);
    setMessage(QStringLiteral("Stopping…"));
    engineProcess->terminate();
    if (separationTask)
        separationTask->cancel.request_stop();
}

void StemSeparationModel::abandonRun()
{
    if (separationTask)
        separationTask->cancel.request_stop();
    engineProcess->terminate();
}

void StemSeparationModel::removeRunLeftovers()
{
    // The run's own clean-up would have come back to this model, which is going; a
    // set already moved into place is complete and stays.
    if (!localStage.isEmpty())
        QDir(localStage).removeRecursively();
    if (separationTask && !separationTask->clip.isEmpty())
        QFile::remove(separationTask->clip);
}

void StemSeparationModel::reloadSet(const QString& folder, const std::optional<StemPractice>& practice,
                                    const MixState& mix)
{
    const std::optional<FoundSet> found = findSet(folder);
    if (!found)
        return; // gone meanwhile: the player stays empty
    // The run's outcome stays the status line; the ready text would hide it.
    const QString outcome = status;
    usePractice(practice);
    publishLocal(folder, found->ext, found->names);
    player->restore(mix);
    setMessage(outcome);
}

void StemSeparationModel::publishLocal(const QString& folder, const QString& ext, const QStringList& stems)
{
    setNames(stems);
    const QDir dir(folder);
    for (const QString& name : stems)
        registerStem(dir.filePath(StemLayout::fileName(name, ext)), name);
    setOutputFolder(folder);
    setCompletedStems(int(files.size()));
    setProgress(100);
    // The count says how many play: a stem the player refused has its error beside it.
    const QMap<QString, QString> trackErrors = player->trackErrors();
    const auto playing = std::count_if(stems.begin(), stems.end(),
                                       [&](const QString& name) { return !trackErrors.contains(name); });
    setMessage(QString::number(playing) + readyText);
}
