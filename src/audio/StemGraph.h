#pragma once

#include "audio/StemLoopPlayer.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class AudioEngine;
class MixerNode;
class PlayerNode;
class TimePitchNode;

// The stem player's engine graph: one player node per stem into a 44.1 kHz stereo
// bus (which converts rate and channels of stems that differ), the bus into one
// time-pitch unit for the whole mix, that into the engine's main mixer. Keeps the
// engine calls of the stem player in one place.
//
// Main thread only, except where a function says otherwise.
class StemGraph
{
public:
    using EngineFactory = std::function<std::unique_ptr<AudioEngine>()>;

    // Makes engines that play on the default output device.
    static EngineFactory defaultEngineFactory();

    // Builds bus → time-pitch → main mixer on `engine`; does not start it.
    explicit StemGraph(std::unique_ptr<AudioEngine> engine);
    ~StemGraph();

    AudioEngine& engine() const { return *audioEngine; }

    // A new player for a stem of `sampleRate` frames per second and `channels`
    // channels, at `volume` (0…1), connected to the bus. Throws, adding nothing, when
    // the bus cannot take that format (more channels than a connection carries).
    std::shared_ptr<PlayerNode> addPlayer(double sampleRate, int channels, float volume);
    void removePlayer(const std::shared_ptr<PlayerNode>& node);

    // Playback rate (0.25…4) and pitch shift in cents of the shared unit.
    void setRate(double rate);
    void setPitchCents(double cents);
    double rate() const;
    // The unit's rate as it is whenever asked; any thread.
    std::function<double()> rateSource() const;

    // Starts `nodes` and the engine together: the engine does not pull the graph
    // between runs (it is paused, or held after a seek), so every node begins with
    // the same first render cycle, at the same frame of the bus whatever its rate.
    // A shared start time a little ahead would lock them as well, but the time-pitch
    // unit pulls the bus about 50 ms ahead of what it puts out (four times that at a
    // quarter of the speed), so a start nearer than that would cut the first frames
    // of every stem. Throws AppError when the output fails to start; the nodes are
    // stopped again then.
    void startTogether(const std::vector<std::shared_ptr<PlayerNode>>& nodes);
    // Stops pulling the graph, stops `nodes` (dropping what they had queued and
    // their completions) and resets the engine for the next run. With
    // `keepOutputOpen` (a seek: the next run follows at once) the engine holds the
    // output open, so the device is not closed and opened again; else it lets the
    // output go.
    void pauseAndReset(const std::vector<std::shared_ptr<PlayerNode>>& nodes, bool keepOutputOpen = false);

    // Queues a stem from `firstFrame` for `count` frames at the node's start;
    // `playedBack` runs on the engine's completion thread once its last frame has
    // left the output.
    void schedulePlayedBack(const std::shared_ptr<PlayerNode>& node, const QString& path, int64_t firstFrame,
                            int64_t count, std::function<void()> playedBack);
    // Where a loop player puts the laps of the stem at `path`.
    std::shared_ptr<StemLoopPlayer::Target> loopTarget(const std::shared_ptr<PlayerNode>& node,
                                                       const QString& path);

private:
    std::unique_ptr<AudioEngine> audioEngine;
    std::shared_ptr<MixerNode> bus;
    std::shared_ptr<TimePitchNode> stretch;
};
