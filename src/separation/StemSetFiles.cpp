/*
 * Answers questions about a folder of stems: whether a whole set is valid, which of the known sets
 * it holds, and whether a stem is shorter than the song. The first two rest on a check of each
 * file, while the length check decodes the files side by side and compares the results. Nothing is
 * kept between calls.
 */
#include "separation/StemSetFiles.h"

#include "audio/TempoAudioRenderer.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"
#include "separation/StemFile.h"
#include "separation/StemLayout.h"

#include <QDir>

#include <algorithm>
#include <future>
#include <vector>

namespace StemSetFiles
{

// Stops at the first stem that fails. An empty list of names counts as valid.
bool allValid(const QString& folder, const QStringList& stemNames, const QString& extension)
{
    const QDir dir(folder);
    for (const QString& name : stemNames) {
        if (!StemFile::isValidStem(dir.filePath(StemLayout::fileName(name, extension))))
            return false;
    }
    return true;
}

std::optional<QStringList> savedNames(const QString& folder, const QString& extension)
{
    // Six names are tried before four, since a full six-stem folder could also satisfy the shorter
    // list where the two share names.
    for (const QStringList* names : {&StemLayout::sixNames(), &StemLayout::fourNames()}) {
        if (allValid(folder, *names, extension))
            return *names;
    }
    return std::nullopt;
}

std::optional<QString> shortStem(const QString& folder, const QStringList& stemNames,
                                 const QString& extension, std::optional<double> songSeconds)
{
    const QDir dir(folder);
    std::vector<std::future<std::optional<DecodedLength>>> decoding;
    for (const QString& name : stemNames) {
        // All tasks are started before the first result is awaited, so the files are decoded in
        // parallel. Each task owns its path.
        decoding.push_back(
            std::async(std::launch::async, [path = dir.filePath(StemLayout::fileName(name, extension))] {
                try {
                    // An honest header shows the length at the cost of one seek; only a
                    // file whose data ends early is read through.
                    const AudioFile file = AudioFile::openForReading(path);
                    DecodedLength length;
                    length.sampleRate = file.sampleRate();
                    length.channels = file.channels();
                    length.frames = TempoAudioRenderer::decodableFrames(path);
                    return std::optional<DecodedLength>(length);
                } catch (const AppError&) {
                    // Only AppError is turned into "no length"; another exception comes out of
                    // `get` below.
                    return std::optional<DecodedLength>(); // does not decode: as short as can be
                }
            }));
    }
    // Collected in starting order, so `lengths[i]` belongs to `stemNames[i]`.
    std::vector<std::optional<DecodedLength>> lengths;
    for (auto& pending : decoding)
        lengths.push_back(pending.get());

    // The yardstick is the longest of the song and its stems. With no song length it starts at 0
    // and the stems are measured against each other: for 180, 180 and 95 seconds it is 180.
    double expected = songSeconds.value_or(0);
    for (const std::optional<DecodedLength>& length : lengths) {
        if (length)
            expected = std::max(expected, length->seconds());
    }
    for (size_t i = 0; i < lengths.size(); ++i) {
        // The test for zero matters when no length is known and every stem is empty, as `expected`
        // is then 0 too. The first short stem in list order is named.
        if (!lengths[i] || lengths[i]->seconds() <= 0 || !lengths[i]->matches(expected))
            return stemNames[qsizetype(i)];
    }
    return std::nullopt;
}

QString shortStemText(const QString& name)
{
    return QStringLiteral("The ") + name + QStringLiteral(" stem is not as long as the song.");
}

} // namespace StemSetFiles
