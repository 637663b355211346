// quillmarsh-separate: splits a song into stem files.
//
//   quillmarsh-separate [--stems 4|6] [--format wav|mp3] [--ffmpeg PATH] [--status FILE]
//                       [--models FOLDER --layout best4|fast4|six [--notice FILE]] INPUT FOLDER
//   quillmarsh-separate --verify INPUT STEM...
//
// With --models, the layout's Demucs model from that model folder splits the song
// (its released checkpoints are downloaded on first use); when the model cannot be
// had, the built-in spectral separator does, the status says why, and so does the
// note file given with --notice (written only then). Without --models, the
// spectral separator always does.
//
// Writes <Name>.<format> into FOLDER for every stem, all or none: the files get
// their names only once every stem is complete. Progress goes to the status
// file, replaced whole on every update. On failure the last line on standard
// error says what went wrong and the exit status is 1 (2 for a bad command line).
//
// --verify decodes the song and every stem file whole and fails, naming the first
// stem (by its file name without extension) that does not last as long as the
// song: the engine script's check of stems that another separator wrote.
#include "DemucsStems.h"
#include "SongInput.h"
#include "SpectralSeparator.h"
#include "StemWriter.h"

#include "platform/AppError.h"
#include "platform/AudioFile.h"
#include "platform/DecodedLength.h"
#include "platform/NoteFile.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/prctl.h>
#include <vector>

namespace
{

constexpr int64_t readBlockFrames = 16384;

struct Options {
    int stems = 4;
    QString format = QStringLiteral("wav");
    QString ffmpeg = QStringLiteral("ffmpeg");
    QString status;
    QString models;
    QString layout;
    QString notice;
    QString input;
    QString folder;
};

void printLine(const QString& text)
{
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
}

bool parse(int argc, char** argv, Options& options)
{
    QStringList positional;
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromLocal8Bit(argv[i]);
        const bool hasValue = i + 1 < argc;
        if (arg == QLatin1String("--stems") && hasValue) {
            const QString value = QString::fromLocal8Bit(argv[++i]);
            if (value != QLatin1String("4") && value != QLatin1String("6"))
                return false;
            options.stems = value.toInt();
        } else if (arg == QLatin1String("--format") && hasValue) {
            options.format = QString::fromLocal8Bit(argv[++i]);
            if (options.format != QLatin1String("wav") && options.format != QLatin1String("mp3"))
                return false;
        } else if (arg == QLatin1String("--ffmpeg") && hasValue) {
            options.ffmpeg = QFile::decodeName(argv[++i]);
        } else if (arg == QLatin1String("--status") && hasValue) {
            options.status = QFile::decodeName(argv[++i]);
        } else if (arg == QLatin1String("--notice") && hasValue) {
            options.notice = QFile::decodeName(argv[++i]);
        } else if (arg == QLatin1String("--models") && hasValue) {
            options.models = QFile::decodeName(argv[++i]);
        } else if (arg == QLatin1String("--layout") && hasValue) {
            options.layout = QString::fromLocal8Bit(argv[++i]);
            if (options.layout != QLatin1String("best4") && options.layout != QLatin1String("fast4") &&
                options.layout != QLatin1String("six"))
                return false;
        } else if (arg == QLatin1String("--")) {
            for (++i; i < argc; ++i)
                positional << QFile::decodeName(argv[i]);
        } else if (arg.startsWith(QLatin1String("--"))) {
            return false;
        } else {
            positional << QFile::decodeName(argv[i]);
        }
    }
    if (positional.size() != 2 || options.models.isEmpty() != options.layout.isEmpty())
        return false;
    if (!options.layout.isEmpty())
        options.stems = options.layout == QLatin1String("six") ? 6 : 4;
    options.input = positional[0];
    options.folder = positional[1];
    return true;
}

// Replaces the status (or note) file, when one was asked for, in one rename.
void writeStatus(const QString& path, const QString& text)
{
    if (!path.isEmpty())
        writeNoteFile(path, text);
}

// `notice`, when not empty, says why the spectral separator is used and leads its status.
void separateSpectrally(const Options& options, const QString& notice)
{
    const QString lead = notice.isEmpty()
                             ? QStringLiteral("Separating stems… ")
                             : notice + QStringLiteral(" Separating stems with the built-in separator… ");
    std::optional<AudioFile> input(songinput::open(options.input));
    const double rate = input->sampleRate();
    const int channels = input->channels();
    const int64_t total = input->frames();
    if (total <= 0)
        throw AppError(QStringLiteral("The song holds no audio."));

    // The separator's weights are built in; a build that lost them must still
    // end with a line that says so.
    std::optional<SpectralSeparator> separator;
    try {
        separator.emplace(rate, channels, options.stems);
    } catch (const std::exception& error) {
        throw AppError(
            QStringLiteral("The separator could not start: %1.").arg(QString::fromUtf8(error.what())));
    }
    const QStringList names = SpectralSeparator::stemNames(options.stems);
    std::vector<std::unique_ptr<StemWriter>> writers;
    for (const QString& name : names)
        writers.push_back(std::make_unique<StemWriter>(
            options.folder, name + QLatin1Char('.') + options.format, name, rate, channels, options.ffmpeg));

    const SpectralSeparator::Sink sink = [&](int stem, const float* frames, int64_t count) {
        writers[size_t(stem)]->write(frames, count);
    };
    std::vector<float> block(size_t(readBlockFrames) * size_t(channels));
    int64_t done = 0;
    int shownPercent = -1;
    for (;;) {
        const int64_t got = songinput::read(*input, block.data(), readBlockFrames);
        if (got <= 0)
            break;
        separator->push(block.data(), got, sink);
        done += got;
        const int percent = int(std::min<int64_t>(99, done * 100 / total));
        if (percent != shownPercent) {
            shownPercent = percent;
            writeStatus(options.status, lead + QString::number(percent) + QLatin1Char('%'));
        }
    }
    separator->finish(sink);
    if (options.format == QLatin1String("mp3"))
        writeStatus(options.status, QStringLiteral("Finishing the MP3 stems…"));
    for (auto& writer : writers)
        writer->finish();
    for (auto& writer : writers)
        writer->commit();
    writeStatus(options.status, lead + QStringLiteral("100%"));
}

void separate(const Options& options)
{
    QString notice;
    if (!options.models.isEmpty()) {
        DemucsStemsJob job;
        job.input = options.input;
        job.folder = options.folder;
        job.format = options.format;
        job.ffmpeg = options.ffmpeg;
        job.modelFolder = options.models;
        job.layout = options.layout;
        job.names = SpectralSeparator::stemNames(options.stems);
        job.status = [&options](const QString& text) { writeStatus(options.status, text); };
        const std::optional<QString> fallback = separateWithDemucs(job);
        if (!fallback) {
            printLine(QStringLiteral("Separated with the Demucs model."));
            return;
        }
        notice = *fallback;
        // The engine's log keeps why; the note tells the app, for its message line.
        printLine(notice);
    }
    separateSpectrally(options, notice);
    if (!notice.isEmpty())
        writeStatus(options.notice, notice + QStringLiteral(" These stems are from the built-in separator."));
}

// Throws AppError naming the first stem that does not decode to the song's length.
void verify(const QString& input, const QStringList& stems)
{
    double songSeconds = 0;
    try {
        songSeconds = DecodedLength::of(input).seconds();
    } catch (const AppError& error) {
        throw AppError(QStringLiteral("Could not read the song. ") + error.message());
    }
    for (const QString& stem : stems) {
        const QString name = QFileInfo(stem).completeBaseName();
        std::optional<DecodedLength> length;
        try {
            length = DecodedLength::of(stem);
        } catch (const AppError&) {
        }
        if (!length || length->frames <= 0)
            throw AppError(QStringLiteral("The engine did not write the %1 stem.").arg(name));
        if (!length->matches(songSeconds))
            throw AppError(QStringLiteral("The %1 stem is not as long as the song.").arg(name));
    }
}

int runVerify(int argc, char** argv)
{
    QStringList paths;
    for (int i = 2; i < argc; ++i) {
        if (i == 2 && QLatin1String(argv[i]) == QLatin1String("--"))
            continue;
        paths << QFile::decodeName(argv[i]);
    }
    if (paths.size() < 2) {
        printLine(QStringLiteral("Usage: quillmarsh-separate --verify INPUT STEM..."));
        return 2;
    }
    try {
        verify(paths.takeFirst(), paths);
    } catch (const AppError& error) {
        printLine(error.message());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // A vanished encoder shows up as a write error with its own message.
    std::signal(SIGPIPE, SIG_IGN);
    // Ends with whatever started it (the engine script), instead of writing a whole
    // stem set nobody will collect.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);

    if (argc > 1 && QLatin1String(argv[1]) == QLatin1String("--verify"))
        return runVerify(argc, argv);

    Options options;
    if (!parse(argc, argv, options)) {
        printLine(QStringLiteral(
            "Usage: quillmarsh-separate [--stems 4|6] [--format wav|mp3] [--ffmpeg PATH] "
            "[--status FILE] [--models FOLDER --layout best4|fast4|six [--notice FILE]] INPUT FOLDER"));
        return 2;
    }
    try {
        separate(options);
    } catch (const AppError& error) {
        printLine(error.message());
        return 1;
    }
    return 0;
}
