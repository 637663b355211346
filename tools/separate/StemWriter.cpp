#include "StemWriter.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct StemWriter::Impl {
    QString temporaryPath;
    QString finalPath;
    QString stemName;
    int channels = 0;
    double sampleRate = 0;
    int64_t framesWritten = 0;
    std::optional<AudioFile> wav;
    pid_t encoder = -1;
    int pipe = -1;
    bool committed = false;

    [[noreturn]] void failEncoding(const QString& reason) const
    {
        throw AppError(QStringLiteral("Could not encode the %1 stem as MP3: %2").arg(stemName, reason));
    }

    // The user knows the stem by its own name, not by the hidden file it is made in.
    [[noreturn]] void failWriting(const QString& reason) const
    {
        QString text = reason;
        text.replace(QFileInfo(temporaryPath).fileName(), QFileInfo(finalPath).fileName());
        throw AppError(QStringLiteral("Could not write the %1 stem: %2").arg(stemName, text));
    }

    // Waits for the encoder; gives its exit text when it failed, none when it succeeded.
    std::optional<QString> reapEncoder()
    {
        if (encoder < 0)
            return std::nullopt;
        int status = 0;
        pid_t got;
        do
            got = waitpid(encoder, &status, 0);
        while (got < 0 && errno == EINTR);
        encoder = -1;
        if (got < 0)
            return QStringLiteral("ffmpeg could not be awaited.");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return std::nullopt;
        if (WIFSIGNALED(status))
            return QStringLiteral("ffmpeg was stopped by signal %1.").arg(WTERMSIG(status));
        return QStringLiteral("ffmpeg exited with code %1.").arg(WEXITSTATUS(status));
    }

    void closePipe()
    {
        if (pipe >= 0)
            ::close(pipe);
        pipe = -1;
    }
};

StemWriter::StemWriter(const QString& folder, const QString& fileName, const QString& stemName,
                       double sampleRate, int channels, const QString& ffmpeg)
    : impl(std::make_unique<Impl>())
{
    impl->finalPath = folder + QLatin1Char('/') + fileName;
    impl->temporaryPath = folder + QStringLiteral("/.") + fileName + QStringLiteral(".part");
    impl->stemName = stemName;
    impl->channels = channels;
    impl->sampleRate = sampleRate;

    if (!fileName.endsWith(QLatin1String(".mp3"))) {
        try {
            impl->wav.emplace(AudioFile::createForWriting(impl->temporaryPath, AudioFile::WriteFormat::wav,
                                                          sampleRate, channels));
        } catch (const AppError& error) {
            impl->failWriting(error.message());
        }
        return;
    }

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        impl->failEncoding(QStringLiteral("no pipe to ffmpeg."));
    const QByteArray program = QFile::encodeName(ffmpeg);
    const QByteArray rate = QByteArray::number(qint64(sampleRate));
    const QByteArray channelCount = QByteArray::number(channels);
    const QByteArray output = QFile::encodeName(impl->temporaryPath);
    std::vector<const char*> args = {program.constData(),
                                     "-hide_banner",
                                     "-nostats",
                                     "-loglevel",
                                     "error",
                                     "-f",
                                     "f32le",
                                     "-ar",
                                     rate.constData(),
                                     "-ac",
                                     channelCount.constData(),
                                     "-i",
                                     "pipe:0",
                                     "-c:a",
                                     "libmp3lame",
                                     "-b:a",
                                     "320k",
                                     "-f",
                                     "mp3",
                                     "-y",
                                     output.constData(),
                                     nullptr};
    // The encoder reads its own pipe as standard input; dup2 clears close-on-exec on
    // the copy only, so it never holds another stem's pipe (which would keep that
    // encoder from ever ending). It dies with this separator: a separator killed
    // mid-song must not leave encoders finishing files in the background.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(fds[0], STDIN_FILENO);
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() == parent)
            ::execv(program.constData(), const_cast<char* const*>(args.data()));
        ::_exit(127);
    }
    ::close(fds[0]);
    if (pid < 0) {
        ::close(fds[1]);
        impl->failEncoding(QStringLiteral("ffmpeg could not be started."));
    }
    impl->encoder = pid;
    impl->pipe = fds[1];
}

StemWriter::~StemWriter()
{
    if (!impl->committed)
        discard();
}

void StemWriter::write(const float* interleaved, int64_t frames)
{
    if (impl->wav) {
        try {
            impl->wav->write(interleaved, frames);
        } catch (const AppError& error) {
            impl->failWriting(error.message());
        }
        impl->framesWritten += frames;
        return;
    }
    const auto* bytes = reinterpret_cast<const char*>(interleaved);
    size_t left = size_t(frames) * size_t(impl->channels) * sizeof(float);
    while (left > 0) {
        const ssize_t wrote = ::write(impl->pipe, bytes, left);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            // The encoder went away (broken pipe): its exit status says why.
            impl->closePipe();
            impl->failEncoding(impl->reapEncoder().value_or(QStringLiteral("ffmpeg stopped reading.")));
        }
        bytes += wrote;
        left -= size_t(wrote);
    }
    impl->framesWritten += frames;
}

void StemWriter::finish()
{
    if (impl->wav) {
        impl->wav->close();
        impl->wav.reset();
    } else {
        impl->closePipe();
        if (const auto failure = impl->reapEncoder())
            impl->failEncoding(*failure);
    }
    // ffmpeg exits 0 even when the disk filled up as it wrote the end of the file, and
    // a WAV's header is only rewritten at its close: the finished file has to decode,
    // all of it, to what went in.
    std::optional<DecodedLength> length;
    try {
        length = DecodedLength::of(impl->temporaryPath);
    } catch (const AppError&) {
    }
    if (!length || !length->matches(double(impl->framesWritten) / impl->sampleRate))
        impl->failWriting(QStringLiteral("the finished file is incomplete."));
}

void StemWriter::commit()
{
    const QByteArray from = QFile::encodeName(impl->temporaryPath);
    const QByteArray to = QFile::encodeName(impl->finalPath);
    if (std::rename(from.constData(), to.constData()) != 0)
        throw AppError(QStringLiteral("Could not write the %1 stem: %2")
                           .arg(impl->stemName, QString::fromLocal8Bit(std::strerror(errno))));
    impl->committed = true;
}

void StemWriter::discard()
{
    impl->wav.reset();
    impl->closePipe();
    if (impl->encoder > 0) {
        ::kill(impl->encoder, SIGTERM);
        impl->reapEncoder();
    }
    QFile::remove(impl->temporaryPath);
}
