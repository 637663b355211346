#pragma once

// The audio engine: a small pull graph of nodes ending in one output.
//
// How to use it
// -------------
//   auto engine = std::make_unique<AudioEngine>();                // default device
//   // or AudioEngine(std::make_unique<ManualOutput>(AudioFormat{44100, 2}))
//   auto player = std::make_shared<PlayerNode>();
//   auto stretch = std::make_shared<TimePitchNode>();
//   engine->attach(player);
//   engine->attach(stretch);
//   AudioFormat fileFormat{file.sampleRate(), file.channels()};
//   engine->connect(player, stretch, fileFormat);                  // player → time-pitch
//   engine->connect(stretch, engine->mainMixerNode(), fileFormat); // → main mixer → output
//   stretch->setRate(0.8f); stretch->setPitch(200);                // any thread
//   engine->mainMixerNode()->setOutputVolume(0.7f);
//   player->scheduleSegment(path, firstFrame, frameCount, std::nullopt,
//                           CompletionType::dataPlayedBack, [] { /* completion thread */ });
//   engine->start();                                               // throws AppError
//   player->play();                      // or play(engine->hostTimeNow() + HostClock::ticksForSeconds(0.06))
//   ...
//   player->stop(); engine->stop();
//
// - Times: host time is steady_clock nanoseconds (HostClock); use
//   engine->hostTimeNow() (a ManualOutput has its own simulated clock). Player
//   sample times count frames at the player's connection rate from its start.
// - Several players into one MixerNode (attach it, connect players to it, connect
//   it onward) mix with per-input volume (PlayerNode::setVolume) and sample-rate
//   conversion; the main mixer converts to the output's rate and channels.
// - Completions and taps run on the engine's completion thread, never on the audio
//   thread; post to the main thread from there (QMetaObject::invokeMethod). A
//   completion may schedule more items on any player. "Data consumed" fires when
//   the player has read an item; "played back" once the item's last frame has also
//   passed the time-pitch latency and the output's latency.
// - Playhead: HeardClock (src/audio) reads PlayerNode::heardPlayerTime(): what the
//   time-pitch unit downstream has put out for a moment, through every rate change
//   (and what a rate converter before the output holds); pass it
//   AudioDelay::outputDevice(engine) as the delay and
//   engine->hostTimeNow() + HostClock::ticksForSeconds(ahead) as `now`.
// - Stop order: player->stop() discards its queue and the completions of what was
//   queued (none runs after it returns); engine->stop() also resets every node.
// - Runs on one engine: engine->hold(), player->stop(), engine->reset() ends a run
//   with the output kept open (playing silence); scheduling, prepare(), play() and
//   start() begin the next without opening the device again. A seek is both.
// - Offline rendering: make the engine with a ManualOutput in the format wanted,
//   start it, start the players, then call ManualOutput::render(frames, buffer)
//   repeatedly; streamed data is waited for, so nothing drops out, and render()
//   returns after the completions due in those frames have run (so a completion
//   must never wait for the thread that renders). Playback tests work the same way.
// - Graph changes (attach, detach, connect, reset) belong to one control thread
//   (the main thread). They and play()/stop() take the render lock, which the audio
//   thread only ever try-locks: a cycle that finds it taken renders silence.

#include "platform/audio/AudioOutput.h"
#include "platform/audio/AudioTypes.h"
#include "platform/audio/MixerNode.h"

#include <memory>

class AudioNode;

class AudioEngine
{
public:
    // The most frames one render cycle pulls through the graph; longer pulls are split.
    static constexpr int maxFramesPerCycle = 4096;
    // How long the sound takes to fade out when a run ends (hold(), pause()).
    static constexpr double fadeOutSeconds = 0.008;
    // The same in frames at `sampleRate`.
    static int fadeOutFrames(double sampleRate);

    // An engine on the default output device (a PortAudioOutput). Control thread.
    AudioEngine();
    // An engine on `output`. Control thread.
    explicit AudioEngine(std::unique_ptr<AudioOutput> output);
    // Stops the output and releases the nodes (their queued items are discarded).
    // Joins the engine's threads, so never from a completion or tap block: post the
    // release to the main thread instead.
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // Adds a node to the graph. A node belongs to one engine at a time. Control thread.
    void attach(const std::shared_ptr<AudioNode>& node);
    // Disconnects the node from everything, resets it (a player's queue is discarded)
    // and removes it. Control thread; may wait up to one render cycle.
    void detach(const std::shared_ptr<AudioNode>& node);

    // Connects `from`'s output to `to` in `format`: to a MixerNode at its next free
    // input bus, or to a TimePitchNode (whose format becomes `format`). An earlier
    // output connection of `from` is dropped. Throws std::invalid_argument for a
    // node that takes no input, a full mixer, an invalid format, or a time-pitch
    // node whose other side is connected in another format; std::logic_error for a
    // node not attached. Control thread; may wait up to one render cycle.
    void connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<AudioNode>& to,
                 const AudioFormat& format);
    // The same, to input `bus` of a MixerNode.
    void connect(const std::shared_ptr<AudioNode>& from, const std::shared_ptr<MixerNode>& to, int bus,
                 const AudioFormat& format);
    // Drops `node`'s output connection. Control thread.
    void disconnectNodeOutput(const std::shared_ptr<AudioNode>& node);

    // The mixer that feeds the output, in the output's format; made with the engine.
    const std::shared_ptr<MixerNode>& mainMixerNode() const;
    AudioOutput& output() const;
    AudioFormat outputFormat() const;

    // Pre-roll: waits until every attached node could start without dropping frames
    // (players have the first frames of what they will play first in memory), at
    // most `timeoutSeconds`. Call after scheduling and before playing, so that the
    // first frame heard is the first frame scheduled. Returns whether every node is
    // ready. Control thread; blocks for as long as the first reads take.
    bool prepare(double timeoutSeconds = 0.5);
    // Starts pulling. Opens the output unless a hold() kept it open, so a start
    // after a hold costs no device open: the graph is pulled again from the next
    // cycle. An output whose device was lost is let go and opened again. Throws
    // AppError with the device's problem in words ("No audio output device is
    // available.", ...); the engine then stays stopped. Control thread; may block
    // while the device opens.
    void start();
    // Stops pulling the graph but keeps the output open, and every node's state. The
    // graph's next fadeOutSeconds are rendered now, fading to silence, and played by the next
    // cycles (under the next run, when it starts meanwhile), so the sound never cuts
    // off with a click; silence follows. For a seek, or a pause the listener will
    // soon end: the next start() then waits for no device. Control thread; blocks
    // until the running cycle ends.
    void hold();
    // hold(), then lets the output go once it has played the fade-out (waiting at
    // most 0.1 s for it); keeps every node's state. A lost output is let go without
    // waiting for it. Control thread.
    void pause();
    // pause(), then reset().
    void stop();
    // Resets every node: players drop their queues (without completions), the
    // time-pitch units and converters start afresh. Control thread.
    void reset();
    // Whether the graph is being pulled (started, not held or paused).
    bool isRunning() const;
    // Whether the open output's device has stopped pulling (unplugged, its sound
    // server gone). The graph then stands still; pause() lets the output go without
    // waiting for it, and the next start() opens the default device afresh.
    // Control thread; never blocks.
    bool outputLost() const;

    // The output's host time now (ticks). Any thread.
    uint64_t hostTimeNow() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
