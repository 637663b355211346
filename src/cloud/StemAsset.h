#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <cstdint>
#include <optional>

// One stem in a cloud stem set's manifest "stem-assets.json", which the GPU side writes
// beside the stems: its file format, its size, and (when the manifest gives them) its
// length in frames and its SHA-256 digest in hexadecimal. Plain value; any thread.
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

    // The extension of the local copy: "mp3" for mp3, else "wav" (a wv stem is decoded).
    QString localExtension() const
    {
        return format == Format::mp3 ? QStringLiteral("mp3") : QStringLiteral("wav");
    }

    // The asset object: "format", "bytes", and "frames" and "sha256" when present.
    QJsonObject json() const;

    // The manifest in `bytes`: exactly the stems "vocals", "bass", "drums" and "other",
    // each of 45 to 320,000,000 bytes, with a lower-case SHA-256 unless it is a wav,
    // and 1 to 39,690,000 frames when it is a wv. Throws AppError in the domain
    // `decodingDomain` when the JSON does not decode into assets (not JSON, a missing
    // or mistyped field, an unknown format, a number that is not a whole one), and
    // CloudFailure "Invalid cloud stem details." when it decodes but breaks a rule.
    static QMap<QString, StemAsset> read(const QByteArray& bytes);

    static inline const QString decodingDomain = QStringLiteral("JSONDecoding");
};
