#pragma once

#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <cstdint>

// The separator's reading of the song, with failures said the same way on every road.
namespace songinput
{

// Opens the song; throws AppError "Could not read the song. …".
inline AudioFile open(const QString& path)
{
    try {
        return AudioFile::openForReading(path);
    } catch (const AppError& error) {
        throw AppError(QStringLiteral("Could not read the song. ") + error.message());
    }
}

// Reads up to `frames` interleaved frames; 0 at the end. Throws as open().
inline int64_t read(AudioFile& song, float* into, int64_t frames)
{
    try {
        return song.read(into, frames);
    } catch (const AppError& error) {
        throw AppError(QStringLiteral("Could not read the song. ") + error.message());
    }
}

} // namespace songinput
