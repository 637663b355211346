/*
 * Works out which checkpoint files make up a named model, which of them are already in a local
 * folder and which still have to be fetched. The folder is listed once into a map from signature
 * to file. The bag, meaning the signatures with optional weights and segment, then comes from a
 * YAML list, a single checkpoint, an override or the built-in table, in that order. Each signature
 * is resolved to a path, and a file whose name carries a checksum is hashed before it is accepted.
 * Failures travel as std::runtime_error through refuse(); parser messages are sentence fragments
 * that findDemucsModel() wraps with the name of the list.
 */
#include "DemucsModelFolder.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

[[noreturn]] void refuse(const std::string& why)
{
    throw std::runtime_error(why);
}

struct Released {
    const char* name;
    // The order matters: for a bag of several files, findDemucsModel() gives file i the weight row
    // with its 1 at position i.
    std::vector<const char*> files;
};

// The released bags and their checkpoints (name "SIG-SUM.th").
const std::vector<Released>& released()
{
    // Built on the first call and kept for the life of the program, so references to it and to its
    // entries stay valid.
    static const std::vector<Released> table = {
        {"htdemucs", {"955717e8-8726e21a.th"}},
        {"htdemucs_ft",
         {"f7e0c4bc-ba3fe64a.th", "d12395a8-e57c48e6.th", "92cfc3b6-ef3bcb9c.th", "04573f0d-f3cf25b2.th"}},
        {"htdemucs_6s", {"5c90dfd2-34c22ccb.th"}},
    };
    return table;
}

// Expects a name ending in a three-character extension such as ".th", which is cut off unchecked.
// "955717e8-8726e21a.th" gives "955717e8"; without a dash the whole stem is the signature.
std::string signatureOf(std::string_view fileName)
{
    std::string_view stem = fileName.substr(0, fileName.size() - 3);
    return std::string(stem.substr(0, stem.find('-')));
}

// The released file of a signature, or empty.
std::string releasedFile(const std::string& signature, const std::string& override)
{
    // A given override replaces the table completely: a signature other than its own then has no
    // released file, even if the table lists one.
    if (!override.empty())
        return signatureOf(override) == signature ? override : std::string();
    for (const Released& bag : released())
        for (const char* file : bag.files)
            if (signatureOf(file) == signature)
                return file;
    return {};
}

// Signatures are compared with parts of file names, so dots, slashes and the dash that separates
// the checksum are excluded. The cast to unsigned char is needed because std::isalnum is undefined
// for negative char values.
bool isSignature(std::string_view text)
{
    return !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
}

// Accepts lowercase digits only, because the result is compared as text with the lowercase output
// of sha256OfFile().
bool isHex(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f');
    });
}

// ---- The YAML subset of bag files ----

struct Node {
    // Selects the member in use: items for a list, scalar for a single value, which stays text
    // until number() converts it.
    bool isList = false;
    std::string scalar;
    std::vector<Node> items;
};

// Reads the text in a single forward pass, going back only to the start of the current line. It
// keeps a view, so the caller's text must outlive the parser, and parse() is meant to run once
// because the position is not reset.
class BagParser
{
public:
    explicit BagParser(std::string_view text) : text(text) {}

    // Top-level key → value.
    std::map<std::string, Node> parse()
    {
        std::map<std::string, Node> keys;
        for (;;) {
            skipBlankLines();
            if (at >= text.size())
                return keys;
            if (column != 0)
                fail("an indented line where a key belongs");
            const size_t start = at;
            while (at < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_'))
                advance();
            const std::string key(text.substr(start, at - start));
            if (key.empty() || at >= text.size() || text[at] != ':')
                fail("a line that is not \u201ckey: value\u201d");
            advance();
            // A repeated key is refused because emplace() below would silently keep the first
            // value.
            if (keys.count(key))
                fail("\u201c" + key + "\u201d twice");
            skipSpaces();
            Node value;
            // Nothing after the colon, or only a comment, means the value is an indented list on
            // the following lines.
            if (atLineEnd()) {
                value = blockList();
            } else {
                value = flow(0);
                skipSpaces();
                if (!atLineEnd())
                    fail("something after the value of \u201c" + key + "\u201d");
            }
            keys.emplace(key, std::move(value));
        }
    }

private:
    std::string_view text;
    // The position, column and line number move together in advance(); code that sets the position
    // back must restore the others itself.
    size_t at = 0;
    size_t column = 0;
    int line = 1;

    [[noreturn]] void fail(const std::string& what) const
    {
        refuse("line " + std::to_string(line) + " holds " + what);
    }
    // Must not be called at the end of the text, since it reads the current character to decide
    // whether a new line starts.
    void advance()
    {
        if (text[at] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
        ++at;
    }
    // Also skips a carriage return, so files with CRLF line ends parse, and a comment up to its
    // line end. The line end itself is left, so atLineEnd() holds after a trailing comment.
    void skipSpaces()
    {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\r'))
            advance();
        if (at < text.size() && text[at] == '#')
            while (at < text.size() && text[at] != '\n')
                advance();
        if (at < text.size() && text[at] == '\t')
            fail("a tab");
    }
    // The end of the text counts as a line end, so the last line needs no newline.
    bool atLineEnd() const { return at >= text.size() || text[at] == '\n'; }
    void skipBlankLines()
    {
        for (;;) {
            const size_t lineStart = at;
            skipSpaces();
            if (at < text.size() && text[at] == '\n') {
                advance();
                continue;
            }
            if (at >= text.size())
                return;
            // Not blank: back to its start.
            line -= 0;
            // Going back to the line start keeps the indentation unread, and blockList() needs it
            // to tell an item from the next key.
            column = 0;
            at = lineStart;
            return;
        }
    }
    // Inside flow brackets, line ends are spaces.
    void skipFlowSpace()
    {
        for (;;) {
            skipSpaces();
            if (at < text.size() && text[at] == '\n')
                advance();
            else
                return;
        }
    }

    // Reads a bracketed list recursively, or a single value if there is no bracket. The depth
    // limit bounds the recursion on hostile or broken input.
    Node flow(int depth)
    {
        if (depth > 8)
            fail("lists nested too deeply");
        if (at < text.size() && text[at] == '[') {
            advance();
            Node list;
            list.isList = true;
            skipFlowSpace();
            while (at < text.size() && text[at] != ']') {
                if (list.items.size() > 4096)
                    fail("too long a list");
                list.items.push_back(flow(depth + 1));
                skipFlowSpace();
                // After a comma the loop tests for the closing bracket again, so "[a, b,]" gives
                // two items, while "[a b]" is refused.
                if (at < text.size() && text[at] == ',') {
                    advance();
                    skipFlowSpace();
                } else if (at >= text.size() || text[at] != ']') {
                    fail("a list without its closing bracket");
                }
            }
            if (at >= text.size())
                fail("a list without its closing bracket");
            advance();
            return list;
        }
        return scalar();
    }

    // Quoted text runs to the same quote character, may be empty, and cannot hold escapes or line
    // breaks. Bare text stops at the first character outside its set, so in "[0.5, 1]" the first
    // value ends at the comma; an empty bare value is refused.
    Node scalar()
    {
        Node node;
        if (at < text.size() && (text[at] == '\'' || text[at] == '"')) {
            const char quote = text[at];
            advance();
            while (at < text.size() && text[at] != quote) {
                if (text[at] == '\n' || text[at] == '\\' || node.scalar.size() > 256)
                    fail("a quoted text this separator does not read");
                node.scalar += text[at];
                advance();
            }
            if (at >= text.size())
                fail("a quoted text without its closing quote");
            advance();
            return node;
        }
        while (at < text.size() && (std::isalnum(static_cast<unsigned char>(text[at])) ||
                                    std::strchr("._+-", text[at]) != nullptr)) {
            if (node.scalar.size() > 256)
                fail("too long a value");
            node.scalar += text[at];
            advance();
        }
        if (node.scalar.empty())
            fail(at < text.size() ? "\u201c" + std::string(1, text[at]) + "\u201d where a value belongs"
                                  : "no value");
        return node;
    }

    // Lines of "  - value" after a key with nothing on its own line.
    Node blockList()
    {
        Node list;
        list.isList = true;
        for (;;) {
            // Steps over the end of the key's line on the first pass, and over the end of the
            // previous item's line on later ones.
            if (at < text.size())
                advance(); // the line end
            skipBlankLines();
            if (at >= text.size())
                break;
            const size_t lineStart = at;
            const int lineNumber = line;
            while (at < text.size() && text[at] == ' ')
                advance();
            // Column 0 means the line is not indented, so it belongs to the next key even if it
            // starts with a dash. The position goes back to the line start so that parse() can
            // read it.
            if (column == 0 || at >= text.size() || text[at] != '-') {
                at = lineStart;
                line = lineNumber;
                column = 0;
                break;
            }
            advance();
            skipSpaces();
            if (list.items.size() > 4096)
                fail("too long a list");
            // Starts at depth 1 because the item is already inside a list; "- [1., 0.]" thus
            // yields a row within the list.
            list.items.push_back(flow(1));
            skipSpaces();
            if (!atLineEnd())
                fail("something after a list item");
        }
        if (list.items.empty())
            fail("a key without a value");
        return list;
    }
};

double number(const Node& node, const std::string& key)
{
    if (node.isList)
        refuse("\u201c" + key + "\u201d holds a list where a number belongs");
    char* end = nullptr;
    const double value = std::strtod(node.scalar.c_str(), &end);
    // An empty text needs its own test, because strtod() then stops at the terminator just as it
    // does after a full match. "1.5x" fails on the leftover character, and "nan", "inf" and an
    // overflowing "1e999" fail as not finite.
    if (node.scalar.empty() || *end != '\0' || !std::isfinite(value))
        refuse("\u201c" + key + "\u201d holds \u201c" + node.scalar + "\u201d where a number belongs");
    return value;
}

std::vector<std::string> folderFiles(const std::string& folder)
{
    std::vector<std::string> files;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        // A folder that does not exist yet counts as empty, so its models can be reported as
        // missing rather than as an error.
        if (errno == ENOENT)
            return files;
        refuse("Cannot read the model folder " + folder + " (" + std::strerror(errno) + ").");
    }
    while (const dirent* entry = readdir(dir.get()))
        files.emplace_back(entry->d_name);
    return files;
}

// Returns false only when the file cannot be opened; an oversized file or a read error throws. The
// stream is closed before each refuse(), which does not return.
bool readSmallFile(const std::string& path, std::string& out)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        out.append(buffer, got);
        if (out.size() > 65536) {
            std::fclose(file);
            refuse("The model list " + path + " is too large to be one.");
        }
    }
    const bool ok = !std::ferror(file);
    std::fclose(file);
    if (!ok)
        refuse("Cannot read the model list " + path + ".");
    return true;
}

} // namespace

// The returned names must match entries of released(), or findDemucsModel() finds no built-in bag
// for them. An unknown layout gives an empty string.
std::string demucsModelForLayout(std::string_view layout)
{
    if (layout == "best4")
        return "htdemucs_ft";
    if (layout == "fast4")
        return "htdemucs";
    if (layout == "six")
        return "htdemucs_6s";
    return {};
}

// Throws fragments such as "it lists no models", without a capital or full stop, so that the
// caller can put them into its own sentence.
DemucsBag parseDemucsBag(std::string_view yaml)
{
    std::map<std::string, Node> keys = BagParser(yaml).parse();
    DemucsBag bag;
    for (const auto& [key, value] : keys) {
        if (key == "models") {
            if (!value.isList || value.items.empty())
                refuse("\u201cmodels\u201d is not a list of model signatures");
            for (const Node& item : value.items) {
                if (item.isList || !isSignature(item.scalar))
                    refuse("\u201cmodels\u201d holds \u201c" + item.scalar +
                           "\u201d, which is not a model signature");
                bag.signatures.push_back(item.scalar);
            }
        } else if (key == "weights") {
            if (!value.isList)
                refuse("\u201cweights\u201d is not a list of rows");
            for (const Node& row : value.items) {
                if (!row.isList)
                    refuse("\u201cweights\u201d holds a row that is not a list");
                std::vector<float> weights;
                for (const Node& weight : row.items)
                    weights.push_back(float(number(weight, key)));
                bag.weights.push_back(std::move(weights));
            }
        } else if (key == "segment") {
            bag.segment = number(value, key);
            if (bag.segment <= 0 || bag.segment > 3600)
                refuse("\u201csegment\u201d is not a length in seconds");
        } else {
            // Unknown keys are refused rather than ignored, so a setting that would change the
            // result is not dropped unnoticed.
            refuse("it holds \u201c" + key + "\u201d, which this separator does not understand");
        }
    }
    if (bag.signatures.empty())
        refuse("it lists no models");
    // Checked after the loop because it needs both keys. Leaving the weights out is allowed; if
    // given, there must be one row per model.
    if (!bag.weights.empty() && bag.weights.size() != bag.signatures.size())
        refuse("it gives " + std::to_string(bag.weights.size()) + " rows of weights for " +
               std::to_string(bag.signatures.size()) + " models");
    return bag;
}

// "955717e8-8726e21a.th" gives "8726e21a". The result is empty for a name without a dash, which
// findDemucsModel() takes as having no checksum to verify.
std::string demucsFileChecksum(std::string_view fileName)
{
    if (fileName.size() < 4 || fileName.substr(fileName.size() - 3) != ".th")
        return {};
    const std::string_view stem = fileName.substr(0, fileName.size() - 3);
    const size_t dash = stem.find('-');
    return dash == std::string_view::npos ? std::string() : std::string(stem.substr(dash + 1));
}

// Reads the file in pieces of 1 MiB, so large checkpoints are not held in memory, and returns 64
// lowercase hex digits.
std::string sha256OfFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        refuse("Cannot read the model file " + path + " (" + std::strerror(errno) + ").");
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buffer(size_t(1) << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A signal may interrupt the read before any data arrives; the read is then simply
        // repeated.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Saved first because close() may overwrite errno before the message is built.
            const int error = errno;
            ::close(fd);
            refuse("Cannot read the model file " + path + " (" + std::strerror(error) + ").");
        }
        if (got == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), size_t(got));
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex;
    char pair[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

// Returns one path per signature, in the bag's order. A path may name a file that is not there
// yet; its name is then also in the missing list, and the caller has to fetch it before opening
// the path.
DemucsModelFiles findDemucsModel(const std::string& folder, const std::string& name,
                                 const std::string& releasedOverride)
{
    DemucsModelFiles model;
    model.name = name;

    // Signature → checkpoint file, as the folder holds them.
    std::map<std::string, std::string> present;
    bool hasBag = false;
    for (const std::string& file : folderFiles(folder)) {
        if (file == name + ".yaml")
            hasBag = true;
        if (file.size() < 4 || file[0] == '.' || file.compare(file.size() - 3, 3, ".th") != 0)
            continue;
        const std::string signature = signatureOf(file);
        const std::string checksum = demucsFileChecksum(file);
        // Files whose names do not fit the pattern are passed over, not refused. A dash must be
        // followed by a lowercase hex checksum, so "abc-.th" is ignored and "abc.th" is accepted.
        if (!isSignature(signature) || (file.find('-') != std::string::npos && !isHex(checksum)))
            continue;
        // "955717e8.th" and "955717e8-8726e21a.th" share a signature, and nothing here could
        // decide between them.
        if (!present.emplace(signature, file).second)
            refuse("The model folder holds two checkpoints for the model " + signature +
                   "; remove all but one.");
    }

    // The order of these branches is the precedence: a list in the folder wins over a checkpoint
    // whose signature is the requested name, then comes the override, and last the built-in table.
    if (hasBag) {
        const std::string path = folder + "/" + name + ".yaml";
        std::string text;
        if (!readSmallFile(path, text))
            refuse("Cannot read the model list " + path + ".");
        try {
            model.bag = parseDemucsBag(text);
        } catch (const std::runtime_error& error) {
            refuse("The model list " + name + ".yaml cannot be used: " + error.what() + ".");
        }
    } else if (present.count(name)) {
        model.bag.signatures = {name};
    } else if (!releasedOverride.empty()) {
        model.bag.signatures = {signatureOf(releasedOverride)};
    } else {
        const auto found = std::find_if(released().begin(), released().end(),
                                        [&](const Released& bag) { return bag.name == name; });
        if (found == released().end())
            refuse("There is no model called " + name + ".");
        for (const char* file : found->files)
            model.bag.signatures.push_back(signatureOf(file));
        // The fine-tuned bag's models each give one source.
        if (found->files.size() > 1)
            for (size_t i = 0; i < found->files.size(); ++i) {
                // Builds an identity matrix: with four files, the second row is 0, 1, 0, 0. That
                // also keeps the rule of one row per model.
                model.bag.weights.emplace_back(found->files.size(), 0.0f);
                model.bag.weights.back()[i] = 1.0f;
            }
    }

    for (const std::string& signature : model.bag.signatures) {
        const auto file = present.find(signature);
        const std::string releasedName = releasedFile(signature, releasedOverride);
        if (file != present.end()) {
            const std::string path = folder + "/" + file->second;
            const std::string checksum = demucsFileChecksum(file->second);
            // The name holds just the start of the SHA-256, so only that many digits are compared,
            // such as the first 8 of 64. Without a checksum the file is accepted and the hashing
            // is skipped.
            if (checksum.empty() || sha256OfFile(path).compare(0, checksum.size(), checksum) == 0) {
                model.paths.push_back(path);
                continue;
            }
            // Only a file with exactly the released name may be deleted below, as it can be
            // fetched again. Any other file is left in place and reported.
            if (file->second != releasedName)
                refuse("The model file " + file->second +
                       " is damaged (its checksum does not match its name).");
            // A damaged copy of a released file is fetched again.
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                refuse("Cannot remove the damaged model file " + path + " (" + std::strerror(errno) + ").");
        }
        // Reached when the folder has no file for the signature or its damaged copy was just
        // removed.
        if (releasedName.empty())
            refuse("The model folder has no checkpoint for the model " + signature + ".");
        model.paths.push_back(folder + "/" + releasedName);
        // A bag may list the same signature twice; the path is then repeated to stay in step with
        // the signatures, but the file is listed for fetching once.
        if (std::find(model.missing.begin(), model.missing.end(), releasedName) == model.missing.end())
            model.missing.push_back(releasedName);
    }
    return model;
}
