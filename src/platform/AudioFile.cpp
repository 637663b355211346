/*
 * Reads and writes audio files through libsndfile, converting between the file's sample format and
 * interleaved floats. The two factories either return an object with an open handle or throw, so a
 * caller never holds a half-opened file. The handle and the header details live together in Impl:
 * closing drops the handle but keeps the details, so the path, rate and channel count can still be
 * asked for, while seeking, reading and writing throw.
 */
#include "platform/AudioFile.h"

#include "platform/AppError.h"

#include <QFileInfo>
#include <sndfile.h>

// A null handle means closed. `info` starts zeroed because libsndfile wants the format field zero
// when it opens a file for reading. The destructor also covers a factory that throws after the
// open succeeded.
struct AudioFile::Impl {
    QString path;
    SNDFILE* handle = nullptr;
    SF_INFO info{};
    bool writing = false;

    ~Impl()
    {
        if (handle)
            sf_close(handle);
    }
};

namespace {

QString libraryReason(SNDFILE* handle)
{
    return QString::fromUtf8(sf_strerror(handle));
}

} // namespace

AudioFile::AudioFile(std::unique_ptr<Impl> i) : impl(std::move(i)) {}
// Defined here, where Impl is complete. A moved-from object holds no Impl: it may be destroyed,
// assigned to or closed, but the other member calls dereference the null pointer.
AudioFile::AudioFile(AudioFile&&) noexcept = default;
AudioFile& AudioFile::operator=(AudioFile&&) noexcept = default;
AudioFile::~AudioFile() = default;

AudioFile AudioFile::openForReading(const QString& path)
{
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    const QByteArray native = QFile::encodeName(path);
    impl->handle = sf_open(native.constData(), SFM_READ, &impl->info);
    if (!impl->handle) {
        // With no handle to ask, the null argument fetches the error of the failed open. It sorts
        // the failure: a missing or unreadable file or a system error means it couldn't be opened,
        // anything else that its contents are not audio.
        const int error = sf_error(nullptr);
        const QString name = QFileInfo(path).fileName();
        if (!QFileInfo::exists(path) || !QFileInfo(path).isReadable() || error == SF_ERR_SYSTEM)
            throw AppError::file(AppError::FileError::fileReadUnknown,
                                 QStringLiteral("The file “%1” couldn’t be opened.").arg(name));
        throw AppError::file(AppError::FileError::fileReadCorruptFile,
                             QStringLiteral("The file “%1” isn’t in a readable audio format.").arg(name));
    }
    // Keeps the later division by the sample rate in durationSeconds() away from zero. Throwing
    // here destroys `impl`, which closes the handle.
    if (impl->info.channels <= 0 || impl->info.samplerate <= 0)
        throw AppError::file(AppError::FileError::fileReadCorruptFile,
                             QStringLiteral("The file “%1” isn’t in a readable audio format.")
                                 .arg(QFileInfo(path).fileName()));
    return AudioFile(std::move(impl));
}

void AudioFile::requireUsualSampleRate() const
{
    // Both limits are allowed: 8000 and 384000 pass, 7999 and 384001 throw. Opening asks only for
    // a positive rate, so a caller that needs this range must call this itself.
    if (sampleRate() < lowestUsualSampleRate || sampleRate() > highestUsualSampleRate)
        throw AppError::file(AppError::FileError::fileReadCorruptFile,
                             QStringLiteral("The file “%1” isn’t in a readable audio format.")
                                 .arg(QFileInfo(impl->path).fileName()));
}

AudioFile::WriteFormat AudioFile::formatForPath(const QString& path)
{
    // Only the text after the last dot counts, in any case: "take.1.AIFF" gives AIFF, a name
    // without a dot WAV.
    const QString suffix = QFileInfo(path).suffix().toLower();
    return (suffix == QLatin1String("aif") || suffix == QLatin1String("aiff")) ? WriteFormat::aiff
                                                                                : WriteFormat::wav;
}

AudioFile AudioFile::createForWriting(const QString& path, WriteFormat format, double sampleRate, int channels)
{
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    impl->writing = true;
    // The fraction is cut off, so 44100.7 becomes 44100.
    impl->info.samplerate = static_cast<int>(sampleRate);
    impl->info.channels = channels;
    impl->info.format = (format == WriteFormat::aiff ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | SF_FORMAT_PCM_24;
    const QString name = QFileInfo(path).fileName();
    // Checked before the open, which truncates an existing file: a refused rate, channel count or
    // format leaves that file untouched.
    if (channels <= 0 || sampleRate < 1 || !sf_format_check(&impl->info))
        throw AppError::fileNotSaved(path);
    const QByteArray native = QFile::encodeName(path);
    impl->handle = sf_open(native.constData(), SFM_WRITE, &impl->info);
    if (!impl->handle)
        throw AppError::file(AppError::FileError::fileWriteUnknown,
                             QStringLiteral("The file “%1” couldn’t be saved. %2")
                                 .arg(name, QString::fromUtf8(sf_strerror(nullptr))));
    // Set before the first write, because it governs the float to integer conversion of the writes
    // that follow.
    sf_command(impl->handle, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    return AudioFile(std::move(impl));
}

const QString& AudioFile::path() const { return impl->path; }
int64_t AudioFile::frames() const { return impl->writing ? 0 : impl->info.frames; }
double AudioFile::sampleRate() const { return impl->info.samplerate; }
int AudioFile::channels() const { return impl->info.channels; }
AudioFile::SampleFormat AudioFile::sampleFormat() const
{
    // The mask drops the container bits, so 24-bit WAV and AIFF both give pcm24. Encodings not
    // listed, such as MP3, give `other`.
    switch (impl->info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
        return SampleFormat::pcm8;
    case SF_FORMAT_PCM_16:
        return SampleFormat::pcm16;
    case SF_FORMAT_PCM_24:
        return SampleFormat::pcm24;
    case SF_FORMAT_PCM_32:
        return SampleFormat::pcm32;
    case SF_FORMAT_FLOAT:
        return SampleFormat::float32;
    case SF_FORMAT_DOUBLE:
        return SampleFormat::float64;
    default:
        return SampleFormat::other;
    }
}

double AudioFile::durationSeconds() const { return double(frames()) / sampleRate(); }

void AudioFile::seek(int64_t frame)
{
    if (!impl->handle)
        throw AppError::file(AppError::FileError::fileReadUnknown, QStringLiteral("The audio file is closed."));
    // In a file of 1000 frames, -5 becomes 0 and 5000 becomes 1000, the end, where the next read
    // returns 0.
    frame = std::clamp<int64_t>(frame, 0, impl->info.frames);
    if (sf_seek(impl->handle, frame, SEEK_SET) < 0)
        throw AppError::file(AppError::FileError::fileReadUnknown,
                             QStringLiteral("Could not seek in “%1”: %2")
                                 .arg(QFileInfo(impl->path).fileName(), libraryReason(impl->handle)));
}

int64_t AudioFile::read(float* out, int64_t frameCount)
{
    if (!impl->handle)
        throw AppError::file(AppError::FileError::fileReadUnknown, QStringLiteral("The audio file is closed."));
    if (frameCount <= 0)
        return 0;
    const sf_count_t got = sf_readf_float(impl->handle, out, frameCount);
    // Zero frames may mean the end or a failure, and the handle's error state tells them apart. A
    // short count is normal: asking for 4096 frames with 1000 left returns 1000, then 0.
    if (got < 0 || (got == 0 && sf_error(impl->handle) != SF_ERR_NO_ERROR))
        throw AppError::file(AppError::FileError::fileReadCorruptFile,
                             QStringLiteral("Could not read “%1”: %2")
                                 .arg(QFileInfo(impl->path).fileName(), libraryReason(impl->handle)));
    return got;
}

void AudioFile::write(const float* in, int64_t frameCount)
{
    if (!impl->handle || !impl->writing)
        throw AppError::file(AppError::FileError::fileWriteUnknown, QStringLiteral("The audio file is closed."));
    if (frameCount <= 0)
        return;
    // Unlike a short read, a short write is a failure, as when the disk fills up.
    if (sf_writef_float(impl->handle, in, frameCount) != frameCount)
        throw AppError::file(AppError::FileError::fileWriteUnknown,
                             QStringLiteral("The file “%1” couldn’t be saved. %2")
                                 .arg(QFileInfo(impl->path).fileName(), libraryReason(impl->handle)));
}

void AudioFile::close()
{
    // Clearing the handle keeps the destructor from closing it twice and makes a second close() do
    // nothing.
    if (impl && impl->handle) {
        sf_close(impl->handle);
        impl->handle = nullptr;
    }
}
