#pragma once

#include "cloud/StemAsset.h"

#include <QString>
#include <cstdint>
#include <optional>

// The cloud stem storage. Only its stem-file check is in use: the separation run and
// the reopening of saved stem sets put every stem file through it.
class StemCloud
{
public:
    // True when `path` is a regular file (not a symbolic link, even to a good stem) of
    // at least 45 bytes, of exactly `expected` bytes when that is given, that opens as
    // audio with at least one frame. A "wv" asset skips the size match and instead
    // needs a stereo 44,100 Hz 32-bit float file of exactly the asset's frame count.
    // Reads only the file's header; never throws, reports nothing, changes nothing.
    // Any thread; blocks on the file system.
    static bool isValidStem(const QString& path, std::optional<int64_t> expected = std::nullopt,
                            const std::optional<StemAsset>& asset = std::nullopt);
};
