/*
 * Builds the test playback chain, attaching both nodes before connecting them, and returns a graph
 * that shares their ownership.
 */
#include "PlaybackGraph.h"

PlaybackGraph PlaybackGraph::build(AudioEngine& engine, AudioFormat format)
{
    PlaybackGraph graph{std::make_shared<PlayerNode>(), std::make_shared<TimePitchNode>()};
    engine.attach(graph.player);
    engine.attach(graph.stretch);
    engine.connect(graph.player, graph.stretch, format);
    engine.connect(graph.stretch, engine.mainMixerNode(), format);
    return graph;
}
