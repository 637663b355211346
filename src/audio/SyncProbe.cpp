/*
 * Gathers timing lines in one state shared by the whole process and writes them to a file on
 * request. The audio and frame functions bring their events to host-clock seconds and append
 * through log. Writing copies the lines gathered so far and leaves them in place, so a later call
 * writes the earlier ones again.
 */
#include "audio/SyncProbe.h"

#include "audio/PrintfText.h"
#include "platform/audio/HostClock.h"

#include <QSaveFile>
#include <QStringList>
#include <cmath>
#include <mutex>
#include <vector>

namespace
{

struct ProbeState {
    ProbeState()
    {
        if (qEnvironmentVariableIsSet("QMH_SYNC_LOG"))
            logPath = qEnvironmentVariable("QMH_SYNC_LOG");
    }
    std::optional<QString> logPath;
    std::mutex lock;
    QStringList lines;
    std::vector<std::shared_ptr<void>> kept;
    bool armed = false; // used by the one detector only
};

ProbeState& state()
{
    // Built on the first call, which is when the environment is read.
    static ProbeState probe;
    return probe;
}

} // namespace

namespace SyncProbe
{

bool enabled()
{
    return state().logPath.has_value();
}

double now()
{
    return HostClock::secondsForTicks(HostClock::now());
}

void log(const QString& line)
{
    auto& probe = state();
    std::lock_guard guard(probe.lock);
    probe.lines.append(line);
}

void audio(const float* channel0, int64_t frames, double sampleRate, std::optional<double> hostSeconds)
{
    if (!enabled())
        return;
    if (!channel0 || !hostSeconds || sampleRate <= 0 || frames <= 0)
        return;
    auto& probe = state();
    const double t0 = *hostSeconds;
    for (int64_t i = 0; i < frames; ++i) {
        const float a = std::fabs(channel0[i]);
        // With a quiet frame 0 and a click at frame 100 of a long buffer, one line is logged at
        // 100, and the next has to wait until a quiet frame at 256 or a later multiple arms the
        // detector again.
        if (!probe.armed) {
            if (i % 256 == 0 && a < 0.01f)
                probe.armed = true;
        } else if (a > 0.3f) {
            probe.armed = false;
            log(printfText("C %.6f", t0 + double(i) / sampleRate));
        }
    }
}

void keep(std::shared_ptr<void> object)
{
    state().kept.push_back(std::move(object));
}

void frame(std::chrono::system_clock::time_point drawn, double presented, double time)
{
    if (!enabled())
        return;
    // Wall clock and host clock have different origins, so just the distance from now is carried
    // over: 0.016 s ahead with presented at 100 gives 100.016.
    const double untilDrawn = std::chrono::duration<double>(drawn - std::chrono::system_clock::now()).count();
    log(printfText("F %.6f %.6f %.6f", presented, presented + untilDrawn, time));
}

void write()
{
    auto& probe = state();
    if (!probe.logPath)
        return;
    QByteArray text;
    {
        // Copied under the lock but written after it, so that callers of log do not wait for the
        // disk.
        std::lock_guard guard(probe.lock);
        text = probe.lines.join(QLatin1Char('\n')).toUtf8();
    }
    QSaveFile file(*probe.logPath);
    if (!file.open(QIODevice::WriteOnly))
        return;
    file.write(text);
    file.commit();
}

void resetForTesting(std::optional<QString> logPath)
{
    auto& probe = state();
    std::lock_guard guard(probe.lock);
    probe.logPath = std::move(logPath);
    probe.lines.clear();
    probe.armed = false;
}

QStringList linesForTesting()
{
    auto& probe = state();
    std::lock_guard guard(probe.lock);
    return probe.lines;
}

} // namespace SyncProbe
