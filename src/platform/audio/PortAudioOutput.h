#pragma once

#include "platform/audio/AudioOutput.h"

#include <memory>
#include <optional>

// The sound device, through PortAudio: stereo float at the device's own rate.
// It plays on the default output of JACK when a JACK server is running, else on
// the system's default output device. Render time stamps are the host clock read
// at the start of each device callback.
class PortAudioOutput : public AudioOutput
{
public:
    // Chooses the device and its format now; opens nothing yet. Control thread.
    PortAudioOutput();
    ~PortAudioOutput() override;

    // The format the current default device would be opened in: its default rate,
    // stereo; 44.1 kHz stereo when there is no device. Control thread.
    static AudioFormat defaultDeviceFormat();
    // The same, but nothing when there is no device, for callers that choose their
    // own format then (an offline render keeps the song's rate). Control thread.
    static std::optional<AudioFormat> currentDeviceFormat();

    AudioFormat format() const override;
    // Opens and starts the device. Throws AppError: "No audio output device is
    // available." or "The audio output couldn’t be started: " + PortAudio's reason.
    void start(AudioRenderTarget& target) override;
    // Never blocks for long: the stream stops on a worker, and one whose device has
    // gone is aborted and left to that worker.
    void stop() override;
    // True when the open stream's device has stopped pulling: the stream finished by
    // itself, or no pull came for several periods (at least 0.4 s).
    bool isLost() const override;
    bool isOffline() const override { return false; }
    uint64_t hostTimeNow() const override;
    // The opened stream's output latency; before opening, the device's default.
    double latencySeconds() const override;
    uint32_t deviceId() const override;
    // Nominal rate and output latency of the device (the stream's when open).
    OutputDeviceLatency measureLatency() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
