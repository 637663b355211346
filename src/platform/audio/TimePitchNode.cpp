#include "platform/audio/TimePitchNode.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/EngineCore.h"
#include "platform/audio/HeardHistory.h"
#include "platform/audio/RenderContext.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

using RubberBand::RubberBandStretcher;

namespace
{

constexpr int maxRenderPasses = 256;

RubberBandStretcher::Options stretcherOptions()
{
    return RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
           RubberBandStretcher::OptionChannelsTogether;
}

double pitchScale(float cents)
{
    return std::pow(2.0, double(cents) / 1200.0);
}

} // namespace

struct TimePitchNode::Impl {
    std::unique_ptr<RubberBandStretcher> stretcher;
    AudioNode* input = nullptr;
    AudioFormat format{0, 0};

    std::atomic<float> rate{1.0f};
    std::atomic<float> pitch{0.0f};
    std::atomic<bool> bypass{false};
    std::atomic<double> latency{0.0};

    // Render state.
    float appliedRate = -1;
    float appliedPitch = 0;
    double clockPosition = 0; // rate × output frames since the stretcher began
    double outputFrames = 0;  // output frames since the stretcher began
    double heardDelay = -1;   // the start delay (output frames) of the newest heard point
    HeardHistory heard;
    std::vector<float> inputStore;
    std::vector<float*> inputPlanes;

    // Feeds the start pad: silence ahead of the first real frame lets the stretcher
    // start cleanly, so the first transient keeps its shape. Runs on a control
    // thread (with the render lock held once the node is live), so the audio thread
    // never pays for it.
    // `growBuffers` for a new stretcher only: a reset keeps what it grew, so an
    // engine reset (a seek while the output runs, under the render lock) costs one
    // start pad rather than a sweep of the pitch range.
    void prime(bool growBuffers)
    {
        const int channels = format.channels;
        for (int c = 0; c < channels; ++c)
            std::fill_n(inputPlanes[size_t(c)], AudioEngine::maxFramesPerCycle, 0.0f);
        // The stretcher's resampler grows its buffers the first time it resamples a
        // block of a given size, and its filter the first time it meets a ratio that
        // needs a longer one (the ends of the pitch range: two octaves either way).
        // Running silence through it here, at those pitches and in the largest blocks
        // render() ever passes, means the audio thread never triggers that growth;
        // reset() keeps the buffers.
        for (const double scale : {4.0, 0.25, 2.0, 0.5}) {
            if (!growBuffers)
                break;
            stretcher->setPitchScale(scale);
            stretcher->process(inputPlanes.data(), size_t(AudioEngine::maxFramesPerCycle), false);
        }
        stretcher->reset();
        appliedRate = -1;
        applyParameters();
        size_t pad = stretcher->getPreferredStartPad();
        while (pad > 0) {
            const size_t n = std::min(pad, size_t(AudioEngine::maxFramesPerCycle));
            stretcher->process(inputPlanes.data(), n, false);
            pad -= n;
        }
        clockPosition = 0;
        outputFrames = 0;
        heardDelay = -1;
        heard.clear();
    }

    // Records the cycle about to be rendered. Output lags input by the start delay,
    // and the output the stretcher has ready was made at the rate it had then, so a
    // new rate (or a new delay) is heard from `ready + delay` output frames on; the
    // heard position runs on without a jump up to there.
    void noteHeard(uint64_t host, double sampleRate, int ready, int frames, bool paced)
    {
        const double delay = latency.load(std::memory_order_relaxed) * sampleRate;
        if (heard.count == 0) {
            heard.add({outputFrames + delay, 0.0, double(appliedRate)});
            heardDelay = delay;
        } else if (double(appliedRate) != heard.newest().rate || delay != heardDelay) {
            const double frame = outputFrames + double(std::max(ready, 0)) + delay;
            heard.add({frame, heard.positionAt(frame), double(appliedRate)});
            heardDelay = delay;
        }
        heard.cycleFrame = outputFrames;
        heard.cycleFrames = frames;
        heard.paced = paced;
        heard.cycleHost = host;
        heard.frameRate = sampleRate;
    }

    void applyParameters()
    {
        const float r = rate.load(std::memory_order_relaxed);
        const float p = pitch.load(std::memory_order_relaxed);
        if (r == appliedRate && p == appliedPitch)
            return;
        stretcher->setTimeRatio(1.0 / double(r));
        stretcher->setPitchScale(pitchScale(p));
        appliedRate = r;
        appliedPitch = p;
        latency.store(double(stretcher->getStartDelay()) / format.sampleRate, std::memory_order_relaxed);
    }
};

TimePitchNode::TimePitchNode() : impl(std::make_unique<Impl>()) {}

TimePitchNode::~TimePitchNode() = default;

void TimePitchNode::setRate(float rate)
{
    if (!std::isnan(rate))
        impl->rate.store(std::clamp(rate, minimumRate, maximumRate), std::memory_order_relaxed);
}

float TimePitchNode::rate() const
{
    return impl->rate.load(std::memory_order_relaxed);
}

void TimePitchNode::setPitch(float cents)
{
    if (!std::isnan(cents))
        impl->pitch.store(std::clamp(cents, -maximumPitchCents, maximumPitchCents),
                          std::memory_order_relaxed);
}

float TimePitchNode::pitch() const
{
    return impl->pitch.load(std::memory_order_relaxed);
}

void TimePitchNode::setBypass(bool on)
{
    impl->bypass.store(on, std::memory_order_relaxed);
}

bool TimePitchNode::bypass() const
{
    return impl->bypass.load(std::memory_order_relaxed);
}

double TimePitchNode::latencySeconds() const
{
    return bypass() ? 0.0 : impl->latency.load(std::memory_order_relaxed);
}

AudioNode* TimePitchNode::inputNode() const
{
    return impl->input;
}

void TimePitchNode::connectInput(AudioNode* source, AudioFormat format)
{
    std::unique_ptr<RubberBandStretcher> fresh;
    std::vector<float> store;
    std::vector<float*> planes;
    const bool newFormat = !(format == impl->format) || !impl->stretcher;
    if (newFormat) {
        fresh = std::make_unique<RubberBandStretcher>(size_t(format.sampleRate), size_t(format.channels),
                                                      stretcherOptions(), 1.0 / double(rate()),
                                                      pitchScale(pitch()));
        fresh->setMaxProcessSize(size_t(AudioEngine::maxFramesPerCycle));
        const size_t frames = size_t(AudioEngine::maxFramesPerCycle);
        store.assign(frames * size_t(format.channels), 0.0f);
        for (int c = 0; c < format.channels; ++c)
            planes.push_back(store.data() + size_t(c) * frames);
    }
    {
        std::unique_lock<std::mutex> lock;
        if (engineCore())
            lock = std::unique_lock(engineCore()->renderMutex);
        if (impl->input && impl->input != source)
            impl->input->destination = nullptr;
        impl->input = source;
        source->setFormat(format);
        source->destination = this;
        setFormat(format);
        if (newFormat) {
            std::swap(impl->stretcher, fresh);
            std::swap(impl->inputStore, store);
            std::swap(impl->inputPlanes, planes);
            impl->format = format;
            impl->appliedRate = -1;
            impl->prime(true);
        }
    }
}

std::shared_ptr<void> TimePitchNode::inputRemoved(AudioNode* source)
{
    if (impl->input == source)
        impl->input = nullptr;
    return {};
}

void TimePitchNode::resetRenderState()
{
    if (!impl->stretcher)
        return;
    impl->stretcher->reset();
    impl->appliedRate = -1;
    impl->prime(false);
}

void TimePitchNode::render(const RenderContext& context, float* const* out, int frames)
{
    Impl& s = *impl;
    const int channels = renderFormat().channels;
    if (!s.input || !s.stretcher) {
        for (int c = 0; c < channels; ++c)
            std::fill_n(out[c], frames, 0.0f);
        return;
    }
    if (s.bypass.load(std::memory_order_relaxed)) {
        AudioNode::pull(*s.input, context, out, frames);
        return;
    }
    s.applyParameters();
    s.noteHeard(pullHostTime(), renderFormat().sampleRate, s.stretcher->available(), frames,
                !context.offline);
    RenderContext upstream = context;
    upstream.latency += s.latency.load(std::memory_order_relaxed);
    upstream.clockPosition = s.clockPosition;
    upstream.clockHost = pullHostTime();
    upstream.clockRate = double(s.appliedRate) * renderFormat().sampleRate;
    upstream.heard = &s.heard;
    upstream.heardScale = 1;
    s.clockPosition += double(s.appliedRate) * frames;
    s.outputFrames += frames;

    RubberBandStretcher& rb = *s.stretcher;
    // The stretcher hands out one hop per process() call and asks for no more
    // input while output is waiting, so output is taken as soon as it appears.
    float* planes[64];
    int got = 0;
    for (int pass = 0; pass < maxRenderPasses && got < frames; ++pass) {
        const int ready = rb.available();
        if (ready > 0) {
            const int n = std::min(ready, frames - got);
            for (int c = 0; c < channels; ++c)
                planes[c] = out[c] + got;
            got += int(rb.retrieve(planes, size_t(n)));
            continue;
        }
        const int n = int(std::min(rb.getSamplesRequired(), size_t(AudioEngine::maxFramesPerCycle)));
        if (n <= 0)
            break;
        AudioNode::pull(*s.input, upstream, s.inputPlanes.data(), n);
        rb.process(s.inputPlanes.data(), size_t(n), false);
    }
    for (int c = 0; c < channels; ++c)
        std::fill(out[c] + got, out[c] + frames, 0.0f);
}
