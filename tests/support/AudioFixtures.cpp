/*
 * Makes test signals in memory and moves them to and from audio files. The signal makers turn a
 * formula into interleaved samples through generate(), and write() stores the result in the format
 * that the path's name selects. Other helpers spoil a file on purpose, by changing its header or
 * by writing text, or convert it with ffmpeg. Failures that are checked here throw
 * std::runtime_error, which ends the calling test.
 */
#include "AudioFixtures.h"

#include "platform/AudioFile.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <cmath>
#include <stdexcept>

namespace fixtures
{

namespace
{
constexpr double twoPi = 6.283185307179586;
} // namespace

QString write(const QString& path, const Audio& audio)
{
    auto file =
        AudioFile::createForWriting(path, AudioFile::formatForPath(path), audio.sampleRate, audio.channels);
    file.write(audio.samples.data(), audio.frames());
    // Closed before returning, so that the caller can open or alter the finished file at once.
    file.close();
    return path;
}

void setWavSampleRate(const QString& path, quint32 rate)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        throw std::runtime_error("cannot open " + path.toStdString());
    QByteArray bytes = file.readAll();
    // Offsets are counted from the chunk's name: 4 bytes of name, 4 of size, 2 of format tag and 2
    // of channel count put the sample rate at 12, the byte rate at 16 and the block align at 20.
    const qsizetype format = bytes.indexOf("fmt ");
    if (format < 0 || bytes.size() < format + 24)
        throw std::runtime_error("no format chunk in " + path.toStdString());
    const auto le16 = [&](qsizetype at) {
        // The cast to uchar keeps bytes of 0x80 and above from turning negative before they are
        // joined.
        return quint32(uchar(bytes[at])) | quint32(uchar(bytes[at + 1])) << 8;
    };
    const quint32 blockAlign = le16(format + 20);
    const auto put32 = [&](qsizetype at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    put32(format + 12, rate);
    // Byte rate is frames per second times bytes per frame: 48000 Hz in 24-bit stereo gives 48000
    // × 6 = 288000.
    put32(format + 16, quint32(quint64(rate) * blockAlign));
    // The bytes were changed in place and keep their length, so writing from the start covers the
    // old file exactly.
    file.seek(0);
    file.write(bytes);
}

Audio read(const QString& path)
{
    auto file = AudioFile::openForReading(path);
    Audio audio;
    audio.sampleRate = file.sampleRate();
    audio.channels = file.channels();
    // Room for 4096 frames, not samples; read() counts in frames as well.
    std::vector<float> block(size_t(4096 * audio.channels));
    for (;;) {
        const int64_t got = file.read(block.data(), 4096);
        if (got <= 0)
            break;
        // The last block is often short, so only the frames that were read are added, not stale
        // samples left from the block before.
        audio.samples.insert(audio.samples.end(), block.begin(), block.begin() + got * audio.channels);
    }
    return audio;
}

Audio generate(int64_t frames, double sampleRate, int channels,
               const std::function<float(int64_t frame, int channel)>& value)
{
    Audio audio;
    audio.sampleRate = sampleRate;
    audio.channels = channels;
    // Frames lie one after another with their channels side by side: in stereo, channel 1 of frame
    // 3 is sample 3 × 2 + 1 = 7.
    audio.samples.resize(size_t(frames * channels));
    for (int64_t f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            audio.samples[size_t(f * channels + c)] = value(f, c);
    return audio;
}

Audio sine(double hz, double seconds, double sampleRate, int channels, float amplitude)
{
    // Rounded rather than cut off, since a product a hair below a whole number would lose a frame.
    // 0.2 s at 44100 Hz is 8820 frames.
    const auto frames = int64_t(std::llround(seconds * sampleRate));
    return generate(frames, sampleRate, channels, [&](int64_t f, int) {
        return float(amplitude * std::sin(twoPi * hz * double(f) / sampleRate));
    });
}

Audio silence(int64_t frames, double sampleRate, int channels)
{
    return generate(frames, sampleRate, channels, [](int64_t, int) { return 0.0f; });
}

Audio clickTrack(double bpm, double seconds, double sampleRate, int channels, double offsetSeconds)
{
    const auto frames = int64_t(std::llround(seconds * sampleRate));
    // Kept as a fraction of frames, so that beats do not drift from the tempo over a long track.
    // 120 bpm at 44100 Hz is 22050 frames a beat.
    const double beat = 60.0 / bpm * sampleRate;
    const double offset = offsetSeconds * sampleRate;
    const double burst = 0.005 * sampleRate;
    return generate(frames, sampleRate, channels, [&](int64_t f, int) {
        const double t = double(f) - offset;
        if (t < 0)
            return 0.0f;
        const double beatIndex = std::floor(t / beat);
        // Counted from the beat itself, so each burst starts at zero phase and full envelope.
        const double into = t - beatIndex * beat;
        if (into >= burst)
            return 0.0f;
        // The envelope falls by a factor of e four times within the burst, so it is cut off at
        // about 2% of its start.
        return float(0.8 * std::exp(-into / (burst / 4)) * std::sin(twoPi * 1000.0 * into / sampleRate));
    });
}

QString notAudio(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write("this is not audio at all, just text.") < 0)
        throw std::runtime_error("could not write " + path.toStdString());
    return path;
}

double noteHz(int midiNote, double cents)
{
    // Note 69 is A4 and 100 cents are one semitone: note 60 with 0 cents gives 440 × 2^(−9/12),
    // about 261.6 Hz.
    return 440.0 * std::pow(2.0, (midiNote - 69 + cents / 100.0) / 12.0);
}

namespace
{

double harmonicTone(double hz, double t)
{
    double v = 0;
    // Harmonic h has 1/h of the strength of the first. The sum peaks near 1.62, which the callers
    // scale down to stay within full scale.
    for (int h = 1; h <= 6; ++h)
        v += std::sin(twoPi * hz * h * t) / h;
    return v;
}

} // namespace

Audio chord(int tonic, bool minor, double cents, double seconds, double sampleRate, int channels)
{
    const int root = 60 + tonic;
    // The third is 3 semitones above the root in minor and 4 in major. A minor (tonic 9) gives the
    // notes 57, 69, 72 and 76.
    const double notes[] = {noteHz(root - 12, cents), noteHz(root, cents),
                            noteHz(root + (minor ? 3 : 4), cents), noteHz(root + 7, cents)};
    const auto frames = int64_t(std::llround(seconds * sampleRate));
    return generate(frames, sampleRate, channels, [&](int64_t f, int) {
        const double t = double(f) / sampleRate;
        double v = 0;
        for (double hz : notes)
            v += harmonicTone(hz, t);
        // Four tones of at most about 1.62 each, times 0.12, stay below 0.8.
        return float(0.12 * v);
    });
}

Audio scaleMelody(int tonic, bool minor, double cents, double seconds, double sampleRate, int channels)
{
    // Eight steps climb the scale to the octave, then fifth, third, root and fifth weigh the line
    // towards the tonic chord. Both tables need 12 entries to match the modulo below.
    static const int majorSteps[] = {0, 2, 4, 5, 7, 9, 11, 12, 7, 4, 0, 7};
    static const int minorSteps[] = {0, 2, 3, 5, 7, 8, 10, 12, 7, 3, 0, 7};
    const int* steps = minor ? minorSteps : majorSteps;
    const double noteSeconds = 0.25;
    const auto frames = int64_t(std::llround(seconds * sampleRate));
    return generate(frames, sampleRate, channels, [&](int64_t f, int) {
        const double t = double(f) / sampleRate;
        // The pattern repeats every 12 × 0.25 = 3 s: at 3.1 s the index is 12 % 12 = 0, the tonic
        // again.
        const auto index = int64_t(t / noteSeconds) % 12;
        const double hz = noteHz(60 + tonic + steps[index], cents);
        // The tonic an octave below the melody's root sounds throughout and anchors the key.
        const double drone = noteHz(48 + tonic, cents);
        return float(0.2 * harmonicTone(hz, t) + 0.1 * harmonicTone(drone, t));
    });
}

Audio ramp(int64_t frames, double sampleRate, int channels)
{
    // Four frames give 0, 0.25, 0.5 and 0.75. With no frames the formula is never called, so
    // nothing is divided by zero.
    return generate(frames, sampleRate, channels,
                    [&](int64_t f, int) { return float(double(f) / double(frames)); });
}

QString toMp3(const QString& sourcePath, const QString& mp3Path)
{
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (ffmpeg.isEmpty())
        throw std::runtime_error("ffmpeg is not installed");
    QProcess process;
    // Without -nostdin ffmpeg could wait for keys, and without -y it would not replace an existing
    // target. The error level keeps its output down to what the exception should quote.
    process.start(ffmpeg,
                  {QStringLiteral("-nostdin"), QStringLiteral("-v"), QStringLiteral("error"),
                   QStringLiteral("-y"), QStringLiteral("-i"), sourcePath, QStringLiteral("-c:a"),
                   QStringLiteral("libmp3lame"), QStringLiteral("-b:a"), QStringLiteral("192k"), mp3Path});
    // A program that fails to start also ends up here, as does one still running after two
    // minutes.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        throw std::runtime_error(("ffmpeg failed: " + process.readAllStandardError()).toStdString());
    return mp3Path;
}

} // namespace fixtures
