#include "cloud/StemCloud.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <QFile>
#include <sys/stat.h>

namespace
{

// A header-only WAV file is 44 bytes, so anything this small holds no audio.
constexpr int64_t minimumStemBytes = 45;

} // namespace

StemCloud::StemCloud(CloudCredentials credentials, Deployment deployment)
    : keys(std::move(credentials)), place(std::move(deployment))
{
}

bool StemCloud::isValidStem(const QString& path, std::optional<int64_t> expected,
                            const std::optional<StemAsset>& asset)
{
    struct stat info {
    };
    // lstat: a link is judged as itself, never by what it points at.
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode) || !S_ISREG(info.st_mode))
        return false;
    const int64_t size = info.st_size;
    if (size < minimumStemBytes)
        return false;
    const bool wavPack = asset && asset->format == StemAsset::Format::wv;
    if (!wavPack && expected && size != *expected)
        return false;

    try {
        const AudioFile file = AudioFile::openForReading(path);
        if (file.frames() < 1)
            return false;
        if (!wavPack)
            return true;
        return asset->frames && *asset->frames == file.frames() && file.channels() == 2 &&
               file.sampleRate() == 44100.0 && file.sampleFormat() == AudioFile::SampleFormat::float32;
    } catch (const AppError&) {
        return false;
    }
}
