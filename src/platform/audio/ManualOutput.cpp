/*
 * Renders the graph on the caller's thread, splitting a request into blocks the engine accepts and
 * passing each to the target set by start(). The running frame count is also the clock: host times
 * are computed from it, so time moves only while frames are rendered.
 */
#include "platform/audio/ManualOutput.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/HostClock.h"

#include <algorithm>
#include <vector>

ManualOutput::ManualOutput(AudioFormat format, uint64_t startHostTime)
    : outputFormat(format), startHost(startHostTime)
{
}

ManualOutput::~ManualOutput() = default;

ManualOutput::RenderStatus ManualOutput::render(int64_t frames, AudioBuffer& buffer)
{
    AudioRenderTarget* pullFrom = target.load();
    if (!pullFrom)
        return RenderStatus::cannotDoInCurrentContext;
    if (buffer.channels() != outputFormat.channels || buffer.frameCapacity() < frames || frames < 0)
        return RenderStatus::error;
    std::vector<float*> planes(size_t(outputFormat.channels));
    int64_t done = 0;
    while (done < frames) {
        const int n = int(std::min<int64_t>(frames - done, AudioEngine::maxFramesPerCycle));
        for (int c = 0; c < outputFormat.channels; ++c)
            planes[size_t(c)] = buffer.channel(c) + done;
        // Counted before the pull, so that a completion of this block sees the block
        // as rendered.
        const uint64_t host = hostTimeNow();
        // The host time is read before this add because hostTimeNow() derives from the count; read
        // afterwards, it would stamp the block with its end.
        rendered.fetch_add(n);
        pullFrom->renderOutput(planes.data(), n, host);
        done += n;
    }
    buffer.setFrameLength(frames);
    pullFrom->waitForCompletions(rendered.load());
    return RenderStatus::success;
}

AudioBuffer ManualOutput::render(int64_t frames)
{
    AudioBuffer buffer(outputFormat, std::max<int64_t>(frames, 0));
    // A refused render leaves the length at 0, which is how callers of this overload notice the
    // failure.
    if (render(frames, buffer) != RenderStatus::success)
        buffer.setFrameLength(0);
    return buffer;
}

int64_t ManualOutput::framesRendered() const
{
    return rendered.load();
}

void ManualOutput::setLatencySeconds(double seconds)
{
    latency.store(seconds > 0 ? seconds : 0.0);
}

AudioFormat ManualOutput::format() const
{
    return outputFormat;
}

void ManualOutput::start(AudioRenderTarget& renderTarget)
{
    target.store(&renderTarget);
}

void ManualOutput::stop()
{
    target.store(nullptr);
}

uint64_t ManualOutput::hostTimeNow() const
{
    // Computed from the total each time, so truncation never accumulates: 44100 frames at 44100 Hz
    // give startHost + 1,000,000,000.
    return startHost + HostClock::ticksForSeconds(double(rendered.load()) / outputFormat.sampleRate);
}

double ManualOutput::latencySeconds() const
{
    return latency.load();
}
