#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <vector>

// Audio fixtures made at test time. Every writer makes a 24-bit PCM file (WAV, or
// AIFF for an .aif/.aiff name) and returns its path.
namespace fixtures
{

struct Audio {
    std::vector<float> samples; // interleaved
    double sampleRate = 44100;
    int channels = 2;
    int64_t frames() const { return channels ? int64_t(samples.size()) / channels : 0; }
    float at(int64_t frame, int channel = 0) const { return samples[size_t(frame * channels + channel)]; }
};

// Writes `audio` to `path`.
QString write(const QString& path, const Audio& audio);

// Rewrites the sample rate (and the byte rate that follows from it) in the header of
// the WAV file at `path`, leaving the samples as they are: a header that lies.
void setWavSampleRate(const QString& path, quint32 rate);

// Reads a whole file (any format libsndfile reads) as floats.
Audio read(const QString& path);

// A signal sampled by a generator: value(frame, channel) for `frames` frames.
Audio generate(int64_t frames, double sampleRate, int channels,
               const std::function<float(int64_t frame, int channel)>& value);

// A sine at `hz`, `amplitude` peak, the same on every channel.
Audio sine(double hz, double seconds, double sampleRate = 44100, int channels = 2, float amplitude = 0.5f);

// Digital silence.
Audio silence(int64_t frames, double sampleRate = 44100, int channels = 2);

// A click track: a 5 ms decaying 1 kHz burst on every beat at `bpm`, starting at
// `offsetSeconds`.
Audio clickTrack(double bpm, double seconds, double sampleRate = 44100, int channels = 2,
                 double offsetSeconds = 0.0);

// A sustained harmonic triad (root, third, fifth, each with six decaying
// harmonics) on `tonic` (0 = C … 11 = B) in major or minor, tuned `cents` away from
// A4 = 440 Hz, in the octave above middle C with the root doubled an octave below.
Audio chord(int tonic, bool minor, double cents, double seconds, double sampleRate = 44100, int channels = 2);

// The notes of the key's scale played one after another as harmonic tones
// (tonic-weighted), repeated to fill `seconds`.
Audio scaleMelody(int tonic, bool minor, double cents, double seconds, double sampleRate = 44100,
                  int channels = 2);

// A rising ramp whose sample value encodes the frame index: frame / (frames) in
// [0, 1) on every channel. Lets a test find missing or repeated frames.
Audio ramp(int64_t frames, double sampleRate = 44100, int channels = 2);

// Converts `sourcePath` to MP3 at `mp3Path` with ffmpeg; fails the test on error.
QString toMp3(const QString& sourcePath, const QString& mp3Path);

// Writes a file of plain text under an audio name, for the paths where a file
// opens but holds no audio. Returns its path.
QString notAudio(const QString& path);

// Frequency of a MIDI note with an offset in cents from A4 = 440 Hz.
double noteHz(int midiNote, double cents = 0.0);

} // namespace fixtures
