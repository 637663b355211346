/*
 * Runs a hybrid transformer Demucs network on one segment of audio. The constructor turns the
 * checkpoint's options into layer sizes, refuses what it cannot run and takes the weights by name
 * until none is left over. forward() sends the audio through two branches, one over the
 * spectrogram and one over the waveform. Both are encoded, exchange information in the
 * transformer's cross layers, and are decoded with the encoders' outputs, kept on a stack, as skip
 * connections. The branches meet again as waveforms, which are summed.
 */
#include "HTDemucs.h"

#include "DemucsLayers.h"
#include "DemucsSpectrogram.h"
#include "DemucsThreads.h"

#include <cmath>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

using namespace demucs;

namespace
{

// Being [[noreturn]], it lets number() and flag() end on a refusal without a return value.
[[noreturn]] void refuse(const std::string& message)
{
    throw std::runtime_error("This Demucs model cannot be used: " + message);
}

std::string describe(const std::vector<int64_t>& shape)
{
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < shape.size(); ++i)
        out << (i ? ", " : "") << shape[i];
    out << "]";
    return out.str();
}

// The model's keyword arguments as this implementation runs them. Defaults are the
// model's own, for checkpoints that leave an option out.
struct Options {
    std::vector<std::string> sources;
    int audioChannels = 2;
    int channels = 48;
    // Factor between the channel counts of successive layers: 48 channels and a growth of 2 give
    // 48, 96, 192 and 384 over four layers.
    double growth = 2;
    int nfft = 4096;
    int depth = 4;
    bool rewrite = true;
    double freqEmb = 0.2;
    double embScale = 10;
    int kernelSize = 8;
    int stride = 4;
    int context = 1;
    int contextEnc = 0;
    // Layers from this index on get group normalisation, so with a depth of 4 the default leaves
    // it out.
    int normStarts = 4;
    int normGroups = 4;
    // Bit 0 turns dconvBranch on in the encoders and bit 1 in the decoders, so 3 means both.
    int dconvMode = 1;
    int dconvDepth = 2;
    double dconvComp = 8;
    // 0 keeps the transformer at the innermost layer's channel count.
    int bottomChannels = 0;
    int tLayers = 5;
    double tHiddenScale = 4.0;
    int tHeads = 8;
    bool tNormIn = true;
    bool tNormFirst = true;
    bool tNormOut = true;
    double tMaxPeriod = 10000.0;
    bool tLayerScale = true;
    bool tGelu = true;
    double tWeightPosEmbed = 1.0;
    bool tCrossFirst = false;
    int sampleRate = 44100;
    // The training segment in seconds, as a fraction when the checkpoint gives one.
    int64_t segmentNumerator = 10;
    int64_t segmentDenominator = 1;
    double segmentSeconds = 10;
};

bool isNumber(const PickleValue& v)
{
    return v.kind == PickleValue::Kind::Int || v.kind == PickleValue::Kind::Float ||
           v.kind == PickleValue::Kind::Bool || v.kind == PickleValue::Kind::Fraction;
}

// Converts the numeric kinds to a double: a Bool counts as 1 or 0, and a Fraction such as 39/5
// becomes 7.8.
double number(const std::string& key, const PickleValue& v)
{
    switch (v.kind) {
    case PickleValue::Kind::Int:
        return double(v.integer);
    case PickleValue::Kind::Bool:
        return v.boolean ? 1 : 0;
    case PickleValue::Kind::Float:
        return v.number;
    case PickleValue::Kind::Fraction:
        return double(v.integer) / double(v.denominator);
    default:
        refuse("option " + key + " is not a number");
    }
}

// Accepts whole numbers from `least` to 16777216, so the final cast to int loses nothing. A Float
// is refused even when its value is whole.
int integer(const std::string& key, const PickleValue& v, int least)
{
    if (v.kind != PickleValue::Kind::Int && v.kind != PickleValue::Kind::Bool)
        refuse("option " + key + " is not a whole number");
    const int64_t value = v.kind == PickleValue::Kind::Bool ? int64_t(v.boolean) : v.integer;
    if (value < least || value > (1 << 24))
        refuse("option " + key + " has the unsupported value " + std::to_string(value));
    return int(value);
}

// An Int of 0 or 1 also counts as a flag; 2 is refused rather than read as true.
bool flag(const std::string& key, const PickleValue& v)
{
    if (v.kind == PickleValue::Kind::Bool)
        return v.boolean;
    if (v.kind == PickleValue::Kind::Int && (v.integer == 0 || v.integer == 1))
        return v.integer == 1;
    refuse("option " + key + " is not true or false");
}

void require(bool supported, const std::string& key)
{
    if (!supported)
        refuse("option " + key + " has a value this engine does not support");
}

// An empty list is refused because the number of names sets how many output channels the outermost
// decoders have.
std::vector<std::string> names(const std::string& key, const PickleValue& v)
{
    if (v.kind != PickleValue::Kind::List || v.items.empty())
        refuse("option " + key + " is not a list of names");
    std::vector<std::string> out;
    for (const PickleValue& item : v.items) {
        if (item.kind != PickleValue::Kind::String || item.text.empty())
            refuse("option " + key + " is not a list of names");
        out.push_back(item.text);
    }
    return out;
}

// Lays the checkpoint's options over the defaults. A key is stored, checked for a value this code
// can run, ignored, or refused as unknown, so an unfamiliar option cannot change the model
// unnoticed. Limits that involve several options are tested after the loop, since the entries may
// come in any order.
Options parseOptions(const DemucsCheckpoint& checkpoint)
{
    if (checkpoint.modelClass != "HTDemucs")
        refuse("it is a " + checkpoint.modelClass +
               " model; this engine runs hybrid transformer (HTDemucs) models");
    if (checkpoint.kwargs.kind != PickleValue::Kind::Dict)
        refuse("its options are not a dictionary");
    Options o;
    bool haveSources = false;
    // The sources may come as the one positional argument; a `sources` keyword found later
    // replaces them.
    if (checkpoint.args.kind == PickleValue::Kind::List && !checkpoint.args.items.empty()) {
        if (checkpoint.args.items.size() > 1)
            refuse("it has more positional options than the sources");
        o.sources = names("sources", checkpoint.args.items[0]);
        haveSources = true;
    }
    // Options that only matter for training, for output paths other than complex
    // as channels, or for transformer variants that are refused below.
    static const std::set<std::string> ignored = {"wiener_iters",
                                                  "end_iters",
                                                  "wiener_residual",
                                                  "multi_freqs_depth",
                                                  "emb_smooth",
                                                  "time_stride",
                                                  "dconv_init",
                                                  "t_dropout",
                                                  "t_max_positions",
                                                  "t_weight_decay",
                                                  "t_lr",
                                                  "t_cape_mean_normalize",
                                                  "t_cape_augment",
                                                  "t_cape_glob_loc_scale",
                                                  "t_mask_type",
                                                  "t_mask_random_seed",
                                                  "t_sparse_attn_window",
                                                  "t_global_window",
                                                  "t_sparsity",
                                                  "t_auto_sparsity",
                                                  "rescale"};
    for (const auto& [key, v] : checkpoint.kwargs.entries) {
        if (ignored.count(key))
            continue;
        if (key == "sources") {
            o.sources = names(key, v);
            haveSources = true;
        } else if (key == "audio_channels")
            o.audioChannels = integer(key, v, 1);
        else if (key == "channels")
            o.channels = integer(key, v, 1);
        else if (key == "channels_time")
            require(v.kind == PickleValue::Kind::None, key);
        else if (key == "growth") {
            o.growth = number(key, v);
            require(o.growth >= 1 && o.growth <= 16, key);
        } else if (key == "nfft") {
            o.nfft = integer(key, v, 16);
            require(o.nfft % 4 == 0, key);
        } else if (key == "cac")
            require(flag(key, v), key);
        else if (key == "depth")
            o.depth = integer(key, v, 1);
        else if (key == "rewrite")
            o.rewrite = flag(key, v);
        else if (key == "multi_freqs")
            require(v.kind == PickleValue::Kind::None ||
                        (v.kind == PickleValue::Kind::List && v.items.empty()),
                    key);
        else if (key == "freq_emb") {
            o.freqEmb = number(key, v);
            require(o.freqEmb >= 0, key);
        } else if (key == "emb_scale")
            o.embScale = number(key, v);
        else if (key == "kernel_size")
            o.kernelSize = integer(key, v, 1);
        else if (key == "stride")
            o.stride = integer(key, v, 1);
        else if (key == "context")
            o.context = integer(key, v, 0);
        else if (key == "context_enc")
            o.contextEnc = integer(key, v, 0);
        else if (key == "norm_starts")
            o.normStarts = integer(key, v, 0);
        else if (key == "norm_groups")
            o.normGroups = integer(key, v, 1);
        else if (key == "dconv_mode") {
            o.dconvMode = integer(key, v, 0);
            require(o.dconvMode <= 3, key);
        } else if (key == "dconv_depth") {
            // Unlike integer(), this refuses a Bool and lets negative values through: -16 to 16
            // without 0.
            if (v.kind != PickleValue::Kind::Int || v.integer == 0 || std::abs(v.integer) > 16)
                refuse("option dconv_depth has an unsupported value");
            o.dconvDepth = int(v.integer);
        } else if (key == "dconv_comp") {
            o.dconvComp = number(key, v);
            require(o.dconvComp > 0, key);
        } else if (key == "bottom_channels")
            o.bottomChannels = integer(key, v, 0);
        else if (key == "t_layers")
            o.tLayers = integer(key, v, 0);
        else if (key == "t_emb")
            require(v.kind == PickleValue::Kind::String && v.text == "sin", key);
        else if (key == "t_hidden_scale") {
            o.tHiddenScale = number(key, v);
            require(o.tHiddenScale > 0, key);
        } else if (key == "t_heads")
            o.tHeads = integer(key, v, 1);
        else if (key == "t_norm_in")
            o.tNormIn = flag(key, v);
        else if (key == "t_norm_in_group" || key == "t_group_norm" || key == "t_sparse_self_attn" ||
                 key == "t_sparse_cross_attn")
            require(!flag(key, v), key);
        else if (key == "t_norm_first")
            o.tNormFirst = flag(key, v);
        else if (key == "t_norm_out")
            o.tNormOut = flag(key, v);
        else if (key == "t_max_period") {
            o.tMaxPeriod = number(key, v);
            require(o.tMaxPeriod > 1, key);
        } else if (key == "t_layer_scale")
            o.tLayerScale = flag(key, v);
        else if (key == "t_gelu")
            o.tGelu = flag(key, v);
        else if (key == "t_weight_pos_embed")
            o.tWeightPosEmbed = number(key, v);
        else if (key == "t_sin_random_shift")
            // A random shift of the positions would make the output unrepeatable.
            require(isNumber(v) && number(key, v) == 0, key);
        else if (key == "t_cross_first")
            o.tCrossFirst = flag(key, v);
        else if (key == "samplerate")
            o.sampleRate = integer(key, v, 1000);
        else if (key == "segment") {
            // The frame count is later worked out in whole numbers, so the value is kept as a
            // fraction: 39/5 stays as it is, 10 becomes 10/1 and 7.8 becomes 7800000/1000000.
            if (v.kind == PickleValue::Kind::Fraction) {
                o.segmentNumerator = v.integer;
                o.segmentDenominator = v.denominator;
            } else if (v.kind == PickleValue::Kind::Int) {
                o.segmentNumerator = v.integer;
                o.segmentDenominator = 1;
            } else if (v.kind == PickleValue::Kind::Float) {
                // Kept as a fraction of microseconds; only the frame count below matters.
                o.segmentNumerator = int64_t(std::llround(v.number * 1e6));
                o.segmentDenominator = 1000000;
            } else
                refuse("option segment is not a number");
            // The quotient is a whole-number division and rounds down, so 3599.5 seconds pass and
            // 3600 do not.
            require(o.segmentNumerator > 0 && o.segmentDenominator > 0 &&
                        o.segmentNumerator / o.segmentDenominator < 3600,
                    key);
        } else if (key == "use_train_segment")
            require(flag(key, v), key);
        else
            refuse("it has the unknown option " + key);
    }
    if (!haveSources)
        refuse("it names no sources");
    o.segmentSeconds = double(o.segmentNumerator) / double(o.segmentDenominator);
    // The frequency branch must keep more than one bin per layer: the variant that
    // merges the branches before the transformer is not built here.
    int64_t freqs = o.nfft / 2;
    // With nfft 4096, stride 4 and kernel 8 the bins run 2048, 512, 128, 32 and 8. A depth of 4
    // tests the first four and passes; a fifth layer would start with 8 bins, no more than the
    // kernel, and is refused.
    for (int index = 0; index < o.depth; ++index) {
        if (freqs <= o.kernelSize)
            refuse("option depth is too large for nfft " + std::to_string(o.nfft) +
                   " (the branches would merge before the transformer)");
        freqs /= o.stride;
    }
    // The layers pad by kernelSize / 4, which must come out whole. With kernel 8, padding 2 and
    // stride 4, n positions become n / 4 when 4 divides n.
    require(o.kernelSize % 4 == 0 && o.kernelSize >= o.stride, "kernel_size");
    return o;
}

// The checkpoint's state, handed out by name with the shape checked; afterwards
// every tensor must have been taken.
class StateReader
{
public:
    explicit StateReader(const std::map<std::string, DemucsTensor>& state) : state_(state) {}

    // Returns a copy, so what is handed out does not depend on the checkpoint's lifetime. The
    // number of values is compared with the shape's product as well, because a matching shape
    // alone does not show that the data is complete.
    std::vector<float> take(const std::string& name, const std::vector<int64_t>& shape)
    {
        const auto it = state_.find(name);
        if (it == state_.end())
            refuse("the tensor " + name + " is missing");
        if (it->second.shape != shape)
            refuse("the tensor " + name + " has the shape " + describe(it->second.shape) +
                   " where the options give " + describe(shape));
        int64_t count = 1;
        for (int64_t d : shape)
            count *= d;
        if (int64_t(it->second.values.size()) != count)
            refuse("the tensor " + name + " holds the wrong number of values");
        taken_.insert(name);
        return it->second.values;
    }

    // A tensor left over means that the options describe a different network from the one that was
    // saved; running it would give wrong stems without an error.
    void checkAllTaken() const
    {
        for (const auto& entry : state_)
            if (!taken_.count(entry.first))
                refuse("it has the tensor " + entry.first + ", which the options do not give");
    }

private:
    // Refers to the caller's map, which must outlive the reader.
    const std::map<std::string, DemucsTensor>& state_;
    std::set<std::string> taken_;
};

// One encoder step for either branch: a strided convolution, GELU, the optional dconv branch and
// an optional rewrite whose gated output has as many channels as went in. `frequency` decides
// whether the stride runs over the bins or over time.
struct EncoderLayer {
    bool frequency = true;
    int stride = 4;
    StridedConv conv;
    bool norm = false;
    GroupNorm norm1, norm2;
    bool rewrite = false;
    SameConv rewriteConv;
    bool dconv = false;
    DConv dconvBranch;

    void load(const WeightSource& w, const std::string& name, int chin, int chout, const Options& o,
              bool freq, bool useNorm)
    {
        frequency = freq;
        stride = o.stride;
        norm = useNorm;
        conv.load(w, name + ".conv", chin, chout, o.kernelSize, o.stride, o.kernelSize / 4, freq);
        if (norm)
            norm1.load(w, name + ".norm1", chout, o.normGroups, false);
        rewrite = o.rewrite;
        if (rewrite) {
            // A context of 1 gives a kernel of 3. The rewrite makes twice the channels because
            // glu() gates one half with the other and so brings the count back to chout.
            const int k = 1 + 2 * o.contextEnc;
            rewriteConv.load(w, name + ".rewrite", chout, 2 * chout, freq ? k : 1, k, 1, freq);
            if (norm)
                norm2.load(w, name + ".norm2", 2 * chout, o.normGroups, false);
        }
        dconv = (o.dconvMode & 1) != 0;
        if (dconv)
            dconvBranch.load(w, name + ".dconv", chout, o.dconvDepth, o.dconvComp, freq);
    }

    Planes apply(Planes x) const
    {
        // Without the extra columns the convolution would drop what lies beyond the last full
        // stride. With stride 4, 110250 columns are lengthened to 110252 and give 27563; the
        // matching decoder layer later cuts its output back to 110250.
        if (!frequency && x.cols % stride != 0) {
            Planes padded(x.channels, 1, x.cols + stride - x.cols % stride);
            for (int c = 0; c < x.channels; ++c)
                std::copy(x.channel(c), x.channel(c) + x.cols, padded.channel(c));
            x = std::move(padded);
        }
        Planes y = conv.apply(x);
        if (norm)
            norm1.apply(y);
        gelu(y.data.data(), int64_t(y.data.size()));
        if (dconv)
            dconvBranch.apply(y);
        if (!rewrite)
            return y;
        Planes z = rewriteConv.apply(y);
        if (norm)
            norm2.apply(z);
        return glu(z);
    }
};

// Mirrors an encoder layer: the skip is added first, the rewrite and dconv work at the incoming
// channel count, and the transposed convolution comes last. The norms swap roles with that: here
// norm1 belongs to the rewrite and norm2 to the convolution, the other way round from
// EncoderLayer.
struct DecoderLayer {
    bool frequency = true;
    bool last = false;
    int pad = 0;
    bool norm = false;
    bool rewrite = false;
    SameConv rewriteConv;
    GroupNorm norm1, norm2;
    bool dconv = false;
    DConv dconvBranch;
    TransposedConv convTr;

    void load(const WeightSource& w, const std::string& name, int chin, int chout, const Options& o,
              bool freq, bool useNorm, bool isLast)
    {
        frequency = freq;
        last = isLast;
        pad = o.kernelSize / 4;
        norm = useNorm;
        convTr.load(w, name + ".conv_tr", chin, chout, o.kernelSize, o.stride, freq);
        if (norm)
            norm2.load(w, name + ".norm2", chout, o.normGroups, false);
        rewrite = o.rewrite;
        if (rewrite) {
            const int k = 1 + 2 * o.context;
            rewriteConv.load(w, name + ".rewrite", chin, 2 * chin, freq ? k : 1, k, 1, freq);
            if (norm)
                norm1.load(w, name + ".norm1", 2 * chin, o.normGroups, false);
        }
        dconv = (o.dconvMode & 2) != 0;
        if (dconv)
            dconvBranch.load(w, name + ".dconv", chin, o.dconvDepth, o.dconvComp, freq);
    }

    // `length`: the time branch's length before the matching encoder layer.
    Planes apply(Planes x, const Planes& skip, int length) const
    {
        // The skip is the output of the encoder at the same level, so x must have that shape here.
        add(x, skip);
        Planes y;
        if (rewrite) {
            Planes z = rewriteConv.apply(x);
            if (norm)
                norm1.apply(z);
            y = glu(z);
        } else {
            y = std::move(x);
        }
        if (dconv)
            dconvBranch.apply(y);
        Planes z;
        if (frequency) {
            // With stride 4, kernel 8 and pad 2, 8 rows give full = 7 * 4 + 8 = 36. Cutting 2 at
            // both ends leaves 32, the row count that the matching encoder started from.
            const int full = (y.rows - 1) * convTr.stride + convTr.kernel;
            z = convTr.apply(y, pad, full - 2 * pad);
        } else {
            // The time length cannot be derived from y, because the encoder may have rounded it
            // up: 27563 columns would give 110252, while `length` says 110250.
            z = convTr.apply(y, pad, length);
        }
        if (norm)
            norm2.apply(z);
        // The outermost output is a signal that swings both ways. GELU would flatten its negative
        // side, so it is left out there.
        if (!last)
            gelu(z.data.data(), int64_t(z.data.size()));
        return z;
    }
};

// One layer of either branch: attention and then a two-step feed-forward network, with the result
// of each added to what went in. `cross` selects whether the tokens attended to come from the
// other branch, and normFirst whether normalisation stands before these parts or after the
// additions.
struct TransformerLayer {
    bool cross = false;
    bool normFirst = true;
    bool gelu = true;
    Attention attention;
    Linear linear1, linear2;
    LayerNorm norm1, norm2, norm3;
    bool normOut = false;
    TokenGroupNorm normOutLayer;
    bool layerScale = false;
    // One factor per channel: gamma1 scales the attention result and gamma2 the feed-forward
    // result before they are added.
    std::vector<float> gamma1, gamma2;

    void load(const WeightSource& w, const std::string& name, int dim, const Options& o, bool crossLayer)
    {
        cross = crossLayer;
        normFirst = o.tNormFirst;
        gelu = o.tGelu;
        attention.load(w, name + (cross ? ".cross_attn" : ".self_attn"), dim, o.tHeads);
        const int hidden = int(dim * o.tHiddenScale);
        linear1.load(w, name + ".linear1", dim, hidden);
        linear2.load(w, name + ".linear2", hidden, dim);
        norm1.load(w, name + ".norm1", dim);
        norm2.load(w, name + ".norm2", dim);
        if (cross)
            norm3.load(w, name + ".norm3", dim);
        // The closing group norm belongs to the norm-first form alone, so its tensors are asked
        // for only there; take() would refuse a checkpoint that lacks them.
        normOut = o.tNormFirst && o.tNormOut;
        if (normOut)
            normOutLayer.load(w, name + ".norm_out", dim);
        layerScale = o.tLayerScale;
        if (layerScale) {
            gamma1 = w(name + ".gamma_1.scale", {dim});
            gamma2 = w(name + ".gamma_2.scale", {dim});
        }
    }

    Tokens feedForward(const Tokens& x) const
    {
        Tokens h = linear1.apply(x);
        // The member gelu hides the function of the same name, so the call needs its namespace.
        if (gelu)
            demucs::gelu(h.data.data(), int64_t(h.data.size()));
        else
            relu(h.data.data(), int64_t(h.data.size()));
        return linear2.apply(h);
    }

    // Adds y to x, with each channel multiplied by its factor; an empty `scale` means a plain sum.
    // Threads get separate rows, so the result does not depend on how the rows are split.
    static void addScaled(Tokens& x, const Tokens& y, const std::vector<float>& scale)
    {
        parallelFor(x.count, [&](int64_t sliceBegin, int64_t sliceEnd) {
            for (int i = int(sliceBegin); i < int(sliceEnd); ++i) {
                float* r = x.row(i);
                const float* s = y.row(i);
                if (scale.empty())
                    for (int j = 0; j < x.dim; ++j)
                        r[j] += s[j];
                else
                    for (int j = 0; j < x.dim; ++j)
                        r[j] += scale[size_t(j)] * s[j];
            }
        });
    }

    // Takes x by value and returns it after both parts. `other` is read in cross layers and may be
    // null otherwise. Its token count may differ from x's, as it does between the two branches.
    Tokens apply(Tokens x, const Tokens* other) const
    {
        const std::vector<float> none;
        const std::vector<float>& g1 = layerScale ? gamma1 : none;
        const std::vector<float>& g2 = layerScale ? gamma2 : none;
        if (normFirst) {
            // x itself is not normalised, only what goes into the attention and the feed-forward
            // part. A cross layer uses norm2 for the other branch's tokens, which moves the norm
            // before the feed-forward part to norm3.
            if (cross) {
                const Tokens q = norm1.apply(x);
                const Tokens k = norm2.apply(*other);
                addScaled(x, attention.apply(q, k, false), g1);
                addScaled(x, feedForward(norm3.apply(x)), g2);
            } else {
                const Tokens n = norm1.apply(x);
                addScaled(x, attention.apply(n, n, true), g1);
                addScaled(x, feedForward(norm2.apply(x)), g2);
            }
            if (normOut)
                normOutLayer.apply(x);
            return x;
        }
        // In this form the sum is what gets normalised, so the feed-forward part receives tokens
        // that norm1 has already been through, and norm2 closes the layer.
        addScaled(x, cross ? attention.apply(x, *other, false) : attention.apply(x, x, true), g1);
        x = norm1.apply(x);
        addScaled(x, feedForward(x), g2);
        return norm2.apply(x);
    }
};

} // namespace

// The loaded network. Parts that an option leaves out stay unloaded, and a flag beside them
// (bottom, transformer, normIn, freqEmbedding) must be tested before they are used, as forward()
// and runTransformer() do.
struct HTDemucs::Impl {
    Options o;
    std::unique_ptr<DemucsSpectrogram> spectrogram;
    std::vector<EncoderLayer> encoder, tencoder;
    std::vector<DecoderLayer> decoder, tdecoder; // innermost first
    bool freqEmbedding = false;
    std::vector<float> freqEmbeddingWeight; // freqs × channels, already scaled
    int transformerChannels = 0;
    bool bottom = false;
    PointConv up, down, upTime, downTime;
    bool transformer = false;
    bool normIn = false;
    LayerNorm normInFreq, normInTime;
    std::vector<TransformerLayer> layers, layersTime;
    int64_t segmentFrames = 0;

    Planes positions2d(int channels, int rows, int cols) const;
    void runTransformer(Planes& x, Planes& xt, const std::function<void()>& checkStop) const;
};

// Walks the levels from the outside in and loads the encoder and decoder of a level together,
// since a decoder gives back the channel count its encoder took in. Level 0 is the exception,
// because its decoder puts out all sources. A refusal leaves as an exception, so a model that
// exists has passed the checks.
HTDemucs::HTDemucs(const DemucsCheckpoint& checkpoint) : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.o = parseOptions(checkpoint);
    const Options& o = m.o;
    StateReader state(checkpoint.state);
    // Layers ask for their weights through this function, which lets the reader note what was
    // taken. It refers to the local reader and must not be kept beyond the constructor.
    const WeightSource source = [&state](const std::string& name, const std::vector<int64_t>& shape) {
        return state.take(name, shape);
    };
    const int sourceCount = int(o.sources.size());
    // The frequency branch starts with twice the channels because the real and imaginary parts are
    // separate: 4 for stereo.
    int chin = o.audioChannels, chinZ = 2 * chin;
    int chout = o.channels, choutZ = o.channels;
    int freqs = o.nfft / 2;
    m.encoder.resize(size_t(o.depth));
    m.tencoder.resize(size_t(o.depth));
    m.decoder.resize(size_t(o.depth));
    m.tdecoder.resize(size_t(o.depth));
    for (int index = 0; index < o.depth; ++index) {
        const bool norm = index >= o.normStarts;
        const std::string i = std::to_string(index);
        m.encoder[size_t(index)].load(source, "encoder." + i, chinZ, choutZ, o, true, norm);
        m.tencoder[size_t(index)].load(source, "tencoder." + i, chin, chout, o, false, norm);
        // The first encoders are loaded by now, so from here the counts stand for the decoders'
        // output: stereo with four sources gives 8 channels in time and 16 in frequency.
        if (index == 0) {
            chin = o.audioChannels * sourceCount;
            chinZ = 2 * chin;
        }
        // forward() runs the decoders from index 0, so the innermost level is stored first: with a
        // depth of 4, level 0 has decoder 3.
        const std::string d = std::to_string(o.depth - 1 - index);
        m.decoder[size_t(o.depth - 1 - index)].load(source, "decoder." + d, choutZ, chinZ, o, true, norm,
                                                    index == 0);
        m.tdecoder[size_t(o.depth - 1 - index)].load(source, "tdecoder." + d, chout, chin, o, false, norm,
                                                     index == 0);
        chin = chout;
        chinZ = choutZ;
        chout = int(o.growth * chout);
        choutZ = int(o.growth * choutZ);
        freqs /= o.stride;
        // The table has one row per bin left after the first layer: by the defaults 2048 / 4 = 512
        // rows of 48 channels.
        if (index == 0 && o.freqEmb > 0) {
            m.freqEmbedding = true;
            m.freqEmbeddingWeight = state.take("freq_emb.embedding.weight", {freqs, chinZ});
            for (float& v : m.freqEmbeddingWeight)
                v *= float(o.embScale);
        }
    }
    // The power is taken in one go, while the loop cut the count to a whole number at each level,
    // so a loss by rounding can show as a difference: 5 channels, growth 1.5 and depth 3 give 5, 7
    // and 10 in the loop but 11 here.
    m.transformerChannels = int(o.channels * std::pow(o.growth, o.depth - 1));
    if (m.transformerChannels != chinZ)
        refuse("option growth does not give whole channel counts");
    // The transformer may work at a width of its own. These layers change each branch to that
    // width before it and back afterwards, so the decoders still get the channel count they were
    // loaded for.
    if (o.bottomChannels) {
        m.bottom = true;
        m.up.load(source, "channel_upsampler", m.transformerChannels, o.bottomChannels, true);
        m.down.load(source, "channel_downsampler", o.bottomChannels, m.transformerChannels, true);
        m.upTime.load(source, "channel_upsampler_t", m.transformerChannels, o.bottomChannels, true);
        m.downTime.load(source, "channel_downsampler_t", o.bottomChannels, m.transformerChannels, true);
        m.transformerChannels = o.bottomChannels;
    }
    if (o.tLayers > 0) {
        const int dim = m.transformerChannels;
        if (dim % o.tHeads != 0)
            refuse("option t_heads does not divide the transformer's " + std::to_string(dim) + " channels");
        // positions2d() gives half the channels to time and half to frequency and fills each half
        // with pairs of sine and cosine, so the count must divide by 4.
        if (dim % 4 != 0 || dim < 8)
            refuse("option bottom_channels or channels gives the transformer " + std::to_string(dim) +
                   " channels, which is not a multiple of 4 of at least 8");
        m.transformer = true;
        m.normIn = o.tNormIn;
        if (m.normIn) {
            m.normInFreq.load(source, "crosstransformer.norm_in", dim);
            m.normInTime.load(source, "crosstransformer.norm_in_t", dim);
        }
        const int classicParity = o.tCrossFirst ? 1 : 0;
        m.layers.resize(size_t(o.tLayers));
        m.layersTime.resize(size_t(o.tLayers));
        for (int index = 0; index < o.tLayers; ++index) {
            // By default layers 0, 2 and 4 are self-attention and 1 and 3 cross-attention;
            // tCrossFirst swaps them. Both branches must have the same pattern, because
            // runTransformer() looks at one list to decide for both.
            const bool cross = index % 2 != classicParity;
            const std::string i = std::to_string(index);
            m.layers[size_t(index)].load(source, "crosstransformer.layers." + i, dim, o, cross);
            m.layersTime[size_t(index)].load(source, "crosstransformer.layers_t." + i, dim, o, cross);
        }
    }
    // This has to follow the last load, or tensors not asked for yet would be reported as left
    // over.
    state.checkAllTaken();
    m.spectrogram = std::make_unique<DemucsSpectrogram>(o.nfft);
    // Multiplying before dividing keeps whole results exact: 39/5 seconds at 44100 Hz are 1719900
    // / 5 = 343980 frames. Other results are rounded down.
    m.segmentFrames = o.segmentNumerator * o.sampleRate / o.segmentDenominator;
    if (m.segmentFrames < o.nfft / 4)
        refuse("option segment is shorter than one step of the transform");
}

// The destructor is defined here because unique_ptr needs the complete Impl to delete it.
HTDemucs::~HTDemucs() = default;

const std::vector<std::string>& HTDemucs::sources() const
{
    return impl_->o.sources;
}

int HTDemucs::sampleRate() const
{
    return impl_->o.sampleRate;
}

int HTDemucs::audioChannels() const
{
    return impl_->o.audioChannels;
}

double HTDemucs::segmentSeconds() const
{
    return impl_->o.segmentSeconds;
}

// The network's own input length; forward() takes up to this many frames.
int64_t HTDemucs::segmentFrames() const
{
    return impl_->segmentFrames;
}

Planes HTDemucs::Impl::positions2d(int channels, int rows, int cols) const
{
    // Half the channels encode the time position, half the frequency position; the
    // arithmetic is single precision as in the model's own code.
    Planes pe(channels, rows, cols);
    const int half = channels / 2;
    const float step = -float(std::log(o.tMaxPeriod) / half);
    for (int i = 0; 2 * i < half; ++i) {
        // The speed for pair i is tMaxPeriod to the power -2i / half: pair 0 turns by one radian
        // per position, and later pairs turn more slowly.
        const float div = std::exp(float(2 * i) * step);
        for (int r = 0; r < rows; ++r)
            for (int t = 0; t < cols; ++t) {
                const float w = float(t) * div, h = float(r) * div;
                pe.channel(2 * i)[r * cols + t] = std::sin(w);
                pe.channel(2 * i + 1)[r * cols + t] = std::cos(w);
                pe.channel(half + 2 * i)[r * cols + t] = std::sin(h);
                pe.channel(half + 2 * i + 1)[r * cols + t] = std::cos(h);
            }
    }
    return pe;
}

// Flattens both branches into tokens, runs the layers and writes the result back into x and xt,
// whose shapes stay the same. When checkStop throws, nothing has been written back yet.
void HTDemucs::Impl::runTransformer(Planes& x, Planes& xt, const std::function<void()>& checkStop) const
{
    const int dim = transformerChannels;
    const int rows = x.rows, cols = x.cols;
    const float weightPos = float(o.tWeightPosEmbed);
    // Frequency tokens run time-major: token t·rows + f.
    Tokens tokens(rows * cols, dim);
    // With 8 rows, bin 3 of column 2 becomes token 2 * 8 + 3 = 19.
    for (int c = 0; c < dim; ++c) {
        const float* p = x.channel(c);
        for (int f = 0; f < rows; ++f)
            for (int t = 0; t < cols; ++t)
                tokens.row(t * rows + f)[c] = p[f * cols + t];
    }
    // The tokens are normalised before the positions are added; the other way round the position
    // values would be rescaled too.
    if (normIn)
        tokens = normInFreq.apply(tokens);
    const Planes pe = positions2d(dim, rows, cols);
    for (int c = 0; c < dim; ++c) {
        const float* p = pe.channel(c);
        for (int f = 0; f < rows; ++f)
            for (int t = 0; t < cols; ++t)
                tokens.row(t * rows + f)[c] += weightPos * p[f * cols + t];
    }
    Tokens tokensTime(xt.cols, dim);
    for (int c = 0; c < dim; ++c)
        for (int t = 0; t < xt.cols; ++t)
            tokensTime.row(t)[c] = xt.channel(c)[t];
    if (normIn)
        tokensTime = normInTime.apply(tokensTime);
    const int half = dim / 2;
    for (int t = 0; t < xt.cols; ++t) {
        float* r = tokensTime.row(t);
        for (int j = 0; j < half; ++j) {
            // This encoding differs from the two-dimensional one: cosines fill the first half and
            // sines the second. The exponent runs from 0 to 1 within a half, so its last channel
            // has the phase t / tMaxPeriod.
            const float phase = float(t) / std::pow(float(o.tMaxPeriod), float(j) / float(half - 1));
            r[j] += weightPos * std::cos(phase);
            r[half + j] += weightPos * std::sin(phase);
        }
    }
    for (size_t index = 0; index < layers.size(); ++index) {
        if (!layers[index].cross) {
            tokens = layers[index].apply(std::move(tokens), nullptr);
            tokensTime = layersTime[index].apply(std::move(tokensTime), nullptr);
        } else {
            // Each branch must see the other as it was before this layer. The frequency tokens are
            // replaced first, so a copy is kept for the time branch.
            Tokens before = tokens;
            tokens = layers[index].apply(std::move(tokens), &tokensTime);
            tokensTime = layersTime[index].apply(std::move(tokensTime), &before);
        }
        checkStop();
    }
    for (int c = 0; c < dim; ++c) {
        float* p = x.channel(c);
        for (int f = 0; f < rows; ++f)
            for (int t = 0; t < cols; ++t)
                p[f * cols + t] = tokens.row(t * rows + f)[c];
        for (int t = 0; t < xt.cols; ++t)
            xt.channel(c)[t] = tokensTime.row(t)[c];
    }
}

namespace
{

// Mean and unbiased standard deviation, as the model normalises its inputs.
void moments(const std::vector<float>& values, double& mean, double& deviation)
{
    // The total is kept in double: a spectrogram holds millions of values, and a float total would
    // lose the small ones.
    double sum = 0;
    for (float v : values)
        sum += v;
    mean = sum / double(values.size());
    double squares = 0;
    for (float v : values)
        squares += (v - mean) * (v - mean);
    deviation = values.size() > 1 ? std::sqrt(squares / double(values.size() - 1)) : 0;
}

void standardise(std::vector<float>& values, double mean, double deviation)
{
    // The small term keeps the scale finite for a constant input: v - m is about 0 there, so
    // silence stays 0 instead of turning into NaN.
    const float m = float(mean), scale = float(1.0 / (1e-5 + deviation));
    for (float& v : values)
        v = (v - m) * scale;
}

} // namespace

// Returns the stems as planar sources by channels by `frames`. `stop` may be null; otherwise it is
// looked at between layers, and a stop leaves as DemucsStopped without a result. The working data
// is local, so nothing carries over from one segment to the next.
std::vector<float> HTDemucs::forward(const float* mix, int64_t frames, const std::atomic<bool>* stop) const
{
    const auto checkStop = [stop] {
        // Relaxed order is enough, because the flag does not announce other data that this thread
        // would read.
        if (stop && stop->load(std::memory_order_relaxed))
            throw DemucsStopped();
    };
    const Impl& m = *impl_;
    const Options& o = m.o;
    if (frames <= 0 || frames > m.segmentFrames)
        throw std::invalid_argument("HTDemucs::forward: frames out of range");
    // The network runs at its full length whatever `frames` is, so a short input costs as much as
    // a full one.
    const int64_t length = m.segmentFrames;
    const int channels = o.audioChannels;
    const int sourceCount = int(o.sources.size());
    // Time branch input, padded with silence to the training length.
    Planes xt(channels, 1, int(length));
    for (int c = 0; c < channels; ++c)
        std::copy(mix + c * frames, mix + (c + 1) * frames, xt.channel(c));

    // Frequency branch input: real and imaginary parts of each channel's spectrogram.
    const DemucsSpectrogram& spec = *m.spectrogram;
    const int bins = spec.bins();
    const int spectrumFrames = int(spec.frames(length));
    // Channel c fills planes 2c and 2c + 1, so stereo makes four planes; by the defaults each has
    // 2048 bins and 431 columns.
    Planes x(2 * channels, bins, spectrumFrames);
    for (int c = 0; c < channels; ++c)
        spec.forward(xt.channel(c), length, x.channel(2 * c), x.channel(2 * c + 1));

    double mean = 0, deviation = 0, meanTime = 0, deviationTime = 0;
    // Each branch is normalised on its own, but over its channels together, so level differences
    // between the channels survive. The four values are kept to undo this at the end.
    moments(x.data, mean, deviation);
    standardise(x.data, mean, deviation);
    moments(xt.data, meanTime, deviationTime);
    standardise(xt.data, meanTime, deviationTime);

    std::vector<Planes> saved, savedTime;
    std::vector<int> lengthsTime;
    for (int index = 0; index < o.depth; ++index) {
        // Noted before the layer pads and shortens the branch. By the defaults the list becomes
        // 441000, 110250, 27563 and 6891.
        lengthsTime.push_back(xt.cols);
        xt = m.tencoder[size_t(index)].apply(std::move(xt));
        savedTime.push_back(xt);
        x = m.encoder[size_t(index)].apply(std::move(x));
        if (index == 0 && m.freqEmbedding) {
            // A convolution treats the bins alike, so a constant per bin and channel is added to
            // tell the later layers which frequency they look at. It goes in before the output is
            // saved, so the skip connection carries it too.
            const float scale = float(o.freqEmb);
            for (int c = 0; c < x.channels; ++c)
                for (int f = 0; f < x.rows; ++f) {
                    const float e = scale * m.freqEmbeddingWeight[size_t(f) * x.channels + c];
                    float* row = x.channel(c) + int64_t(f) * x.cols;
                    for (int t = 0; t < x.cols; ++t)
                        row[t] += e;
                }
        }
        saved.push_back(x);
        checkStop();
    }
    if (m.transformer) {
        if (m.bottom) {
            x = m.up.apply(x);
            xt = m.upTime.apply(xt);
        }
        m.runTransformer(x, xt, checkStop);
        if (m.bottom) {
            x = m.down.apply(x);
            xt = m.downTime.apply(xt);
        }
    }
    for (int index = 0; index < o.depth; ++index) {
        // The encoders pushed the outermost level first, so the back of each stack belongs to
        // decoder 0. The length is passed as 0 because the frequency branch works out its row
        // count from its input.
        x = m.decoder[size_t(index)].apply(std::move(x), saved.back(), 0);
        saved.pop_back();
        xt = m.tdecoder[size_t(index)].apply(std::move(xt), savedTime.back(), lengthsTime.back());
        savedTime.pop_back();
        lengthsTime.pop_back();
        checkStop();
    }

    // Undo the normalisations, back to waveforms, and sum the two branches.
    std::vector<float> out(size_t(sourceCount) * channels * frames);
    // The two branches were normalised apart, so each must get its own deviation and mean back
    // before they can be added.
    const float scale = float(deviation), shift = float(mean);
    for (float& v : x.data)
        v = v * scale + shift;
    std::vector<float> waveShared(static_cast<size_t>(length));
    // Slices write their waveforms at the same time, so each copies the shared buffer to have one
    // of its own. spec.inverse() calls parallelFor() as well; inside a pool slice that call runs
    // on the slice's own thread.
    parallelFor(sourceCount * channels, [&](int64_t sliceBegin, int64_t sliceEnd) {
        auto wave = waveShared;
        for (int sc = int(sliceBegin); sc < int(sliceEnd); ++sc) {
            // sc counts channels within sources: for stereo, 5 is channel 1 of source 2, and its
            // real and imaginary parts are planes 10 and 11.
            spec.inverse(x.channel(2 * sc), x.channel(2 * sc + 1), length, wave.data());
            const float* timePart = xt.channel(sc);
            float* dst = out.data() + int64_t(sc) * frames;
            // Stopping at `frames` leaves out the part that belongs to the silence added at the
            // end.
            for (int64_t n = 0; n < frames; ++n)
                dst[n] = wave[size_t(n)] + (timePart[n] * float(deviationTime) + float(meanTime));
        }
    });
    return out;
}
