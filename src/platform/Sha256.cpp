/*
 * Computes SHA-256 through OpenSSL's digest contexts, for bytes in memory or for a file too large
 * to load whole. Both forms start a context, feed it and finish it once.
 */
#include "platform/Sha256.h"
#include "platform/AppError.h"

#include <cerrno>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>

namespace
{

// Frees the context on every way out, including the throw after a failed read.
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

Context startDigest()
{
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw AppError(QStringLiteral("SHA-256 is unavailable."));
    return context;
}

QString finishDigest(EVP_MD_CTX* context)
{
    // Sized for OpenSSL's largest digest; SHA-256 fills 32 bytes, which become 64 hex characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1)
        throw AppError(QStringLiteral("SHA-256 is unavailable."));
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

} // namespace

namespace Sha256
{

QString hex(const QByteArray& bytes)
{
    Context context = startDigest();
    EVP_DigestUpdate(context.get(), bytes.constData(), static_cast<size_t>(bytes.size()));
    return finishDigest(context.get());
}

QString hexOfRemaining(int fileDescriptor, size_t chunkBytes)
{
    Context context = startDigest();
    // `chunkBytes` must be above zero: a read of no bytes returns 0, which the loop takes for the
    // end.
    auto buffer = std::make_unique<char[]>(chunkBytes);
    for (;;) {
        const ssize_t got = ::read(fileDescriptor, buffer.get(), chunkBytes);
        if (got < 0) {
            // A signal interrupted the read before it delivered anything, so repeating it loses no
            // data.
            if (errno == EINTR)
                continue;
            throw AppError::posix(errno);
        }
        if (got == 0)
            break;
        // Hashes just the bytes delivered, since a read may return less than a full chunk before
        // the end.
        EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(got));
    }
    return finishDigest(context.get());
}

} // namespace Sha256
