#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

// A timing log for checking that the drawn playhead agrees with the sound.
//
// Switched on for the whole process by the environment variable QMH_SYNC_LOG (an
// empty value counts as set). While on, it collects time-stamped lines in memory:
//   "D <output delay s> rate <rate>"   when the song player starts playing,
//   "C <host s>"                       the first loud frame after silence in the
//                                      time-stretched audio (the click detector),
//   "F <presented s> <drawn s> <song s>" for every drawn waveform frame.
// write() puts them in the file the variable names. All times are host-clock
// seconds (now()), so audio and drawing compare directly.
namespace SyncProbe
{

// Any thread. Whether QMH_SYNC_LOG is set; read once per process.
bool enabled();

// Any thread. The engine's host clock in seconds, the time base of every line.
double now();

// Any thread except the real-time one; takes a short lock. Appends one line (callers
// test enabled() first).
void log(const QString& line);

// The click detector; not for the real-time thread (it formats and locks on a
// click). `channel0` holds `frames` samples of the first channel at `sampleRate`;
// `hostSeconds` is the host time of its first frame, nothing when unknown (then the
// buffer is skipped). Logs "C" for every frame above 0.3 once a quiet frame (below
// 0.01) at a multiple of 256 within a buffer has armed it; the armed state carries
// over to the next buffer.
void audio(const float* channel0, int64_t frames, double sampleRate, std::optional<double> hostSeconds);

// Main thread. Keeps `object` alive until the process ends.
void keep(std::shared_ptr<void> object);

// Main thread; cheap when disabled. Logs the frame drawn for wall-clock time `drawn`
// and presented at host time `presented`, showing song time `time` (seconds).
void frame(std::chrono::system_clock::time_point drawn, double presented, double time);

// Main thread. When enabled, replaces the log file atomically with every line so far;
// failures are ignored.
void write();

// Tests only: pretends QMH_SYNC_LOG was `logPath` (nothing = unset) and forgets all
// lines and the detector's state.
void resetForTesting(std::optional<QString> logPath);

// Tests only: the lines collected so far.
QStringList linesForTesting();

} // namespace SyncProbe
