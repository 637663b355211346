#include "audio/TempoAnalysis.h"

#include "audio/TempoAudioRenderer.h"
#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace TempoAnalysis
{

namespace
{

constexpr int blockFrames = 512;
constexpr double tempoWindowSeconds = 90;
constexpr int64_t shortestReadableFrames = 8192; // this many or fewer: too short
constexpr int64_t fewestEstimatedFrames = 66048; // 129 blocks
constexpr double fastestBPM = 200;               // bounds of the lag search
constexpr double slowestBPM = 60;
constexpr int64_t tempoReadFrames = 64 * blockFrames;
constexpr int64_t peakReadFrames = 8192;

// Energy of one block: the squares are summed channel by channel, samples in
// order, because the tempo must not depend on how the frames were interleaved.
double blockEnergy(const float* interleaved, int channels)
{
    double sum = 0;
    for (int c = 0; c < channels; ++c)
        for (int s = 0; s < blockFrames; ++s) {
            const double x = interleaved[s * channels + c];
            sum += x * x;
        }
    const double meanSquare = sum / double(channels * blockFrames);
    return std::log(1 + 1000 * meanSquare);
}

// Energies of the whole 512-frame blocks in the first `frames` frames, read in
// chunks so memory stays small whatever the sample rate; a trailing partial block
// is dropped. Also gives the number of frames actually delivered.
std::vector<double> readBlockEnergies(AudioFile& file, int64_t frames, int64_t& delivered)
{
    const int channels = file.channels();
    std::vector<float> chunk(size_t(tempoReadFrames * channels));
    std::vector<double> energies;
    energies.reserve(size_t(frames / blockFrames));
    delivered = 0;
    int64_t pending = 0; // frames at the front of `chunk` not yet part of a block
    while (delivered < frames) {
        const int64_t want = std::min(frames - delivered, tempoReadFrames - pending);
        const int64_t got = file.read(chunk.data() + pending * channels, want);
        if (got <= 0)
            break;
        delivered += got;
        pending += got;
        int64_t used = 0;
        for (; pending - used >= blockFrames; used += blockFrames)
            energies.push_back(blockEnergy(chunk.data() + used * channels, channels));
        pending -= used;
        if (used > 0 && pending > 0)
            std::copy_n(chunk.data() + used * channels, pending * channels, chunk.data());
    }
    return energies;
}

} // namespace

double estimateBPM(const QString& url)
{
    AudioFile file = AudioFile::openForReading(url);
    file.requireUsualSampleRate();
    const double rate = file.sampleRate();
    const auto frames = int64_t(std::min(double(file.frames()), rate * tempoWindowSeconds));
    if (frames <= shortestReadableFrames)
        throw AppError::gorvane(1, QStringLiteral("Audio is too short."));
    if (file.channels() < 1)
        throw AppError::gorvane(2, QStringLiteral("Unsupported audio format."));

    int64_t delivered = 0;
    const std::vector<double> energy = readBlockEnergies(file, frames, delivered);
    if (delivered < fewestEstimatedFrames)
        throw AppError::gorvane(3, QStringLiteral("Not enough audio."));
    const auto blocks = int64_t(energy.size());

    // Onsets are the rises in energy only; a NaN difference counts as no rise.
    std::vector<double> onset(energy.size(), 0.0);
    for (int64_t b = 1; b < blocks; ++b) {
        const double rise = energy[size_t(b)] - energy[size_t(b - 1)];
        onset[size_t(b)] = rise >= 0 ? rise : 0;
    }

    const double blocksPerMinute = rate / blockFrames * 60;
    const int64_t shortestLag = std::max<int64_t>(1, int64_t(blocksPerMinute / fastestBPM));
    const int64_t longestLag = std::min<int64_t>(blocks / 2, int64_t(blocksPerMinute / slowestBPM));
    // At very high sample rates a short file leaves no lag to try.
    if (longestLag < shortestLag)
        throw AppError::gorvane(3, QStringLiteral("Not enough audio."));

    // Only a strictly better score moves the choice, so ties keep the shorter lag
    // (the faster tempo) and a NaN score never wins.
    int64_t bestLag = shortestLag;
    double bestScore = -std::numeric_limits<double>::infinity();
    for (int64_t lag = shortestLag; lag <= longestLag; ++lag) {
        double sum = 0;
        for (int64_t i = lag; i < blocks; ++i)
            sum += onset[size_t(i)] * onset[size_t(i - lag)];
        const double score = sum / double(blocks - lag);
        if (score > bestScore) {
            bestScore = score;
            bestLag = lag;
        }
    }
    return std::round(blocksPerMinute / double(bestLag) * 10) / 10;
}

Waveform makeWaveform(const QString& url, int columns, std::stop_token stop)
{
    AudioFile file = AudioFile::openForReading(url);
    file.requireUsualSampleRate();
    Waveform result;
    if (columns < 1)
        return result;
    result.peaks.assign(size_t(columns), 0.0f);
    // A cut-off file can keep a header that promises the whole song: it is drawn, and
    // timed, at the length that really plays.
    const int64_t length = TempoAudioRenderer::decodableFrames(url);
    if (length < 1)
        return result;

    const int channels = file.channels();
    const int64_t columnCount = columns;
    std::vector<float> buffer(size_t(peakReadFrames * channels));
    result.durationSeconds = double(length) / file.sampleRate();
    float* peaks = result.peaks.data();

    for (int64_t position = 0; position < length;) {
        if (stop.stop_requested())
            throw AppError::cancelled();
        const int64_t delivered = file.read(buffer.data(), std::min(length - position, peakReadFrames));
        if (delivered <= 0)
            break;
        // Walk runs of frames that share a column instead of dividing per frame. The
        // products are taken in 128 bits: a header may claim any length up to the
        // largest 64-bit count.
        using Wide = __int128;
        for (int64_t frame = 0; frame < delivered;) {
            const auto column = int64_t(Wide(position + frame) * columnCount / length);
            const auto nextColumnStart =
                int64_t((Wide(column + 1) * length + columnCount - 1) / columnCount);
            const int64_t runEnd = std::min(nextColumnStart - position, delivered);
            float loudest = peaks[column];
            for (const float* s = buffer.data() + frame * channels; s < buffer.data() + runEnd * channels;
                 ++s) {
                const float magnitude = std::fabs(*s);
                if (magnitude > loudest)
                    loudest = magnitude;
            }
            peaks[column] = loudest;
            frame = runEnd;
        }
        position += delivered;
    }
    return result;
}

std::vector<float> reducePeaks(const std::vector<float>& peaks, int factor)
{
    if (factor <= 1 || peaks.empty())
        return peaks;
    const size_t step = size_t(factor);
    std::vector<float> reduced((peaks.size() + step - 1) / step);
    for (size_t group = 0; group < reduced.size(); ++group) {
        const size_t begin = group * step;
        const size_t end = std::min(begin + step, peaks.size());
        float loudest = peaks[begin];
        for (size_t i = begin + 1; i < end; ++i)
            if (peaks[i] > loudest)
                loudest = peaks[i];
        reduced[group] = loudest;
    }
    return reduced;
}

} // namespace TempoAnalysis
