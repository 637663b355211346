#pragma once

#include <QString>
#include <cstdint>
#include <optional>

// One stem in a cloud stem set's manifest: its file format, its size, and (when the
// manifest gives them) its length in frames and its SHA-256 digest in hexadecimal.
struct StemAsset {
    enum class Format { wav, wv, mp3 };

    Format format = Format::wav;
    int64_t bytes = 0;
    std::optional<int64_t> frames;
    std::optional<QString> sha256;

    // "wav", "wv", "mp3".
    static QString rawValue(Format format)
    {
        switch (format) {
        case Format::wav:
            return QStringLiteral("wav");
        case Format::wv:
            return QStringLiteral("wv");
        case Format::mp3:
            return QStringLiteral("mp3");
        }
        return {};
    }
    static std::optional<Format> formatFromRawValue(const QString& text)
    {
        for (const Format format : {Format::wav, Format::wv, Format::mp3}) {
            if (rawValue(format) == text)
                return format;
        }
        return std::nullopt;
    }
};
