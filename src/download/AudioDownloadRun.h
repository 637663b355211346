#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>
#include <stop_token>

// One run of yt-dlp that saves a video's audio into a folder, and the reading of
// what it left behind. This is the blocking part of a download, beneath the model
// that checks the link and reports on the main thread; it knows nothing of which
// sites are allowed, so tests can point it at any address.
//
// Everything here may be called from any thread; run() blocks until the tool ends.
class AudioDownloadRun
{
public:
    struct Request {
        QString ytdlp;        // path of the yt-dlp executable
        QString ffmpeg;       // path of the ffmpeg executable
        QString format;       // "wav" or "mp3": the audio format and the file extension
        QString folder;       // the folder the file is saved into
        QString video;        // the link text, handed over exactly as given
        QSet<QString> before; // the folder's entry names before the run (entryNames())
    };

    struct Result {
        bool launched = false;
        QString launchError;             // the system's reason when not launched
        bool exitedCleanly = false;      // exit status 0, not ended by a signal
        std::optional<QString> file;     // the saved file in `folder`
        std::optional<QString> readable; // `file`, or a readable copy of it
        QByteArray outputTail;           // the last part of the merged output
    };

    // The tool's arguments, in order. The video text comes after "--", so a text that
    // begins with "-" is never read as an option.
    static QStringList arguments(const Request& request);

    // The output template: the folder (with "%" doubled, since yt-dlp reads "%" as
    // template syntax) and the file name "%(title).180B.%(ext)s".
    static QString outputTemplate(const QString& folder);

    // The names of the folder's entries, hidden ones included; empty when it cannot be
    // listed.
    static QSet<QString> entryNames(const QString& folder);

    // Runs the tool in a new, empty working folder of its own (removed afterwards) and
    // finds its file. A stop request ends the tool (see ChildProcess) and the run with
    // it. Never throws.
    static Result run(const Request& request, std::stop_token stop = {});

    // The result among the new files (paths, in listing order): the first one printed
    // as a line of its own, else the only new file when there is exactly one.
    static std::optional<QString> chooseResult(const QStringList& newFiles, const QStringList& lines);

    // The output split into lines at every line-breaking character (LF, VT, FF, CR,
    // CR LF, NEL, LS, PS); empty lines dropped, none trimmed. Invalid UTF-8 gives none.
    static QStringList outputLines(const QByteArray& output);

    // "Download failed: " and the last 320 user-perceived characters of the output,
    // or "Unknown error" in their place when the output is not valid UTF-8.
    static QString failureMessage(const QByteArray& output);
};

// The part of a tool's merged output a download needs, kept while the tool runs: the
// last `tailBytes` bytes (for the failure message) and every complete line that
// begins with `linePrefix` (the printed path of the saved file), so a tool that
// writes without end never fills the memory.
class ToolOutputTail
{
public:
    explicit ToolOutputTail(QByteArray linePrefix, qsizetype tailBytes = 64 * 1024);

    void append(const QByteArray& bytes);
    // Ends the last line; call once after the tool's final output.
    void finish();

    // The tail, cut only at the start of a UTF-8 character.
    QByteArray tail() const;
    const QList<QByteArray>& prefixedLines() const { return lines; }

private:
    void endLine();

    QByteArray prefix;
    qsizetype capacity;
    QByteArray kept;
    bool cut = false; // bytes were dropped from the front of `kept`
    QByteArray line;
    bool lineTooLong = false;
    QList<QByteArray> lines;
};
