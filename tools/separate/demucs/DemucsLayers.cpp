/*
 * Implements the numeric layers of the network on the CPU: convolutions, normalisations,
 * activations, linear maps and attention. The load methods fetch weights by name and shape, some
 * reordering them so that apply can run as plain matrix products through gemm; load must come
 * before apply. Planes hold channel after channel of rows × cols values, Tokens one row of
 * features per token, and the products depend on both being contiguous. The loops around the
 * products are split with parallelFor so that slices write separate parts of the output. gemm also
 * feeds a process-wide count of multiply-adds.
 */
#include "DemucsLayers.h"

#include "DemucsThreads.h"

#include <algorithm>
#include <atomic>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace demucs
{

namespace
{

// Added to the variance under the square root, so constant input gives a finite factor (about 316)
// and not a division by zero.
constexpr float normEpsilon = 1e-5f;

// With twoDimensional the kernel spans rows and is one column wide. The trailing 1 changes the
// expected shape but not the number or order of the values.
std::vector<int64_t> convShape(int out, int in, int kernel, bool twoDimensional)
{
    return twoDimensional ? std::vector<int64_t>{out, in, kernel, 1} : std::vector<int64_t>{out, in, kernel};
}

// One bias per channel, added to every position of its plane. Threads take whole channels, so they
// do not share output.
void addBias(Planes& y, const std::vector<float>& bias)
{
    const int64_t plane = y.plane();
    parallelFor(y.channels, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int c = int(sliceBegin); c < int(sliceEnd); ++c) {
            float* p = y.channel(c);
            const float b = bias[c];
            for (int64_t i = 0; i < plane; ++i)
                p[i] += b;
        }
    });
}

// Along which axis a strided or transposed convolution runs: the rows of each
// plane (frequency), or for one-row planes the columns (time). Returns the axis
// length and the distance between its steps.
void convAxis(const Planes& x, int64_t& axis, int64_t& inner)
{
    // The row count decides, not the flag given to load. A 1 × 1000 plane gives axis 1000, inner
    // 1; a 512 × 336 plane gives axis 512, inner 336, since rows lie one row length apart.
    if (x.rows == 1) {
        axis = x.cols;
        inner = 1;
    } else {
        axis = x.rows;
        inner = x.cols;
    }
}

// Works from sums the caller gathered over `n` values, which may be more than the `count` changed
// here. For 1, 2, 3, 4 the sums are 10 and 30, so the mean is 2.5 and the variance 7.5 − 6.25 =
// 1.25; with weight 1 and bias 0 the value 4 becomes about 1.34.
void normalise(float* p, int64_t count, int64_t step, double sum, double squares, int64_t n, float weight,
               float bias)
{
    const double mean = sum / double(n);
    // Rounding can leave the difference slightly below zero for nearly constant input; the clamp
    // keeps the square root real.
    const double variance = std::max(0.0, squares / double(n) - mean * mean);
    const float scale = float(1.0 / std::sqrt(variance + normEpsilon)) * weight;
    // Subtracting the mean, scaling and adding the bias are folded into one multiply and one add
    // per value.
    const float shift = bias - float(mean) * scale;
    for (int64_t i = 0; i < count; ++i)
        p[i * step] = p[i * step] * scale + shift;
}

} // namespace

namespace
{
// Relaxed order is enough for this counter: it is a plain total and guards no other data.
std::atomic<uint64_t> multiplyAdds{0};
}

uint64_t multiplyAddCount()
{
    return multiplyAdds.load(std::memory_order_relaxed);
}

// Computes c = alpha·A·B + beta·c in row-major order, A being m × k and B k × n after any
// transposing. The lda, ldb and ldc values are distances between stored rows, which lets callers
// work on a block inside a wider matrix. `c` must not overlap the inputs.
void gemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc)
{
    // Widened before multiplying, because m·n·k easily exceeds an int: 512 × 100,000 × 512 is over
    // 26 billion.
    multiplyAdds.fetch_add(uint64_t(m) * uint64_t(n) * uint64_t(k), std::memory_order_relaxed);
    cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
                m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// A convolution of kernel size 1 and a linear layer hold the same out × in values; the flag only
// selects the shape the source is asked for.
void PointConv::load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
                     bool convolution)
{
    in = inChannels;
    out = outChannels;
    weight = source(name + ".weight",
                    convolution ? std::vector<int64_t>{out, in, 1} : std::vector<int64_t>{out, in});
    bias = source(name + ".bias", {out});
}

// Treats the input as an in × plane matrix with a column per position, so a single product mixes
// the channels everywhere at once. x must have `in` channels; this is not checked here.
Planes PointConv::apply(const Planes& x) const
{
    Planes y(out, x.rows, x.cols);
    const int n = int(x.plane());
    gemm(false, false, out, n, in, 1.f, weight.data(), in, x.data.data(), n, 0.f, y.data.data(), n);
    addBias(y, bias);
    return y;
}

void StridedConv::load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
                       int kernelSize, int strideSize, int padding, bool frequency)
{
    in = inChannels;
    out = outChannels;
    kernel = kernelSize;
    stride = strideSize;
    pad = padding;
    weight = source(name + ".weight", convShape(out, in, kernel, frequency));
    bias = source(name + ".bias", {out});
}

// Gathers the input windows into a matrix so that the whole convolution becomes one product.
Planes StridedConv::apply(const Planes& x) const
{
    int64_t axis = 0, inner = 0;
    convAxis(x, axis, inner);
    // The division drops a last window that does not fit. With axis 1000, padding 2, kernel 8 and
    // stride 4 this is 996 / 4 + 1 = 250.
    const int64_t outAxis = (axis + 2 * pad - kernel) / stride + 1;
    const int64_t columns = outAxis * inner;
    // The input's windows side by side: row (c, k) holds x[c, o·stride + k − pad] for every o.
    std::vector<float> windows(size_t(in) * kernel * columns);
    // A row stands for one input channel and kernel tap, numbered c·kernel + k, the order in which
    // the weights of an output channel are stored. No rearranging of weights is needed.
    parallelFor(in * kernel, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int row = int(sliceBegin); row < int(sliceEnd); ++row) {
            const int c = row / kernel, k = row % kernel;
            const float* src = x.channel(c);
            float* dst = windows.data() + int64_t(row) * columns;
            for (int64_t o = 0; o < outAxis; ++o) {
                // Positions in the padding become zeros: with padding 2, output 0 and tap 0 read
                // position −2. For frequency planes a step copies a whole row of `inner` values.
                const int64_t a = o * stride + k - pad;
                if (a < 0 || a >= axis)
                    std::memset(dst + o * inner, 0, sizeof(float) * inner);
                else
                    std::memcpy(dst + o * inner, src + a * inner, sizeof(float) * inner);
            }
        }
    });
    // The output keeps the layout convAxis found: one long row for time, or rows × the same
    // columns for frequency.
    Planes y = x.rows == 1 ? Planes(out, 1, int(outAxis)) : Planes(out, int(outAxis), x.cols);
    gemm(false, false, out, int(columns), in * kernel, 1.f, weight.data(), in * kernel, windows.data(),
         int(columns), 0.f, y.data.data(), int(columns));
    addBias(y, bias);
    return y;
}

// The shape is asked for with `in` first, the reverse of the ordinary convolutions, because
// PyTorch stores transposed weights that way.
void TransposedConv::load(const WeightSource& source, const std::string& name, int inChannels,
                          int outChannels, int kernelSize, int strideSize, bool frequency)
{
    in = inChannels;
    out = outChannels;
    kernel = kernelSize;
    stride = strideSize;
    // Stored in × out × kernel; one out × in matrix per kernel tap suits the products.
    const std::vector<float> stored = source(name + ".weight", convShape(in, out, kernel, frequency));
    weight.resize(stored.size());
    // With in 2, out 3 and kernel 4, the value for i = 1, o = 0, k = 2 moves from (1·3 + 0)·4 + 2
    // = 14 to (2·3 + 0)·2 + 1 = 13.
    for (int i = 0; i < in; ++i)
        for (int o = 0; o < out; ++o)
            for (int k = 0; k < kernel; ++k)
                weight[(size_t(k) * out + o) * in + i] = stored[(size_t(i) * out + o) * kernel + k];
    bias = source(name + ".bias", {out});
}

// `crop` drops that many positions from the start, and `length` fixes the output size and so cuts
// the end. Contributions are added into y, so the planes have to start at zero.
Planes TransposedConv::apply(const Planes& x, int crop, int length) const
{
    int64_t axis = 0, inner = 0;
    convAxis(x, axis, inner);
    const int64_t columns = axis * inner;
    Planes y = x.rows == 1 ? Planes(out, 1, length) : Planes(out, length, x.cols);
    std::vector<float> tap(size_t(out) * columns);
    // Taps run one after another and threads split the output channels, so overlapping
    // contributions are never added by two threads at once. `tap` is reused; beta 0 overwrites the
    // previous product.
    for (int k = 0; k < kernel; ++k) {
        gemm(false, false, out, int(columns), in, 1.f, weight.data() + size_t(k) * out * in, in,
             x.data.data(), int(columns), 0.f, tap.data(), int(columns));
        // Input position a lands on output position a·stride + k − crop.
        parallelFor(out, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int o = int(sliceBegin); o < int(sliceEnd); ++o) {
                const float* src = tap.data() + int64_t(o) * columns;
                float* dst = y.channel(o);
                for (int64_t a = 0; a < axis; ++a) {
                    // With stride 4 and crop 2, input 3 and tap 1 land on 12 + 1 − 2 = 11, while
                    // input 0 and tap 0 give −2 and are dropped.
                    const int64_t position = a * stride + k - crop;
                    if (position < 0 || position >= length)
                        continue;
                    float* d = dst + position * inner;
                    const float* s = src + a * inner;
                    for (int64_t i = 0; i < inner; ++i)
                        d[i] += s[i];
                }
            }
        });
    }
    addBias(y, bias);
    return y;
}

// Without twoDimensional the requested shape leaves out rowKernel, so rowKernel has to be 1 for
// the weights to fill the taps.
void SameConv::load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
                    int rowKernelSize, int colKernelSize, int colDilation, bool twoDimensional)
{
    in = inChannels;
    out = outChannels;
    rowKernel = rowKernelSize;
    colKernel = colKernelSize;
    dilation = colDilation;
    const std::vector<int64_t> shape = twoDimensional ? std::vector<int64_t>{out, in, rowKernel, colKernel}
                                                      : std::vector<int64_t>{out, in, colKernel};
    const std::vector<float> stored = source(name + ".weight", shape);
    // Taps are numbered row by row. The loops below move the tap index outermost, leaving one
    // contiguous out × in matrix per tap for apply.
    const int taps = rowKernel * colKernel;
    weight.resize(stored.size());
    for (int o = 0; o < out; ++o)
        for (int i = 0; i < in; ++i)
            for (int t = 0; t < taps; ++t)
                weight[(size_t(t) * out + o) * in + i] = stored[(size_t(o) * in + i) * taps + t];
    bias = source(name + ".bias", {out});
}

Planes SameConv::apply(const Planes& x) const
{
    Planes y(out, x.rows, x.cols);
    // With a single tap the weights already form one out × in matrix, so the padded copy is
    // skipped and the product goes straight into y.
    if (rowKernel == 1 && colKernel == 1) {
        const int n = int(x.plane());
        gemm(false, false, out, n, in, 1.f, weight.data(), in, x.data.data(), n, 0.f, y.data.data(), n);
        addBias(y, bias);
        return y;
    }
    // Zero-padded copy of the input; each kernel tap is then one product whose
    // input is the padded planes shifted by the tap's offset. The output keeps the
    // padded width (its last columns wrap around and are dropped).
    const int padRows = rowKernel / 2, padCols = dilation * (colKernel / 2);
    const int64_t width = x.cols + 2 * padCols;
    const int64_t paddedPlane = (x.rows + 2 * padRows) * width;
    // The tail gives later taps room to read past the last channel. With one row of 10 columns and
    // kernel 3, the width is 12, and the last tap reads from 2 up to 14, two values beyond the
    // plane.
    std::vector<float> padded(size_t(in) * paddedPlane + 2 * padCols + 1, 0.f);
    parallelFor(in, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int c = int(sliceBegin); c < int(sliceEnd); ++c)
            for (int r = 0; r < x.rows; ++r)
                std::memcpy(padded.data() + c * paddedPlane + (r + padRows) * width + padCols,
                            x.channel(c) + int64_t(r) * x.cols, sizeof(float) * x.cols);
    });
    const int64_t columns = x.rows * width;
    std::vector<float> wide(size_t(out) * columns);
    for (int kr = 0; kr < rowKernel; ++kr)
        for (int kc = 0; kc < colKernel; ++kc) {
            // The first tap overwrites `wide` with beta 0 and the others add to it. Shifting the
            // start pointer selects the tap's input without another copy; paddedPlane as the row
            // distance steps from channel to channel.
            const int t = kr * colKernel + kc;
            gemm(false, false, out, int(columns), in, 1.f, weight.data() + size_t(t) * out * in, in,
                 padded.data() + kr * width + kc * dilation, int(paddedPlane), t == 0 ? 0.f : 1.f,
                 wide.data(), int(columns));
        }
    parallelFor(out, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int o = int(sliceBegin); o < int(sliceEnd); ++o) {
            const float b = bias[o];
            for (int r = 0; r < x.rows; ++r) {
                // Column c of a wide row sums the padded columns c + kc·dilation. The middle tap
                // therefore falls on x's own column c, and the first x.cols values of the row are
                // the result.
                const float* src = wide.data() + o * columns + r * width;
                float* dst = y.channel(o) + int64_t(r) * x.cols;
                for (int c = 0; c < x.cols; ++c)
                    dst[c] = src[c] + b;
            }
        }
    });
    return y;
}

// The scale and bias are per channel in both modes; eachRow changes only which values share a mean
// and variance.
void GroupNorm::load(const WeightSource& source, const std::string& name, int channels, int groupCount,
                     bool eachRow)
{
    groups = groupCount;
    perRow = eachRow;
    weight = source(name + ".weight", {channels});
    bias = source(name + ".bias", {channels});
}

// Normalises in place. The channel count should divide evenly by `groups`, as the group size is an
// integer quotient.
void GroupNorm::apply(Planes& x) const
{
    const int per = x.channels / groups;
    const int64_t plane = x.plane();
    // `groups` plays no part in this mode: the channels of a row form a single group, so a row's
    // result does not depend on the other rows.
    if (perRow) {
        // One sample per row: statistics over every channel's row r.
        parallelFor(x.rows, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int r = int(sliceBegin); r < int(sliceEnd); ++r) {
                double sum = 0, squares = 0;
                for (int c = 0; c < x.channels; ++c) {
                    const float* p = x.channel(c) + int64_t(r) * x.cols;
                    for (int i = 0; i < x.cols; ++i) {
                        // Sums are kept in double, since adding many floats in single precision
                        // would lose the small ones.
                        sum += p[i];
                        squares += double(p[i]) * p[i];
                    }
                }
                for (int c = 0; c < x.channels; ++c)
                    normalise(x.channel(c) + int64_t(r) * x.cols, x.cols, 1, sum, squares,
                              int64_t(x.channels) * x.cols, weight[c], bias[c]);
            }
        });
        return;
    }
    // With 48 channels in 4 groups, `per` is 12 and group 1 covers channels 12 to 23.
    for (int g = 0; g < groups; ++g) {
        // Per-channel partial sums, added in channel order: the same result on any
        // number of threads.
        std::vector<double> sums(static_cast<size_t>(per)), squareSums(static_cast<size_t>(per));
        parallelFor(per, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int64_t i = sliceBegin; i < sliceEnd; ++i) {
                const float* p = x.channel(g * per + int(i));
                double channelSum = 0, channelSquares = 0;
                for (int64_t k = 0; k < plane; ++k) {
                    channelSum += p[k];
                    channelSquares += double(p[k]) * p[k];
                }
                sums[size_t(i)] = channelSum;
                squareSums[size_t(i)] = channelSquares;
            }
        });
        double sum = 0, squares = 0;
        for (int i = 0; i < per; ++i) {
            sum += sums[size_t(i)];
            squares += squareSums[size_t(i)];
        }
        // Starts only once the group's totals are complete, because it overwrites the values they
        // were taken from. Slices count from 0, so the group's first channel is added back.
        parallelFor(((g + 1) * per) - (g * per), [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int c = int(sliceBegin) + (g * per); c < int(sliceEnd) + (g * per); ++c)
                normalise(x.channel(c), plane, 1, sum, squares, plane * per, weight[c], bias[c]);
        });
    }
}

// The sign of `depth` is a switch: 3 gives three layers with dilations 1, 2 and 4, −3 gives three
// layers with dilation 1, and 0 gives none, which makes apply do nothing.
void DConv::load(const WeightSource& source, const std::string& name, int channels, int depth,
                 double compress, bool /*frequency*/)
{
    // Truncated to a whole number: 48 channels with a compression of 8 give 6 hidden ones.
    const int hidden = int(channels / compress);
    const bool dilate = depth > 0;
    layers.resize(size_t(std::abs(depth)));
    for (size_t d = 0; d < layers.size(); ++d) {
        // The numbers are positions in the stored sequence. 2 and 5 are not asked for: they fall
        // where apply runs gelu and glu, which have no weights.
        const std::string prefix = name + ".layers." + std::to_string(d) + ".";
        Layer& layer = layers[d];
        layer.conv.load(source, prefix + "0", channels, hidden, 1, 3, dilate ? 1 << d : 1, false);
        layer.norm1.load(source, prefix + "1", hidden, 1, true);
        layer.expand.load(source, prefix + "3", hidden, 2 * channels, true);
        layer.norm2.load(source, prefix + "4", 2 * channels, 1, true);
        layer.scale = source(prefix + "6.scale", {channels});
    }
}

// Every layer adds a correction to x, and the next layer works on the updated x. Shapes must come
// back unchanged: the expansion makes 2 · channels and glu halves them again.
void DConv::apply(Planes& x) const
{
    for (const Layer& layer : layers) {
        Planes y = layer.conv.apply(x);
        layer.norm1.apply(y);
        gelu(y.data.data(), int64_t(y.data.size()));
        y = layer.expand.apply(y);
        layer.norm2.apply(y);
        const Planes z = glu(y);
        const int64_t plane = x.plane();
        parallelFor(x.channels, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int c = int(sliceBegin); c < int(sliceEnd); ++c) {
                float* p = x.channel(c);
                const float* q = z.channel(c);
                // A learned factor per channel sets how strongly the layer's output counts.
                const float s = layer.scale[c];
                for (int64_t i = 0; i < plane; ++i)
                    p[i] += s * q[i];
            }
        });
    }
}

// The exact form x · Φ(x) through erf, not the tanh approximation, so results match weights
// trained with it. For x = 1 it gives 0.5 · (1 + 0.6827) ≈ 0.841.
void gelu(float* x, int64_t count)
{
    parallelFor(count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int64_t i = int64_t(sliceBegin); i < int64_t(sliceEnd); ++i)
            x[i] = 0.5f * x[i] * (1.f + std::erf(x[i] * float(M_SQRT1_2)));
    });
}

// Works in place. A NaN stays NaN, because std::max returns its first argument when the comparison
// is false.
void relu(float* x, int64_t count)
{
    parallelFor(count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int64_t i = int64_t(sliceBegin); i < int64_t(sliceEnd); ++i)
            x[i] = std::max(x[i], 0.f);
    });
}

// The second half of the channels gates the first through a sigmoid: a = 2 with b = 0 gives 1. For
// a very negative b the exponential becomes infinite and a finite a gives 0.
Planes glu(const Planes& x)
{
    const int half = x.channels / 2;
    Planes y(half, x.rows, x.cols);
    const int64_t plane = x.plane();
    parallelFor(half, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int c = int(sliceBegin); c < int(sliceEnd); ++c) {
            const float* a = x.channel(c);
            const float* b = x.channel(c + half);
            float* d = y.channel(c);
            for (int64_t i = 0; i < plane; ++i)
                d[i] = a[i] / (1.f + std::exp(-b[i]));
        }
    });
    return y;
}

// Adds value by value over the raw data, so y must hold at least as many values as x, in the same
// layout.
void add(Planes& x, const Planes& y)
{
    const int64_t n = int64_t(x.data.size());
    float* p = x.data.data();
    const float* q = y.data.data();
    parallelFor(n, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int64_t i = int64_t(sliceBegin); i < int64_t(sliceEnd); ++i)
            p[i] += q[i];
    });
}

void Linear::load(const WeightSource& source, const std::string& name, int inFeatures, int outFeatures)
{
    in = inFeatures;
    out = outFeatures;
    weight = source(name + ".weight", {out, in});
    bias = source(name + ".bias", {out});
}

// Tokens are rows here, so the stored out × in weights are transposed in the product, giving count
// × out without a rearranged copy.
Tokens Linear::apply(const Tokens& x) const
{
    Tokens y(x.count, out);
    gemm(false, true, x.count, out, in, 1.f, x.data.data(), in, weight.data(), in, 0.f, y.data.data(), out);
    parallelFor(x.count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int i = int(sliceBegin); i < int(sliceEnd); ++i) {
            float* r = y.row(i);
            for (int j = 0; j < out; ++j)
                r[j] += bias[j];
        }
    });
    return y;
}

void LayerNorm::load(const WeightSource& source, const std::string& name, int dim)
{
    weight = source(name + ".weight", {dim});
    bias = source(name + ".bias", {dim});
}

// Works on a copy, leaving x untouched. Mean and variance come from the features of one token, so
// tokens do not influence each other.
Tokens LayerNorm::apply(const Tokens& x) const
{
    Tokens y = x;
    parallelFor(y.count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int i = int(sliceBegin); i < int(sliceEnd); ++i) {
            float* r = y.row(i);
            double sum = 0, squares = 0;
            for (int j = 0; j < y.dim; ++j) {
                sum += r[j];
                squares += double(r[j]) * r[j];
            }
            const double mean = sum / y.dim;
            const double variance = std::max(0.0, squares / y.dim - mean * mean);
            const float inv = float(1.0 / std::sqrt(variance + normEpsilon));
            for (int j = 0; j < y.dim; ++j)
                r[j] = (r[j] - float(mean)) * inv * weight[j] + bias[j];
        }
    });
    return y;
}

void TokenGroupNorm::load(const WeightSource& source, const std::string& name, int dim)
{
    weight = source(name + ".weight", {dim});
    bias = source(name + ".bias", {dim});
}

// One mean and one variance serve the whole sequence, in place. With weight 1 and bias 0, the
// tokens (1, 1) and (3, 3) become about (−1, −1) and (1, 1), where LayerNorm would turn both into
// zeros.
void TokenGroupNorm::apply(Tokens& x) const
{
    // Per-token partial sums, added in token order: the same result on any number of threads.
    std::vector<double> sums(static_cast<size_t>(x.count)), squareSums(static_cast<size_t>(x.count));
    parallelFor(x.count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int64_t i = sliceBegin; i < sliceEnd; ++i) {
            const float* r = x.row(int(i));
            double rowSum = 0, rowSquares = 0;
            for (int j = 0; j < x.dim; ++j) {
                rowSum += r[j];
                rowSquares += double(r[j]) * r[j];
            }
            sums[size_t(i)] = rowSum;
            squareSums[size_t(i)] = rowSquares;
        }
    });
    // This sum stays on one thread on purpose: floating-point addition depends on its order.
    double sum = 0, squares = 0;
    for (int i = 0; i < x.count; ++i) {
        sum += sums[size_t(i)];
        squares += squareSums[size_t(i)];
    }
    // Counts every feature of every token; widened first so that a long sequence cannot overflow
    // an int.
    const int64_t n = int64_t(x.count) * x.dim;
    const double mean = sum / double(n);
    const double variance = std::max(0.0, squares / double(n) - mean * mean);
    const float inv = float(1.0 / std::sqrt(variance + normEpsilon));
    parallelFor(x.count, [&](int64_t sliceBegin, int64_t sliceEnd) {
        for (int i = int(sliceBegin); i < int(sliceEnd); ++i) {
            float* r = x.row(i);
            for (int j = 0; j < x.dim; ++j)
                r[j] = (r[j] - float(mean)) * inv * weight[j] + bias[j];
        }
    });
}

void Attention::load(const WeightSource& source, const std::string& name, int featureDim, int headCount)
{
    dim = featureDim;
    heads = headCount;
    // The query, key and value projections are stacked in that order, dim rows apiece; apply
    // reaches them by offset.
    inWeight = source(name + ".in_proj_weight", {3 * dim, dim});
    inBias = source(name + ".in_proj_bias", {3 * dim});
    outProj.load(source, name + ".out_proj", dim, dim);
}

// With `self`, queries, keys and values all come from `query`, and only the count of keyValue is
// used, so it must have as many tokens as `query`. Otherwise keys and values are projected from
// keyValue.
Tokens Attention::apply(const Tokens& query, const Tokens& keyValue, bool self) const
{
    const int nq = query.count, nk = keyValue.count;
    // Projections: q in columns [0, dim) of `q`; k and v in [0, 2·dim) of `kv`.
    Tokens q(nq, self ? 3 * dim : dim);
    Tokens kvOwn;
    const float* kv = nullptr;
    int kvStride = 0;
    // One product makes the three projections side by side. With dim 512, a row holds q in columns
    // 0 to 511, k in 512 to 1023 and v in 1024 to 1535.
    if (self) {
        gemm(false, true, nq, 3 * dim, dim, 1.f, query.data.data(), dim, inWeight.data(), dim, 0.f,
             q.data.data(), 3 * dim);
        // Points into q's own buffer, so q must not be resized or replaced while the heads are
        // computed.
        kv = q.data.data() + dim;
        kvStride = 3 * dim;
    } else {
        gemm(false, true, nq, dim, dim, 1.f, query.data.data(), dim, inWeight.data(), dim, 0.f, q.data.data(),
             dim);
        // Declared outside the branch so that the buffer outlives it; `kv` points into it until
        // the last head is done.
        kvOwn = Tokens(nk, 2 * dim);
        gemm(false, true, nk, 2 * dim, dim, 1.f, keyValue.data.data(), dim,
             inWeight.data() + size_t(dim) * dim, dim, 0.f, kvOwn.data.data(), 2 * dim);
        kv = kvOwn.data.data();
        kvStride = 2 * dim;
    }
    const int qStride = q.dim;
    {
        float* qd = q.data.data();
        // Writing through this is allowed because `kv` points into q or kvOwn, both non-const
        // locals of this function.
        float* kvd = const_cast<float*>(kv);
        // In the self case this width covers all three parts, so the second loop is skipped;
        // running it would add the key and value biases twice.
        const int width = self ? 3 * dim : dim;
        parallelFor(nq, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int i = int(sliceBegin); i < int(sliceEnd); ++i)
                for (int j = 0; j < width; ++j)
                    qd[int64_t(i) * qStride + j] += inBias[j];
        });
        if (!self) {
            parallelFor(nk, [&](int64_t sliceBegin, int64_t sliceEnd) {
                for (int i = int(sliceBegin); i < int(sliceEnd); ++i)
                    for (int j = 0; j < 2 * dim; ++j)
                        kvd[int64_t(i) * kvStride + j] += inBias[dim + j];
            });
        }
    }
    // The head count has to divide dim evenly, or the last columns of `mixed` belong to no head.
    // For 512 and 8 heads this is 64, and the scale below is 1/8.
    const int headDim = dim / heads;
    const float scale = 1.f / std::sqrt(float(headDim));
    Tokens mixed(nq, dim);
    // One nq × nk matrix reused by the heads in turn, so its size does not grow with their number.
    std::vector<float> scores(size_t(nq) * nk);
    for (int h = 0; h < heads; ++h) {
        // A head is a band of headDim columns inside the full rows. The pointers pick the band and
        // the strides skip the rest, so nothing is copied.
        const float* qh = q.data.data() + h * headDim;
        const float* kh = kv + h * headDim;
        const float* vh = kv + dim + h * headDim;
        gemm(false, true, nq, nk, headDim, scale, qh, qStride, kh, kvStride, 0.f, scores.data(), nk);
        parallelFor(nq, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int i = int(sliceBegin); i < int(sliceEnd); ++i) {
                float* r = scores.data() + int64_t(i) * nk;
                // Subtracting the largest score leaves the softmax unchanged but keeps exp at 1 or
                // below and the sum at 1 or above. Scores 100 and 98 give 1 and 0.135, then 0.881
                // and 0.119. It needs at least one key.
                const float top = *std::max_element(r, r + nk);
                float sum = 0;
                for (int j = 0; j < nk; ++j) {
                    r[j] = std::exp(r[j] - top);
                    sum += r[j];
                }
                const float inv = 1.f / sum;
                for (int j = 0; j < nk; ++j)
                    r[j] *= inv;
            }
        });
        // Writes the weighted values into this head's own columns of `mixed`; the row distance
        // `dim` leaves the other heads' columns alone.
        gemm(false, false, nq, headDim, nk, 1.f, scores.data(), nk, vh, kvStride, 0.f,
             mixed.data.data() + h * headDim, dim);
    }
    // Until here the heads lie side by side without touching; this projection combines them.
    return outProj.apply(mixed);
}

} // namespace demucs
