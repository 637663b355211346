#pragma once

#include "audio/StemMixer.h"

#include <QString>

#include <optional>

// What the stem lanes read of the stem player and do to it. The lanes' rules talk to
// this small face rather than to StemMixer itself, so their tests can record the
// order of every call. Times are seconds on the stems' timeline. Main thread.
class StemMixPort
{
public:
    virtual ~StemMixPort() = default;

    virtual double duration() const = 0;
    virtual bool isPlaying() const = 0;
    virtual bool loopEnabled() const = 0;
    virtual std::optional<StemLoopRange> loopRange() const = 0;
    // The heard position `aheadSeconds` from now; the cue while stopped.
    virtual double position(double aheadSeconds) const = 0;
    virtual bool isMuted(const QString& stem) const = 0;
    virtual bool isSoloed(const QString& stem) const = 0;
    virtual float volume(const QString& stem) const = 0;

    virtual void pause() = 0;
    virtual void playFromLoop() = 0;
    virtual void stop() = 0;
    virtual void setLoopEnabled(bool on) = 0;
    virtual void clearLoop() = 0;
    virtual void seek(double seconds) = 0;
    virtual void setLoop(double fromSeconds, double toSeconds) = 0;
    virtual void setMuted(const QString& stem, bool on) = 0;
    virtual void setSoloed(const QString& stem, bool on) = 0;
    virtual void setVolume(float volume, const QString& stem) = 0;
};

// The port onto the real stem player.
class StemMixerPort final : public StemMixPort
{
public:
    explicit StemMixerPort(StemMixer& mixer) : mixer(mixer) {}

    double duration() const override { return mixer.duration(); }
    bool isPlaying() const override { return mixer.isPlaying(); }
    bool loopEnabled() const override { return mixer.loopEnabled(); }
    std::optional<StemLoopRange> loopRange() const override { return mixer.loopRange(); }
    double position(double aheadSeconds) const override { return mixer.position(aheadSeconds); }
    bool isMuted(const QString& stem) const override { return mixer.muted().contains(stem); }
    bool isSoloed(const QString& stem) const override { return mixer.soloed().contains(stem); }
    float volume(const QString& stem) const override { return mixer.volume(stem); }

    void pause() override { mixer.pause(); }
    void playFromLoop() override { mixer.playFromLoop(); }
    void stop() override { mixer.stop(); }
    void setLoopEnabled(bool on) override { mixer.setLoopEnabled(on); }
    void clearLoop() override { mixer.clearLoop(); }
    void seek(double seconds) override { mixer.seek(seconds); }
    void setLoop(double fromSeconds, double toSeconds) override { mixer.setLoop(fromSeconds, toSeconds); }
    void setMuted(const QString& stem, bool on) override { mixer.setMuted(stem, on); }
    void setSoloed(const QString& stem, bool on) override { mixer.setSoloed(stem, on); }
    void setVolume(float volume, const QString& stem) override { mixer.setVolume(volume, stem); }

private:
    StemMixer& mixer;
};
