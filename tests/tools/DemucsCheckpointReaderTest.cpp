// The Demucs checkpoint reader on small archives written by torch.save
// (tests/tools/checkpoints/make_checkpoints.py) and on crafted ones.
#include "DemucsCheckpointReader.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <QTemporaryDir>

#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace
{

const std::string fixtures = QM_CHECKPOINT_FIXTURES;

// A file that cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry of an archive by name, top folder removed.
std::map<std::string, std::string> entries(const std::string& path)
{
    int code = 0;
    // The expectation below does not end the function when opening fails, so the loop and the
    // final close check the pointer again.
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    EXPECT_NE(archive, nullptr);
    std::map<std::string, std::string> result;
    for (zip_int64_t i = 0; archive && i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t stat;
        zip_stat_index(archive, zip_uint64_t(i), 0, &stat);
        std::string bytes(size_t(stat.size), '\0');
        zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
        zip_fread(file, bytes.data(), stat.size);
        zip_fclose(file);
        const std::string name = stat.name;
        // "half/data.pkl" becomes "data.pkl". A name without a slash is kept whole, because npos +
        // 1 wraps to 0.
        result[name.substr(name.find('/') + 1)] = bytes;
    }
    // Closes the archive without writing anything back.
    if (archive)
        zip_discard(archive);
    return result;
}

// Replaces the first occurrence. Text that is not found fails the test, so a crafted case cannot
// go on unnoticed with an unchanged pickle.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// The half precision fixture's pickle changed by `change`, decoded with its storages.
DemucsCheckpoint decodeChanged(const std::function<std::string(std::string)>& change,
                               std::map<std::string, std::string> storages = {})
{
    const std::map<std::string, std::string> files = entries(fixtures + "/half.th");
    // Storages given by the caller win over the fixture's; the others are filled in from the
    // archive, where "data/0" is the storage with key "0".
    for (const auto& [name, bytes] : files)
        if (name.rfind("data/", 0) == 0 && !storages.count(name.substr(5)))
            storages[name.substr(5)] = bytes;
    const std::string pickle = change(files.at("data.pkl"));
    // The decoder gets views into `storages`, which lives until this function returns and is not
    // changed meanwhile.
    return decodeDemucsPackage(pickle, [&](const std::string& key) -> std::string_view {
        const auto found = storages.find(key);
        if (found == storages.end())
            throw std::runtime_error("no storage " + key);
        return found->second;
    });
}

// Runs `action` and returns the message of its runtime_error. Another type of exception passes
// through and fails the test. When nothing is thrown, the text returned holds none of the message
// parts the tests look for, so their searches fail as they should.
std::string failure(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// The value at index i of the fixtures' base tensor, such as base(0) = -1 and base(12) = 0.5.
// Steps of 1/8 in this small range are exact in half and in single precision, so the tests can
// compare with plain equality.
float base(int i)
{
    return float(i) / 8 - 1;
}

} // namespace

// Both precisions must decode to the same floats. The tensors cover a plain block, a transposed
// slice, short runs from inside the base, a scalar and an empty shape, so offsets and strides have
// to be honoured and not just bytes copied in storage order.
TEST(DemucsCheckpointReader, ReadsHalfAndSinglePrecisionArchivesWithViews)
{
    for (const char* name : {"half.th", "single.th"}) {
        SCOPED_TRACE(name);
        const DemucsCheckpoint checkpoint = readDemucsCheckpoint(fixtures + "/" + name);
        EXPECT_EQ(checkpoint.modelClass, "HTDemucs");
        EXPECT_EQ(checkpoint.args.kind, PickleValue::Kind::List);
        EXPECT_TRUE(checkpoint.args.items.empty());
        ASSERT_EQ(checkpoint.state.size(), 6u);

        const DemucsTensor& weight = checkpoint.state.at("encoder.0.conv.weight");
        EXPECT_EQ(weight.shape, (std::vector<int64_t>{2, 3, 2}));
        // Row by row, the (2, 3, 2) tensor is the first 12 base values in order.
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(weight.values[size_t(i)], base(i));

        // base.reshape(4, 6).t()[1:3, 1:]: element [i][j] is base[(j + 1) * 6 + i + 1].
        const DemucsTensor& bias = checkpoint.state.at("encoder.0.conv.bias");
        EXPECT_EQ(bias.shape, (std::vector<int64_t>{2, 3}));
        // The first value is base(7) = -0.125 and the last base(20) = 1.5. Neighbours in a row lie
        // 6 apart in the base, which a reader that ignored strides would get wrong.
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < 3; ++j)
                EXPECT_EQ(bias.values[size_t(i * 3 + j)], base((j + 1) * 6 + i + 1));

        EXPECT_EQ(checkpoint.state.at("decoder.0.scale").values,
                  (std::vector<float>{base(4), base(5), base(6)}));
        EXPECT_EQ(checkpoint.state.at("decoder.1.scale").values, (std::vector<float>{base(10), base(11)}));
        // A scalar has no dimensions yet holds one value, as the product of an empty shape is 1;
        // the (0, 3) tensor below has two dimensions and no values.
        const DemucsTensor& scalar = checkpoint.state.at("freq_emb.scale");
        EXPECT_TRUE(scalar.shape.empty());
        EXPECT_EQ(scalar.values, std::vector<float>{0.5f});
        EXPECT_EQ(checkpoint.state.at("empty").shape, (std::vector<int64_t>{0, 3}));
        EXPECT_TRUE(checkpoint.state.at("empty").values.empty());
    }
}

TEST(DemucsCheckpointReader, KeepsTheModelOptionsAsPlainData)
{
    const DemucsCheckpoint checkpoint = readDemucsCheckpoint(fixtures + "/half.th");
    const PickleValue& kwargs = checkpoint.kwargs;
    ASSERT_EQ(kwargs.kind, PickleValue::Kind::Dict);
    EXPECT_EQ(kwargs.entries.front().first, "sources"); // the file's order
    const PickleValue* sources = kwargs.find("sources");
    ASSERT_TRUE(sources);
    ASSERT_EQ(sources->items.size(), 4u);
    EXPECT_EQ(sources->items[3].text, "vocals");
    const PickleValue* segment = kwargs.find("segment");
    ASSERT_TRUE(segment);
    // The fraction stays exact as 39/5, not rounded to the number 7.8.
    EXPECT_EQ(segment->kind, PickleValue::Kind::Fraction);
    EXPECT_EQ(segment->integer, 39);
    EXPECT_EQ(segment->denominator, 5);
    EXPECT_EQ(kwargs.find("samplerate")->integer, 44100);
    EXPECT_EQ(kwargs.find("negative")->integer, -3);
    // Too large for 32 bits, so it shows that integers keep their full width.
    EXPECT_EQ(kwargs.find("big")->integer, int64_t(1) << 40);
    EXPECT_TRUE(kwargs.find("cac")->boolean);
    EXPECT_EQ(kwargs.find("cac")->kind, PickleValue::Kind::Bool);
    EXPECT_EQ(kwargs.find("t_emb")->text, "sin");
    EXPECT_DOUBLE_EQ(kwargs.find("dconv_init")->number, 1e-4);
    EXPECT_EQ(kwargs.find("nothing")->kind, PickleValue::Kind::None);
    // An absent key gives a null pointer; the lookups above that use the result at once rely on
    // the fixture having those keys.
    EXPECT_EQ(kwargs.find("missing"), nullptr);
}

// Each case makes one small edit to a valid pickle and expects the decoder to stop with a message
// that names the problem. Checking the message, and not just that something failed, shows that the
// intended rule refused it.
TEST(DemucsCheckpointReader, RefusesCraftedPicklesWithoutRunningThem)
{
    struct Case {
        const char* what;
        std::function<std::string(std::string)> change;
        const char* message; // part of the error
    };
    // Makes an edit function; the texts are captured by value because it runs long after this call
    // has returned.
    const auto swap = [](std::string from, std::string to) {
        return [from, to](std::string pickle) { return replaced(pickle, from, to); };
    };
    // The model's list of sources made to hold itself first.
    const auto selfHolding = swap("]q\x07(", "]q\x07h\x07"
                                             "a(");
    // Strings with NUL bytes carry an explicit length, or they would end at the first one. "stat_"
    // is as long as "state", so the length byte before it stays right and just the key is wrong.
    // In the reference case, h fetches a remembered object by number, and 0xf0 is a number nothing
    // was stored under. The self-holding list is fetched again by its number 7 and appended to
    // itself with the opcode a, so walking it would never end without a depth limit.
    const Case cases[] = {
        {"a call to a shell", swap("collections\nOrderedDict\n", "os\nsystem\n"), "\u201cos.system\u201d"},
        {"an evaluator as the model class", swap("demucs.htdemucs\nHTDemucs\n", "builtins\neval\n"),
         "\u201cbuiltins.eval\u201d"},
        {"a model class that is called", swap("collections\nOrderedDict\n", "demucs.htdemucs\nHTDemucs\n"),
         "may not do"},
        {"an object built by its state", swap(std::string("\x86q", 2), std::string("bq", 2)), "0x62"},
        {"integer weights", swap("torch\nHalfStorage\n", "torch\nLongStorage\n"),
         "\u201ctorch.LongStorage\u201d"},
        {"the end cut off", [](std::string pickle) { return pickle.substr(0, pickle.size() / 2); }, "ends"},
        {"no stop", [](std::string pickle) { return pickle.substr(0, pickle.size() - 1); }, "ends"},
        {"a reference to nothing", swap("h\x1f", "h\xf0"), "never made"},
        {"no weights", swap(std::string("X\x05\0\0\0state", 10), std::string("X\x05\0\0\0stat_", 10)),
         "\u201cstate\u201d"},
        {"a self-holding list", selfHolding, "nested too deeply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = failure([&] { (void)decodeChanged(c.change); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(DemucsCheckpointReader, RefusesWeightsThatDoNotFitTheirStorage)
{
    const auto same = [](std::string pickle) { return pickle; };
    struct Case {
        const char* what;
        std::map<std::string, std::string> storages;
    };
    // Storage 0 holds the 12 values of the first tensor (24 bytes in half precision).
    const Case cases[] = {
        {"short storage", {{"0", std::string(22, '\0')}}},
        {"long storage", {{"0", std::string(26, '\0')}}},
    };
    // In half precision 22 bytes are 11 values and 26 are 13, so a storage one value too long is
    // refused just like one too short.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = failure([&] { (void)decodeChanged(same, c.storages); });
        EXPECT_NE(message.find("not the size"), std::string::npos) << message;
    }
    // A tensor that reaches past its storage: the first one's size (2, 3, 2) made (2, 3, 3).
    const std::string message = failure([&] {
        (void)decodeChanged([](std::string pickle) {
            // K pushes a one-byte integer and 0x87 makes a tuple of the last three. The strides
            // stay (6, 2, 1), so the last element moves to 1*6 + 2*2 + 2*1 = 12, one past the
            // storage's last index, 11.
            return replaced(pickle, std::string("K\x02K\x03K\x02\x87", 7),
                            std::string("K\x02K\x03K\x03\x87", 7));
        });
    });
    EXPECT_NE(message.find("past its storage"), std::string::npos) << message;
}

TEST(DemucsCheckpointReader, RefusesDamagedArchives)
{
    const std::string whole = fileBytes(fixtures + "/half.th");
    // Keeps the subtraction of 30 below from wrapping, and the cuts distinct from one another.
    ASSERT_GT(whole.size(), 1000u);
    // A zip file's directory sits at its end, so losing even the last byte must count as damage.
    for (const size_t keep : {size_t(10), whole.size() / 2, whole.size() - 30, whole.size() - 1}) {
        SCOPED_TRACE(keep);
        const std::string cut = whole.substr(0, keep);
        const std::string message = failure([&] { (void)readDemucsCheckpointBytes(cut.data(), cut.size()); });
        EXPECT_NE(message.find("damaged"), std::string::npos) << message;
    }
    // No bytes at all get a message of their own, not the one for damage.
    EXPECT_NE(failure([&] { (void)readDemucsCheckpointBytes(whole.data(), 0); }).find("not a Demucs model"),
              std::string::npos);
    QTemporaryDir dir;
    const std::string missing = dir.filePath("missing.th").toStdString();
    // The opening quote directly before the name shows that the message leaves out the folder.
    EXPECT_NE(failure([&] { (void)readDemucsCheckpoint(missing); }).find("\u201cmissing.th\u201d"),
              std::string::npos);
}
