#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The building blocks of the hybrid transformer model: activations as planes of
// channels, the convolutions as matrix products through BLAS, norms and attention.
// Every function may be called from any thread; each call works on its own buffers.
// The element loops run on the OpenMP threads, the products on the BLAS threads.
namespace demucs
{

// Activations: `channels` planes of `rows` × `cols` values, row-major. The frequency
// branch keeps frequency in rows and time in columns; the time branch has one row.
struct Planes {
    int channels = 0;
    int rows = 1;
    int cols = 0;
    std::vector<float> data;

    Planes() = default;
    Planes(int channelCount, int rowCount, int colCount)
        : channels(channelCount), rows(rowCount), cols(colCount),
          data(static_cast<size_t>(channelCount) * rowCount * colCount)
    {
    }
    int64_t plane() const { return int64_t(rows) * cols; }
    float* channel(int c) { return data.data() + c * plane(); }
    const float* channel(int c) const { return data.data() + c * plane(); }
};

// Row-major C(M×N) = alpha·op(A)·op(B) + beta·C.
// Multiply-adds done by gemm() since the program started, for throughput figures.
uint64_t multiplyAddCount();

void gemm(bool transposeA, bool transposeB, int m, int n, int k, float alpha, const float* a, int lda,
          const float* b, int ldb, float beta, float* c, int ldc);

// Looks up a model tensor by name and checks its shape; the model's constructor
// hands one in so that the layers take their weights as they are built.
using WeightSource =
    std::function<std::vector<float>(const std::string& name, const std::vector<int64_t>& shape)>;

// A 1×1 convolution (or a linear layer applied to planes): out = W·in + b.
struct PointConv {
    int in = 0, out = 0;
    std::vector<float> weight, bias;
    void load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
              bool convolution);
    Planes apply(const Planes& x) const;
};

// A convolution along one axis with a stride and zero padding: along the rows of
// each plane (frequency) or, for planes of one row, along the columns (time).
struct StridedConv {
    int in = 0, out = 0, kernel = 0, stride = 1, pad = 0;
    std::vector<float> weight, bias; // weight: out × (in·kernel)
    void load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
              int kernelSize, int strideSize, int padding, bool frequency);
    Planes apply(const Planes& x) const;
};

// The transposed convolution along the same axis; output positions [crop, crop + length).
struct TransposedConv {
    int in = 0, out = 0, kernel = 0, stride = 1;
    std::vector<float> weight, bias; // weight: kernel × out × in
    void load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
              int kernelSize, int strideSize, bool frequency);
    Planes apply(const Planes& x, int crop, int length) const;
};

// A stride-1 convolution keeping the planes' size: kernel rowKernel × colKernel,
// zero padding of half the kernel, dilation along the columns.
struct SameConv {
    int in = 0, out = 0, rowKernel = 1, colKernel = 1, dilation = 1;
    std::vector<float> weight, bias; // weight: (rowKernel·colKernel) × out × in
    void load(const WeightSource& source, const std::string& name, int inChannels, int outChannels,
              int rowKernelSize, int colKernelSize, int colDilation, bool twoDimensional);
    Planes apply(const Planes& x) const;
};

// GroupNorm: statistics over each group of channels and the whole plane, or with
// `perRow` over all channels of each row separately (a plane row is then one sample).
struct GroupNorm {
    int groups = 1;
    bool perRow = false;
    std::vector<float> weight, bias;
    void load(const WeightSource& source, const std::string& name, int channels, int groupCount,
              bool eachRow);
    void apply(Planes& x) const;
};

// The residual branch of the encoder and decoder layers: per depth a dilated
// convolution over time, GroupNorm, GELU, 1×1 convolution, GroupNorm, GLU and a scale.
struct DConv {
    struct Layer {
        SameConv conv;
        GroupNorm norm1;
        PointConv expand;
        GroupNorm norm2;
        std::vector<float> scale;
    };
    std::vector<Layer> layers;
    void load(const WeightSource& source, const std::string& name, int channels, int depth, double compress,
              bool frequency);
    void apply(Planes& x) const;
};

void gelu(float* x, int64_t count);
void relu(float* x, int64_t count);
// Gated linear unit over channels: out[c] = x[c] · sigmoid(x[c + C/2]).
Planes glu(const Planes& x);
// x += y.
void add(Planes& x, const Planes& y);

// Tokens: count × dim row-major.
struct Tokens {
    int count = 0;
    int dim = 0;
    std::vector<float> data;
    Tokens() = default;
    Tokens(int tokenCount, int tokenDim)
        : count(tokenCount), dim(tokenDim), data(size_t(tokenCount) * tokenDim)
    {
    }
    float* row(int i) { return data.data() + int64_t(i) * dim; }
    const float* row(int i) const { return data.data() + int64_t(i) * dim; }
};

struct Linear {
    int in = 0, out = 0;
    std::vector<float> weight, bias; // weight: out × in
    void load(const WeightSource& source, const std::string& name, int inFeatures, int outFeatures);
    Tokens apply(const Tokens& x) const;
};

struct LayerNorm {
    std::vector<float> weight, bias;
    void load(const WeightSource& source, const std::string& name, int dim);
    Tokens apply(const Tokens& x) const;
};

// GroupNorm with one group over all tokens and features (the layers' output norm).
struct TokenGroupNorm {
    std::vector<float> weight, bias;
    void load(const WeightSource& source, const std::string& name, int dim);
    void apply(Tokens& x) const;
};

// Multi-head attention with the packed input projection of the model's layers.
struct Attention {
    int dim = 0, heads = 1;
    std::vector<float> inWeight, inBias; // 3·dim × dim
    Linear outProj;
    void load(const WeightSource& source, const std::string& name, int featureDim, int headCount);
    Tokens apply(const Tokens& query, const Tokens& keyValue, bool self) const;
};

} // namespace demucs
