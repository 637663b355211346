// Replies from outside that the cloud client and the video search read: the object
// store's XML (its error code), the stem manifest, and a link the user pasted or a
// page reported (the host test and the canonical watch link made from it). A reply
// may nest and grow far beyond what an input holds, so the XML is also read wrapped
// in as many levels as the input's first bytes say and repeated as often.
#include "FuzzInput.h"

#include "cloud/StemAsset.h"
#include "cloud/StemCloud.h"
#include "cloud/StorageXml.h"
#include "download/YouTubeAddress.h"
#include "platform/AppError.h"
#include "separation/CloudFailure.h"

#include <QRegularExpression>
#include <QUrl>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray body = fuzzinput::bytes(data, size);

    (void)StorageXml::tryParse(body);
    if (size >= 3) {
        // Up to about 262,000 levels around up to 256 copies of the rest.
        const qsizetype depth = (qsizetype(data[0]) << 10 | qsizetype(data[1]) << 2) + 1;
        const qsizetype copies = qsizetype(data[2]) + 1;
        const QByteArray wrapped = QByteArray("<a>").repeated(depth) + body.mid(3).repeated(copies) +
                                   QByteArray("</a>").repeated(depth);
        const std::optional<StorageXml> root = StorageXml::tryParse(wrapped);
        if (root && depth > StorageXml::maxDepth)
            std::abort(); // nesting past the bound must be refused
        (void)StemCloud::storageErrorCode(wrapped);
    }
    const QString code = StemCloud::storageErrorCode(body);
    static const QRegularExpression codePattern(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
    if (!code.isEmpty() && !codePattern.match(code).hasMatch())
        std::abort(); // an error code outside the pattern must never be kept

    try {
        (void)StemAsset::read(body);
    } catch (const AppError&) {
        // Not a manifest: the error says why.
    } catch (const CloudFailure&) {
    }

    const QString text = QString::fromUtf8(body);
    (void)YouTubeAddress::strictHost(text);
    if (const std::optional<QString> link = YouTubeAddress::watchLink(QUrl(text))) {
        static const QRegularExpression watch(
            QStringLiteral("^https://www\\.youtube\\.com/watch\\?v=[A-Za-z0-9_-]{11}$"));
        if (!watch.match(*link).hasMatch())
            std::abort(); // only the canonical address may reach the downloader
    }
    return 0;
}
