// The separator program's Demucs checkpoint reader: a whole model archive (an
// input that starts like a zip file) or the package pickle alone, whose storage
// "N" is N zero bytes. Damaged input must be refused with an error; nothing may
// crash, leak or run away.
#include "DemucsCheckpointReader.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::vector<char> zeros(size_t(1) << 16, '\0');
    try {
        if (size >= 2 && data[0] == 'P' && data[1] == 'K') {
            (void)readDemucsCheckpointBytes(data, size);
        } else {
            const std::string_view pickle(reinterpret_cast<const char*>(data), size);
            (void)decodeDemucsPackage(pickle, [](const std::string& key) {
                const unsigned long bytes = std::strtoul(key.c_str(), nullptr, 10);
                if (bytes > zeros.size())
                    throw std::runtime_error("no such storage");
                return std::string_view(zeros.data(), bytes);
            });
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
