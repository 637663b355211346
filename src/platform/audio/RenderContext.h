#pragma once

#include <cstdint>

class EngineCore;
struct HeardHistory;

// What the engine tells every node it pulls during one render cycle. Built on the
// render thread; lives on its stack for the length of the cycle.
struct RenderContext {
    EngineCore* core = nullptr;
    uint64_t cycle = 0;       // counts render cycles since the engine was made
    uint64_t hostTime = 0;    // host ticks of the cycle's first output frame
    int64_t outputFrame = 0;  // index of that frame among all frames the output has pulled
    int frames = 0;           // output frames in this cycle
    double outputRate = 0;    // output frames per second
    double latency = 0;       // seconds between a node's output and the engine's output
    double deviceLatency = 0; // seconds between the engine's output and the listener
    bool offline = false;     // true when a caller pulls frames on demand: waiting for data is allowed
    // When a time-pitch unit lies downstream, the clock of the nodes above it: the
    // input frame (counted like the upstream node's own output frames) that matches
    // the unit's output at host time `clockHost`, i.e. rate × output frames since the
    // unit began, and how many such frames pass per second of host time. The unit
    // pulls its input ahead of that clock by the stretcher's look-ahead, and a rate
    // converter by its own, so a node above it must read host times through this
    // clock rather than through the host time of its pulls. Negative position when
    // there is no unit downstream.
    double clockPosition = -1;
    uint64_t clockHost = 0;
    double clockRate = 0; // frames per second
    // When a time-pitch unit lies downstream, what it has put out as it will be heard
    // (null otherwise); its positions times `heardScale` are in the frames of the
    // node being pulled (a mixer converting rates in between scales them).
    const HeardHistory* heard = nullptr;
    double heardScale = 1;
};
