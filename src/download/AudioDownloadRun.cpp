#include "download/AudioDownloadRun.h"

#include "audio/SongName.h"
#include "platform/AppError.h"
#include "platform/ChildProcess.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QTemporaryDir>
#include <QTextBoundaryFinder>

namespace
{

// A printed path longer than this cannot be a file name on this system; such a line
// is dropped instead of being kept without bound.
constexpr qsizetype longestKeptLine = 8 * 1024;
// Printed paths beyond this many are not looked at.
constexpr qsizetype mostKeptLines = 64;
constexpr int messageCharacters = 320;

std::optional<QString> decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool isLineBreak(QChar c)
{
    switch (c.unicode()) {
    case 0x0a:
    case 0x0b:
    case 0x0c:
    case 0x0d:
    case 0x85:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

// The folder as yt-dlp will print it back at the start of the saved file's path.
QString plainFolder(const QString& folder)
{
    QString path = folder;
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

} // namespace

QStringList AudioDownloadRun::arguments(const Request& request)
{
    return {QStringLiteral("--no-playlist"),
            QStringLiteral("--no-overwrites"),
            QStringLiteral("--extract-audio"),
            QStringLiteral("--audio-format"),
            request.format.toLower(),
            QStringLiteral("--ffmpeg-location"),
            QFileInfo(request.ffmpeg).path(),
            QStringLiteral("--output"),
            outputTemplate(request.folder),
            QStringLiteral("--print"),
            QStringLiteral("after_move:filepath"),
            QStringLiteral("--"),
            request.video};
}

QString AudioDownloadRun::outputTemplate(const QString& folder)
{
    QString escaped = plainFolder(folder);
    escaped.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escaped + QStringLiteral("/%(title).180B.%(ext)s");
}

QSet<QString> AudioDownloadRun::entryNames(const QString& folder)
{
    const QStringList names = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    return QSet<QString>(names.begin(), names.end());
}

AudioDownloadRun::Result AudioDownloadRun::run(const Request& request, std::stop_token stop)
{
    Result result;
    const QString folder = plainFolder(request.folder);
    // yt-dlp reads a "yt-dlp.conf" from its working folder, and such a file can make it
    // run commands. The app's own working folder may be anyone's, so the tool works in
    // a fresh, private, empty one instead; the user's own configuration in their home
    // is still read.
    QTemporaryDir workFolder(QDir::tempPath() + QStringLiteral("/quillmarsh-download-XXXXXX"));
    if (!workFolder.isValid()) {
        result.launchError = workFolder.errorString();
        return result;
    }
    ChildProcess process(request.ytdlp, arguments(request));
    process.setWorkingDirectory(workFolder.path());
    // Stopping ends the tool (and whatever it started) so the run returns at once.
    const std::stop_callback onStop(stop, [&process] { process.terminate(); });
    try {
        process.start();
    } catch (const AppError& error) {
        result.launchError = error.message();
        return result;
    }
    result.launched = true;

    ToolOutputTail output((folder + QLatin1Char('/')).toUtf8());
    const ChildProcess::Exit exit =
        process.waitForExit([&output](const QByteArray& bytes) { output.append(bytes); });
    output.finish();
    result.exitedCleanly = exit.succeeded();
    result.outputTail = output.tail();

    QStringList newFiles;
    const QStringList after = QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QString& name : after) {
        if (!request.before.contains(name) && QFileInfo(name).suffix().toLower() == request.format.toLower())
            newFiles << folder + QLatin1Char('/') + name;
    }
    QStringList lines;
    for (const QByteArray& line : output.prefixedLines())
        lines << outputLines(line);
    result.file = chooseResult(newFiles, lines);
    if (result.file)
        result.readable = SongName::openable(*result.file);
    return result;
}

std::optional<QString> AudioDownloadRun::chooseResult(const QStringList& newFiles, const QStringList& lines)
{
    for (const QString& path : newFiles) {
        if (lines.contains(path))
            return path;
    }
    if (newFiles.size() == 1)
        return newFiles.front();
    return std::nullopt;
}

QStringList AudioDownloadRun::outputLines(const QByteArray& output)
{
    const std::optional<QString> text = decodeUtf8(output);
    QStringList lines;
    if (!text)
        return lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text->size(); ++i) {
        if (i < text->size() && !isLineBreak(text->at(i)))
            continue;
        if (i > start)
            lines << text->mid(start, i - start);
        start = i + 1;
    }
    return lines;
}

QString AudioDownloadRun::failureMessage(const QByteArray& output)
{
    const QString text = decodeUtf8(output).value_or(QStringLiteral("Unknown error"));
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
    characters.toEnd();
    for (int i = 0; i < messageCharacters && characters.position() > 0; ++i)
        characters.toPreviousBoundary();
    return QStringLiteral("Download failed: ") + text.mid(characters.position());
}

ToolOutputTail::ToolOutputTail(QByteArray linePrefix, qsizetype tailBytes)
    : prefix(std::move(linePrefix)), capacity(tailBytes)
{
}

void ToolOutputTail::append(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return;
    kept += bytes.right(capacity);
    cut = cut || bytes.size() > capacity;
    if (kept.size() > capacity) {
        kept.remove(0, kept.size() - capacity);
        cut = true;
    }
    for (const char byte : bytes) {
        if (byte == '\n' || byte == '\r') {
            endLine();
        } else if (!lineTooLong) {
            line += byte;
            lineTooLong = line.size() > longestKeptLine;
            if (lineTooLong)
                line.clear();
        }
    }
}

void ToolOutputTail::finish()
{
    endLine();
}

void ToolOutputTail::endLine()
{
    if (!lineTooLong && line.startsWith(prefix) && lines.size() < mostKeptLines)
        lines << line;
    line.clear();
    lineTooLong = false;
}

QByteArray ToolOutputTail::tail() const
{
    // A cut inside a character would make the whole tail unreadable as UTF-8.
    qsizetype start = 0;
    while (cut && start < kept.size() && start < 4 && (uchar(kept[start]) & 0xC0) == 0x80)
        ++start;
    return kept.mid(start);
}
