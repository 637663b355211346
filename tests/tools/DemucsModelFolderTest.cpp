// The model folder as a Demucs model repository: bag files and checkpoint names.
#include "DemucsModelFolder.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <stdexcept>

namespace
{

// Only std::runtime_error is turned into text; any other exception escapes and fails the test.
// When nothing is thrown, the result is "(no error)", which contains none of the expected
// fragments, so a case that was wrongly accepted fails its find() check and prints that text.
std::string failure(const std::function<void()>& action)
{
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// ASSERT_TRUE can only be used in a function returning void, and it leaves this function alone:
// after a failed open the calling test goes on with a failure recorded. The QFile destructor
// closes and flushes the file, so the bytes are on disk when the caller looks at the folder.
void write(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// The first eight hex digits are the first four bytes of the SHA-256, the length of the part after
// the dash in names such as 955717e8-8726e21a.th.
QString checksum(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(8));
}

} // namespace

TEST(DemucsModelFolder, ReadsBagFilesAsTheReleasedOnesAreWritten)
{
    // As the released htdemucs_ft.yaml: flow lists, one spanning lines.
    const DemucsBag ft = parseDemucsBag("models: ['f7e0c4bc', 'd12395a8', '92cfc3b6', '04573f0d']\n"
                                        "weights: [\n"
                                        "  [1., 0., 0., 0.],\n"
                                        "  [0., 1., 0., 0.],\n"
                                        "  [0., 0., 1., 0.],\n"
                                        "  [0., 0., 0., 1.],\n"
                                        "]");
    EXPECT_EQ(ft.signatures, (std::vector<std::string>{"f7e0c4bc", "d12395a8", "92cfc3b6", "04573f0d"}));
    // This must stop the test on failure, because the next check indexes row 2.
    ASSERT_EQ(ft.weights.size(), 4u);
    EXPECT_EQ(ft.weights[2], (std::vector<float>{0, 0, 1, 0}));
    // A bag without a segment line reads as 0.
    EXPECT_EQ(ft.segment, 0);

    // One text mixes the other spellings: comments, a blank line, a dashed list with quoted and
    // bare names, a CRLF ending and an exponent. Its rows hold two weights each, so the parser
    // does not insist on four sources.
    const DemucsBag own = parseDemucsBag("# my own model\n\nmodels:\n  - \"abc_1\"\n  - def2   # second\n"
                                         "segment: 7.8\r\nweights: [[0.5, 1e-1], [2, 0]]\n");
    EXPECT_EQ(own.signatures, (std::vector<std::string>{"abc_1", "def2"}));
    EXPECT_DOUBLE_EQ(own.segment, 7.8);
    EXPECT_EQ(own.weights[0], (std::vector<float>{0.5f, 0.1f}));
}

TEST(DemucsModelFolder, RefusesBagFilesItDoesNotUnderstand)
{
    struct Case {
        const char* yaml;
        const char* message;
    };
    // Each text breaks one rule, and the message is the fragment that identifies that rule.
    // Signatures end up in file names (mine becomes mine.th), which is why one holding a path is
    // refused while parsing.
    const Case cases[] = {
        {"models: [a]\nshifts: 2\n", "\u201cshifts\u201d"},
        {"models: [a, b\n", "closing bracket"},
        {"models: ['../../etc/passwd']\n", "not a model signature"},
        {"models: [a]\nmodels: [b]\n", "twice"},
        {"models: [a, b]\nweights: [[1, 0]]\n", "1 rows of weights for 2 models"},
        {"models: [a]\nsegment: long\n", "where a number belongs"},
        {"models: [a]\nsegment: -3\n", "not a length"},
        {"models: [a]\n\tsegment: 4\n", "tab"},
        {"models: {a: 1}\n", "where a value belongs"},
        {"weights: [[1]]\n", "lists no models"},
        {"models: &anchor [a]\n", "where a value belongs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.yaml);
        const std::string message = failure([&] { (void)parseDemucsBag(c.yaml); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}

TEST(DemucsModelFolder, FindsCheckpointsAndNamesTheMissingReleasedOnes)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();

    // Nothing there yet (the folder need not even exist): the released list, all to fetch.
    DemucsModelFiles ft = findDemucsModel(folder + "/none", demucsModelForLayout("best4"));
    // The names are whole file names, signature and checksum, in the order of the bag's models.
    EXPECT_EQ(ft.missing, (std::vector<std::string>{"f7e0c4bc-ba3fe64a.th", "d12395a8-e57c48e6.th",
                                                    "92cfc3b6-ef3bcb9c.th", "04573f0d-f3cf25b2.th"}));
    EXPECT_EQ(ft.bag.weights.size(), 4u);
    EXPECT_EQ(findDemucsModel(folder, demucsModelForLayout("six")).missing,
              std::vector<std::string>{"5c90dfd2-34c22ccb.th"});

    // A bag of the user's own wins, with a checkpoint named each way.
    const QByteArray weights = "weights";
    // The bag is looked up by the model's name, so this file takes the place of the released
    // htdemucs.
    write(dir.filePath("htdemucs.yaml"), "models: [mine, theirs]\n");
    write(dir.filePath("mine.th"), weights);
    write(dir.filePath("theirs-" + checksum(weights) + ".th"), weights);
    const DemucsModelFiles own = findDemucsModel(folder, "htdemucs");
    EXPECT_TRUE(own.missing.empty());
    // The paths follow the order of the models list, which keeps each checkpoint beside its row of
    // weights.
    EXPECT_EQ(own.paths,
              (std::vector<std::string>{folder + "/mine.th",
                                        folder + "/theirs-" + checksum(weights).toStdString() + ".th"}));

    // A damaged copy of a released checkpoint is removed, to be fetched again.
    write(dir.filePath("955717e8-8726e21a.th"), "not the model");
    // With the bag still there, the lookup would go to mine and theirs and never reach the
    // released checkpoint.
    QFile::remove(dir.filePath("htdemucs.yaml"));
    EXPECT_EQ(findDemucsModel(folder, "htdemucs").missing, std::vector<std::string>{"955717e8-8726e21a.th"});
    EXPECT_FALSE(QFile::exists(dir.filePath("955717e8-8726e21a.th")));
}

TEST(DemucsModelFolder, RefusesFoldersItCannotUse)
{
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> files;
        const char* message;
    };
    // A fault in the user's own files ends in an error, unlike a damaged released checkpoint,
    // which is deleted and listed as missing. In the second case mine-ab.th does not match its
    // checksum either, but the duplicate is what must be reported.
    const Case cases[] = {
        {"a checkpoint that fails its checksum",
         {{"htdemucs.yaml", "models: [mine]"}, {"mine-00000000.th", "x"}},
         "damaged"},
        {"two checkpoints of one model",
         {{"htdemucs.yaml", "models: [mine]"}, {"mine.th", "x"}, {"mine-ab.th", "x"}},
         "two checkpoints"},
        {"a model of its own that is not there",
         {{"htdemucs.yaml", "models: [mine]"}},
         "no checkpoint for the model mine"},
        {"a broken bag file", {{"htdemucs.yaml", "models: [mine"}}, "htdemucs.yaml cannot be used"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case keeps the files of one from deciding the next.
        QTemporaryDir dir;
        for (const auto& [name, bytes] : c.files)
            write(dir.filePath(name), bytes);
        const std::string message =
            failure([&] { (void)findDemucsModel(dir.path().toStdString(), "htdemucs"); });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
}
