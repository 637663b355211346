/*
 * Splits a song into stem files with a Demucs model. The model is found, downloaded if files are
 * missing, loaded and matched to the layout's stem names first; a failure there returns a sentence
 * and no stem file has been started. Then the song is read whole and fitted to the model's rate
 * and channels. The separator hands its result block by block to a sink, which sums sources into
 * stems and pushes each through a StemOutput back to the song's rate, channels and exact length.
 * Failures from reading the song onwards are thrown, not returned.
 */
#include "DemucsStems.h"

#include "SongInput.h"
#include "StemWriter.h"

#include "DemucsCheckpointReader.h"
#include "DemucsDownload.h"
#include "DemucsModelFolder.h"
#include "DemucsSeparator.h"
#include "HTDemucs.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"

#include <samplerate.h>

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace
{

// Counted in frames, so buffers of this size are multiplied by the channel count.
constexpr int64_t readBlockFrames = 65536;

QString text(const std::string& bytes)
{
    return QString::fromUtf8(bytes.data(), qsizetype(bytes.size()));
}

QString downloadFailed(const QString& why)
{
    return QStringLiteral("Could not download the separation model (%1); the next separation will try again.")
        .arg(why);
}

QString unusable(const QString& why)
{
    return QStringLiteral("The separation model cannot be used (%1).").arg(why);
}

// The song whole, interleaved, as the decoder gives it.
std::vector<float> readSong(const QString& path, double& rate, int& channels, int64_t& frames)
{
    AudioFile input = songinput::open(path);
    rate = input.sampleRate();
    channels = input.channels();
    std::vector<float> samples;
    // The announced length only sizes the reservation, with a negative one taken as 0; the true
    // length is counted from what the reads give.
    samples.reserve(size_t(std::max<int64_t>(0, input.frames())) * size_t(channels));
    std::vector<float> block(size_t(readBlockFrames) * size_t(channels));
    frames = 0;
    for (;;) {
        const int64_t got = songinput::read(input, block.data(), readBlockFrames);
        if (got <= 0)
            break;
        // The last read may fill only part of the block, so just the frames it gave are copied;
        // the rest is left over from the read before.
        samples.insert(samples.end(), block.begin(), block.begin() + got * channels);
        frames += got;
    }
    if (frames <= 0)
        throw AppError(QStringLiteral("The song holds no audio."));
    // Non-finite samples count as silence, as in the built-in separator.
    for (float& sample : samples)
        if (!std::isfinite(sample))
            sample = 0;
    return samples;
}

// Interleaved `frames` at `from` Hz → interleaved at `to` Hz, the whole signal.
std::vector<float> resampled(const std::vector<float>& in, int64_t frames, int channels, double from,
                             double to, int64_t& outFrames)
{
    const double ratio = to / from;
    // Room for the exact length rounded up, plus 16 frames of slack for the converter: 1000 frames
    // from 22050 to 44100 Hz get 2016.
    std::vector<float> out(size_t(std::ceil(double(frames) * ratio) + 16) * size_t(channels));
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = long(frames);
    data.data_out = out.data();
    data.output_frames = long(out.size() / size_t(channels));
    data.src_ratio = ratio;
    data.end_of_input = 1;
    if (const int error = src_simple(&data, SRC_SINC_MEDIUM_QUALITY, channels))
        throw AppError(QStringLiteral("Could not convert the song's sample rate (%1).")
                           .arg(QString::fromUtf8(src_strerror(error))));
    // The converter reports how many frames it really made; the slack is cut off so that the
    // vector's size and the frame count agree.
    outFrames = data.output_frames_gen;
    out.resize(size_t(outFrames) * size_t(channels));
    return out;
}

// One stem on its way from the model's rate and channels to the song's.
class StemOutput
{
public:
    // Keeps a reference to the writer, which must outlive this object. Equal rates give a ratio of
    // exactly 1 and need no converter.
    StemOutput(StemWriter& writer, int modelChannels, int songChannels, double modelRate, double songRate,
               int64_t songFrames)
        : writer(writer), modelChannels(modelChannels), songChannels(songChannels),
          ratio(songRate / modelRate), remaining(songFrames)
    {
        if (ratio != 1.0) {
            int error = 0;
            converter = src_new(SRC_SINC_MEDIUM_QUALITY, modelChannels, &error);
            if (!converter)
                throw AppError(QStringLiteral("Could not convert the stems' sample rate (%1).")
                                   .arg(QString::fromUtf8(src_strerror(error))));
        }
    }
    ~StemOutput()
    {
        if (converter)
            src_delete(converter);
    }
    // The converter is a raw handle freed in the destructor, so a copy would free it twice.
    StemOutput(const StemOutput&) = delete;
    StemOutput& operator=(const StemOutput&) = delete;

    // `count` interleaved frames at the model's rate; `last` ends the stem.
    void push(const float* frames, int64_t count, bool last)
    {
        // Equal rates: frames pass straight on and `last` has no meaning, since nothing is held
        // back. The closing push with no frames ends in deliver(), which ignores a count of 0.
        if (!converter) {
            deliver(frames, count);
            return;
        }
        int64_t used = 0;
        for (;;) {
            // Sized for the input still to come, plus 4096 frames so that there is room for
            // held-back output even when no input is left.
            converted.resize(size_t(4096 + std::ceil(double(count - used) * ratio)) * size_t(modelChannels));
            SRC_DATA data{};
            data.data_in = frames + used * modelChannels;
            data.input_frames = long(count - used);
            data.data_out = converted.data();
            data.output_frames = long(converted.size() / size_t(modelChannels));
            data.src_ratio = ratio;
            data.end_of_input = last ? 1 : 0;
            if (const int error = src_process(converter, &data))
                throw AppError(QStringLiteral("Could not convert the stems' sample rate (%1).")
                                   .arg(QString::fromUtf8(src_strerror(error))));
            used += data.input_frames_used;
            deliver(converted.data(), data.output_frames_gen);
            // One pass may take only part of the input, so the loop runs until all of it is used.
            // At the end of the stem it also goes on until a pass gives nothing, because the
            // converter still holds the tail of its filter.
            if (used >= count && (!last || data.output_frames_gen == 0))
                break;
        }
    }

    // Silence up to the song's length, if the conversion gave a frame or two less.
    void finish()
    {
        // The silence is in the model's channels because deliver() maps it like any other audio.
        // With 10000 frames remaining it goes out as 4096, 4096 and 1808.
        const std::vector<float> silence(size_t(4096) * size_t(modelChannels), 0.0f);
        while (remaining > 0)
            deliver(silence.data(), std::min<int64_t>(remaining, 4096));
    }

private:
    StemWriter& writer;
    int modelChannels;
    int songChannels;
    double ratio;
    // Frames of the song not yet written. deliver() alone lowers it, and it never goes below 0.
    int64_t remaining;
    SRC_STATE* converter = nullptr;
    std::vector<float> converted;
    std::vector<float> mapped;

    // Writes at most the song's length, in the song's channels: a mono song gets
    // the mean of the model's channels; channels past the model's stay silent.
    void deliver(const float* frames, int64_t count)
    {
        // A conversion may give more frames than the song has; the surplus is dropped here, so the
        // stem does not run longer than the song.
        count = std::min(count, remaining);
        if (count <= 0)
            return;
        mapped.assign(size_t(count) * size_t(songChannels), 0.0f);
        for (int64_t i = 0; i < count; ++i) {
            const float* in = frames + i * modelChannels;
            float* out = mapped.data() + i * songChannels;
            // The mean rather than the sum keeps the level: 0.2 and 0.6 become 0.4.
            if (songChannels == 1) {
                float sum = 0;
                for (int c = 0; c < modelChannels; ++c)
                    sum += in[c];
                out[0] = sum / float(modelChannels);
            } else {
                for (int c = 0; c < std::min(songChannels, modelChannels); ++c)
                    out[c] = in[c];
            }
        }
        writer.write(mapped.data(), count);
        remaining -= count;
    }
};

} // namespace

std::optional<QString> separateWithDemucs(const DemucsStemsJob& job)
{
    const std::string folder = QFile::encodeName(job.modelFolder).toStdString();
    const std::string name = demucsModelForLayout(job.layout.toStdString());
    const DemucsDownloadSettings settings = demucsDownloadSettings();
    DemucsModelFiles files;
    try {
        files = findDemucsModel(folder, name, settings.releasedFileOverride);
    } catch (const std::runtime_error& error) {
        return unusable(text(error.what()));
    }

    if (!files.missing.empty()) {
        const std::atomic<bool> never{false};
        // No percentage equals -1, so the first call always reports.
        int shown = -1;
        const auto show = [&](double fraction) {
            const int percent = std::clamp(int(fraction * 100), 0, 100);
            if (percent != shown) {
                shown = percent;
                job.status(QStringLiteral("Downloading the separation model… %1 %").arg(percent));
            }
        };
        show(0);
        const double count = double(files.missing.size());
        // The files share one scale by number, not by size: half of the second of four files is (1
        // + 0.5) / 4, shown as 37 %.
        for (size_t i = 0; i < files.missing.size(); ++i) {
            try {
                downloadDemucsFile(
                    settings, folder, files.missing[i],
                    [&](double fraction) { show((double(i) + fraction) / count); }, never);
            } catch (const std::runtime_error& error) {
                return downloadFailed(text(error.what()));
            }
        }
    }

    job.status(QStringLiteral("Loading the separation model…"));
    std::optional<DemucsSeparator> separator;
    try {
        std::vector<std::unique_ptr<HTDemucs>> models;
        // A bag may hold several checkpoints; each becomes a model of its own, and the separator
        // takes them together with the bag's weights.
        for (const std::string& path : files.paths)
            models.push_back(std::make_unique<HTDemucs>(readDemucsCheckpoint(path)));
        separator.emplace(std::move(models), files.bag.weights, files.bag.segment, 0);
    } catch (const std::exception& error) {
        return unusable(text(error.what()));
    }

    // Each of the model's sources goes to the stem of its name; one the layout
    // lacks (a guitar from a six-source model in four stems) joins Other.
    const std::vector<std::string>& sources = separator->sources();
    // -1 marks a source that no stem name has matched yet.
    std::vector<int> stemOfSource(sources.size(), -1);
    const int other = int(job.names.indexOf(QStringLiteral("Other")));
    for (size_t s = 0; s < sources.size(); ++s) {
        for (int n = 0; n < job.names.size(); ++n)
            if (job.names[n].toLower().toStdString() == sources[s])
                stemOfSource[s] = n;
        if (stemOfSource[s] < 0)
            stemOfSource[s] = other;
    }
    // Several sources may share a stem, but a stem without any source would be a silent file, so
    // the model is turned down before anything is written.
    for (int n = 0; n < job.names.size(); ++n)
        if (std::find(stemOfSource.begin(), stemOfSource.end(), n) == stemOfSource.end())
            return unusable(QStringLiteral("it gives no %1 stem").arg(job.names[n].toLower()));

    double songRate = 0;
    int songChannels = 0;
    int64_t songFrames = 0;
    const std::vector<float> song = readSong(job.input, songRate, songChannels, songFrames);

    // The model's input: its channels (a mono song doubled, the first ones of a
    // larger song) at its rate, planar.
    const int modelChannels = separator->audioChannels();
    const double modelRate = separator->sampleRate();
    // Kept interleaved at first because the rate converter works on interleaved frames; the planar
    // copy is made afterwards.
    std::vector<float> fitted(size_t(songFrames) * size_t(modelChannels));
    for (int64_t i = 0; i < songFrames; ++i)
        for (int c = 0; c < modelChannels; ++c)
            fitted[size_t(i) * size_t(modelChannels) + size_t(c)] =
                song[size_t(i) * size_t(songChannels) + size_t(std::min(c, songChannels - 1))];
    int64_t modelFrames = songFrames;
    if (modelRate != songRate)
        fitted = resampled(fitted, songFrames, modelChannels, songRate, modelRate, modelFrames);
    // Planar: frame i of channel c lies at c × modelFrames + i, so with 1000 frames, frame 5 of
    // channel 1 is at 1005.
    std::vector<float> mix(fitted.size());
    for (int64_t i = 0; i < modelFrames; ++i)
        for (int c = 0; c < modelChannels; ++c)
            mix[size_t(c) * size_t(modelFrames) + size_t(i)] =
                fitted[size_t(i) * size_t(modelChannels) + size_t(c)];
    fitted = {};

    // Declared before the outputs, which refer to the writers, so that the writers are destroyed
    // after them. Each writer has its own allocation, so the references hold while the vector
    // grows.
    std::vector<std::unique_ptr<StemWriter>> writers;
    std::vector<std::unique_ptr<StemOutput>> outputs;
    for (const QString& stem : job.names) {
        writers.push_back(std::make_unique<StemWriter>(job.folder, stem + QLatin1Char('.') + job.format, stem,
                                                       songRate, songChannels, job.ffmpeg));
        outputs.push_back(std::make_unique<StemOutput>(*writers.back(), modelChannels, songChannels,
                                                       modelRate, songRate, songFrames));
    }

    std::vector<std::vector<float>> block(size_t(job.names.size()));
    // Gets `count` frames as [source][channel][frame], adds each source to its stem's interleaved
    // buffer and pushes the stems on. The buffers start from zero each time because two sources
    // may land in one stem.
    const auto sink = [&](int64_t, int64_t count, const float* stems) {
        for (auto& frames : block)
            frames.assign(size_t(count) * size_t(modelChannels), 0.0f);
        for (size_t s = 0; s < sources.size(); ++s) {
            std::vector<float>& into = block[size_t(stemOfSource[s])];
            for (int c = 0; c < modelChannels; ++c) {
                // For source 2, channel 1 of a stereo model and 1000 frames, the plane starts at
                // (2 × 2 + 1) × 1000 = 5000.
                const float* plane = stems + (s * size_t(modelChannels) + size_t(c)) * size_t(count);
                for (int64_t i = 0; i < count; ++i)
                    into[size_t(i) * size_t(modelChannels) + size_t(c)] += plane[i];
            }
        }
        for (size_t n = 0; n < outputs.size(); ++n)
            outputs[n]->push(block[n].data(), count, false);
    };
    int shown = -1;
    const auto progress = [&](double fraction) {
        // Held at 99 because the stems still have to be finished and committed; 100% is reported
        // after that.
        const int percent = std::clamp(int(fraction * 100), 0, 99);
        if (percent != shown) {
            shown = percent;
            job.status(QStringLiteral("Separating stems… %1%").arg(percent));
        }
    };
    progress(0);
    // A stop ends this process by its signal's default action; nothing sets this.
    const std::atomic<bool> never{false};
    try {
        // The sink runs inside this call, so a stem that cannot be written surfaces here too; an
        // AppError keeps its own message, other exceptions are wrapped in one.
        separator->separate(mix.data(), modelFrames, sink, progress, never);
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& error) {
        throw AppError(QStringLiteral("The separation failed: %1").arg(text(error.what())));
    }
    // The sink never marks a block as the last, so the converters are drained here. Padding comes
    // after that, or the tail would be replaced by silence.
    for (auto& output : outputs) {
        output->push(nullptr, 0, true);
        output->finish();
    }
    if (job.format == QLatin1String("mp3"))
        job.status(QStringLiteral("Finishing the MP3 stems…"));
    // All writers finish before the first one commits, so an exception from finishing any stem
    // leaves none committed.
    for (auto& writer : writers)
        writer->finish();
    for (auto& writer : writers)
        writer->commit();
    job.status(QStringLiteral("Separating stems… 100%"));
    return std::nullopt;
}
