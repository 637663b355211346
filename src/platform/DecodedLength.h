#pragma once

#include <QString>
#include <cstdint>

// How long an audio file really plays, found by decoding every frame of it rather
// than trusting its header. A file cut off by a full disk can still carry a header
// (or, for MP3, a length estimate) that promises the whole length; only reading to
// the end shows what is there. This is the check a converted export or a stem must
// pass before it counts as complete.
struct DecodedLength {
    int64_t frames = 0;
    double sampleRate = 0; // Hz
    int channels = 0;

    double seconds() const { return sampleRate > 0 ? double(frames) / sampleRate : 0; }

    // Decodes the whole file at `path`. Throws AppError when it cannot be opened or a
    // read fails part of the way. Any thread; reads the whole file.
    static DecodedLength of(const QString& path);

    // True when this length is `expectedSeconds` within what encoding may change: at
    // most `shortBySeconds` short (an MP3's last frame lost to a full disk takes
    // about 15 ms with it) and at most `longBySeconds` long (an MP3 decoder that does
    // not trim the encoder's delay and padding adds some 50 ms).
    bool matches(double expectedSeconds) const;

    static constexpr double shortBySeconds = 0.01;
    static constexpr double longBySeconds = 0.1;
};
