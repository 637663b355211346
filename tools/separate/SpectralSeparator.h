#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <memory>

// Splits a song into stems with soft spectral masks, streaming: it holds only a
// few short-time frames, so its memory does not depend on the song's length.
//
// Frames of about 46 ms (hop about 12 ms) are summarised as the energies of 93
// bands, one bin wide at the bottom and about a semitone wide above 700 Hz, of
// the mid (left + right) and side (left − right) signals. A small neural
// network, trained offline on rendered multi-track music whose stems are known
// (bench/separation_quality/train.py), looks at twelve such frames (eight
// before, three after) and gives every band a share per stem; the shares add
// up to one across the six stems (Vocals, Guitar, Piano, Bass, Drums, Other),
// and in four stems Guitar and Piano are Other's. In a mono song every bin of a
// band gets the band's shares as soft masks. In a stereo song the shares drive a
// Wiener filter per band that also learns, as the song goes, where in the
// stereo field each stem sits, and gives each bin to the stems whose place it
// comes from. The network's weights are built into the program.
//
// The last stem is computed in the time domain as the input minus the other
// stems, so the stems always add up to the input.
//
// One object is used by one thread.
class SpectralSeparator
{
public:
    // The stem file names, in the order of the stem indices given to the sink:
    // Vocals, Bass, Drums, Other for 4 stems; Vocals, Guitar, Piano, Bass, Drums,
    // Other for 6.
    static QStringList stemNames(int stemCount);

    // `sampleRate` in Hz, `channels` ≥ 1, `stemCount` 4 or 6.
    SpectralSeparator(double sampleRate, int channels, int stemCount);
    ~SpectralSeparator();
    SpectralSeparator(const SpectralSeparator&) = delete;
    SpectralSeparator& operator=(const SpectralSeparator&) = delete;

    // Receives separated audio: `frames` interleaved frames of stem `stem`. Every
    // stem receives the same number of frames per call.
    using Sink = std::function<void(int stem, const float* interleaved, int64_t frames)>;

    // Feeds the next `frames` interleaved frames of the song. Non-finite samples
    // are taken as silence. Stems come out a few frames behind the input.
    void push(const float* interleaved, int64_t frames, const Sink& sink);

    // Flushes: after this every stem has received exactly as many frames as were
    // pushed. The separator cannot be fed again.
    void finish(const Sink& sink);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
