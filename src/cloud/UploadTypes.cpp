/*
 * Builds the sentences users see for storage failures and upload progress, and keeps the raw codes
 * beside them. UploadHTTPError::status and UploadHTTPError::transport compose the text first, then
 * pass it with the codes to the private constructor, so callers can branch on kind() without
 * parsing words. UploadUpdate::text does the same job for a progress step and takes its sizes from
 * byteCountText. Nothing here keeps state between calls.
 */
#include "cloud/UploadTypes.h"

#include "cloud/UploadTransport.h"

#include <cmath>

UploadHTTPError::UploadHTTPError(QString text, Kind kind, int httpStatus, int32_t curlCode, QString label,
                                 QString code)
    : AppError(std::move(text)), errorKind(kind), statusValue(httpStatus), curlValue(curlCode),
      labelText(std::move(label)), codeText(std::move(code))
{
}

UploadHTTPError UploadHTTPError::status(int httpStatus, const QString& label, const QString& storageCode)
{
    // The comma belongs to the optional part, so an empty code leaves no stray separator: 503 with
    // "SlowDown" ends in "(HTTP 503, SlowDown).", without a code in "(HTTP 503).".
    const QString detail = storageCode.isEmpty() ? QString() : QStringLiteral(", ") + storageCode;
    return UploadHTTPError(label + QStringLiteral(" failed (HTTP ") + QString::number(httpStatus) + detail +
                               QStringLiteral(")."),
                           Kind::status, httpStatus, 0, label, storageCode);
}

UploadHTTPError UploadHTTPError::transport(int32_t curlCode, const QString& label)
{
    // fromUtf8 copies libcurl's static string, so nothing has to be freed. The HTTP status stays 0
    // for this kind.
    return UploadHTTPError(label + QStringLiteral(" failed. ") + QString::fromUtf8(GVStorageError(curlCode)) +
                               QStringLiteral("."),
                           Kind::transport, 0, curlCode, label, QString());
}

StemStorageError::StemStorageError(Kind kind)
    : AppError(QStringLiteral("The file is not in cloud storage.")), errorKind(kind)
{
}

QString UploadUpdate::text() const
{
    switch (kind) {
    case Kind::accepted:
        if (confirmed == 0)
            return QStringLiteral("Sending ") + byteCountText(total) +
                   QStringLiteral(". Waiting for the first confirmation…");
        return QStringLiteral("Storage confirmed ") + byteCountText(confirmed) + QStringLiteral(" of ") +
               byteCountText(total) + QStringLiteral(".");
    case Kind::opening:
        return QStringLiteral("Opening a storage connection…");
    case Kind::assembling:
        return QStringLiteral("All parts arrived. Verifying the assembled file…");
    case Kind::readingBack:
        return QStringLiteral("Reading the test file back and comparing every byte…");
    case Kind::cleaning:
        return QStringLiteral("Test data matched. Removing the test file…");
    }
    // The switch has no default, so a compiler can warn when a new Kind lacks a sentence.
    return {};
}

QString byteCountText(int64_t bytes)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    if (bytes == 1)
        return QStringLiteral("1 byte");
    if (bytes > -1000 && bytes < 1000)
        return QString::number(bytes) + QStringLiteral(" bytes");
    struct Unit {
        const char* name;
        double size;
        int decimals;
    };
    static constexpr Unit units[] = {{"KB", 1e3, 0},  {"MB", 1e6, 1},  {"GB", 1e9, 2},
                                     {"TB", 1e12, 2}, {"PB", 1e15, 2}, {"EB", 1e18, 2}};
    // Converting to double before taking the absolute value keeps the lowest int64_t from
    // overflowing on negation.
    const double magnitude = std::fabs(double(bytes));
    for (size_t i = 0; i < std::size(units); ++i) {
        const Unit& unit = units[i];
        const double scale = std::pow(10.0, unit.decimals);
        // Rounding comes before the unit is chosen, and halves go away from zero: 1,250,000 bytes
        // give 1.25, then 12.5, then 13, so "1.3 MB".
        const double rounded = std::round(magnitude / unit.size * scale) / scale;
        // 999,999 bytes round to 1,000 KB, which is written as the next unit up.
        if (rounded < 1000 || i + 1 == std::size(units)) {
            QString number = QString::number(rounded, 'f', unit.decimals);
            // Whole kilobytes must skip the trimming, or "120" would become "12". With decimals,
            // "2.0" shrinks to "2." and then "2".
            if (unit.decimals > 0) {
                while (number.endsWith(QLatin1Char('0')))
                    number.chop(1);
                if (number.endsWith(QLatin1Char('.')))
                    number.chop(1);
            }
            return (bytes < 0 ? QStringLiteral("-") : QString()) + number + QLatin1Char(' ') +
                   QLatin1String(unit.name);
        }
    }
    // Not reached: the last unit is accepted whatever its number.
    return {};
}
