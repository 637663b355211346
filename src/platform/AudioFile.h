#pragma once

#include <QString>
#include <cstdint>
#include <memory>

// An audio file on disk, read or written as interleaved 32-bit float frames.
//
// Reading opens WAV, AIFF and MP3 (and whatever else libsndfile decodes); writing
// makes 24-bit PCM WAV or AIFF with clipping switched on, so float samples beyond
// ±1 are held at full scale rather than wrapping.
//
// One AudioFile is used by one thread at a time; distinct objects are independent.
// Every failure throws AppError with a text fit for the user.
class AudioFile {
public:
    enum class WriteFormat { wav, aiff };
    // How the samples are stored in the file (reading always gives float).
    enum class SampleFormat { pcm8, pcm16, pcm24, pcm32, float32, float64, other };

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    // Opens `path` for reading. Throws AppError (fileReadCorruptFile when the
    // contents are not audio, fileReadUnknown when the file cannot be opened).
    static AudioFile openForReading(const QString& path);

    // Creates (or truncates) `path` for writing 24-bit PCM at `sampleRate` Hz with
    // `channels` interleaved channels. Throws AppError (fileWriteUnknown).
    static AudioFile createForWriting(const QString& path, WriteFormat format, double sampleRate, int channels);

    // The format implied by a file name's extension: .aif/.aiff write AIFF, all else WAV.
    static WriteFormat formatForPath(const QString& path);

    const QString& path() const;
    int64_t frames() const;   // length in frames (per channel samples); 0 for a file being written
    double sampleRate() const;  // Hz
    int channels() const;
    SampleFormat sampleFormat() const;
    double durationSeconds() const;

    // The sample rates audio files really use. A header outside them lies (a damaged
    // or made-up file), and taking it at its word would have a render or a player
    // work at billions of frames a second.
    static constexpr double lowestUsualSampleRate = 8000;    // Hz
    static constexpr double highestUsualSampleRate = 384000; // Hz
    // Throws the format error (fileReadCorruptFile, "isn’t in a readable audio
    // format") when sampleRate() lies outside them.
    void requireUsualSampleRate() const;

    // Moves the read position to `frame` (clamped to [0, frames]). Throws on failure.
    void seek(int64_t frame);

    // Reads up to `frameCount` interleaved frames into `out` (room for
    // frameCount * channels() floats). Returns the frames read; 0 at the end.
    int64_t read(float* out, int64_t frameCount);

    // Writes `frameCount` interleaved frames. Throws AppError(fileWriteUnknown).
    void write(const float* in, int64_t frameCount);

    // Flushes and closes; further calls fail. Called by the destructor too.
    void close();

private:
    struct Impl;
    explicit AudioFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};
