/*
 * Splits a planar mix into stems, segment by segment. The constructor settles what a run relies
 * on: models that agree with each other, one weight row per model and a common segment length.
 * separate() then measures the whole mix, runs the models on overlapping normalised segments and
 * adds their output into a sliding window. Once a stretch of that window can get no further
 * contributions, it is averaged, scaled back and handed to the sink, so the memory for stems
 * depends on the segment length and not on the song's.
 */
#include "DemucsSeparator.h"

#include "DemucsThreads.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <stdexcept>
#include <thread>

namespace
{

// Consecutive segments overlap by a quarter of their length.
constexpr double overlap = 0.25;

} // namespace

DemucsSeparator::DemucsSeparator(std::vector<std::unique_ptr<HTDemucs>> models,
                                 std::vector<std::vector<float>> weights, double segmentSeconds, int threads)
    : models_(std::move(models)), weights_(std::move(weights))
{
    if (models_.empty())
        throw std::invalid_argument("A separation needs at least one model.");
    const HTDemucs& first = *models_.front();
    // Stem rows are found by source number, so the sources must also come in the same order.
    for (const auto& model : models_)
        if (model->sources() != first.sources() || model->sampleRate() != first.sampleRate() ||
            model->audioChannels() != first.audioChannels())
            throw std::invalid_argument("The models of a bag must have the same sources, rate and channels.");
    const size_t sourceCount = first.sources().size();
    if (weights_.empty())
        weights_.assign(models_.size(), std::vector<float>(sourceCount, 1.f));
    if (weights_.size() != models_.size())
        throw std::invalid_argument("A bag needs one row of weights per model.");
    for (const auto& row : weights_)
        if (row.size() != sourceCount ||
            std::any_of(row.begin(), row.end(), [](float w) { return !std::isfinite(w); }))
            throw std::invalid_argument("A bag needs one finite weight per source in each row.");
    // separate() divides by this total. A negative weight passes as long as the sum stays above 0:
    // 1.5 and -0.5 give 1.
    for (size_t s = 0; s < sourceCount; ++s) {
        float total = 0;
        for (const auto& row : weights_)
            total += row[s];
        if (!(total > 0))
            throw std::invalid_argument("The bag's weights for " + first.sources()[s] +
                                        " do not add up to more than 0.");
    }
    for (const auto& model : models_) {
        // Seconds are cut down to whole frames: 5 seconds at 44100 Hz give 220500. A value below
        // one frame becomes 0 and is refused.
        const int64_t frames =
            segmentSeconds > 0 ? int64_t(segmentSeconds * model->sampleRate()) : model->segmentFrames();
        if (frames <= 0 || frames > model->segmentFrames())
            throw std::invalid_argument("The segment may not be longer than the model's own.");
        // segmentFrames_ is still 0 at the first model, which thus sets the length the others must
        // match.
        if (segmentFrames_ && frames != segmentFrames_)
            throw std::invalid_argument("The models of a bag must have the same segment length.");
        segmentFrames_ = frames;
    }
    threads_ = threads > 0 ? threads : int(std::max(1u, std::thread::hardware_concurrency()));
}

DemucsSeparator::~DemucsSeparator() = default;

const std::vector<std::string>& DemucsSeparator::sources() const
{
    return models_.front()->sources();
}

int DemucsSeparator::sampleRate() const
{
    return models_.front()->sampleRate();
}

int DemucsSeparator::audioChannels() const
{
    return models_.front()->audioChannels();
}

void DemucsSeparator::separate(const float* mix, int64_t frames, const Sink& sink,
                               const std::function<void(double)>& progress, const std::atomic<bool>& stop)
{
    if (frames <= 0)
        return;
    // Both counts are process-wide, so they are set at the start of a run; another separator may
    // have changed them since construction.
    openblas_set_num_threads(threads_);
    demucs::setThreadCount(threads_);
    const int channels = audioChannels();
    const int sourceCount = int(sources().size());
    const int stemChannels = sourceCount * channels;
    const int64_t length = segmentFrames_;

    // Normalise by the mean and standard deviation of the channels' average.
    double sum = 0;
    std::vector<float> average(static_cast<size_t>(frames));
    for (int64_t n = 0; n < frames; ++n) {
        float v = 0;
        for (int c = 0; c < channels; ++c)
            v += mix[c * frames + n];
        average[size_t(n)] = v / float(channels);
        sum += average[size_t(n)];
    }
    const double mean = sum / double(frames);
    double squares = 0;
    for (float v : average)
        squares += (v - mean) * (v - mean);
    // The average is as long as the song, so its memory is given back before the segment buffers
    // are allocated.
    average.clear();
    average.shrink_to_fit();
    // Dividing by frames - 1 needs two frames, so a single one gets the deviation 0. The negated
    // test below also sends a NaN deviation to the silent path.
    const double deviation = frames > 1 ? std::sqrt(squares / double(frames - 1)) : 0;
    if (!(deviation > 0)) {
        // Nothing varies, so there is nothing to split: silent stems.
        const int64_t block = std::min<int64_t>(frames, length);
        const std::vector<float> silence(size_t(stemChannels) * size_t(block), 0.f);
        for (int64_t first = 0; first < frames; first += block)
            sink(first, std::min(block, frames - first), silence.data());
        progress(1.0);
        return;
    }
    const float meanF = float(mean);
    // The same two values undo the normalisation at the end, so the small term cancels out.
    const float scale = float(deviation) + 1e-8f;

    // Segments of 8 frames start 6 apart: a mix of 14 frames gets the offsets 0, 6 and 12.
    const int64_t stride = int64_t((1 - overlap) * double(length));
    std::vector<int64_t> offsets;
    for (int64_t offset = 0; offset < frames; offset += stride)
        offsets.push_back(offset);
    // A triangle peaking in the segment's middle.
    std::vector<float> weight(static_cast<size_t>(length));
    // A length of 5 gives a peak of 3 and the weights 1/3, 2/3, 1, 2/3, 1/3. No weight is 0, so a
    // frame covered by a single segment can still be divided by its sum.
    const int64_t peak = length - length / 2;
    for (int64_t i = 0; i < length; ++i)
        weight[size_t(i)] = float(i < length / 2 ? i + 1 : length - i) / float(peak);
    std::vector<float> totals(size_t(sourceCount), 0.f);
    for (const auto& row : weights_)
        for (int s = 0; s < sourceCount; ++s)
            totals[size_t(s)] += row[size_t(s)];

    // Frames [base, base + length) are still open: each model's weighted sum of its
    // segments, and the sum of the weights.
    int64_t base = 0;
    std::vector<std::vector<float>> sums(models_.size(),
                                         std::vector<float>(size_t(stemChannels) * size_t(length), 0.f));
    std::vector<float> weightSum(static_cast<size_t>(length), 0.f);
    std::vector<float> input(size_t(channels) * size_t(length));
    std::vector<float> finished;
    const double steps = double(offsets.size() * models_.size());
    double done = 0;
    for (size_t j = 0; j < offsets.size(); ++j) {
        const int64_t offset = offsets[j];
        const int64_t count = std::min(frames - offset, length);
        // A short last segment is centred in a full one, with the mix around it.
        const int64_t delta = length - count;
        // With length 8, 14 frames and offset 12, count is 2 and delta 6, so the input starts at
        // frame 9. The wanted output then begins at index 3, which is why src below skips delta /
        // 2.
        const int64_t start = offset - delta / 2;
        for (int c = 0; c < channels; ++c)
            for (int64_t n = 0; n < length; ++n) {
                const int64_t at = start + n;
                input[size_t(c * length + n)] =
                    at >= 0 && at < frames ? (mix[c * frames + at] - meanF) / scale : 0.f;
            }
        for (size_t m = 0; m < models_.size(); ++m) {
            const std::vector<float> out = models_[m]->forward(input.data(), length, &stop);
            float* acc = sums[m].data();
            // Slices are made of whole stem rows, so two threads do not add to the same row.
            demucs::parallelFor(stemChannels, [&](int64_t sliceBegin, int64_t sliceEnd) {
                for (int sc = int(sliceBegin); sc < int(sliceEnd); ++sc) {
                    const float* src = out.data() + int64_t(sc) * length + delta / 2;
                    float* dst = acc + int64_t(sc) * length + (offset - base);
                    for (int64_t k = 0; k < count; ++k)
                        dst[k] += weight[size_t(k)] * src[k];
                }
            });
            done += 1;
            progress(done / steps);
        }
        for (int64_t k = 0; k < count; ++k)
            weightSum[size_t(offset - base + k)] += weight[size_t(k)];

        // Frames before the next segment get nothing more.
        const int64_t end = j + 1 < offsets.size() ? offsets[j + 1] : frames;
        // base equals offset here, so ready is one stride, or what is left of the mix at the last
        // segment. It does not exceed count, so the weight sums used as divisors have been filled.
        const int64_t ready = end - base;
        finished.assign(size_t(stemChannels) * size_t(ready), 0.f);
        for (size_t m = 0; m < models_.size(); ++m)
            for (int sc = 0; sc < stemChannels; ++sc) {
                const float w = weights_[m][size_t(sc / channels)];
                const float* src = sums[m].data() + int64_t(sc) * length;
                float* dst = finished.data() + int64_t(sc) * ready;
                for (int64_t k = 0; k < ready; ++k)
                    dst[k] += src[k] / weightSum[size_t(k)] * w;
            }
        for (int sc = 0; sc < stemChannels; ++sc) {
            // With the weights 1 and 3 for a source, dst holds a + 3b, and dividing by 4 gives the
            // average.
            const float total = totals[size_t(sc / channels)];
            float* dst = finished.data() + int64_t(sc) * ready;
            for (int64_t k = 0; k < ready; ++k)
                dst[k] = dst[k] / total * scale + meanF;
        }
        // The buffer is reused for the next segment, so a sink that keeps the stems must copy
        // them.
        sink(base, ready, finished.data());
        // Slide the open window on.
        for (auto& acc : sums)
            for (int sc = 0; sc < stemChannels; ++sc) {
                float* row = acc.data() + int64_t(sc) * length;
                // The ranges may overlap; std::copy allows that because the target starts before
                // the source. The cleared tail takes the frames that the next segment is the first
                // to reach.
                std::copy(row + ready, row + length, row);
                std::fill(row + length - ready, row + length, 0.f);
            }
        std::copy(weightSum.begin() + ready, weightSum.end(), weightSum.begin());
        std::fill(weightSum.end() - ready, weightSum.end(), 0.f);
        base = end;
    }
}
