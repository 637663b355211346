#pragma once

#include "separation/StemLayout.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

// The client of the user's own GPU separation server: its settings (address, access
// token, switch), the job that sends one song and brings back its stems, and the
// connection test of the settings sheet.
//
// The settings hold nothing in memory: every read and write goes to the settings file
// or the keyring, so a change made anywhere is seen by the next read. They may be
// used from any thread; the token calls may block while the keyring answers.
namespace StemServer
{

// The address used until the user enters another one. Deployments that run their own
// server replace it here.
inline const QString defaultURL = QStringLiteral("https://gpu.quillmarsh.example");

inline const QString urlKey = QStringLiteral("Quillmarsh.ServerURL.v1");
inline const QString enabledKey = QStringLiteral("Quillmarsh.UseServer.v1");
inline const QString tokenKey = QStringLiteral("gpu-server");

// The server address, trimmed and without trailing "/"; the default when unset or blank.
QString url();
// Stores the address trimmed and without trailing "/"; a blank one removes the setting.
void setUrl(const QString& address);

// The access token in the keyring; absent when none is stored.
std::optional<QString> token();
// Stores the token trimmed; absent or blank text deletes it. Returns false when the
// keyring could not do it (no keyring service on this computer, access refused).
bool setToken(const std::optional<QString>& value);

// True when a token is stored.
bool isConfigured();

// The switch that sends separations to the server, as stored (off when missing).
bool enabled();
void setEnabled(bool on);

// True when separations go to the server: the switch is on and a token is stored (the
// keyring is only asked when the switch is on). Every layout goes the same way.
bool handles(StemLayout layout);

// The phases of a job's start-up, in order.
enum class Phase { none, compressing, uploading, waitingForGPU, ready };

// The start-up fill of the running job, 0 to 1; absent while no job runs.
// Any thread; never blocks for long.
std::optional<double> startupProgress();

// The fill for a phase that has lasted `seconds`, with `uploaded` (fraction) of the
// upload sent; absent for Phase::none.
std::optional<double> startupProgress(Phase phase, double uploaded, double seconds);

// Sends `input` (an audio file) to the server, waits while it is separated, and leaves
// Name.format for every name of `names` (lower-case stem names, in the layout's order;
// Name is the capitalised name) in the folder `stage`, which exists already. `format`
// is "mp3" or "wav"; `layout` is the layout's raw value, sent unchanged. `accessToken`
// is the stored token, read by the caller on the main thread before the job starts:
// a keyring read from this thread would wait for the main thread, which may itself be
// waiting for this job to end. `note` receives each progress text, on the calling
// thread.
//
// Throws CloudFailure with the text for the user, AppError::cancelled() when `stop`
// was requested while the upload or the polling ran, and the error of a tool or file
// operation unchanged.
// Blocks for the whole job; a background thread only, one job at a time.
void run(const QString& input, const QString& stage, const QString& format, const QString& layout,
         const QStringList& names, const std::optional<QString>& accessToken,
         const std::function<void(const QString&)>& note, std::stop_token stop = {});

// The text to show for a failed request: the reply's own "detail" text when it has
// one, else a text for the status (0 when no HTTP reply came back).
QString detail(int status, const QByteArray& body);

// Checks whether `url` (as typed; trimmed here) leads to a GPU server of this program
// by asking its health endpoint, and hands one line of text for the user to `done` on
// the main thread. Nothing is stored and no credentials are sent. The result is dropped
// when `context` (a main-thread object) is gone by then. Main thread; never blocks.
void test(const QString& url, const QString& token, QObject* context,
          std::function<void(const QString&)> done);

// The same check, waiting for the answer. Any thread with no other work to do.
QString testNow(const QString& url, const QString& token);

// How the job paces itself. Tests shorten the pauses and move the clock; the program
// never changes them.
struct Pacing {
    std::chrono::milliseconds pollPause{2000};
    // The monotonic clock that measures the time limit and the phases.
    std::function<std::chrono::steady_clock::time_point()> clock;
};
void setPacing(const Pacing& pacing);
Pacing pacing();

} // namespace StemServer
