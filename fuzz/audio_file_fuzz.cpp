// Audio files as the song player, the stem player and the exports open them: the
// header, every frame that decodes, a seek, and the count of frames that really
// decode behind a header that may lie about the length; then the stem check that
// every stem from a separation passes, and the stem lane's overview.
#include "FuzzInput.h"

#include "audio/TempoAudioRenderer.h"
#include "cloud/StemCloud.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "separation/StemOverview.h"

#include <vector>

namespace
{
// Enough to pass every decoder's first frames; the input is small anyway. Reads stay
// small because a header may claim a thousand channels.
constexpr int64_t framesRead = 1 << 14;
constexpr int64_t framesPerRead = 256;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The name's extension is only a hint: the reader goes by the contents first.
    const QString path = fuzzinput::writeFile(QStringLiteral("input.mp3"), data, size);
    try {
        AudioFile file = AudioFile::openForReading(path);
        (void)file.durationSeconds();
        std::vector<float> samples(size_t(framesPerRead) * size_t(std::max(file.channels(), 1)));
        for (int64_t done = 0; done < framesRead;) {
            const int64_t got = file.read(samples.data(), framesPerRead);
            if (got <= 0)
                break;
            done += got;
        }
        file.seek(file.frames() / 2);
        (void)file.read(samples.data(), 1);
        (void)TempoAudioRenderer::decodableFrames(path);
    } catch (const AppError&) {
        // Refused with a text for the user: the expected outcome for most inputs.
    }
    if (StemCloud::isValidStem(path)) {
        try {
            (void)StemOverview::read(path);
        } catch (const AppError&) {
            // Shown as a lane without peaks.
        }
    }
    return 0;
}
