// The zip layer of the checkpoint reader: finds the package's pickle and its
// storages in a PyTorch archive (through libzip) and hands them to the unpickler
// in DemucsPackage.cpp.
#include "DemucsCheckpointReader.h"

#include <zip.h>

#include <map>
#include <memory>
#include <stdexcept>

namespace
{

// Upper bound on the directory's entry count, checked before the loop over names starts.
constexpr zip_int64_t maxEntries = 100000;
// 64 MiB (67,108,864 bytes), compared with the declared size before a buffer for the pickle is
// allocated.
constexpr zip_uint64_t maxPickleBytes = zip_uint64_t(64) << 20;
// The largest storage the unpickler could use (its bound on values, as float32).
constexpr zip_uint64_t maxStorageBytes = zip_uint64_t(2) << 30;
// All storages read from one archive together.
constexpr zip_uint64_t maxTotalBytes = zip_uint64_t(4) << 30;

[[noreturn]] void refuse(const std::string& why)
{
    throw std::runtime_error(why);
}

// zip_discard closes the archive without writing anything back, and unlike zip_close it has no
// failure to report, so it suits a destructor.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct EntryCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Serves one archive. read() must set `top` before storage() runs, because the storage paths are
// built from it.
class Reader
{
public:
    explicit Reader(Archive opened) : archive(std::move(opened)) {}

    // Finds the pickle, checks the byte order, then decodes the pickle, which asks for storages by
    // key as it needs them.
    DemucsCheckpoint read()
    {
        const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
        if (count < 0 || count > maxEntries)
            refuse("The model file is not a PyTorch archive it can read.");
        // The package's pickle is "<top>/data.pkl"; the top folder's name varies
        // ("archive" in newer files, the file's own name in older ones).
        zip_int64_t pickleIndex = -1;
        // "archive/data.pkl" has its first slash at 7 and the rest equals "/data.pkl", so it
        // matches. "a/b/data.pkl" leaves "/b/data.pkl" and is passed over, as is a name that
        // starts with a slash.
        for (zip_int64_t i = 0; i < count; ++i) {
            const char* name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW);
            if (!name)
                continue;
            const std::string entry(name);
            const size_t slash = entry.find('/');
            if (slash == std::string::npos || slash == 0 ||
                entry.compare(slash, std::string::npos, "/data.pkl") != 0)
                continue;
            if (pickleIndex >= 0)
                refuse("The model file holds more than one model package.");
            pickleIndex = i;
            top = entry.substr(0, slash);
        }
        if (pickleIndex < 0)
            refuse("The file is not a Demucs model (it holds no model package).");

        // The entry is optional: locate() gives a negative index when it is absent and the check
        // is skipped. When present, its bytes must be exactly "little", without a newline.
        const zip_int64_t order = locate(top + "/byteorder");
        if (order >= 0 && entry(order, 16) != "little")
            refuse("The model file was written on a machine of another byte order, which this separator "
                   "cannot read.");

        // Kept in a local because the decoder receives a view of it, which must stay valid for the
        // whole call.
        const std::string pickle = entry(pickleIndex, maxPickleBytes);
        return decodeDemucsPackage(pickle, [this](const std::string& key) { return storage(key); });
    }

private:
    Archive archive;
    std::string top;
    // Storages already read, by key. The views storage() returns point into these strings; map
    // nodes do not move when others are added, so the views hold until the Reader is destroyed.
    std::map<std::string, std::string> storages;
    zip_uint64_t totalBytes = 0;

    zip_int64_t locate(const std::string& name)
    {
        return zip_name_locate(archive.get(), name.c_str(), ZIP_FL_ENC_RAW);
    }

    // The whole of one entry, refused above `limit` bytes; the size in the
    // directory is only believed once exactly that many bytes came out.
    std::string entry(zip_int64_t index, zip_uint64_t limit)
    {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // libzip marks in `valid` which fields it filled in, so the size is used only when its bit
        // is set.
        if (zip_stat_index(archive.get(), zip_uint64_t(index), 0, &stat) != 0 ||
            !(stat.valid & ZIP_STAT_SIZE))
            refuse("The model file is damaged (an entry cannot be read).");
        if (stat.size > limit)
            refuse("The model file is damaged (an entry is larger than a model's).");
        std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(archive.get(), zip_uint64_t(index), 0));
        if (!file)
            refuse("The model file is damaged (an entry cannot be opened).");
        // Allocated after the limit check, so a huge declared size is refused before it costs
        // memory.
        std::string bytes(size_t(stat.size), '\0');
        zip_uint64_t got = 0;
        // zip_fread may give fewer bytes than asked, hence the loop. Zero means the data ended
        // early and a negative value is an error.
        while (got < stat.size) {
            const zip_int64_t n = zip_fread(file.get(), bytes.data() + got, stat.size - got);
            if (n <= 0)
                refuse("The model file is damaged (an entry ends early or fails its check).");
            got += zip_uint64_t(n);
        }
        // Reading one byte past the declared size must give 0. A result of 1 means more data
        // follows; a negative one is a read error, such as a failed CRC check at the end of the
        // entry.
        char extra;
        if (zip_fread(file.get(), &extra, 1) != 0)
            refuse("The model file is damaged (an entry is longer than it says).");
        return bytes;
    }

    std::string_view storage(const std::string& key)
    {
        // Several tensors may share a storage; a key seen before is served from the map and not
        // counted again in totalBytes.
        const auto known = storages.find(key);
        if (known != storages.end())
            return known->second;
        const zip_int64_t index = locate(top + "/data/" + key);
        if (index < 0)
            refuse("The model file is damaged (it lacks part of its weights).");
        std::string bytes = entry(index, maxStorageBytes);
        // Two storages of 2 GiB reach the total limit exactly and pass; one more byte is refused.
        totalBytes += bytes.size();
        if (totalBytes > maxTotalBytes)
            refuse("The model file's weights are too large.");
        return storages.emplace(key, std::move(bytes)).first->second;
    }
};

// The text belongs to the error object, so it is copied before zip_error_fini releases it.
std::string zipError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

std::string fileName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

DemucsCheckpoint readDemucsCheckpoint(const std::string& path)
{
    int code = 0;
    // ZIP_CHECKCONS asks libzip for extra consistency checks on opening, so a contradictory
    // archive gives null here with the reason in `code`.
    Archive archive(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!archive) {
        if (code == ZIP_ER_NOENT || code == ZIP_ER_OPEN || code == ZIP_ER_READ)
            refuse("Cannot read the model file \u201c" + fileName(path) + "\u201d (" + zipError(code) + ").");
        refuse("The model file \u201c" + fileName(path) + "\u201d is damaged or not a PyTorch archive (" +
               zipError(code) + ").");
    }
    try {
        // Puts the file's name in front of the reader's message. Exceptions that are not runtime
        // errors, such as std::bad_alloc, pass through unchanged.
        return Reader(std::move(archive)).read();
    } catch (const std::runtime_error& error) {
        throw std::runtime_error("\u201c" + fileName(path) + "\u201d: " + error.what());
    }
}

DemucsCheckpoint readDemucsCheckpointBytes(const void* data, size_t size)
{
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It reads straight from `data`, which the caller
    // must keep alive until this function returns.
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (!source) {
        zip_error_fini(&error);
        refuse("The model file cannot be read.");
    }
    // On success the archive takes over the source. On failure it stays with the caller, which is
    // why the branch below frees it.
    Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        zip_source_free(source);
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        refuse("The model file is damaged or not a PyTorch archive (" + text + ").");
    }
    zip_error_fini(&error);
    return Reader(std::move(archive)).read();
}
