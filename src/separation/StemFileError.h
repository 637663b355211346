#pragma once

#include "platform/AppError.h"

#include <cstdint>

// Why a stem file could not be checked, obtained or saved. `wrongBytes()` tells the
// two families apart: the file is there but its bytes are wrong (a fresh download
// can cure it), or the file could not be examined or used at all.
class StemFileError : public AppError
{
public:
    enum class Kind { size, unavailable, checksum };

    // "Received <actual> of <expected> bytes."
    static StemFileError size(int64_t actualBytes, int64_t expectedBytes);
    // The text itself.
    static StemFileError unavailable(QString text);
    static StemFileError checksum();

    Kind kind() const noexcept { return errorKind; }
    bool wrongBytes() const noexcept { return errorKind != Kind::unavailable; }
    // Only for `size`: the sizes found and wanted, in bytes.
    int64_t actualBytes() const noexcept { return actual; }
    int64_t expectedBytes() const noexcept { return expected; }

private:
    StemFileError(Kind kind, QString text, int64_t actualBytes = 0, int64_t expectedBytes = 0);

    Kind errorKind;
    int64_t actual;
    int64_t expected;
};
