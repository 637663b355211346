#pragma once

#include "platform/AppError.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

// The failure, reply, not-found and progress types of storage requests and uploads.
// Their texts are shown to the user unchanged. Plain values; any thread.

// One storage request that failed: the store answered outside 200...299 (`status`),
// or the transfer itself failed (`transport`, with its libcurl result code).
class UploadHTTPError : public AppError
{
public:
    enum class Kind { status, transport };

    // "<label> failed (HTTP <status>)." or, with a code, "<label> failed (HTTP <status>, <code>)."
    static UploadHTTPError status(int httpStatus, const QString& label, const QString& storageCode);
    // "<label> failed. <libcurl's text of the code>."
    static UploadHTTPError transport(int32_t curlCode, const QString& label);

    Kind kind() const { return errorKind; }
    int httpStatus() const { return statusValue; }
    int32_t curlCode() const { return curlValue; }
    const QString& label() const { return labelText; }
    // The store's error code ("SlowDown"), empty when it gave none or a malformed one.
    const QString& storageCode() const { return codeText; }

private:
    UploadHTTPError(QString text, Kind kind, int httpStatus, int32_t curlCode, QString label, QString code);
    Kind errorKind;
    int statusValue;
    int32_t curlValue;
    QString labelText;
    QString codeText;
};

// The successful answer of one storage request.
struct UploadReply {
    QByteArray body;     // as received, at most 8 MiB; empty when there was none
    int64_t length = -1; // the announced length (for HEAD the stored object's size); -1 when none
    QString etag;        // the ETag header exactly as sent (quotes included); empty when none
};

// The requested object does not exist (the store answered 404).
class StemStorageError : public AppError
{
public:
    enum class Kind { missing };
    explicit StemStorageError(Kind kind = Kind::missing);
    Kind kind() const { return errorKind; }
    bool operator==(const StemStorageError& other) const { return errorKind == other.errorKind; }

private:
    Kind errorKind;
};

// One progress step of an upload or of the storage round-trip test.
struct UploadUpdate {
    enum class Kind { accepted, opening, assembling, readingBack, cleaning };
    Kind kind = Kind::opening;
    int64_t confirmed = 0; // bytes the store confirmed (accepted only)
    int64_t total = 0;     // bytes of the whole file (accepted only)

    static UploadUpdate accepted(int64_t confirmed, int64_t total)
    {
        return {Kind::accepted, confirmed, total};
    }
    static UploadUpdate of(Kind kind) { return {kind, 0, 0}; }

    QString text() const;
    bool operator==(const UploadUpdate&) const = default;
};

// A byte count as a file size in decimal units: "Zero KB", "1 byte", "512 bytes",
// "12 KB", "1.5 MB", "2.25 GB" (kilobytes whole, megabytes to one decimal, larger
// units to two, trailing zeros dropped).
QString byteCountText(int64_t bytes);
