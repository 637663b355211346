/*
 * Uploads a song whole or in parallel parts and confirms what the store holds. upload picks the
 * route by size: uploadWhole sends one PUT, while uploadParts opens a session, sends parts from
 * worker threads, checks them against the store's list and has finishUpload assemble them. A
 * request that failed may still have taken effect, so several steps ask the store before giving
 * up. Workers hand their results over through a locked queue to the thread that called
 * uploadParts, which alone starts parts and reports progress.
 */
#include "cloud/StemCloud.h"

#include "cloud/StorageXml.h"
#include "separation/CloudFailure.h"

#include <QCoreApplication>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QUuid>

#include <openssl/rand.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

// Hands `update` to the progress callback on the main thread and waits for it. An
// upload running on the main thread itself calls it directly: a blocking hand-over
// to its own thread would wait for ever.
void report(const StemCloud::UploadProgress& progress, const UploadUpdate& update)
{
    if (!progress)
        return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread()) {
        progress(update);
        return;
    }
    // Capturing by reference works because this call returns after the callback has run. The main
    // thread must keep its event loop going: if it sat waiting for the upload, neither side would
    // move.
    QMetaObject::invokeMethod(
        app, [&] { progress(update); }, Qt::BlockingQueuedConnection);
}

// Must equal what signedRequestAt puts after the volume in the path, because startUpload compares
// it with the keys the store lists.
QString songKey(const QString& token)
{
    return QStringLiteral("gorvane/") + token + QStringLiteral("/input.audio");
}

// A decimal integer with an optional sign and nothing else, into `value`.
bool decimal(const QString& text, int64_t& value)
{
    // The pattern refuses empty text and stray characters, and `ok` then refuses what does not fit
    // 64 bits. `12a` fails the first test, a number of 30 digits the second.
    static const QRegularExpression form(QRegularExpression::anchoredPattern(QStringLiteral("[+-]?[0-9]+")));
    if (!form.match(text).hasMatch())
        return false;
    bool ok = false;
    value = text.toLongLong(&ok);
    return ok;
}

// An exception_ptr can be looked into only by throwing it again. Anything not derived from
// std::exception counts as final.
bool isRetryable(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return StemCloud::retryableUpload(e);
    } catch (...) {
        return false;
    }
}

} // namespace

void StemCloud::uploadFile(const QString& path, const QString& token, const UploadProgress& progress,
                           std::stop_token stop) const
{
    // Owns the mapping made below, so it must live until upload returns: the byte array over the
    // mapping is a view and holds no copy.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(file.errorString());
    const qint64 size = file.size();
    // A mapping spares a copy of up to 160 MiB; where the file cannot be mapped it is read.
    if (uchar* mapped = size > 0 ? file.map(0, size) : nullptr) {
        upload(QByteArray::fromRawData(reinterpret_cast<const char*>(mapped), qsizetype(size)), token,
               progress, stop);
        return;
    }
    // An empty file comes here too, since no mapping is tried for size 0, and upload then refuses
    // it.
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw AppError(file.errorString());
    upload(bytes, token, progress, stop);
}

void StemCloud::upload(const QByteArray& song, const QString& token, const UploadProgress& progress,
                       std::stop_token stop) const
{
    const int64_t size = song.size();
    if (size == 0 || size > largestSong)
        throw CloudFailure(QStringLiteral("Choose a song between 1 byte and 160 MiB."));
    // A song of exactly partSize goes whole; one byte more makes two parts.
    if (size <= partSize)
        uploadWhole(song, token, progress, stop);
    else
        uploadParts(song, token, progress, stop);
}

// Progress goes from 0 straight to the full size, which is reported after verifyUpload has
// confirmed it.
void StemCloud::uploadWhole(const QByteArray& song, const QString& token, const UploadProgress& progress,
                            std::stop_token stop) const
{
    const int64_t size = song.size();
    report(progress, UploadUpdate::accepted(0, size));
    try {
        storageRequest(QStringLiteral("PUT"), token, {}, song, 3, false, stop);
    } catch (const UploadHTTPError& error) {
        // The reply may have been lost after the store kept the song.
        if (!retryableUpload(error))
            throw;
        bool stored = false;
        try {
            stored = verifyUpload(token, size, stop);
        } catch (const std::exception&) {
            // Names the first error on purpose: a bare throw here would pass on the error of the
            // size check instead.
            throw error;
        }
        if (!stored)
            throw;
        report(progress, UploadUpdate::accepted(size, size));
        return;
    }
    // A PUT that was accepted is confirmed as well. An absent song or one of another size gives
    // false and ends in this error.
    if (!verifyUpload(token, size, stop))
        throw CloudFailure(QStringLiteral("Storage could not confirm the song size."));
    report(progress, UploadUpdate::accepted(size, size));
}

// Sends one part, with `number` counted from 1, and returns its size and the store's tag. Several
// worker threads run this at once over the same song, so its bytes must not change meanwhile.
StemCloud::StoredPart StemCloud::uploadPart(const QByteArray& song, const QString& token,
                                            const QString& uploadID, int64_t number,
                                            std::stop_token stop) const
{
    // For a song of two full parts and 5 bytes, part 3 starts at 2 * partSize and has a length of
    // 5.
    const int64_t offset = (number - 1) * partSize;
    const int64_t length = std::min(partSize, int64_t(song.size()) - offset);
    // A view into the song: the transfer sends from the song's own memory.
    const QByteArray part = QByteArray::fromRawData(song.constData() + offset, qsizetype(length));
    try {
        const UploadReply reply = storageRequest(
            QStringLiteral("PUT"), token,
            {{QStringLiteral("partNumber"), QString::number(number)}, {QStringLiteral("uploadId"), uploadID}},
            part, 3, false, stop);
        return StoredPart{length, reply.etag};
    } catch (const std::exception&) {
        // After a stop the failure counts as a cancellation, and the store is not asked again.
        if (stop.stop_requested())
            throw AppError::cancelled();
        // The store may hold the part even though no reply said so. A store that
        // cannot list parts holds none as far as we can know.
        std::optional<StoredPart> stored;
        try {
            const QMap<int64_t, StoredPart> listed = storedParts(token, uploadID, stop);
            // The listed size must match as well, so a part of the wrong length is not taken for a
            // stored one.
            if (listed.contains(number) && listed.value(number).size == length)
                stored = listed.value(number);
        } catch (const std::exception&) {
            stored.reset();
        }
        // The inner handler is over by now, so this passes on the error of the upload and not that
        // of the listing.
        if (!stored)
            throw;
        return *stored;
    }
}

// Returns once finishUpload has seen the full size in the store. After the session is open, a
// failure while sending, listing or assembling hands it to deleteInBackground before the error
// goes to the caller.
void StemCloud::uploadParts(const QByteArray& song, const QString& token, const UploadProgress& progress,
                            std::stop_token stop) const
{
    const int64_t size = song.size();
    // Rounds up: two full parts and 5 bytes give 3.
    const int64_t count = (size + partSize - 1) / partSize;
    report(progress, UploadUpdate::of(UploadUpdate::Kind::opening));
    const QString uploadID = startUpload(token, stop);
    report(progress, UploadUpdate::accepted(0, size));

    // The part group: its own stop, which the caller's stop reaches too.
    std::stop_source group;
    // If the caller has already stopped, this runs at once and the group starts out stopped. A
    // stop of the group does not travel back, which lets the code below tell a failed part from a
    // cancelled upload.
    std::stop_callback forward(stop, [&] { group.request_stop(); });
    // What a worker hands over: the part if `error` is null, otherwise the exception. It has to
    // travel this way because an exception that leaves a thread's function ends the program.
    struct Finished {
        int64_t number = 0;
        StoredPart part;
        std::exception_ptr error;
    };
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Finished> finished;
    // Declared after the stop source, the lock and the queue, so that leaving early joins the
    // threads before the things they use are destroyed.
    std::vector<std::jthread> workers;
    // This count and `running` are touched by the calling thread alone and need no lock.
    int64_t next = 1;
    int running = 0;
    auto startPart = [&] {
        const int64_t number = next++;
        ++running;
        // `number` is copied because startPart may have returned before the thread reads it. The
        // rest is captured by reference and outlives the threads, which are joined in this method.
        workers.emplace_back([&, number] {
            Finished result;
            result.number = number;
            try {
                result.part = uploadPart(song, token, uploadID, number, group.get_token());
            } catch (...) {
                result.error = std::current_exception();
            }
            {
                std::lock_guard guard(lock);
                finished.push_back(result);
            }
            wake.notify_one();
        });
    };

    std::exception_ptr failure;
    int64_t confirmed = 0;
    QMap<int64_t, StoredPart> uploaded; // as each part's own reply described it
    // Fills the free slots; afterwards each success makes room for the next part. With 5 parts and
    // partsInFlight at 3, parts 1 to 3 would start here, and 4 and 5 as earlier ones finish.
    while (next <= count && running < partsInFlight)
        startPart();
    // Each started part delivers exactly one result, so the loop drains them all, even after a
    // failure.
    while (running > 0) {
        Finished result;
        {
            std::unique_lock guard(lock);
            wake.wait(guard, [&] { return !finished.empty(); });
            result = finished.front();
            finished.pop_front();
        }
        --running;
        if (result.error) {
            // The first failure ends the group; the others' errors are only its echo.
            if (!failure) {
                failure = result.error;
                // Asks the parts still under way to end early, and keeps new ones from starting.
                group.request_stop();
            }
            continue;
        }
        // A part that succeeds after the first failure is neither counted nor followed by another.
        if (failure)
            continue;
        confirmed += result.part.size;
        uploaded.insert(result.number, result.part);
        report(progress, UploadUpdate::accepted(confirmed, size));
        while (next <= count && running < partsInFlight && !group.stop_requested())
            startPart();
    }
    // Joins the threads before the session is removed, so that no part is still being sent to it.
    workers.clear();
    if (failure || stop.stop_requested()) {
        deleteInBackground(token, {{QStringLiteral("uploadId"), uploadID}});
        // Cancellation goes before a part's error, which may be a mere result of the stop. Without
        // a stop, `failure` is sure to be set here.
        if (stop.stop_requested())
            throw AppError::cancelled();
        std::rethrow_exception(failure);
    }

    report(progress, UploadUpdate::of(UploadUpdate::Kind::assembling));
    try {
        QMap<int64_t, StoredPart> listed;
        try {
            listed = storedParts(token, uploadID, stop);
        } catch (const UploadHTTPError& error) {
            // A store that does not list parts (405 or 501) still gave each part's tag
            // in the reply that took it; the size check after completion remains.
            if (error.kind() != UploadHTTPError::Kind::status ||
                (error.httpStatus() != 405 && error.httpStatus() != 501))
                throw;
            // Holds every part, since a failed one would have thrown above. Its sizes are the
            // lengths that were sent, so in the loop below it is the tag that decides.
            listed = uploaded;
        }
        QStringList tags;
        // Walks the expected numbers and not the listed entries, so a gap shows up as a missing
        // part. It also puts the tags in ascending order, which completionDocument relies on.
        for (int64_t number = 1; number <= count; ++number) {
            const int64_t expected = std::min(partSize, size - (number - 1) * partSize);
            if (!listed.contains(number) || listed.value(number).size != expected ||
                listed.value(number).tag.isEmpty())
                throw CloudFailure(QStringLiteral("Storage could not verify part ") +
                                   QString::number(number) + QStringLiteral(" of ") + QString::number(count) +
                                   QStringLiteral("."));
            tags.append(listed.value(number).tag);
        }
        finishUpload(token, uploadID, tags, size, stop);
    } catch (const std::exception&) {
        deleteInBackground(token, {{QStringLiteral("uploadId"), uploadID}});
        throw;
    }
}

// With an uploadId in the query this ends the open session; with an empty query it deletes the
// uploaded object. It returns at once, and a failure is not reported.
void StemCloud::deleteInBackground(const QString& token, const Query& query) const
{
    // A copy of the client: the request may outlive this one and the failed work. It
    // waits its own real pauses: a replaced pause belongs to the one who replaced it,
    // who may be gone by then.
    StemCloud copy = *this;
    copy.setPause({});
    // The thread owns its copies of everything it uses, and no stop reaches it, so clean-up goes
    // on after the caller has cancelled.
    std::thread([cloud = std::move(copy), token, query] {
        try {
            cloud.storageRequest(QStringLiteral("DELETE"), token, query, std::nullopt, 3);
        } catch (const std::exception&) {
            // Best effort: an upload left open expires in the store by itself, and a
            // test object under its own token disturbs no job.
        }
    }).detach();
}

// Sends random bytes by the same route as a song and reads them back. No value means that the test
// passed and was cleaned up, a text means that it passed but the clean-up failed with that
// message. A failed test throws.
std::optional<QString> StemCloud::testUpload(const UploadProgress& progress, std::stop_token stop) const
{
    // A job folder of its own, so the test never touches a real job.
    const QString token = QUuid::createUuid().toString(QUuid::Id128).toLower();
    // The token above has 32 hex digits and no dashes, so it passes isValidToken. The buffer can
    // start unset because RAND_bytes fills all of it, returning 1 on success.
    QByteArray data(qsizetype(roundTripBytes), Qt::Uninitialized);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(data.data()), int(data.size())) != 1)
        throw CloudFailure(QStringLiteral("Could not prepare the upload test."));
    QByteArray readBack;
    try {
        upload(data, token, progress, stop);
        report(progress, UploadUpdate::of(UploadUpdate::Kind::readingBack));
        readBack = storageRequest(QStringLiteral("GET"), token, {}, std::nullopt, 3, false, stop).body;
    } catch (const std::exception&) {
        // Something may have been stored before the failure. Removing it in the background lets
        // the error through without delay and works after a stop too.
        deleteInBackground(token, {});
        throw;
    }
    if (readBack != data) {
        deleteInBackground(token, {});
        throw CloudFailure(QStringLiteral("Test data did not match after upload."));
    }
    report(progress, UploadUpdate::of(UploadUpdate::Kind::cleaning));
    try {
        storageRequest(QStringLiteral("DELETE"), token, {}, std::nullopt, 3, false, stop);
        return std::nullopt;
    } catch (const AppError& error) {
        // The test itself passed; only the clean-up is worth a word.
        return error.message();
    }
}

QString StemCloud::startUpload(const QString& token, std::stop_token stop) const
{
    std::exception_ptr lost;
    try {
        // Sent once, because a blind repeat could open a second session. A failure that may pass
        // leads to the search below instead.
        const UploadReply reply = storageRequest(
            QStringLiteral("POST"), token, {{QStringLiteral("uploads"), {}}}, QByteArray(), 1, false, stop);
        const std::optional<StorageXml> root = StorageXml::tryParse(reply.body);
        const StorageXml* id = root && root->name == QLatin1String("InitiateMultipartUploadResult")
                                   ? root->child(QStringLiteral("UploadId"))
                                   : nullptr;
        if (!id || id->text.isEmpty())
            throw CloudFailure(QStringLiteral("Storage did not open an upload session."));
        return id->text;
    } catch (const UploadHTTPError& error) {
        if (!retryableUpload(error))
            throw;
        lost = std::current_exception();
    }

    // The store may have opened the upload although its reply was lost.
    const QString key = songKey(token);
    pause(std::chrono::seconds(1), stop);
    // Looks up to three times, after waits of 1, 2 and 3 seconds, in case the session shows up
    // late. If the listing itself fails, its error ends the search.
    for (int pass = 1; pass <= 3; ++pass) {
        const UploadReply reply = storageRequest(
            QStringLiteral("GET"), token, {{QStringLiteral("uploads"), {}}, {QStringLiteral("prefix"), key}},
            std::nullopt, 3, true, stop);
        const StorageXml root = StorageXml::parse(reply.body);
        for (const StorageXml& upload : root.children) {
            if (upload.name != QLatin1String("Upload"))
                continue;
            const StorageXml* listedKey = upload.child(QStringLiteral("Key"));
            const StorageXml* id = upload.child(QStringLiteral("UploadId"));
            // The prefix also matches longer keys, so the key is compared in full before its id is
            // used.
            if (listedKey && listedKey->text == key && id && !id->text.isEmpty())
                return id->text;
        }
        if (pass < 3)
            pause(std::chrono::seconds(pass + 1), stop);
    }
    // Nothing was found, so the caller gets the error from the attempt to open the upload.
    std::rethrow_exception(lost);
}

// Compares the size alone, not the content. False means absent or of another size, while other
// failures throw, so a caller can tell a song that is not stored from a question that got no
// answer.
bool StemCloud::verifyUpload(const QString& token, int64_t size, std::stop_token stop) const
{
    try {
        return storageRequest(QStringLiteral("HEAD"), token, {}, std::nullopt, 3, false, stop).length == size;
    } catch (const UploadHTTPError& error) {
        if (error.kind() == UploadHTTPError::Kind::status && error.httpStatus() == 404)
            return false;
        throw;
    }
}

QMap<int64_t, StemCloud::StoredPart> StemCloud::storedParts(const QString& token, const QString& uploadID,
                                                            std::stop_token stop) const
{
    const UploadReply reply = storageRequest(
        QStringLiteral("GET"), token, {{QStringLiteral("uploadId"), uploadID}}, std::nullopt, 3, false, stop);
    const StorageXml root = StorageXml::parse(reply.body);
    if (root.name != QLatin1String("ListPartsResult"))
        throw CloudFailure(QStringLiteral("Storage returned an unreadable parts list."));
    QMap<int64_t, StoredPart> parts;
    for (const StorageXml& part : root.children) {
        if (part.name != QLatin1String("Part"))
            continue;
        const StorageXml* number = part.child(QStringLiteral("PartNumber"));
        const StorageXml* size = part.child(QStringLiteral("Size"));
        const StorageXml* tag = part.child(QStringLiteral("ETag"));
        int64_t numberValue = 0;
        int64_t sizeValue = 0;
        // One bad entry refuses the whole list. A repeated number counts as bad too, since nothing
        // says which of the two entries holds.
        if (!number || !decimal(number->text, numberValue) || !size || !decimal(size->text, sizeValue) ||
            !tag || tag->text.isEmpty() || parts.contains(numberValue))
            throw CloudFailure(QStringLiteral("Storage returned incomplete part details."));
        parts.insert(numberValue, StoredPart{sizeValue, tag->text});
    }
    return parts;
}

// The position gives the part number: tags[0] becomes part 1. The list must therefore be complete
// and in order.
QByteArray StemCloud::completionDocument(const QStringList& tags)
{
    QString document = QStringLiteral("<CompleteMultipartUpload>");
    for (int i = 0; i < tags.size(); ++i) {
        QString tag = tags[i];
        // The ampersand has to go first, or those brought in by the other two replacements would
        // be escaped a second time.
        tag.replace(QLatin1Char('&'), QStringLiteral("&amp;"))
            .replace(QLatin1Char('<'), QStringLiteral("&lt;"))
            .replace(QLatin1Char('>'), QStringLiteral("&gt;"));
        document += QStringLiteral("<Part><PartNumber>") + QString::number(i + 1) +
                    QStringLiteral("</PartNumber><ETag>") + tag + QStringLiteral("</ETag></Part>");
    }
    return (document + QStringLiteral("</CompleteMultipartUpload>")).toUtf8();
}

// Asks the store to assemble the parts and returns once verifyUpload finds the full size. It makes
// up to three passes, each with a single request, so that the size is checked before any repeat.
void StemCloud::finishUpload(const QString& token, const QString& uploadID, const QStringList& tags,
                             int64_t size, std::stop_token stop) const
{
    static const QStringList busyCodes = {QStringLiteral("InternalError"),
                                          QStringLiteral("ServiceUnavailable"), QStringLiteral("SlowDown"),
                                          QStringLiteral("RequestTimeout")};
    const QByteArray document = completionDocument(tags);
    for (int pass = 1;; ++pass) {
        // Failures of the request and those thrown further down in the block all land here and
        // take one route: stop check, size check, then another pass or the error itself.
        std::exception_ptr error;
        try {
            const UploadReply reply =
                storageRequest(QStringLiteral("POST"), token, {{QStringLiteral("uploadId"), uploadID}},
                               document, 1, false, stop);
            const StorageXml root = StorageXml::parse(reply.body);
            if (root.name == QLatin1String("CompleteMultipartUploadResult")) {
                if (verifyUpload(token, size, stop))
                    return;
                throw CloudFailure(QStringLiteral("Storage could not confirm the complete song size."));
            }
            // An error document, even one sent with status 200.
            const StorageXml* code = root.child(QStringLiteral("Code"));
            const QString codeText = code ? code->text : QString();
            // Becomes a 503 because retryableUpload accepts that status, so these codes lead to
            // another pass even if the document came with status 200.
            if (busyCodes.contains(codeText))
                throw UploadHTTPError::status(503, QStringLiteral("Assembling parts"), codeText);
            throw CloudFailure(QStringLiteral("Storage could not finish assembling the song."));
        } catch (const std::exception&) {
            error = std::current_exception();
        }
        if (stop.stop_requested())
            throw AppError::cancelled();
        // The store may have assembled the song although the answer said otherwise.
        bool stored = false;
        try {
            stored = verifyUpload(token, size, stop);
        } catch (const std::exception&) {
            // A check that failed proves nothing about the song, so the error from assembling
            // decides what happens next.
            stored = false;
        }
        if (stored)
            return;
        // A final error ends the first pass already. One that may pass is followed by waits of 1
        // and 2 seconds, and after the third pass the latest error is thrown.
        if (pass >= 3 || !isRetryable(error))
            std::rethrow_exception(error);
        pause(std::chrono::seconds(pass), stop);
    }
}
