/*
 * Builds the client from its credentials and deployment, and judges whether a file on disk is an
 * acceptable stem.
 */
#include "cloud/StemCloud.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "separation/StemFile.h"

StemCloud::StemCloud(CloudCredentials credentials, Deployment deployment)
    : keys(std::move(credentials)), place(std::move(deployment))
{
}

bool StemCloud::isValidStem(const QString& path, std::optional<int64_t> expected,
                            const std::optional<StemAsset>& asset)
{
    const bool wavPack = asset && asset->format == StemAsset::Format::wv;
    // A wv asset's size is that of the packed file, not of the decoded WAV that download() passes
    // here, so it is withheld.
    if (!StemFile::isValidStem(path, wavPack ? std::nullopt : expected))
        return false;
    if (!wavPack)
        return true;
    try {
        const AudioFile file = AudioFile::openForReading(path);
        // An asset without a frame count fails.
        return asset->frames && *asset->frames == file.frames() && file.channels() == 2 &&
               file.sampleRate() == 44100.0 && file.sampleFormat() == AudioFile::SampleFormat::float32;
    } catch (const AppError&) {
        return false;
    }
}
