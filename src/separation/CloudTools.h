#pragma once

#include "separation/ServerExchange.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <optional>
#include <stop_token>

// Small tools of the separation subsystem: the audio converter, a child-process
// runner, the upload encoding, the reading of JSON replies and a file download.
//
// Nothing here keeps state; every function may run on any thread. The ones that run
// a child block the calling thread until it has ended, so they belong on background
// threads, never on the UI thread.
namespace CloudTools
{

struct RunResult {
    int status = 0;         // exit code, or the signal number when `signalled`
    bool signalled = false; // killed by a signal: a failure whatever `status` says
    QString output;         // standard output and standard error as one text (UTF-8, bad bytes replaced)
    bool succeeded() const { return !signalled && status == 0; }
};

// The audio converter to run: the shipped Tools/ffmpeg, else the system's; looked up
// on every call.
std::optional<QString> ffmpeg();

// Runs `executable` with `arguments` (without the program name), standard input on the
// null device, and waits for it. A stop request on `stop` sends SIGTERM to the child
// (and anything it started); the call still waits for the end and returns normally, so
// callers check `stop` afterwards. A non-zero exit is returned, not thrown.
// Throws AppError with the system's reason when the child cannot be started.
// Blocks; background threads only.
RunResult run(const QString& executable, const QStringList& arguments, std::stop_token stop = {});

// Converts `source` into the FLAC upload file at `output`: first audio stream, two
// channels at 44,100 Hz, 24-bit samples. Throws CloudFailure when the converter is
// missing or fails, AppError::cancelled() when `stop` was requested, and the launch
// error unchanged. Blocks; background threads only.
void encodeFLAC(const QString& source, const QString& output, std::stop_token stop = {});

// Parses a reply that must be a JSON object. Otherwise throws CloudFailure:
// `message` + ": " + the start of the reply (at most 200 characters) or "empty reply.".
QJsonObject json(const QByteArray& reply, const QString& message);

// Walks `path` through nested objects from `root`; undefined as soon as a step is
// missing or not an object. An empty path gives `root` itself.
QJsonValue value(const QJsonValue& root, const QStringList& path);

// The value at `path` as text: a string unchanged, a number as its shortest text
// (42 gives "42", 0.5 gives "0.5"); booleans and everything else give nothing.
std::optional<QString> string(const QJsonValue& root, const QStringList& path);

// The value at `path` as a number: numbers as they are, booleans as 1 and 0, a string
// only when the whole string spells a number.
std::optional<double> number(const QJsonValue& root, const QStringList& path);

// The value at `path` as a yes/no: numbers are true when non-zero, booleans as they
// are, strings only when exactly "true" or "1"; anything else is false.
bool flag(const QJsonValue& root, const QStringList& path);

// Downloads `source` into the file `destination`, replacing whatever lies there once
// the whole reply has arrived; a given `request` is sent instead (its URL wins over
// `source`), otherwise a plain GET with a 60-second time-out. Throws CloudFailure
// "Download failed (N)." for a reply whose status is not 2xx (N is 0 when the reply is
// not an HTTP one), AppError with the system's reason when the transfer itself fails
// or the file cannot be moved into place, and AppError::cancelled() when `stop` was
// requested. Nothing is left beside the destination on any path.
// Blocks; background threads only.
void download(const QUrl& source, const QString& destination,
              const std::optional<ServerExchange::Request>& request = std::nullopt,
              std::stop_token stop = {});

// The first `characters` user-perceived characters of `text` (a letter with its
// combining marks, or an emoji, counts as one and is never cut apart).
QString leading(const QString& text, int characters);

} // namespace CloudTools
