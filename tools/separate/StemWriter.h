#pragma once

#include <QString>
#include <cstdint>
#include <memory>

// Writes one stem file without ever leaving a half-written file under the stem's
// name: audio goes to a hidden temporary file in the same folder ("." + name +
// ".part"), and commit() renames it into place.
//
// WAV stems are written with libsndfile (24-bit PCM); MP3 stems are encoded by an
// ffmpeg child that reads raw 32-bit float frames from a pipe, so no full-length
// intermediate file is ever made. The encoder is sent SIGTERM if this process dies.
//
// One object is used by one thread. Every failure throws AppError with a text
// that names the stem.
class StemWriter
{
public:
    // `folder`/`fileName` is the final file ("Vocals.mp3"); `stemName` names it in
    // errors. `ffmpeg` is the encoder's path, used only for an ".mp3" file name.
    StemWriter(const QString& folder, const QString& fileName, const QString& stemName, double sampleRate,
               int channels, const QString& ffmpeg);
    ~StemWriter(); // discards the temporary file unless committed
    StemWriter(const StemWriter&) = delete;
    StemWriter& operator=(const StemWriter&) = delete;

    // Appends `frames` interleaved frames; may block while the encoder catches up.
    void write(const float* interleaved, int64_t frames);

    // Completes the temporary file (for MP3: ends the input and waits for ffmpeg),
    // then decodes it whole and fails unless it holds every frame written.
    void finish();

    // Renames the finished temporary file to the stem's name.
    void commit();

    // Stops the encoder if one runs and removes the temporary file.
    void discard();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
