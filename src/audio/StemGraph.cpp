/*
 * Wires the stems' player nodes through one mixer and one time-pitch unit into the engine's main
 * mixer, and runs them as a group. Segments are queued on the nodes, startTogether then sets the
 * nodes playing before it starts the engine, and pauseAndReset ends the run in the opposite order.
 * Rate and pitch go to the shared unit, so they change the whole mix and never a single stem.
 */
#include "audio/StemGraph.h"

#include "platform/audio/AudioEngine.h"
#include "platform/audio/MixerNode.h"
#include "platform/audio/PlayerNode.h"
#include "platform/audio/TimePitchNode.h"

namespace
{

// Every stem is brought to this format before the shared time-pitch unit.
constexpr AudioFormat busFormat{44100, 2};

} // namespace

StemGraph::EngineFactory StemGraph::defaultEngineFactory()
{
    return [] { return std::make_unique<AudioEngine>(); };
}

StemGraph::StemGraph(std::unique_ptr<AudioEngine> engine)
    : audioEngine(std::move(engine)), bus(std::make_shared<MixerNode>()),
      stretch(std::make_shared<TimePitchNode>())
{
    audioEngine->attach(bus);
    audioEngine->attach(stretch);
    audioEngine->connect(bus, stretch, busFormat);
    audioEngine->connect(stretch, audioEngine->mainMixerNode(), busFormat);
}

StemGraph::~StemGraph() = default;

std::shared_ptr<PlayerNode> StemGraph::addPlayer(double sampleRate, int channels, float volume)
{
    auto node = std::make_shared<PlayerNode>();
    node->setVolume(volume);
    audioEngine->attach(node);
    try {
        audioEngine->connect(node, bus, bus->nextAvailableInputBus(), AudioFormat{sampleRate, channels});
    } catch (...) {
        // A format the bus refuses leaves no half-added node behind.
        audioEngine->detach(node);
        throw;
    }
    return node;
}

void StemGraph::removePlayer(const std::shared_ptr<PlayerNode>& node)
{
    audioEngine->detach(node);
}

void StemGraph::setRate(double rate)
{
    stretch->setRate(float(rate));
}

void StemGraph::setPitchCents(double cents)
{
    stretch->setPitch(float(cents));
}

double StemGraph::rate() const
{
    return stretch->rate();
}

std::function<double()> StemGraph::rateSource() const
{
    // The function holds its own reference to the unit, so it can still be called after this graph
    // is gone.
    return [unit = stretch] { return double(unit->rate()); };
}

void StemGraph::startTogether(const std::vector<std::shared_ptr<PlayerNode>>& nodes)
{
    for (const auto& node : nodes)
        node->play();
    try {
        audioEngine->prepare();
        audioEngine->start();
    } catch (...) {
        // All nodes are stopped, since each was already told to play and would otherwise stay that
        // way with no engine running.
        for (const auto& node : nodes)
            node->stop();
        throw;
    }
}

void StemGraph::pauseAndReset(const std::vector<std::shared_ptr<PlayerNode>>& nodes, bool keepOutputOpen)
{
    // The engine stops pulling before the first node is stopped; otherwise the later stems would
    // sound on while the earlier ones had gone quiet.
    if (keepOutputOpen)
        audioEngine->hold();
    else
        audioEngine->pause();
    for (const auto& node : nodes)
        node->stop();
    audioEngine->reset();
}

void StemGraph::schedulePlayedBack(const std::shared_ptr<PlayerNode>& node, const QString& path,
                                   int64_t firstFrame, int64_t count, std::function<void()> playedBack)
{
    // No sample time is given here, unlike for loop laps. Those also complete on dataConsumed,
    // because a refill has to come before the sound is out, while the end of a run has to wait for
    // it.
    node->scheduleSegment(path, firstFrame, count, std::nullopt, CompletionType::dataPlayedBack,
                          std::move(playedBack));
}

std::shared_ptr<StemLoopPlayer::Target> StemGraph::loopTarget(const std::shared_ptr<PlayerNode>& node,
                                                              const QString& path)
{
    return StemLoopPlayer::nodeTarget(node, path);
}
