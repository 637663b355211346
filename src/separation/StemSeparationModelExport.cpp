// Saving a single stem of the loaded set: a copy of the stem file as the separation
// made it, or a practice render at the stem player's tempo, transposition and the
// stem's volume.
#include "audio/SongName.h"
#include "audio/TempoAudioRenderer.h"
#include "platform/ChosenFile.h"
#include "platform/DialogFileChooser.h"
#include "separation/StemFile.h"
#include "separation/StemLayout.h"
#include "separation/StemSeparationModel.h"

#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <algorithm>
#include <sys/stat.h>

namespace
{

// A registered file whose name starts with this is not taken as the stem's original; originalStem
// then looks in the same folder for one.
const QString playbackPrefix = QStringLiteral(".playback-");

// The save dialog's one file type for `extension`: the system's type for it, or any
// audio file when the system knows none.
QString nameFilter(const QString& extension)
{
    const QMimeType type =
        QMimeDatabase().mimeTypeForFile(QStringLiteral("stem.") + extension, QMimeDatabase::MatchExtension);
    // An extension the system cannot place comes back as the default type, whose description would
    // tell the user nothing, so both cases offer any file.
    if (extension.isEmpty() || type.isDefault())
        return QStringLiteral("Audio files (*)");
    return type.comment() + QStringLiteral(" (*.") + extension + QLatin1Char(')');
}

bool entryExists(const QString& path)
{
    struct stat info {
    };
    // lstat looks at the entry itself, so a link counts as present even when its target is gone.
    // Any failure of the call counts as absent.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

} // namespace

void StemSeparationModel::setFileChooser(std::shared_ptr<FileChooser> chooser)
{
    exportChooser = std::move(chooser);
}

// Gives nothing only when no file is registered under the name.
std::optional<QString> StemSeparationModel::originalStem(const QString& name) const
{
    const QString registered = files.value(name);
    if (registered.isEmpty())
        return std::nullopt;
    if (!QFileInfo(registered).fileName().startsWith(playbackPrefix))
        return registered;
    const QString folder = QFileInfo(registered).path();
    // The order matters: with both files in the folder, the mp3 is returned.
    for (const char* extension : {"mp3", "wav"}) {
        const QString candidate =
            folder + QLatin1Char('/') + StemLayout::fileName(name, QLatin1String(extension));
        if (entryExists(candidate))
            return candidate;
    }
    // With neither file beside it, the playback file itself is the best there is to export.
    return registered;
}

void StemSeparationModel::exportStem(const QString& name, bool practice)
{
    // One export at a time for each stem; different stems may overlap.
    if (exporting.contains(name))
        return;
    const std::optional<QString> original = originalStem(name);
    const QString stem = files.value(name);
    if (!original || stem.isEmpty())
        return;

    // A practice render is always a wav, while a copy keeps its file's own type in lower case:
    // "MP3" becomes "mp3".
    const QString extension = practice ? QStringLiteral("wav") : QFileInfo(*original).suffix().toLower();
    QString base;
    if (currentPractice) {
        const QString song = QFileInfo(SongName::clean(currentPractice->song())).completeBaseName();
        base = song + QStringLiteral(" - ");
    }
    FileChooser::SaveRequest request;
    // For a song "Tune" and the stem "vocals", a render is suggested as "Tune - Vocals -
    // Practice.wav"; with no practice record the song part is left out.
    request.suggestedName = base + StemLayout::capitalized(name) +
                            (practice ? QStringLiteral(" - Practice.") : QStringLiteral(".")) + extension;
    request.nameFilters = {nameFilter(extension)};
    request.defaultSuffix = extension;

    if (!exportChooser)
        exportChooser = std::make_shared<DialogFileChooser>();
    // Nothing has been marked as running yet, so a cancelled dialog can simply return.
    const std::optional<QString> chosen = exportChooser->chooseFileToSave(request);
    if (!chosen || chosen->isEmpty())
        return;
    const QString destination = *chosen;

    // Holds the registered files and also the originals, since the two differ when a playback file
    // is registered.
    QStringList protecting = files.values();
    for (const QString& loaded : stemNames) {
        if (const std::optional<QString> file = originalStem(loaded))
            protecting.append(*file);
    }

    // Taken now, so that later changes of the player do not reach a running export.
    const double ratio = mixer().targetBPM() / std::max(mixer().originalBPM(), 1.0);
    // Whole semitones and fine tuning become one figure in cents: 2 semitones and -15 cents give
    // 185.
    const float pitchCents = static_cast<float>(mixer().semitones() * 100 + mixer().fineCents());
    const float level = mixer().volume(name);

    QSet<QString> running = exporting;
    running.insert(name);
    assign(exporting, running, &StemSeparationModel::exportingStemsChanged);
    setExportMessage(QStringLiteral("Exporting ") + name + QChar(0x2026));

    const QString copySource = *original;
    // The worker uses captured copies and touches the model only to post the result back, so the
    // model must outlive the job.
    exportPool.start(
        [this, name, practice, stem, copySource, destination, protecting, ratio, pitchCents, level] {
            QString failure;
            try {
                // The callback writes to the temporary path it is handed, not to the destination.
                StemFile::exportTo(destination, protecting, [&](const QString& temporary) {
                    if (practice) {
                        TempoAudioRenderer::renderStem(stem, temporary, ratio, pitchCents, level);
                        return;
                    }
                    ChosenFile::copy(copySource, temporary);
                });
            } catch (const AppError& error) {
                // An empty failure means success further down, so an error without a message needs
                // a text of its own.
                failure = error.message().isEmpty() ? QStringLiteral("The export failed.") : error.message();
            } catch (const std::exception& error) {
                failure = QString::fromLocal8Bit(error.what());
            }
            // Queued, so the message and the set of running exports change on the model's thread.
            QMetaObject::invokeMethod(
                this,
                [this, name, destination, failure] {
                    setExportMessage(failure.isEmpty()
                                         ? QStringLiteral("Saved ") + QFileInfo(destination).fileName()
                                         : QStringLiteral("Could not export ") + name + QStringLiteral(". ") +
                                               failure);
                    // Read afresh, because other stems may have started or finished exporting
                    // since this one began.
                    QSet<QString> still = exporting;
                    still.remove(name);
                    assign(exporting, still, &StemSeparationModel::exportingStemsChanged);
                },
                Qt::QueuedConnection);
        });
}
