#pragma once

#include "platform/audio/AudioTypes.h"

#include <QString>
#include <cstdint>
#include <optional>

// Renders an audio file offline, as fast as the machine allows, through the same
// time-pitch processing that playback uses, into a 24-bit PCM file (WAV, or AIFF
// for an .aif/.aiff name). Two kinds of render:
//
// - a song render (no stem level) is made in the output device's format, so an
//   export sounds like what was heard, and runs two seconds past the stretched end
//   so the last notes ring out;
// - a stem render (a stem level from 0 to 1) is made in the stem's own format,
//   scaled by the level; at ratio 1 and pitch 0 the unit is bypassed.
// Both cut the time-pitch unit's start delay off their head, so exports of the same
// material line up with each other and with the source.
//
// Nothing is shared between renders: each builds its own engine graph, so renders
// of different files may run at the same time on different threads.
namespace TempoAudioRenderer
{

constexpr double minimumRate = 0.25;
constexpr double maximumRate = 4.0;
constexpr int64_t framesPerRender = 4096;
constexpr double songTailSeconds = 2.0;

// The time-pitch rate for a tempo ratio (target over original tempo): held between
// 0.25 and 4, with not-a-number giving 4. Pure; any thread.
double rateForRatio(double ratio);

// The frames a render writes: the source stretched by `rate` at `renderRate`, plus
// the tail for a song, rounded halves away from zero. Pure; any thread.
int64_t outputFrames(int64_t sourceFrames, double sourceRate, double renderRate, double rate, bool song);

// The format a song render uses: the output device's (`deviceFormat`), or, without a
// device, the song's own rate in stereo. Pure; any thread.
AudioFormat songRenderFormat(const std::optional<AudioFormat>& deviceFormat, double songSampleRate);

// The current output device's format, or nothing without a device. Main thread; may
// block briefly while the sound system is asked.
std::optional<AudioFormat> currentDeviceFormat();

// The frames of the audio file `path` that really decode: the length its header
// gives, or, when the data ends before that (a header may claim far more than the
// file holds), the frames up to where decoding stops; only then is the file read
// through. Throws AppError. Any thread; blocks while it reads.
int64_t decodableFrames(const QString& path);

// Renders `source` to `destination` at tempo ratio `ratio` and pitch shift
// `pitchCents` (100 = one semitone); `stemLevel` present makes a stem render.
// `deviceFormat` is the output device's format for a song render (see
// songRenderFormat); a stem render ignores it. Only the frames that decode are
// rendered, whatever the file's header claims. The destination is created (or
// truncated) before rendering begins and may hold a partial file when rendering
// fails. Throws AppError. Any thread; blocks until done.
void render(const QString& source, const QString& destination, double ratio, float pitchCents,
            std::optional<float> stemLevel, const std::optional<AudioFormat>& deviceFormat);

// The same for a stem (no device involved): `stemLevel` from 0 to 1. Any thread.
void renderStem(const QString& source, const QString& destination, double ratio, float pitchCents,
                float stemLevel);

} // namespace TempoAudioRenderer
