// The song player's practice export: the loaded song rendered at the practice tempo
// and key, saved as WAV, AIFF or MP3.
#include "audio/TempoModel.h"

#include "audio/MainThread.h"
#include "audio/TempoAudioRenderer.h"
#include "platform/AppError.h"
#include "platform/AppPaths.h"
#include "platform/ChildProcess.h"
#include "platform/ChosenFile.h"
#include "platform/DecodedLength.h"
#include "platform/FileChooser.h"
#include "platform/MediaConverter.h"
#include "platform/TemporaryClaim.h"
#include "platform/audio/AudioEngine.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QTextBoundaryFinder>
#include <QThreadPool>
#include <QUuid>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace
{

const QStringList exportFormats{QStringLiteral("wav"), QStringLiteral("aif"), QStringLiteral("aiff"),
                                QStringLiteral("mp3")};
constexpr int converterMessageCharacters = 350;

// The converter's error output as one line of status text: valid UTF-8 only, cut
// after whole characters.
QString converterMessage(const QByteArray& output)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    const QString text = QString(decoder(output)).trimmed();
    if (decoder.hasError() || text.isEmpty())
        return QStringLiteral("Audio conversion failed.");
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (count < converterMessageCharacters && characters.toNextBoundary() >= 0)
        ++count;
    const qsizetype end = characters.position() < 0 ? text.size() : characters.position();
    return text.left(end);
}

// The name of the export's hidden file beside `destination`: "." + the chosen name +
// ".XXXXXX." + its extension, the chosen name cut short (between characters) where
// the whole would pass the folder's limit on a file name. A name the system allowed
// the user may leave no room for the additions.
QString stagedTemplate(const QString& destination)
{
    const QFileInfo chosen(destination);
    const QString additions = QStringLiteral(".XXXXXX.") + chosen.suffix();
    long limit = ::pathconf(QFile::encodeName(chosen.absolutePath()).constData(), _PC_NAME_MAX);
    if (limit <= 0)
        limit = NAME_MAX;
    const qsizetype room = qsizetype(limit) - 1 - QFile::encodeName(additions).size();
    QString name = chosen.fileName();
    while (!name.isEmpty() && QFile::encodeName(name).size() > room) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate())
            name.chop(1);
    }
    return chosen.absoluteDir().filePath(QStringLiteral(".") + name + additions);
}

// The export's own file in the destination folder, hidden, with the destination's
// extension (the converter picks its container by it). It replaces the chosen file
// only once it is complete, so a failed export leaves whatever was there before;
// on every other way out it is removed, and a claim on it has the next start remove
// it if the program dies first.
class StagedFile
{
public:
    explicit StagedFile(const QString& destination)
        : destination(destination), file(stagedTemplate(destination))
    {
        file.setAutoRemove(true);
        // A name the system refuses can still "open" without a name.
        if (!file.open() || file.fileName().isEmpty())
            throw AppError::fileNotSaved(destination);
        claim.emplace(file.fileName());
        claim->lockClaimedFile(); // found by its name at the next start if the claim has no note
        file.close();             // the renderer and the converter write it by name
    }

    QString path() const { return file.fileName(); }

    void moveIntoPlace()
    {
        // Checked again here: the file may have been made read-only while the export ran.
        ChosenFile::checkReplaceable(destination);
        // QTemporaryFile makes a private file; an export is an ordinary user file.
        QFile::setPermissions(path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ReadOther);
        if (std::rename(QFile::encodeName(path()).constData(), QFile::encodeName(destination).constData()) !=
            0)
            throw AppError::fileNotSaved(destination);
        file.setAutoRemove(false);
    }

private:
    QString destination;
    // Made as soon as the file exists, before anyone else knows its name; dropped after the file
    // has been removed or renamed (members are destroyed in reverse order).
    std::optional<TemporaryClaim> claim;
    QTemporaryFile file;
};

// The WAV a conversion starts from, in the system's temporary folder; removed when
// it goes out of scope. It is never the chosen file.
struct TemporaryWav {
    const QString path =
        QDir(AppPaths::temporaryDirectory())
            .filePath(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav"));
    const TemporaryClaim claim{path};
    ~TemporaryWav() { QFile::remove(path); }
};

// The converter exits 0 even when the disk filled up while it wrote the end of the
// file, so its status proves nothing: the converted file must decode, all of it, to
// the length of the render it came from before it may replace the user's file.
void checkConversion(const QString& wav, const QString& converted, const QByteArray& converterOutput)
{
    const DecodedLength rendered = DecodedLength::of(wav);
    std::optional<DecodedLength> result;
    try {
        result = DecodedLength::of(converted);
    } catch (const AppError&) {
        // Unreadable is as incomplete as short; the reason is given below.
    }
    if (result && result->matches(rendered.seconds()))
        return;
    // The converter's words say why ("No space left on device") when it gave any.
    const QString why = converterOutput.trimmed().isEmpty()
                            ? QStringLiteral("The converted audio is incomplete.")
                            : converterMessage(converterOutput);
    throw AppError::file(
        AppError::FileError::fileWriteUnknown,
        QStringLiteral("The file “%1” couldn’t be saved. %2").arg(QFileInfo(converted).fileName(), why));
}

} // namespace

void TempoModel::exportPractice()
{
    if (sourceFile.isEmpty())
        return;
    FileChooser::SaveRequest request;
    request.title = QStringLiteral("Export");
    request.directory = QFileInfo(sourceFile).absolutePath();
    request.suggestedName = QFileInfo(sourceFile).completeBaseName() + QStringLiteral(" - Quillmarsh.wav");
    request.nameFilters = {QStringLiteral("WAV audio (*.wav)"), QStringLiteral("AIFF audio (*.aif *.aiff)"),
                           QStringLiteral("MP3 audio (*.mp3)")};
    request.defaultSuffix = QStringLiteral("wav");
    const std::optional<QString> chosen = services.fileChooser->chooseFileToSave(request);
    if (!chosen || chosen->isEmpty())
        return;
    const QString extension = QFileInfo(*chosen).suffix().toLower();
    if (!exportFormats.contains(extension)) {
        setStatus(QStringLiteral("Choose WAV, AIFF, or MP3."));
        return;
    }

    stop();
    setBusy(true);
    setStatus(QStringLiteral("Exporting ") + extension.toUpper() + QStringLiteral("…"));

    // The settings of this moment: the export goes on with them whatever happens next.
    const double ratio = targetBPM() / std::max(sourceBPM(), 1.0);
    const float pitch = float(semitones() * 100 + fineCents());
    const QString song = sourceFile;
    const QString destination = *chosen;
    // A song export sounds like playback: in the output device's format when there is one.
    std::optional<AudioFormat> deviceFormat;
    if (services.makeEngine) {
        const std::unique_ptr<AudioEngine> engine = services.makeEngine();
        if (engine && engine->output().deviceId() != 0)
            deviceFormat = engine->outputFormat();
    } else {
        deviceFormat = TempoAudioRenderer::currentDeviceFormat();
    }

    QPointer<TempoModel> model(this);
    QThreadPool::globalInstance()->start([model, song, destination, extension, ratio, pitch, deviceFormat] {
        QString outcome;
        QStringList workingPaths; // the hidden files, never named to the user
        try {
            ChosenFile::checkReplaceable(destination);
            StagedFile staged(destination);
            workingPaths << staged.path();
            if (extension == QStringLiteral("wav")) {
                TempoAudioRenderer::render(song, staged.path(), ratio, pitch, std::nullopt, deviceFormat);
            } else {
                const TemporaryWav wav;
                workingPaths << wav.path;
                TempoAudioRenderer::render(song, wav.path, ratio, pitch, std::nullopt, deviceFormat);
                convertExport(wav.path, staged.path(), extension);
            }
            staged.moveIntoPlace();
            outcome = QStringLiteral("Exported: ") + QFileInfo(destination).fileName();
        } catch (const AppError& error) {
            outcome = QStringLiteral("Export failed: ") +
                      ChosenFile::aboutChosenFile(error, workingPaths, destination).message();
        } catch (const std::exception& error) {
            outcome = QStringLiteral("Export failed: ") + QString::fromUtf8(error.what());
        }
        postToMainThread(model, [outcome](TempoModel& m) {
            m.setBusy(false);
            m.setStatus(outcome);
        });
    });
}

void TempoModel::convertExport(const QString& wav, const QString& destination, const QString& format)
{
    const std::optional<QString> ffmpeg = MediaConverter::executable();
    if (!ffmpeg)
        throw AppError::gorvane(20, QStringLiteral("Bundled FFmpeg is unavailable."));
    QStringList arguments{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"),
                          QStringLiteral("error"),        QStringLiteral("-y"),
                          QStringLiteral("-i"),           wav};
    if (format == QStringLiteral("mp3"))
        arguments << QStringLiteral("-codec:a") << QStringLiteral("libmp3lame") << QStringLiteral("-b:a")
                  << QStringLiteral("320k");
    else
        arguments << QStringLiteral("-codec:a") << QStringLiteral("pcm_s24be");
    arguments << destination;
    ChildProcess converter(*ffmpeg, arguments);
    converter.start();
    if (!converter.waitForExit().succeeded())
        throw AppError::gorvane(21, converterMessage(converter.output()));
    checkConversion(wav, destination, converter.output());
}
